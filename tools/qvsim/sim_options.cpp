/*
 * Turns the command line into an Options and refuses bad combinations before anything is
 * simulated. parse_options lets CLI11 store the simple options directly and collects the
 * structured ones (RAM banks, addresses, registers, dumps, keys) as text, which it then converts
 * with parse_number and decode_escapes. It returns an exit status when the run must not start, and
 * nothing when it may. apply_defaults comes after it, when the board is known, since a RAM bank or
 * load address left open is filled from that board's Machine_defaults. fault_names is the one list
 * behind both the check and the help text of --fault.
 */
#include "tools/qvsim/sim_options.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <regex>

#include <CLI/CLI.hpp>

#include "boards/boards.h"
#include "formats/format_error.h"
#include "tools/board_list.h"
#include "tools/build_identity.h"
#include "tools/usage_errors.h"

namespace qvsim {

namespace {

using bimg::hex;

// A size as --ram takes it: "2G", "512M", "64K", else in bytes.
std::string size_text(uint64_t v) {
  const char *suffix = "GMK";
  // Tries G, M, then K and takes the first unit that divides the value exactly: 0x80000000 gives
  // "2G", while 1536 MiB has a bit set below 2^30 and gives "1536M". Zero would divide by every
  // unit, so the test of v sends it to the plain number below.
  for (unsigned shift = 30; shift >= 10; shift -= 10, ++suffix)
    if (v && !(v & ((1ull << shift) - 1))) return std::to_string(v >> shift) + *suffix;
  return std::to_string(v);
}

// "A (s32g), B (qemu-virt)": a default of each board's machine, for --help.
template <typename F>
std::string per_board(F text) {
  std::string s;
  for (const boards::Board *b : boards::all) s += (s.empty() ? "" : ", ") + text(defaults_of(*b)) + " (" + b->name + ")";
  return s;
}

} // namespace

// strtoull finds the base and checks the range; then at most one suffix letter may follow, and the
// text must end there. *value is written only on success. "512M" gives v = 512 and shift = 20,
// hence 0x20000000.
bool parse_number(const std::string &text, uint64_t *value, bool allow_suffix) {
  // strtoull itself would skip leading white space and accept a sign, turning "-1" into 2^64 - 1
  // without an error, so these are refused first.
  if (text.empty() || text[0] == '-' || text[0] == '+' || isspace((unsigned char)text[0])) return false;
  // strtoull sets errno on overflow but does not clear it on success, so a value left by an
  // earlier call would look like a failure.
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno || end == text.c_str()) return false;
  unsigned shift = 0;
  // Without allow_suffix a letter stays unread and the end check below refuses it.
  if (*end && allow_suffix) {
    switch (*end) {
    case 'K': case 'k': shift = 10; break;
    case 'M': shift = 20; break;
    case 'G': shift = 30; break;
    default: return false;
    }
    ++end;
  }
  if (*end) return false;
  // The bits that the shift would push out must be zero: with G, v must be below 2^34. shift is
  // tested first because shifting a 64-bit value by 64 is undefined.
  if (shift && (v >> (64 - shift))) return false;
  *value = uint64_t(v) << shift;
  return true;
}

// Copies plain characters and turns each escape into one byte; i stands on the last character
// consumed when a round ends. The result may contain NUL bytes, so its length counts, not a
// terminator.
std::string decode_escapes(const std::string &t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\\') { out += t[i]; continue; }
    const size_t at = i;   // the escape's backslash
    // Throws, so no call needs a return after it. The offset reported is that of the backslash,
    // even when i has moved on over digits.
    auto refuse = [&](const std::string &why) { throw bimg::Input_error("--keys: " + why, "--keys", at); };
    if (++i == t.size()) refuse("a backslash ends the text");
    char c = t[i];
    switch (c) {
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'e': out += '\x1b'; break;
    case 'a': out += '\a'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'v': out += '\v'; break;
    case '\\': case '"': case '\'': case '?': out += c; break;
    // At most two digits are taken, unlike in C, where the escape runs on while digits follow:
    // \x414 gives the byte 0x41 and then the character 4.
    case 'x': {
      unsigned v = 0, n = 0;
      while (n < 2 && i + 1 < t.size() && isxdigit((unsigned char)t[i + 1])) {
        char h = t[++i];
        v = v * 16 + unsigned(isdigit((unsigned char)h) ? h - '0' : (tolower(h) - 'a' + 10));
        ++n;
      }
      if (!n) refuse("\\x without hexadecimal digits");
      out += char(v);
      break;
    }
    default:
      // Octal escapes share the default case, so \0 is just an octal escape with one digit.
      if (c < '0' || c > '7') refuse(std::string("unknown escape \\") + c);
      // The first digit is already consumed, so up to two more may follow: \101 gives 1 * 64 + 0 *
      // 8 + 1 = 65, the letter A.
      unsigned v = unsigned(c - '0'), n = 1;
      while (n < 3 && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '7') v = v * 8 + unsigned(t[++i] - '0'), ++n;
      // Three octal digits can reach 511, more than a byte holds; \377 is 255, the last that fits.
      if (v > 0xff) refuse("octal escape above \\377");
      out += char(v);
    }
  }
  return out;
}

