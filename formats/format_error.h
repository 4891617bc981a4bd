// The one error type of hosted code: the format helpers, the tools and the
// host port's set-up calls throw it (the loader never includes this).
// Format_error carries the message as the user sees it and, where the fault
// lies in an input, the field it names and that field's offset.
// Input_error: what was given is not acceptable. Damaged_image: an image
// read back breaks the format.
#pragma once

#include <stdint.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace bimg {

struct Format_error : std::runtime_error {
  static constexpr uint64_t no_offset = ~uint64_t(0);

  explicit Format_error(const std::string &message, std::string field = {}, uint64_t offset = no_offset)
      : std::runtime_error(message), field_(std::move(field)), offset_(offset) {}

  const std::string &field() const { return field_; }   // empty: the fault names no field
  uint64_t offset() const { return offset_; }           // no_offset: not in an input's bytes
  bool has_offset() const { return offset_ != no_offset; }

private:
  std::string field_;
  uint64_t offset_;
};

struct Input_error : Format_error {
  using Format_error::Format_error;
};

struct Damaged_image : Format_error {
  using Format_error::Format_error;
};

// "0x1a2b" for messages.
std::string hex(unsigned long long v);

} // namespace bimg
