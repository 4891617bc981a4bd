/*
 * Implements the sign subcommand: it declares the options, and when run reads the image, has
 * sign_to_file sign it and prints the signer's subject. Parsing fills the members of Sign_command
 * through references, and run then passes them to run_sign. The signing options are added by a
 * separate function, so another command can offer the same set.
 */
#include "command_line.h"
#include "commands.h"
#include "exit_codes.h"
#include "file_io.h"
#include "signing.h"
#include "write_errors.h"

#include "formats/format_error.h"

#include <cstdio>

namespace qvimage {

int run_sign(const std::string &image, const std::optional<std::string> &out, const Sign_options &o) {
  // Without -o the image is replaced by its signed form (atomically).
  const std::string &dest = out ? *out : image;
  return exit_code_of([&] {
    // The whole image is in memory before anything is written, so dest may be the same file.
    std::string subject = sign_to_file(read_file(image), dest, o);
    std::printf("%s: signed by %s\n", dest.c_str(), subject.c_str());
    return exit_ok;
  });
}

namespace {

// An existing file, or a key or certificate in a token.
CLI::Validator file_or_token() {
  // A CLI11 validator returns an empty string to accept and an error text to refuse. Anything
  // starting with the seven characters pkcs11: is accepted here without a look at the rest of the
  // URI.
  return CLI::Validator(
      [](std::string &s) { return s.compare(0, 7, "pkcs11:") == 0 ? std::string() : CLI::ExistingFile(s); },
      "FILE|pkcs11:URI");
}

class Sign_command : public Command {
public:
  explicit Sign_command(CLI::App &app);
  int run() override { return run_sign(image, out, so); }

private:
  std::string image;
  Sign_options so;
  std::optional<std::string> out;
};

Sign_command::Sign_command(CLI::App &app) {
  CLI::App *sign = cli = app.add_subcommand("sign", "Sign a loader file for UEFI Secure Boot (with sbsign)");
  sign->add_option("IMAGE", image, "loader file built by qvimage build")->required();
  add_sign_options(sign, so);
  // add_sign_options leaves both options optional, so they are made required here; it must run
  // first, because get_option throws for an unknown name.
  sign->get_option("--key")->required();
  sign->get_option("--cert")->required();
  sign->add_option("-o,--output", out, "signed file (default: replace IMAGE; written whole, or not at all)");
  sign->footer(
      "One signature covers the loader and every module: the firmware refuses the\n"
      "whole image if any byte changed. An encrypted key needs --passphrase-env or\n"
      "--passphrase-file; the passphrase is never taken on the command line. A key in\n"
      "a token (pkcs11:...) takes its PIN the same way, or from the terminal when\n"
      "standard input is one; never a prompt otherwise.\n\n" +
      std::string(exit_codes_help));
}

} // namespace

// The options keep references to the fields of so, which must therefore outlive the parsing. In
// Sign_command it is a member of the heap-allocated command.
void add_sign_options(CLI::App *c, Sign_options &so) {
  c->add_option("--key", so.key,
                "private key to sign with: a PEM or DER file, or a key in a PKCS#11 token "
                "(pkcs11:token=...;object=..., RFC 7512), which never leaves the token")
      ->check(file_or_token());
  c->add_option("--cert", so.cert,
                "certificate of that key, the one enrolled in the firmware's db: a PEM or DER file, or "
                "pkcs11:... in the key's token")
      ->check(file_or_token());
  c->add_option("--passphrase-env", so.passphrase_env,
                "environment variable holding the key's passphrase (a token's PIN for a pkcs11: key)");
  c->add_option("--passphrase-file", so.passphrase_file,
                "file whose first line is the key's passphrase (a token's PIN for a pkcs11: key)");
}

std::unique_ptr<Command> add_sign_command(CLI::App &app) { return std::make_unique<Sign_command>(app); }

} // namespace qvimage