const std::vector<std::string> &fault_names() {
  static const std::vector<std::string> names = {
      "read-key-error",      // ConIn->ReadKeyStroke fails with a device error
      "memory-map-error",    // GetMemoryMap fails
      "allocate-pages-error",// AllocatePages refuses every claim
      "no-config-table",     // the configuration table is empty
      "uart-never-ready",    // the console UART never reports a byte sent
      "reset-ignored",       // the reset registers and ResetSystem do not reset
      "set-variable-error",  // SetVariable fails with a device error
  };
  return names;
}

// CLI11 first checks each option by itself; the code after the parse then checks what depends on
// several options. Pass a fresh Options: banks, registers and dumps are appended to what it holds,
// and it may be partly filled when a status is returned.
std::optional<int> parse_options(int argc, char **argv, Options *o, const char *program) {
  CLI::App app{"Boot a qvboot image on a simulated machine and report what the kernel would receive.\n"
               "Exit status: 0 kernel entered, 1 panic or reset (or the loader's code faulted or left for\n"
               "anywhere but the kernel entry), 2 usage error, 3 input error, 4 hang, 6 the loader returned\n"
               "to the firmware (Exit, \"-onfail=exit\"); with --follow-kernel a kernel entry gives 0 only if\n"
               "the kernel then passes (its verdict line says PASS, or it has none and ends through the\n"
               "semihosting exit with status 0), else 5; with --strict, 7 if a module's recorded MD5 does not\n"
               "match its bytes.",
               program};
  app.set_version_flag("--version", qvtool::version_text("qvsim"), "print the build identity and exit");
  // app.parse writes into these through references, so they must outlive it. Their syntax is
  // checked by hand below, where the message can quote the argument.
  std::vector<std::string> ram, sysregs, dumps;
  std::string load_addr, dtb_addr, keys;
  std::string payload;
  app.add_option("image", o->image, "boot image made by qvimage (a PE32+ file)");
  app.add_option("--payload", payload,
                 "a raw payload (qvimage build --payload-only) instead of an image; qvsim wraps it in a "
                 "minimal loader image");
  // The check applies only to a value that was given, so platform stays empty without the option,
  // which means that the image decides.
  app.add_option("--platform", o->platform,
                 qvtool::board_names(" or ") + " (default: the image's \"qvi:PT\" attribute)")
      ->check(CLI::IsMember(qvtool::board_names()));
  app.add_option("--ram", ram, "RAM bank BASE:SIZE, repeatable (C numbers, K/M/G suffixes); default " +
                                   per_board([](const Machine_defaults &d) {
                                     return hex(d.ram_base) + ":" + size_text(d.ram_size);
                                   }));
  app.add_option("--load-addr", load_addr,
                 "where the image is loaded; default " +
                     per_board([](const Machine_defaults &d) { return hex(d.load_addr); }) +
                     ", with --dtb RAM's first 2 MiB boundary plus the text offset of "
                     "the image's arm64 header, where an earlier boot stage puts it "
                     "(on s32g with --dtb: where U-Boot loaded it, which booti moves "
                     "to a 2 MiB boundary plus the text offset)");
  app.add_option("--dtb", o->dtb,
                 "flattened device tree: boot through the direct entry with it, the image (with its arm64 "
                 "image header) started at its first byte as an earlier boot stage starts it");
  app.add_option("--dtb-addr", dtb_addr, "physical address of the tree (needed with --dtb)");
  app.add_option("--el", o->el, std::string("exception level the loader runs at, 1 to 3; ") + qvtool::default_el_why)
      ->check(CLI::Range(1, 3));
  app.add_option("--acpi", o->acpi, "ACPI root pointers in the firmware's configuration table "
                                    "(default: 2 under aavmf and none, none under uboot)")
      ->check(CLI::IsMember({"none", "1", "2", "both"}));
  app.add_option("--firmware", o->firmware,
                 "the firmware of the UEFI entry, as measured in QEMU: aavmf (its memory map, ACPI), uboot "
                 "(its memory map, a device tree in the configuration table, no ACPI) or none (all RAM "
                 "free but the image)")
      ->check(CLI::IsMember({"aavmf", "uboot", "none"}));
  app.add_option("--firmware-dtb", o->firmware_dtb,
                 "a device tree file the firmware installs in its configuration table (instead of the "
                 "tree of the machine that uboot installs)");
  app.add_option("--keys", keys, "queued console input, C escapes allowed (firmware ConIn and UART receive)");
  app.add_option("--sysreg", sysregs, "identification register NAME=VALUE, repeatable (e.g. MIDR_EL1=0x410fd034)");
  app.add_flag("--tpm", o->tpm, "the firmware offers the TCG2 protocol with a TPM (sha1, sha256 and sha384 "
                               "banks); the report gains \"tpm\": PCR 9 and 12 and the measured events");
  app.add_option("--vars", o->vars,
                 "the firmware's variable store: read from FILE before the run (none there: empty) and its "
                 "non-volatile variables written back after it, so that they last across runs (\"-tries=\"); "
                 "the report gains \"tries\"");
  app.add_flag("--quiet", o->quiet, "do not copy the console to stdout");
  app.add_option("--timeout", o->timeout,
                 "watchdog in seconds (0: none; the exec engine then stops after 30 s); the run then ends as a "
                 "hang; the last one given holds")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--report", o->report, "write the JSON report to FILE (- for stdout)");
  app.add_option("--map", o->map, "draw physical memory after the hand-off into FILE.svg (opens in a browser)");
  app.add_option("--dump", dumps, "after the run, write simulated memory BASE:SIZE to FILE "
                                  "(BASE:SIZE:FILE, repeatable)");
  app.add_option("--engine", o->engine,
                 "exec: run the AArch64 code of the image's stub; host: run the loader built for the host, not "
                 "the stub's code (default: exec; host only for --payload and an image on a placeholder stub, "
                 "one that says it holds no loader code); the report's \"engine\" says which ran")
      ->check(CLI::IsMember({"exec", "host"}));
  app.add_option("--fault", o->faults, "inject a fault, repeatable: " + [] {
    std::string s;
    for (const std::string &f : fault_names()) s += (s.empty() ? "" : ", ") + f;
    return s;
  }())->check(CLI::IsMember(fault_names()));
  app.add_flag("--stats", o->stats, "exec engine: print the number of instructions run on stderr");
  app.add_flag("--follow-kernel", o->follow_kernel,
               "exec engine: after the hand-off (which the report shows as without it) run the kernel's own "
               "code on the same machine until its end (a wait loop, the reset, a fault, the semihosting exit, "
               "the watchdog); the report gains \"kernel_run\"; a kernel entry then exits with 0 only if the "
               "kernel passes: its verdict line (the first that says FAIL, else the last that says PASS; by "
               "default the test kernel's \"testkernel: PASS (\" and \"testkernel: FAIL (\" lines) says PASS and "
               "a semihosting exit, if any, has status 0; without a verdict line the kernel's end decides: the "
               "semihosting exit with status 0 passes, anything else fails; else 5");
  // PositiveNumber refuses 0, so a kernel_budget of 0 can only mean that the option was not given.
  // The test after the parse relies on this.
  app.add_option("--kernel-budget", o->kernel_budget,
                 "with --follow-kernel: end the kernel's run after this many instructions (its end is then "
                 "\"budget\"; default: only the watchdog bounds it)")
      ->check(CLI::PositiveNumber);
  app.add_option("--pass-pattern", o->pass_pattern,
                 "with --follow-kernel: a line of the kernel's console that matches this regular expression "
                 "(ECMAScript, searched) is a PASS verdict, in place of the test kernel's line");
  app.add_option("--fail-pattern", o->fail_pattern,
                 "with --follow-kernel: a line of the kernel's console that matches this regular expression is "
                 "a FAIL verdict, in place of the test kernel's line; a FAIL anywhere outweighs any PASS");
  app.add_flag("--strict", o->strict,
               "exit with 7 if a module's recorded MD5 does not match its bytes in the image (the loader does "
               "not check them: without the option a mismatch is a warning and the boot decides)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // --help and --version arrive here too, since CLI11 signals them with exceptions derived from
    // ParseError; they end with status 0.
    return qvtool::report_parse_error(app, e, program);
  }
  auto usage = [&](const std::string &m) {
    fprintf(stderr, "%s: %s\n", program, m.c_str());
    return qvtool::exit_usage;
  };
  // From here on both kinds of input sit in o->image and only the payload flag tells them apart.
  // This must come before the test for a missing image and before the --follow-kernel test that
  // reads the flag.
  if (!payload.empty()) {
    if (!o->image.empty()) return usage("give either an image or --payload FILE, not both");
    o->image = payload;
    o->payload = true;
  }
  if (o->image.empty()) return usage("no boot image given (IMAGE or --payload FILE); see --help");
  if (o->kernel_budget && !o->follow_kernel) return usage("--kernel-budget goes with --follow-kernel");
  for (const auto &[name, pattern] : {std::pair{"--pass-pattern", &o->pass_pattern},
                                      std::pair{"--fail-pattern", &o->fail_pattern}}) {
    if (pattern->empty()) continue;
    if (!o->follow_kernel) return usage(std::string(name) + " goes with --follow-kernel");
    // The compiled expression is thrown away: this only makes a malformed pattern a usage error
    // before the boot instead of a failure after it.
    try {
      (void)std::regex(*pattern, std::regex::ECMAScript);
    } catch (const std::regex_error &e) {
      return usage(std::string(name) + " '" + *pattern + "': not a regular expression: " + e.what());
    }
  }
  // An empty engine passes, because whether the image sits on a placeholder stub, which selects
  // the host engine, cannot be told from the command line.
  if (o->follow_kernel && (o->engine == "host" || o->payload))
    return usage(std::string("--follow-kernel needs the exec engine: the loader built for the host (") +
                 (o->payload ? "--payload" : "--engine host") + ") cannot run kernel code");
  for (const std::string &r : ram) {
    // Splits at the first colon: 0x80000000:2G gives b = 0x80000000 and s = 2 << 30. A second
    // colon falls into the size, where parse_number refuses it.
    size_t c = r.find(':');
    uint64_t b, s;
    if (c == std::string::npos || !parse_number(r.substr(0, c), &b, true) ||
        !parse_number(r.substr(c + 1), &s, true))
      return usage("--ram '" + r + "': expected BASE:SIZE, e.g. 0x80000000:2G");
    if (!s) return usage("--ram '" + r + "': the size is 0");
    // Unsigned addition wraps silently, and a sum below the base reveals it: 0xffffffffc0000000
    // with 2G ends at 0x40000000.
    if (b + s < b) return usage("--ram '" + r + "': the bank wraps past 2^64");
    o->ram.emplace_back(b, s);
  }
  uint64_t v;
  if (!load_addr.empty()) {
    // Addresses take no suffix here, so "2M" is refused although --ram accepts it as a base.
    if (!parse_number(load_addr, &v, false)) return usage("--load-addr '" + load_addr + "' is not a number");
    o->load_addr = v;
  }
  if (!dtb_addr.empty()) {
    if (!parse_number(dtb_addr, &v, false)) return usage("--dtb-addr '" + dtb_addr + "' is not a number");
    o->dtb_addr = v;
  }
  // Each side is true if its option was given, so the comparison catches one without the other.
  if (!o->dtb.empty() != o->dtb_addr.has_value()) return usage("--dtb and --dtb-addr go together");
  // Can only be settled after the parse, since --firmware may stand anywhere on the command line.
  // Both aavmf and none get "2".
  if (o->acpi.empty()) o->acpi = o->firmware == "uboot" ? "none" : "2";
  try {
    // A bad escape is caught here so that it ends as a usage error like other malformed arguments,
    // not with exit_input.
    o->keys = decode_escapes(keys);
  } catch (const bimg::Input_error &e) {
    return usage(e.what());
  }
  for (const std::string &s : sysregs) {
    size_t e = s.find('=');
    // e == 0 refuses an empty name. Whether the register exists is not checked here.
    if (e == std::string::npos || e == 0 || !parse_number(s.substr(e + 1), &v, false))
      return usage("--sysreg '" + s + "': expected NAME=VALUE");
    o->sysregs.emplace_back(s.substr(0, e), v);
  }
  for (const std::string &d : dumps) {
    // Without a first colon c2 becomes npos as well, so one test below covers both. Only the first
    // two colons separate, so the file name may contain more: 0x80000000:4K:a:b names the file
    // a:b.
    size_t c1 = d.find(':'), c2 = c1 == std::string::npos ? c1 : d.find(':', c1 + 1);
    uint64_t b, s;
    if (c2 == std::string::npos || !parse_number(d.substr(0, c1), &b, true) ||
        !parse_number(d.substr(c1 + 1, c2 - c1 - 1), &s, true) || c2 + 1 == d.size())
      return usage("--dump '" + d + "': expected BASE:SIZE:FILE");
    o->dumps.push_back({b, s, d.substr(c2 + 1)});
  }
  return std::nullopt;
}

// Call it once for an Options: a second call would find load_addr filled and record it as given on
// the command line.
void apply_defaults(Options *o, const Machine_defaults &d) {
  // A bank given with --ram replaces the board's default bank; it is not added to it.
  if (o->ram.empty()) o->ram.emplace_back(d.ram_base, d.ram_size);
  o->load_addr_given = o->load_addr.has_value();
  if (!o->load_addr) o->load_addr = d.load_addr;
  // The low 12 bits are the offset within a 4 KiB page: 0x80200000 passes, 0x80200800 does not. A
  // board's default address goes through the same test.
  if (*o->load_addr & 0xfff)
    throw bimg::Input_error("--load-addr must be a multiple of 4096 (firmware loads images page-aligned)",
                            "--load-addr");
}

} // namespace qvsim
