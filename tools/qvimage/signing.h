// Signing a loader file for UEFI Secure Boot with the user's own key and
// certificate, through sbsign (Debian's sbsigntool).
#pragma once

#include "tool_process.h"

#include <stdint.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvimage {

struct Sign_options {
  std::optional<std::string> key, cert;
  // Where the key's passphrase comes from, if the key is encrypted: the
  // name of an environment variable, or a file whose first line it is.
  // Never a command-line value: that would show in the process list.
  std::optional<std::string> passphrase_env, passphrase_file;
  bool wanted() const { return key || cert; }
};

// Signs the loader file image and writes the signed file to out, whole or
// not at all. Refuses an image that is already signed or whose section
// table leaves bytes outside the signed and loaded ranges, a key it cannot
// read and a key that does not belong to the certificate
// (bimg::Input_error). Returns the signer's subject.
std::string sign_to_file(const std::vector<uint8_t> &image, const std::string &out, const Sign_options &o);

} // namespace qvimage
