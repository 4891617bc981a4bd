// qvimage on arbitrary files: inspect (text and JSON), verify (text and
// JSON), pcrs (text and JSON), sign and extract, through the tool's own
// command code. A damaged file must end in the tool's "damaged image"
// report; an exception that escapes a command (the tool's "internal
// error"), a crash or a sanitizer report is a finding, and so is a --json
// that prints no JSON, text and JSON that disagree on the exit code, a
// signed file written without a signature, and an extracted file that
// lands anywhere but in the output folder.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/qvimage/commands.h"

namespace fs = std::filesystem;

namespace {

fs::path work;      // this process's own folder
fs::path input;     // the file under test
fs::path outdir;    // extraction target
fs::path signing;   // a key, its certificate and a stand-in for sbsign
fs::path signed_out;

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
  signing = work / "signing";
  signed_out = work / "signed.efi";
  fs::create_directories(signing);
  // sign runs its checks on the image, then "sbsign": a stand-in that
  // copies the image unsigned, which qvimage must refuse to write.
  const std::string key = (signing / "db.key").string(), cert = (signing / "db.pem").string();
  const std::string make_key = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                               "-subj /CN=fuzz -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(make_key.c_str()) != 0) finding("openssl could not make a key");
  {
    std::ofstream sb(signing / "sbsign");
    sb << "#!/bin/sh\nwhile [ $# -gt 1 ]; do [ \"$1\" = --output ] && out=$2; shift; done\ncp \"$1\" \"$out\"\n";
  }
  fs::permissions(signing / "sbsign", fs::perms::owner_all);
  setenv("QVIMAGE_SBSIGN", (signing / "sbsign").c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(work, ec);
  });
}

// The commands print their results and their complaints; the fuzzer's
// output is enough noise.
// Like quietly, with what the command printed on stdout.
template <class F> int captured(F f, std::string *out);

template <class F> int quietly(F f) {
  std::string ignored;
  return captured(f, &ignored);
}

template <class F> int captured(F f, std::string *out) {
  std::fflush(stdout);
  std::fflush(stderr);
  int saved_out = dup(1), saved_err = dup(2);
  int null = open("/dev/null", O_WRONLY);
  const fs::path out_file = work / "stdout";
  int capture = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(capture, 1);
  dup2(null, 2);
  close(null);
  close(capture);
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
  {
    std::ifstream in(out_file, std::ios::binary);
    out->assign(std::istreambuf_iterator<char>(in), {});
  }
  fs::remove(out_file);
  if (!escaped.empty()) finding("exception escaped a command: " + escaped);
  return rc;
}

// A command's text and JSON forms: the same exit code, and JSON that
// parses, whatever the image.
template <class F> void text_and_json(const char *what, F run) {
  int text = quietly([&] { return run(false); });
  std::string out;
  int json = captured([&] { return run(true); }, &out);
  if (text != json)
    finding(std::string(what) + ": text and JSON disagree: exit " + std::to_string(text) + " and " +
            std::to_string(json));
  if (!nlohmann::json::accept(out)) finding(std::string(what) + " --json printed no JSON: " + out.substr(0, 200));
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
  text_and_json("inspect", [&](bool json) { return qvimage::run_inspect(path, json); });
  text_and_json("verify", [&](bool json) { return qvimage::run_verify(path, 1, json); });
  text_and_json("pcrs", [&](bool json) { return qvimage::run_pcrs(path, "sha256,sha1", json); });

  qvimage::Sign_options so;
  so.key = (signing / "db.key").string();
  so.cert = (signing / "db.pem").string();
  std::error_code ec;
  fs::remove(signed_out, ec);
  quietly([&] { return qvimage::run_sign(path, signed_out.string(), so); });
  if (fs::exists(signed_out)) finding("sign wrote a file sbsign did not sign");

  fs::remove_all(outdir, ec);
  quietly([&] { return qvimage::run_extract(path, std::nullopt, outdir.string()); });
  // Nothing but the input and the output folder in the work folder, and
  // only plain files in the output folder.
  for (const auto &e : fs::directory_iterator(work))
    if (e.path() != input && e.path() != outdir && e.path() != signing) finding("wrote " + e.path().string());
  if (fs::exists(outdir))
    for (const auto &e : fs::directory_iterator(outdir))
      if (!e.is_regular_file()) finding("extract made " + e.path().string());
  return 0;
}
