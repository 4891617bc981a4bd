// Under "-presetmem=": free RAM holds the byte, what the loader placed
// does not. The kernel is told through -tk_preset and -tk_free.
#include "check.h"
#include "context.h"

namespace tk {
namespace {

constexpr uint64_t sample_step = 0x10000;   // one sample per 64 KiB
constexpr uint64_t sample_size = 256;

bool is_free(const Context &c, uint64_t first, uint64_t last)
{
  return covering(c, kip::Md_ram, -1, first, last) && !typed_overlap(c, first, last);
}

struct Sampler {
  const Context &c;
  uint8_t byte;
  uint64_t checked = 0, bad = 0;
  bool any_bad = false;

  void bytes(uint64_t a, uint64_t n)
  {
    for (uint64_t k = 0; k < n; ++k)
      if (*phys<const uint8_t>(a + k) != byte && !any_bad) { any_bad = true; bad = a + k; }
    checked += n;
  }
  // A sample at a: 256 bytes where they are all free, else the one byte.
  void at(uint64_t a, uint64_t lo, uint64_t hi)
  {
    if (a < lo || a > hi) return;
    if (a + sample_size - 1 <= hi && is_free(c, a, a + sample_size - 1)) bytes(a, sample_size);
    else if (is_free(c, a, a)) bytes(a, 1);
  }
};

// The placed programs must not have been preset: no 16-byte block in
// their descriptors consists of the byte alone.
void check_untouched(const Context &c, uint8_t byte)
{
  for (unsigned i = 0; i < c.n_md; ++i) {
    const Md &m = c.md[i];
    bool program = m.type == kip::Md_kern || m.type == kip::Md_vigil0 || (m.type == kip::Md_root && m.flag);
    if (!program) continue;
    uint64_t bad = 0;
    for (uint64_t a = (m.first + 15) & ~15ull; a + 15 <= m.last && !bad; a += 16) {
      const uint8_t *p = phys<const uint8_t>(a);
      unsigned k = 0;
      while (k < 16 && p[k] == byte) ++k;
      if (k == 16) bad = a;
    }
    check(!bad, Id("preset_placed_%u", i), "placed program [%lx, %lx] not preset", m.first, m.last);
    if (bad) info("placed program [%lx, %lx]: preset block at %lx", m.first, m.last, bad);
  }
}

} // namespace

void check_preset(Context &c)
{
  if (c.exp.preset < 0) return;
  const uint8_t byte = uint8_t(c.exp.preset);
  check(c.exp.free_syntax_ok && c.exp.n_free > 0, "preset_ranges",
        "-tk_preset comes with -tk_free=BASE:SIZE ranges (%u)", c.exp.n_free);
  for (unsigned r = 0; r < c.exp.n_free; ++r) {
    uint64_t lo = c.exp.free_base[r], size = c.exp.free_size[r];
    if (size == 0 || lo + size - 1 < lo) {
      check(false, Id("preset_free_%u", r), "-tk_free range %lx:%lx well-formed", lo, size);
      continue;
    }
    uint64_t hi = lo + size - 1;
    Sampler s{c, byte};
    for (uint64_t a = lo; a <= hi && a >= lo; a += sample_step) s.at(a, lo, hi);
    // The bytes right next to everything placed: presetting reaches them.
    for (unsigned i = 0; i < c.n_md; ++i) {
      const Md &m = c.md[i];
      if (m.type == kip::Md_ram) continue;
      if (m.first > 0) s.at(m.first - 1, lo, hi);
      if (m.last < ~0ull) s.at(m.last + 1, lo, hi);
    }
    check(s.checked > 0 && !s.any_bad, Id("preset_free_%u", r),
          "free RAM in [%lx, %lx]: %lu sampled bytes hold %02x", lo, hi, s.checked, unsigned(byte));
    if (s.any_bad) info("free RAM in [%lx, %lx]: first byte not preset at %lx", lo, hi, s.bad);
  }
  if (byte == 0) info("preset byte 0: placed programs not looked at (their bss is zero)");
  else check_untouched(c, byte);
}

} // namespace tk
