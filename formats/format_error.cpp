/*
 * Formats numbers as lowercase hex text without leading zeros.
 */
#include "formats/format_error.h"

#include <cstdio>

namespace bimg {

std::string hex(unsigned long long v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", v);
  return b;
}

} // namespace bimg
