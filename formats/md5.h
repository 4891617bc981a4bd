// MD5 checksum texts as the boot image stores them (hosted).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace bimg {

// 32 lower-case hexadecimal digits.
std::string md5_hex(const uint8_t *data, size_t size);
inline std::string md5_hex_empty() { return md5_hex(nullptr, 0); }

// The same text over data fed in pieces, for files read in chunks.
class Md5_stream {
public:
  Md5_stream();
  ~Md5_stream();
  Md5_stream(const Md5_stream &) = delete;
  Md5_stream &operator=(const Md5_stream &) = delete;
  void update(const uint8_t *data, size_t size);
  std::string hex();   // ends the stream

private:
  void *ctx_;   // EVP_MD_CTX, kept out of this header
};

} // namespace bimg
