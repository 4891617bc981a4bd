// MD5 checksum texts as the boot image stores them (hosted).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace bimg {

// 32 lower-case hexadecimal digits.
std::string md5_hex(const uint8_t *data, size_t size);
inline std::string md5_hex_empty() { return md5_hex(nullptr, 0); }

} // namespace bimg
