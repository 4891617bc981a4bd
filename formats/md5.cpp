#include "formats/md5.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace bimg {

std::string md5_hex(const uint8_t *data, size_t size) {
  static const uint8_t empty = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data ? data : &empty, size, digest, &len, EVP_md5(), nullptr))
    throw std::runtime_error("MD5 computation failed (OpenSSL)");
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += digits[digest[i] >> 4];
    s += digits[digest[i] & 15];
  }
  return s;
}

} // namespace bimg
