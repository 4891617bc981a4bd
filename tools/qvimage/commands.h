// The subcommands of qvimage. Each returns an exit code (exit_codes.h) and
// reports errors on stderr.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "image_attributes.h"
#include "manifest.h"
#include "qemu_command.h"
#include "signing.h"
#include "tools/printable_text.h"

namespace qvimage {

constexpr const char default_loader_cmdline[] = "bootstrap -modaddr 0x01100000";

struct Build_options {
  std::optional<std::string> manifest, stub, output, loader_cmdline, platform, qemu_cmd, info_url;
  std::optional<std::string> host, name, user;
  std::optional<std::string> format;   // "efi" (default) or "arm64-image"
  std::optional<uint64_t> text_offset; // arm64-image only
  bool payload_only = false;
  bool board_checks = true;            // false: their errors only warn (--no-board-checks)
  std::vector<Module_input> modules;   // from the command line, after the manifest's
  Sign_options sign;                   // --key/--cert: sign the built image
  unsigned jobs = 0;                   // --jobs: checksum threads (0: one per processor)
  int compress = 0;                    // --compress: the LZ4 level of every module (0: none)
};

int run_build(const Build_options &o);
int run_sign(const std::string &image, const std::optional<std::string> &out, const Sign_options &o);
int run_inspect(const std::string &image, bool json);
int run_verify(const std::string &image, unsigned jobs = 0, bool json = false);   // jobs as Build_options::jobs
int run_run(const Run_options &o);
int run_map(const std::string &report, const std::string &out);
// raw: a compressed module's frame as stored, not its decoded bytes.
int run_extract(const std::string &image, const std::optional<std::string> &which, const std::string &dir,
                bool raw = false);

// keys create DIR / keys enrol-uboot DIR ESP (secure_boot_keys.h).
int run_keys_create(const std::string &dir, const std::string &subject, bool force);
int run_keys_enrol_uboot(const std::string &dir, const std::string &esp, bool force);

int run_pcrs(const std::string &image, const std::string &banks, bool json);

// Text for the console: non-printing bytes, '\\' and '"' as \xNN.
using qvtool::printable;
// Bytes as lower-case hexadecimal digits.
std::string hex_bytes(const std::vector<uint8_t> &b);

// "qvimage: error: TEXT" on stderr.
void report_error(const std::string &text);

} // namespace qvimage
