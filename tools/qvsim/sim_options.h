// qvsim's command line: what machine to simulate and what to report.
// Hosted code.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boards/board.h"
#include "tools/default_el.h"

namespace qvsim {

// Input that is not acceptable (bimg::Input_error) ends qvsim with this
// status; 2 is a usage error, 0, 1 and 4 say how the run ended (5: how
// the kernel run ended, with --follow-kernel; 6: the loader returned to
// the firmware with Exit).
constexpr int exit_input = 3;
// With --strict: a module's recorded MD5 does not match its bytes.
constexpr int exit_checksum = 7;

// What differs between the simulated machines before anything runs.
struct Machine_defaults {
  const char *platform;        // the board's name
  uint64_t ram_base, ram_size; // the one default RAM bank
  uint64_t load_addr;          // default --load-addr
};

// A board's: its name, its first RAM bank, its load address.
constexpr Machine_defaults defaults_of(const boards::Board &b) {
  return {b.name, b.ram[0].base, b.ram[0].size, b.load_address};
}

struct Options {
  std::string image;                       // the boot image (PE) or, with payload, the raw payload
  bool payload = false;
  std::string platform;                    // empty: from the image
  std::vector<std::pair<uint64_t, uint64_t>> ram;   // base, size
  std::optional<uint64_t> load_addr;
  bool load_addr_given = false;            // --load-addr was given (apply_defaults fills load_addr)
  std::string dtb;
  std::optional<uint64_t> dtb_addr;
  unsigned el = qvtool::default_el;
  std::string acpi;                        // none, 1, 2, both; empty: as the firmware has it
  std::string firmware = "aavmf";          // the firmware profile (port/host/firmware_profile.h)
  std::string firmware_dtb;                // a tree file the firmware installs instead of its own
  std::string keys;                        // decoded bytes
  bool tpm = false;                        // the firmware offers TCG2 with a TPM
  std::string vars;                        // the variable store's file, kept across runs; empty: none
  std::vector<std::pair<std::string, uint64_t>> sysregs;
  bool quiet = false;
  unsigned timeout = 0;
  std::string report;                      // file, "-" for stdout, empty for none
  std::string map;                         // memory map SVG file, empty for none
  struct Dump { uint64_t base, size; std::string file; };
  std::vector<Dump> dumps;                 // simulated memory written out after the run
  std::string engine;                      // "exec", "host"; empty: exec unless a payload or placeholder stub
  std::vector<std::string> faults;         // injected faults (fault_names())
  bool stats = false;                      // print the instruction count of an exec run
  bool follow_kernel = false;              // exec engine: run the kernel's code past the entry too
  uint64_t kernel_budget = 0;              // with follow_kernel: at most this many kernel instructions (0: no bound)
  std::string pass_pattern, fail_pattern;  // with follow_kernel: verdict lines (empty: the test kernel's)
  bool strict = false;                     // a module checksum that does not match ends with exit_checksum
};

// The faults --fault injects into the firmware and the device models.
const std::vector<std::string> &fault_names();

// C number syntax (0x.., 0.., decimal) with an optional K, M or G suffix
// (binary multiples). False for anything else or on overflow.
bool parse_number(const std::string &text, uint64_t *value, bool allow_suffix);
// C escapes: \n \r \t \e \a \b \f \v \\ \" \' \0 \xHH \NNN (octal).
// Throws bimg::Input_error (field "--keys", the offset of the escape in text).
std::string decode_escapes(const std::string &text);

// Parses argv. Returns the exit status to end with (0 for --help and
// --version, 2 for a usage error, with the message printed), or nothing to
// go on.
std::optional<int> parse_options(int argc, char **argv, Options *o, const char *program);

// Settles the options left to the platform (RAM, load address) and checks
// the combinations. Throws bimg::Input_error naming the option.
void apply_defaults(Options *o, const Machine_defaults &d);

} // namespace qvsim
