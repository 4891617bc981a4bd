// The processor identification block and the version and feature strings.
#include "check.h"
#include "context.h"
#include "kernel_image.h"

namespace tk {
namespace {

// A lambda called on the spot, so that the register read is an expression and can stand in an
// initializer.
#define READ_SYSREG(name)                                  \
  [] {                                                     \
    uint64_t v;                                            \
    asm volatile("mrs %0, " #name : "=r"(v));              \
    return v;                                              \
  }()

// Walks strings packed back to back: the version text, then the features in order, each ended by
// its NUL. The step to the next string uses the length found in the page, so one string of the
// wrong length also shifts the comparisons after it.
void check_strings(const Context &c)
{
  const char *s = reinterpret_cast<const char *>(c.kip + string_area);
  bool version = streq(s, version_text);
  s += strlen(s) + 1;
  bool features = true;
  const char *utest = nullptr;
  for (unsigned i = 0; i < feature_count(); ++i) {
    const char *want = feature(i);
    // The text of this one may have been filled in, so only its length is compared here; its
    // content is checked further down.
    if (streq(want, utest_placeholder)) {
      utest = s;
      if (strlen(s) != strlen(want)) features = false;
    } else if (!streq(s, want)) {
      features = false;
    }
    s += strlen(s) + 1;
  }
  // After the last feature an empty string must follow, hence the test of *s.
  check(version && features && *s == 0, "kip_strings", "version text and %u feature strings intact", feature_count());
  if (!utest) return;

  // "-utest_opts=" fills the room behind "utest_opts=", truncated to fit.
  char want[sizeof(utest_placeholder)];
  // The copy includes the closing NUL, and characters the given value does not reach keep the
  // placeholder's text.
  for (unsigned i = 0; i < sizeof(utest_placeholder); ++i) want[i] = utest_placeholder[i];
  if (c.exp.utest_given) {
    unsigned n = c.exp.utest_len < utest_room ? c.exp.utest_len : utest_room;
    // "utest_opts=" is 11 characters long, so a value of three characters replaces want[11] to
    // want[13].
    for (unsigned i = 0; i < n; ++i) want[11 + i] = c.exp.utest_value[i];
  }
  check(streq(utest, want), "kip_utest_opts", "feature placeholder \"%s\" (\"%s\")", utest, want);
}

} // namespace

void check_cpu_block(Context &c)
{
  struct Reg { const char *id, *name; unsigned off; uint64_t value; };
  const Reg regs[] = {
    {"cpu_midr", "MIDR_EL1", kip::off_midr, READ_SYSREG(midr_el1)},
    {"cpu_mpidr", "MPIDR_EL1", kip::off_mpidr, READ_SYSREG(mpidr_el1)},
    {"cpu_revidr", "REVIDR_EL1", kip::off_revidr, READ_SYSREG(revidr_el1)},
    {"cpu_id_aa64pfr0", "ID_AA64PFR0_EL1", kip::off_id_aa64pfr0, READ_SYSREG(id_aa64pfr0_el1)},
    {"cpu_id_aa64isar0", "ID_AA64ISAR0_EL1", kip::off_id_aa64isar0, READ_SYSREG(id_aa64isar0_el1)},
    {"cpu_id_aa64mmfr0", "ID_AA64MMFR0_EL1", kip::off_id_aa64mmfr0, READ_SYSREG(id_aa64mmfr0_el1)},
    {"cpu_id_aa64dfr0", "ID_AA64DFR0_EL1", kip::off_id_aa64dfr0, READ_SYSREG(id_aa64dfr0_el1)},
  };
  for (const Reg &r : regs) {
    uint64_t got = fmt::rd64(c.kip + r.off);
    check(got == r.value, r.id, "info page %s %lx equals the boot CPU's %lx", r.name, got, r.value);
  }
  // The slots the loader does not write keep the image's zeros.
  bool untouched = fmt::rd64(c.kip + 0x220) == 0 && fmt::rd64(c.kip + 0x2e0) == 0;
  // Bytes 0x290 to 0x2a7, the room of three 64-bit slots.
  for (unsigned off = 0x290; off < 0x2a8; ++off)
    if (c.kip[off]) untouched = false;
  check(untouched, "cpu_unused", "unused slots of the processor block untouched");

  check_strings(c);
}

} // namespace tk
