/*
 * Lets a test run a command-line tool and look at its exit code, its output and the files it
 * wrote. A test finds the program with tool_path, quotes arguments with sh_quote and passes the
 * line to run_command, which collects both output streams through files in a Temp_dir of its own.
 */
#include "tests/support/run_tool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace qvtest {

namespace fs = std::filesystem;

namespace {
std::string slurp(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
} // namespace

// A single quote closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. An empty argument becomes '' and so is still passed.
std::string sh_quote(const std::string &s) {
  std::string o = "'";
  for (char c : s)
    o += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return o + "'";
}

Run_result run_command(const std::string &cmd) {
  Temp_dir t;
  // The parentheses make the redirections cover the whole of cmd, even "a; b". Input from
  // /dev/null keeps a tool that reads stdin from waiting.
  std::string full = "(" + cmd + ") >" + t.file("out") + " 2>" + t.file("err") + " </dev/null";
  int st = std::system(full.c_str());
  Run_result r;
  // Death by a signal is reported the shell's way: signal 9 gives 137.
  r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  r.out = slurp(t.file("out"));
  r.err = slurp(t.file("err"));
  return r;
}

std::string tool_path(const std::string &name) {
  std::string var = "QV_TOOL_";
  for (char c : name)
    var += char(std::toupper(static_cast<unsigned char>(c)));
  if (const char *v = std::getenv(var.c_str()))
    return v;
  // Tests live in BUILD/tests/unit (or deeper); tools in BUILD/tools/NAME.
  fs::path exe = fs::read_symlink("/proc/self/exe");
  // The nearest match wins. From BUILD/tests/unit the search tries that directory, then
  // BUILD/tests, then BUILD; the root directory is not tried.
  for (fs::path d = exe.parent_path(); !d.empty() && d != d.root_path(); d = d.parent_path()) {
    fs::path cand = d / "tools" / name / name;
    if (fs::exists(cand))
      return cand.string();
  }
  throw std::runtime_error("tool '" + name + "' not found; build it or set " + var);
}

Temp_dir::Temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "qvtest.XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  if (!mkdtemp(tmpl.data()))
    throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

Temp_dir::~Temp_dir() {
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, which a destructor must not do.
  fs::remove_all(path, ec);
}

std::vector<uint8_t> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream o(path, std::ios::binary);
  o.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

} // namespace qvtest
