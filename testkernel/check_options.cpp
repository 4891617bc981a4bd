// The kernel options record against what the kernel command line asked.
#include "check.h"
#include "context.h"
#include "platform.h"

namespace tk {

// Compares the record at c.kopt field by field with c.exp, which check_mbi fills in, so it has to
// run after that. Each field has its own check, and a mismatch does not stop the later ones.
void check_options(Context &c)
{
  const uint8_t *o = c.kopt;
  check(fmt::rd32(o + kopt::off_magic) == kopt::magic && fmt::rd32(o + kopt::off_version) == kopt::version &&
            fmt::rd32(o + kopt::off_node) == 0,
        "kopt_header", "options record: magic, version %u, node %u kept", fmt::rd32(o + kopt::off_version),
        fmt::rd32(o + kopt::off_node));

  const Expected &e = c.exp;
  // Three sources are combined: the flags parsed from the command line, those the platform always
  // sets, and bit 2 when the loader itself ran without serial output. Parsed flags of 0x1 with
  // that bit and no platform flags give 0x5.
  uint32_t want = e.flags | platform_flags | (e.loader_noserial ? 0x4 : 0);
  uint32_t got = fmt::rd32(o + kopt::off_flags);
  check(got == want, "kopt_flags", "options flags %x as the command line asks (%x)", got, want);
  check(fmt::rd32(o + kopt::off_kmemsize) == e.kmemsize, "kopt_kmemsize", "-kmemsize value %u (%u)",
        fmt::rd32(o + kopt::off_kmemsize), e.kmemsize);
  check(fmt::rd32(o + kopt::off_tbuf_entries) == e.tbuf_entries, "kopt_tbuf_entries", "-tbuf_entries value %u (%u)",
        fmt::rd32(o + kopt::off_tbuf_entries), e.tbuf_entries);
  check(fmt::rd32(o + kopt::off_out_buf) == e.out_buf, "kopt_out_buf",
        "-out_buf value %u (%u)", fmt::rd32(o + kopt::off_out_buf), e.out_buf);
  const char *q = reinterpret_cast<const char *>(o + kopt::off_qmon_cmd);
  // The last byte of the field is tested first, so that streq runs only on text that ends inside
  // the field. For the same reason the message prints "?" instead of the text when the check
  // fails.
  bool q_ok = o[kopt::off_qmon_cmd + kopt::qmon_cmd_size - 1] == 0 && streq(q, e.qmon_cmd);
  check(q_ok, "kopt_qmon_cmd", "-qmon_cmd text \"%s\" (\"%s\")", q_ok ? q : "?", e.qmon_cmd);

  // The first 8 bytes of the console part must be zero; the other fields are compared with
  // loader_uart, not with the command line.
  const uint8_t *u = o + kopt::off_uart;
  bool zero = true;
  for (unsigned i = 0; i < 8; ++i)
    if (u[i]) zero = false;
  uint32_t rate = fmt::rd32(u + kopt::uart::off_base_rate), baud = fmt::rd32(u + kopt::uart::off_baud);
  uint16_t irq = fmt::rd16(u + kopt::uart::off_irq);
  uint8_t shift = u[kopt::uart::off_reg_shift], kind = u[kopt::uart::off_access_kind];
  uint64_t base = fmt::rd64(u + kopt::uart::off_base_address);
  const boards::Uart &w = loader_uart;
  check(zero && rate == w.clock && baud == w.baud && irq == w.irq && shift == w.reg_shift &&
            kind == w.access_kind && base == w.base,
        "kopt_console", "console: %s at %lx, irq %u, clock %u, %u baud, shift %u, access %u", w.kind, base, irq,
        rate, baud, shift, kind);

  uint64_t rel = fmt::rd64(o + kopt::off_cpu_release_address);
  check(rel == e.release, "kopt_release", "CPU release address %lx (%lx)", rel, e.release);

  // The image's modules; what the firmware makes the loader add (".fdt",
  // ".tcg_log") is checked where it is and does not count here.
  if (e.mods >= 0) {
    // With 7 entries of which one is ".fdt", n is 6 and the message reports 1 added by the loader.
    // A negative e.mods means no count was asked for.
    const unsigned n = image_module_count(c);
    check(n == unsigned(e.mods), "mbi_entries", "%u module entries of the image (%d), %u more added by the loader", n,
          e.mods, c.n_mods - n);
  }
  if (e.el >= 0) {
    uint64_t el;
    asm volatile("mrs %0, CurrentEL" : "=r"(el));
    // CurrentEL holds the level in bits 3:2, so a register value of 0x8 means EL2.
    check(((el >> 2) & 3) == uint64_t(e.el), "entry_el", "entered at EL%u (EL%d)", unsigned((el >> 2) & 3), e.el);
  }
}

} // namespace tk
