// Running the project's command-line tools from tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

struct Run_result {
  int exit_code = -1;
  std::string out, err;
};

// Runs cmd with /bin/sh; stdout and stderr captured separately.
Run_result run_command(const std::string &cmd);

// Path of a tool built in this tree: $QV_TOOL_<NAME> if set, otherwise
// beside the test executable's build tree (tools/NAME/NAME).
std::string tool_path(const std::string &name);

// A fresh directory under the system's temporary directory, removed by the
// destructor.
struct Temp_dir {
  std::string path;
  Temp_dir();
  ~Temp_dir();
  std::string file(const std::string &name) const { return path + "/" + name; }
};

// Whether a tool's output (or any text) holds part.
inline bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Shell quoting for one argument.
std::string sh_quote(const std::string &s);

// A whole file's bytes, and a file made of bytes (the tools' inputs and
// outputs in tests).
std::vector<uint8_t> read_bytes(const std::string &path);
void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes);

} // namespace qvtest
