// A signing key (and possibly its certificate) in a PKCS#11 token, named by
// an RFC 7512 URI ("pkcs11:token=...;object=...") and used through
// OpenSSL's PKCS#11 engine (Debian's libengine-pkcs11-openssl, which
// reaches the token's module through p11-kit unless the URI names one):
// the private key never leaves the token.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>

namespace qvimage {

bool is_pkcs11_uri(const std::string &s);

struct Pkcs11_uri {
  std::string path;                         // "pkcs11:" and the path attributes, what the engine takes
  std::optional<std::string> module_path;   // the query attribute module-path
};

// The URI split for the engine. bimg::Input_error for a URI that carries
// its PIN (pin-value: it would show in the process list) or a query
// attribute other than module-path.
Pkcs11_uri parse_pkcs11_uri(const std::string &text);

// The token's engine, logged in with pin (none: no login is tried, and a
// key that needs one is refused; never a prompt).
class Pkcs11_token {
public:
  Pkcs11_token(const Pkcs11_uri &key_uri, const std::optional<std::string> &pin);
  ~Pkcs11_token();
  Pkcs11_token(const Pkcs11_token &) = delete;
  Pkcs11_token &operator=(const Pkcs11_token &) = delete;

  // A handle on the private key (its public part readable); bimg::Input_error
  // naming a wrong PIN, a missing PIN or a key that is not there.
  EVP_PKEY *key() const { return key_; }
  // The certificate at uri in the same token; bimg::Input_error if none.
  X509 *load_cert(const std::string &uri);
  // An OpenSSL configuration that sets up the same engine, module and PIN
  // for a tool run with --engine pkcs11 (a secret: write it privately).
  std::string tool_config() const;

private:
  void release_engine();
  ENGINE *engine_ = nullptr;
  EVP_PKEY *key_ = nullptr;
  std::optional<std::string> module_path_, pin_;
};

} // namespace qvimage
