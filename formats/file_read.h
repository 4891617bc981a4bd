// Whole input files for the hosted tools. The reading is done here once;
// the caller words the message, so each tool keeps its own texts.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace bimg {

// The step that failed.
enum class Read_step {
  Open,    // the path cannot be opened
  Check,   // fstat failed, or not a regular file where one is required
  Read,    // reading its bytes failed
};

// The text of the Input_error thrown; why is the reason ("No such file or
// directory", "is a directory").
using Read_message = std::string (*)(Read_step step, const std::string &path, const std::string &why);

struct Read_rules {
  Read_message message;
  bool regular_only;   // refuse directories, FIFOs and devices before reading
};

// Opens path for reading; its size (as fstat says) in *size. The caller
// closes the descriptor. Throws Input_error.
int open_input(const std::string &path, const Read_rules &rules, uint64_t *size);

// The file's bytes. Throws Input_error.
std::vector<uint8_t> read_file(const std::string &path, const Read_rules &rules);

} // namespace bimg
