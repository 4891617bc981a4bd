/*
 * Builds example boot images with the project's tools, boots them in qvsim and hands the outcome
 * to the tests. Each tool runs as a child process whose output is captured in files under one
 * scratch folder, and the results are read back from there. Images are cached by their build
 * arguments, so tests in one process share them and must not change them. A failed image build
 * throws, while a failed boot comes back as a status for the test to judge. The JSON helpers at
 * the end compare reports and name the first place where they part.
 */
#include "tests/sim/boot_runner.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>
#include <sstream>
#include <stdexcept>

namespace boot {

namespace {

// One folder per test process, removed when the process ends: every boot
// test is a process of its own, and images and reports add up.
struct Scratch {
  std::string dir;
  Scratch() {
    // mkdtemp writes the final name over the X's, so it needs a writable array and not a string
    // literal.
    char t[] = "/tmp/qvsim-boot-XXXXXX";
    if (!mkdtemp(t)) throw std::runtime_error("mkdtemp failed");
    dir = t;
  }
  ~Scratch() {
    // With an error code remove_all reports a failed removal instead of throwing, which in a
    // destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::string scratch_dir() {
  static Scratch s;
  return s.dir;
}

// Runs argv with stdout and stderr into files; returns the exit status.
int run(const std::vector<std::string> &argv, const std::string &out, const std::string &err) {
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    // execv wants a null-terminated array of pointers. They point into argv's own strings, which
    // live until the new program takes over.
    std::vector<char *> a;
    for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    // Reached only if execv fails. _exit skips the static destructors; with exit the child would
    // delete the scratch folder its parent still uses.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // A child killed by a signal gives 128 plus its number, so signal 11 becomes 139 and cannot pass
  // for success.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A file that cannot be opened reads as an empty string; qvsim below relies on this to notice that
// no report was written.
std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

} // namespace

// Only makes up a path, and the counter keeps it unique in the process: two calls with "copy" may
// give "3-copy" and "4-copy". Creating the file or folder is left to the caller.
std::string scratch(const std::string &name) {
  static unsigned n = 0;
  return scratch_dir() + "/" + std::to_string(++n) + "-" + name;
}

std::string image(const std::vector<std::string> &args, bool board_checks) {
  return image_on_stub("", args, board_checks);
}

std::string image_on_stub(const std::string &stub, const std::vector<std::string> &args, bool board_checks,
                          const std::vector<std::string> &build_args) {
  static std::map<std::tuple<std::string, std::vector<std::string>, bool, std::vector<std::string>>, std::string> built;
  auto it = built.find({stub, args, board_checks, build_args});
  if (it != built.end()) return it->second;
  std::vector<std::string> on_stub;
  if (!stub.empty()) on_stub = {"--stub", stub};
  on_stub.insert(on_stub.end(), build_args.begin(), build_args.end());
  std::string dir = scratch("example");
  std::vector<std::string> gen = {QVEXAMPLE, dir};
  gen.insert(gen.end(), args.begin(), args.end());
  if (run(gen, dir + ".out", dir + ".err") != 0)
    throw std::runtime_error("qvexample failed: " + slurp(dir + ".err"));
  std::string img = dir + "/example.efi";
  // Children inherit the environment, so this fixes the build time for qvimage, as the names given
  // below fix the host and user.
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
  std::vector<std::string> build = {QVIMAGE, "build", "--manifest", dir + "/manifest.toml", "--build-host", "example",
                                    "--build-name", "Example", "--build-user", "example", "-o", img};
  build.insert(build.end(), on_stub.begin(), on_stub.end());
  if (!board_checks) build.push_back("--no-board-checks");
  if (run(build, dir + ".out", dir + ".err") != 0)
    throw std::runtime_error("qvimage build failed: " + slurp(dir + ".err"));
  build = {QVIMAGE, "build", "--payload-only", "--manifest", dir + "/manifest.toml", "--build-host", "example",
           "--build-name", "Example", "--build-user", "example", "-o", dir + "/payload.bin"};
  // The same payload; the arm64 image header belongs to the loader file.
  for (size_t i = 0; i < build_args.size(); ++i) {
    // Drops the option and its value: with "--format" at index 0, this step moves to 1 and the
    // loop's own to 2.
    if (build_args[i] == "--format" || build_args[i] == "--text-offset") {
      ++i;
      continue;
    }
    build.push_back(build_args[i]);
  }
  if (!board_checks) build.push_back("--no-board-checks");
  if (run(build, dir + ".out", dir + ".err") != 0)
    throw std::runtime_error("qvimage build --payload-only failed: " + slurp(dir + ".err"));
  built[{stub, args, board_checks, build_args}] = img;
  return img;
}

// Gives a test its own example folder to change, as the one behind image is shared. The target
// must not exist yet, or cp would put the copy inside it; scratch sees to that with a fresh name.
std::string example_copy(const std::vector<std::string> &args) {
  std::string from = image(args);
  from = from.substr(0, from.rfind('/'));
  std::string dir = scratch("copy");
  if (run({"/bin/cp", "-r", from, dir}, dir + ".out", dir + ".err") != 0)
    throw std::runtime_error("cp failed: " + slurp(dir + ".err"));
  return dir;
}

// Not cached, unlike the builds above, so changes made in dir between two calls take effect.
std::string build(const std::string &dir, const std::vector<std::string> &more, const std::string &out) {
  std::vector<std::string> argv = {QVIMAGE, "build", "--manifest", dir + "/manifest.toml", "-o", dir + "/" + out};
  argv.insert(argv.end(), more.begin(), more.end());
  if (run(argv, dir + ".out", dir + ".err") != 0)
    throw std::runtime_error("qvimage build failed: " + slurp(dir + ".err"));
  return dir + "/" + out;
}

// The cache key is the argument list, not the content of the files it names, so a changed input
// file needs a new path.
std::string qvimage_build(const std::vector<std::string> &args) {
  static std::map<std::vector<std::string>, std::string> built;
  auto it = built.find(args);
  if (it != built.end()) return it->second;
  std::string img = scratch("image.efi");
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
  std::vector<std::string> build = {QVIMAGE, "build", "-o", img};
  build.insert(build.end(), args.begin(), args.end());
  if (run(build, img + ".out", img + ".err") != 0)
    throw std::runtime_error("qvimage build failed: " + slurp(img + ".err"));
  built[args] = img;
  return img;
}

// Works for images from image and image_on_stub, which leave a payload.bin beside them;
// qvimage_build makes none.
std::string payload_of(const std::string &image) { return image.substr(0, image.rfind('/')) + "/payload.bin"; }

std::string board_dtb() { return EXAMPLE_DTB; }

Result qvsim(const std::vector<std::string> &args) {
  std::string rep = scratch("report.json");
  std::vector<std::string> argv = {QVSIM, "--quiet", "--report", rep, "--timeout", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  Result r;
  r.status = run(argv, rep + ".out", rep + ".err");
  r.errors = slurp(rep + ".err");
  std::string text = slurp(rep);
  // Without a report both report and console stay empty, and the caller has status and errors to
  // go by. A report that is not valid JSON, or has no console string, throws.
  if (!text.empty()) {
    r.report = nlohmann::json::parse(text);
    r.console = r.report["console"].get<std::string>();
  }
  return r;
}

// Runs without --quiet and --report, for tests of what qvsim itself prints on stdout and stderr.
Plain_run qvsim_plain(const std::vector<std::string> &args) {
  std::string base = scratch("plain");
  std::vector<std::string> argv = {QVSIM};
  argv.insert(argv.end(), args.begin(), args.end());
  Plain_run r;
  r.status = run(argv, base + ".out", base + ".err");
  r.out = slurp(base + ".out");
  r.err = slurp(base + ".err");
  return r;
}

// Returns a JSON null if qvimage fails; output that is not JSON throws.
nlohmann::json qvimage_json(const std::vector<std::string> &args) {
  std::string out = scratch("qvimage.json");
  std::vector<std::string> argv = {QVIMAGE};
  argv.insert(argv.end(), args.begin(), args.end());
  if (run(argv, out, out + ".err") != 0) return nullptr;
  return nlohmann::json::parse(slurp(out));
}

// Walks both values together and returns the path of the first difference, or an empty string if
// they are equal. With at empty, {"x":[1,2]} against {"x":[1,3]} gives "/x[1]: 2 vs 3".
std::string first_difference(const nlohmann::json &a, const nlohmann::json &b, const std::string &at) {
  // type() keeps signed and unsigned numbers apart: a parsed 18 is unsigned, one made from an int
  // is signed. Compare parsed values with parsed ones.
  if (a.type() != b.type()) return at + " (type)";
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (!b.contains(it.key())) return at + "/" + it.key() + " (missing)";
      std::string d = first_difference(it.value(), b[it.key()], at + "/" + it.key());
      if (!d.empty()) return d;
    }
    // Every key of a was found in b by now, so unequal sizes mean that b has more.
    return a.size() == b.size() ? "" : at + " (extra keys)";
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      std::string d = first_difference(a[i], b[i], at + "[" + std::to_string(i) + "]");
      if (!d.empty()) return d;
    }
    return a.size() == b.size() ? "" : at + " (length)";
  }
  if (a == b) return "";
  if (a.is_string() && a.get<std::string>().size() > 80) {   // the console: where it parts
    const std::string &x = a.get_ref<const std::string &>(), &y = b.get_ref<const std::string &>();
    size_t i = 0;
    while (i < x.size() && i < y.size() && x[i] == y[i]) ++i;
    // Shows up to 80 bytes of each side, starting 40 before the difference: for i = 100 that is
    // from byte 60. Near the start it begins at 0, since i - 40 would wrap round.
    size_t from = i > 40 ? i - 40 : 0;
    return at + " at byte " + std::to_string(i) + ": " + nlohmann::json(x.substr(from, 80)).dump() + " vs " +
           nlohmann::json(y.substr(from, 80)).dump();
  }
  return at + ": " + a.dump() + " vs " + b.dump();
}

// These two fields must differ between the reports, so each is checked against its expected value
// and then erased before the rest is compared. The reports are taken by value because of the
// erasing. A twin with engine "exec" gives twin/engine: "exec".
std::string twin_binary_difference(nlohmann::json twin, nlohmann::json binary) {
  const nlohmann::json want_twin = {{"engine", "host"}, {"stub_executed", false}},
                       want_binary = {{"engine", "exec"}, {"stub_executed", true}};
  for (auto [r, want, who] : {std::tuple{&twin, &want_twin, "twin"}, std::tuple{&binary, &want_binary, "binary"}})
    for (auto it = want->begin(); it != want->end(); ++it) {
      if (!r->contains(it.key()) || (*r)[it.key()] != it.value())
        return std::string(who) + "/" + it.key() + ": " + (r->contains(it.key()) ? (*r)[it.key()].dump() : "missing");
      r->erase(it.key());
    }
  return first_difference(twin, binary);
}

// Reads the report's hex strings, with or without 0x: "0x10" gives 16. A JSON number instead of a
// string throws.
uint64_t num(const nlohmann::json &t) {
  return std::stoull(t.get<std::string>(), nullptr, 16);
}

} // namespace boot
