#include "loader/kernel_options.h"

#include "formats/le.h"
#include "loader/elf_loader.h"
#include "loader/globals.h"
#include "loader/init_kip.h"
#include "loader/options.h"
#include "qvlibc/fatal.h"
#include "port/port.h"
#include "qvlibc/stdio.h"
#include "qvlibc/stdlib.h"
#include "qvlibc/string.h"

namespace {


// The leading blank in each text makes an option match only after a blank, so one at the very
// start of the command line is not seen.
struct Flag_option { const char *text; uint32_t bit; };
const Flag_option flag_options[] = {
  {" -wait", 0x1},          {" -serial_esc", 0x2},     {" -noserial", 0x4},
  {" -noscreen", 0x8},      {" -esc", 0x10},           {" -noqmon", 0x20},
  {" -nohlt", 0x80},        {" -apic", 0x100},         {" -loadcnt", 0x200},
  {" -watchdog", 0x400},    {" -irq0", 0x2000},        {" -nosfn", 0x8000},
  {" -qmon_never_stop", 0x10000},
};

struct Value_option { const char *text; uint32_t bit; unsigned offset; };
const Value_option value_options[] = {
  {" -kmemsize", 0x20000, kopt::off_kmemsize},
  {" -tbuf_entries", 0x40000, kopt::off_tbuf_entries},
  {" -out_buf", 0x80000, kopt::off_out_buf},
};

constexpr uint32_t qmon_cmd_bit = 0x800000;
constexpr unsigned qmon_cmd_max = kopt::qmon_cmd_size - 1;

// The option text followed by a blank or '=': where its value starts.
const char *value_of(const char *cmdline, const char *option) {
  // Only the first occurrence is examined: if another character follows it, the result is null
  // even when a proper one comes later.
  const char *p = strstr(cmdline, option);
  if (!p) return nullptr;
  p += strlen(option);
  return (*p == ' ' || *p == '=') ? p + 1 : nullptr;
}

// How many of the n bytes from pa lie inside the loaded kernel, when pa is
// in one of its regions; all n otherwise (nothing more is known then).
size_t kernel_bytes_from(uint64_t pa, size_t n) {
  const Region *r = regions->contains(Region(pa, pa));
  // end() is inclusive, hence the comparison with n - 1: with pa 0x1000, end 0x17ff and n 4096,
  // 0x7ff is less than 0xfff and 0x800 bytes remain.
  if (!r || r->type() != Region::Kern || r->end() - pa >= n - 1) return n;
  return size_t(r->end() - pa + 1);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

} // namespace

Kernel_options *find_kernel_options(const Module &kernel, uint64_t offset, unsigned node,
                                    qv_kernel_info_t *kip) {
  const Node_records records = {seg::Tag_kernel_options, kopt::size, kopt::size,
                                [](const uint8_t *r) { return fmt::rd32(r + kopt::off_node); },
                                "kernel options record", "kernel options"};
  uint64_t rec = 0;
  const Record_lookup found = find_node_record(kernel, offset, node, records, &rec);
  if (found == Record_lookup::Not_found) {
    panic("Cannot find node in kernel options page");
  } else if (found == Record_lookup::No_segment) {
    puts("  assuming kernel options directly following the KIP.");
    rec = (port::ptr_to_phys(kip) + kip::fixed_size + 4095) & ~4095ull;
    if (!in_kernel_image(rec, kopt::size)) panic("Could not find kernel options page");
  }

  const uint8_t *b = port::phys_bytes(rec);
  if (fmt::rd32(b + kopt::off_magic) != kopt::magic) panic("Could not find kernel options page");
  uint32_t version = fmt::rd32(b + kopt::off_version);
  if (version != kopt::version)
    panic("Cannot boot kernel with incompatible options version: %lu, need %u", (unsigned long)version,
          (unsigned)kopt::version);
  return static_cast<Kernel_options *>(port::phys_to_ptr(rec));
}

void apply_kernel_cmdline(const char *cmdline, Kernel_options *opts) {
  if (!cmdline) cmdline = "";
  uint8_t *o = kopt::bytes(opts);
  // Starts from the flags the kernel image carries; options can only add bits, never clear one.
  uint32_t flags = fmt::rd32(o + kopt::off_flags);

  // Flag options are plain substrings: " -wait" also counts inside
  // " -waitforit".
  for (const Flag_option &f : flag_options)
    if (strstr(cmdline, f.text)) flags |= f.bit;

  for (const Value_option &v : value_options)
    if (const char *val = value_of(cmdline, v.text)) {
      flags |= v.bit;
      // Base 0 accepts decimal, 0x hex and leading-0 octal: " -kmemsize=0x1000" stores 4096.
      // Without digits 0 is stored, and the bit is still set.
      fmt::wr32(o + v.offset, uint32_t(strtol(val, nullptr, 0)));
    }

  if (const char *val = value_of(cmdline, " -qmon_cmd")) {
    flags |= qmon_cmd_bit;
    uint8_t *cmd = o + kopt::off_qmon_cmd;
    unsigned n = 0;
    // The command ends at the first blank and is cut silently at qmon_cmd_max, which leaves room
    // for the terminating zero.
    while (n < qmon_cmd_max && val[n] && val[n] != ' ') {
      cmd[n] = uint8_t(val[n]);
      ++n;
    }
    cmd[n] = 0;
  }
  fmt::wr32(o + kopt::off_flags, flags);

  if (strstr(cmdline, "-comport") || strstr(cmdline, "-comspeed") || strstr(cmdline, "-comirq"))
    puts("WARNING: Command line options -comport, -comspeed and -comirq\n"
         "         have been moved to bootstrap and are shared between\n"
         "         Orvane and bootstrap now. Please remove them from\n"
         "         your Orvane command line, they do not have an effect\n"
         "         there.");
}

void fill_feature_placeholders(const char *cmdline, qv_kernel_info_t *kip) {
  static const char option[] = "-utest_opts=";
  static const char placeholder[] = "utest_opts=";
  const size_t ph_len = sizeof placeholder - 1;

  const char *opt = find_option(cmdline, option);
  if (!opt) return;
  const char *value = opt + (sizeof option - 1);
  size_t len = 0;
  while (value[len] && !is_space(value[len])) ++len;

  uint8_t *k = kip::bytes(kip);
  // The strings are the kernel's data inside its page: a list that runs to
  // the end of the page (or of the loaded kernel, if that comes first)
  // without its closing empty string is taken as ending there, and is
  // never read or written beyond.
  const char *limit =
      reinterpret_cast<const char *>(k) + kernel_bytes_from(port::ptr_to_phys(k), kip::page_size);
  // The byte counts units of 16, so 0x10 means offset 256 and the largest offset, 4080, is still
  // inside a 4 KiB page.
  char *s = reinterpret_cast<char *>(k + 16 * size_t(k[kip::off_string_area]));
  if (s >= limit) return;
  size_t slen = strnlen(s, size_t(limit - s));   // the version text
  for (s += slen + 1; s < limit && *s; s += slen + 1) {
    slen = strnlen(s, size_t(limit - s));
    // A string that reaches the limit has no terminator within bounds and is left untouched.
    if (s + slen == limit) break;
    if (slen < ph_len || strncmp(s, placeholder, ph_len) != 0) continue;
    size_t room = slen - ph_len;
    if (room < len)
      printf("Warning: %s argument too long for feature placeholder. Truncated to fit.\n", option);
    // The string keeps its length: a 3-character value in an 8-character placeholder replaces the
    // first three and leaves the other five. The loop goes on, so every matching placeholder is
    // filled.
    memcpy(s + ph_len, value, room < len ? room : len);
  }
}

void describe_kernel_console(const boards::Uart &uart) {
  uint8_t *u = kernel_uart;
  fmt::wr32(u + kopt::uart::off_base_rate, uart.clock);
  fmt::wr32(u + kopt::uart::off_baud, uart.baud);
  fmt::wr16(u + kopt::uart::off_irq, uart.irq);
  fmt::wr8(u + kopt::uart::off_reg_shift, uart.reg_shift);
  fmt::wr8(u + kopt::uart::off_access_kind, uart.access_kind);
  fmt::wr64(u + kopt::uart::off_base_address, uart.base);
  loader_kernel_flags |= kopt::flags_uart;
}
