// Errors of the hosted format helpers (tools and tests only; the loader
// never includes this). Input_error: what the builder was given is not
// acceptable. Damaged_image: an image read back breaks the format; the
// message names the field and its file offset.
#pragma once

#include <stdexcept>
#include <string>

namespace bimg {

struct Input_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Damaged_image : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "0x1a2b" for messages.
std::string hex(unsigned long long v);

} // namespace bimg
