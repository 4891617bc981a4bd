// Whole-file reads and all-or-nothing writes.
#pragma once

#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qvimage {

// Cannot write the output (exit_output).
struct Output_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The file's bytes; bimg::Input_error naming the path and the reason.
std::vector<uint8_t> read_file(const std::string &path);

// Writes to a temporary file beside path and renames it over path at the
// end, so a failure leaves no partial output. Throws Output_error.
void write_file_atomic(const std::string &path, const std::vector<uint8_t> &data);

} // namespace qvimage
