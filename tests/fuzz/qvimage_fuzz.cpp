// qvimage on arbitrary files: inspect (text and JSON), verify and extract,
// through the tool's own command code. A damaged file must end in the
// tool's "damaged image" report; an exception that escapes a command (the
// tool's "internal error"), a crash or a sanitizer report is a finding, and
// so is an extracted file that lands anywhere but in the output folder.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/qvimage/commands.h"

namespace fs = std::filesystem;

namespace {

fs::path work;      // this process's own folder
fs::path input;     // the file under test
fs::path outdir;    // extraction target

[[noreturn]] void finding(const std::string &why) {
  std::fprintf(stderr, "\n==== qvimage: %s\n", why.c_str());
  std::fflush(stderr);
  std::abort();
}

void set_up() {
  if (!work.empty()) return;
  const char *tmp = std::getenv("TMPDIR");
  work = fs::path(tmp && *tmp ? tmp : "/tmp") / ("qvimage-fuzz-" + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  input = work / "image";
  outdir = work / "out";
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(work, ec);
  });
}

// The commands print their results and their complaints; the fuzzer's
// output is enough noise.
template <class F> int quietly(F f) {
  std::fflush(stdout);
  std::fflush(stderr);
  int saved_out = dup(1), saved_err = dup(2);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  dup2(null, 2);
  close(null);
  int rc = 0;
  std::string escaped;
  try {
    rc = f();
  } catch (const std::exception &e) {
    escaped = e.what();
  } catch (...) {
    escaped = "an exception of unknown type";
  }
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  if (!escaped.empty()) finding("exception escaped a command: " + escaped);
  return rc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (4u << 20)) return 0;
  set_up();
  {
    std::ofstream f(input, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data), std::streamsize(size));
  }
  const std::string path = input.string();
  int inspected = quietly([&] { return qvimage::run_inspect(path, false); });
  int as_json = quietly([&] { return qvimage::run_inspect(path, true); });
  if (inspected != as_json)
    finding("text and JSON inspection disagree: exit " + std::to_string(inspected) + " and " +
            std::to_string(as_json));
  quietly([&] { return qvimage::run_verify(path); });

  std::error_code ec;
  fs::remove_all(outdir, ec);
  quietly([&] { return qvimage::run_extract(path, std::nullopt, outdir.string()); });
  // Nothing but the input and the output folder in the work folder, and
  // only plain files in the output folder.
  for (const auto &e : fs::directory_iterator(work))
    if (e.path() != input && e.path() != outdir) finding("extract wrote " + e.path().string());
  if (fs::exists(outdir))
    for (const auto &e : fs::directory_iterator(outdir))
      if (!e.is_regular_file()) finding("extract made " + e.path().string());
  return 0;
}
