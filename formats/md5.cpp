/*
 * Produces MD5 digests as lower-case hex text through OpenSSL's EVP calls, either in one go or
 * from pieces fed to a stream. A stream takes its update calls first and then a single hex call,
 * which finalizes the context.
 */
#include "formats/md5.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace bimg {

namespace {

std::string hex_text(const unsigned char *digest, unsigned len) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += digits[digest[i] >> 4];
    s += digits[digest[i] & 15];
  }
  return s;
}

[[noreturn]] void failed() { throw std::runtime_error("MD5 computation failed (OpenSSL)"); }

} // namespace

std::string md5_hex(const uint8_t *data, size_t size) {
  static const uint8_t empty = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data ? data : &empty, size, digest, &len, EVP_md5(), nullptr))
    failed();
  return hex_text(digest, len);
}

Md5_stream::Md5_stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || !EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(ctx_), EVP_md5(), nullptr)) {
    // A throwing constructor skips the destructor, so the context is freed here; freeing null is
    // harmless.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx_));
    failed();
  }
}

Md5_stream::~Md5_stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx_)); }

void Md5_stream::update(const uint8_t *data, size_t size) {
  if (size && !EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx_), data, size))
    failed();
}

std::string Md5_stream::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(ctx_), digest, &len))
    failed();
  return hex_text(digest, len);
}

} // namespace bimg
