// The memory descriptors: RAM, the kernel's own segments, and that what the
// loader placed keeps clear of what the firmware still uses (Md_arch).
#include "check.h"
#include "context.h"
#include "layout.h"
#include "md_overlap.h"

namespace tk {
namespace {

const char *md_name(unsigned t)
{
  switch (t) {
  case kip::Md_ram: return "ram";
  case kip::Md_kern: return "kern";
  case kip::Md_vigil0: return "vigil0";
  case kip::Md_info: return "info";
  case kip::Md_root: return "root";
  case kip::Md_arch: return "arch";
  default: return "?";
  }
}

bool known_type(unsigned t)
{
  return t == kip::Md_ram || t == kip::Md_kern || t == kip::Md_vigil0 || t == kip::Md_info ||
         t == kip::Md_root || t == kip::Md_arch;
}

} // namespace

// The range must fit inside a single RAM descriptor; one that straddles two adjacent descriptors
// is refused. Empty ranges and sums that wrap around are refused first, since pa + size - 1 would
// not be a usable last byte.
bool in_ram(const Context &c, uint64_t pa, uint64_t size)
{
  if (size == 0 || pa + size < pa) return false;
  return covering(c, kip::Md_ram, -1, pa, pa + size - 1) != nullptr;
}

// Both ends are inclusive, here and in Md. A negative sub accepts any sub-type. The result is the
// first match in slot order and points into c.md; it is null if no single descriptor holds the
// whole range.
const Md *covering(const Context &c, unsigned type, int sub, uint64_t first, uint64_t last)
{
  for (unsigned i = 0; i < c.n_md; ++i) {
    const Md &m = c.md[i];
    if (m.type == type && (sub < 0 || m.sub == unsigned(sub)) && m.first <= first && last <= m.last)
      return &m;
  }
  return nullptr;
}

// One shared byte is enough for a hit. RAM descriptors are passed over because the typed ranges
// normally lie within them.
const Md *typed_overlap(const Context &c, uint64_t first, uint64_t last)
{
  for (unsigned i = 0; i < c.n_md; ++i) {
    const Md &m = c.md[i];
    if (m.type != kip::Md_ram && m.first <= last && first <= m.last) return &m;
  }
  return nullptr;
}

// Reads the slots up to the first empty one (the image holds zeros there;
// the loader writes no count).
void decode_descriptors(Context &c)
{
  // The area's offset counts from the start of the info page. Entries are appended at c.n_md,
  // which therefore has to be 0 on entry for the slot numbers and the array bound to hold.
  const uint8_t *area = c.kip + fmt::rd32(c.kip + kip::off_md_area);
  unsigned bad = 0, first_bad = 0;
  for (unsigned i = 0; i < Context::max_md; ++i) {
    uint64_t w0 = fmt::rd64(area + i * kip::md_size), w1 = fmt::rd64(area + i * kip::md_size + 8);
    if (w0 == 0 && w1 == 0) break;
    // The low ten bits of w0 carry type, sub-type and flag, the rest is the start address. For
    // example 0x40000131 gives type 1, sub 3, flag 1 and first 0x40000000.
    Md m{unsigned(w0 & 0xf), unsigned((w0 >> 4) & 0xf), ((w0 >> 8) & 1) != 0, w0 & ~0x3ffull, w1};
    // Bit 9 must be clear, and w1 is the last byte of a 1 KiB unit, so its low ten bits are all
    // set: 0x400003ff ends a 1 KiB range at 0x40000000. Only info, root and arch may have a
    // non-zero sub-type.
    bool ok = known_type(m.type) && !(w0 & 0x200) && (w1 & 0x3ff) == 0x3ff && m.first <= m.last &&
              (m.type == kip::Md_info || m.type == kip::Md_root || m.type == kip::Md_arch || m.sub == 0);
    if (!ok && bad++ == 0) first_bad = i;
    // Malformed entries are kept as well, so the later checks and the listing still see them.
    c.md[c.n_md++] = m;
    info("md %2u: %-6s sub %u flag %u [%lx, %lx]", i, md_name(m.type), m.sub, m.flag ? 1u : 0u, m.first,
         m.last);
  }
  // An empty list fails under the same identifier.
  if (bad)
    check(false, "md_well_formed", "%u memory descriptors well-formed, first bad slot %u", c.n_md, first_bad);
  else
    check(c.n_md > 0, "md_well_formed", "%u memory descriptors well-formed", c.n_md);
}

void check_descriptors(Context &c)
{
  unsigned n_ram = 0;
  for (unsigned i = 0; i < c.n_md; ++i)
    if (c.md[i].type == kip::Md_ram) ++n_ram;
  check(n_ram > 0, "ram_count", "%u RAM descriptors", n_ram);

  if (!c.exp.ram_syntax_ok) check(false, "ram_expected", "-tk_ram= expectations readable");
  if (c.exp.n_ram) {
    unsigned found = 0;
    for (unsigned j = 0; j < c.exp.n_ram; ++j) {
      bool hit = false;
      for (unsigned i = 0; i < c.n_md; ++i) {
        const Md &m = c.md[i];
        if (m.type == kip::Md_ram && m.first == c.exp.ram_base[j] &&
            m.last == c.exp.ram_base[j] + c.exp.ram_size[j] - 1)
          hit = true;
      }
      if (hit) ++found;
      check(hit, Id("ram_given_%u", j), "RAM given: [%lx, +%lx)", c.exp.ram_base[j], c.exp.ram_size[j]);
    }
    check(n_ram == c.exp.n_ram, "ram_exact", "RAM descriptors are exactly the %u expected (%u)", c.exp.n_ram, n_ram);
  }

  // The kernel's own segments, as linked: Md_kern, sub-type 0, flag clear.
  uint64_t ks = addr(__kernel_start), kt = addr(__text_end), ke = addr(__kernel_end);
  const Md *m = covering(c, kip::Md_kern, 0, ks, kt - 1);
  check(m && !m->flag, "md_kern_text", "kernel text [%lx, %lx] described as kern", ks, kt - 1);
  m = covering(c, kip::Md_kern, 0, kt, ke - 1);
  check(m && !m->flag, "md_kern_data", "kernel data [%lx, %lx] described as kern", kt, ke - 1);

  // Everything described lies in RAM, except what the firmware keeps
  // outside it; no two typed descriptors share a byte but where regions
  // smaller than a KiB share their KiB (md_overlap.h).
  unsigned outside = 0, overlaps = 0, shared_kib = 0;
  for (unsigned i = 0; i < c.n_md; ++i) {
    const Md &a = c.md[i];
    if (a.type == kip::Md_ram) continue;
    if (a.type != kip::Md_arch && !covering(c, kip::Md_ram, -1, a.first, a.last)) {
      if (outside++ == 0) info("outside RAM: %s [%lx, %lx]", md_name(a.type), a.first, a.last);
    }
    for (unsigned j = i + 1; j < c.n_md; ++j) {
      const Md &b = c.md[j];
      if (b.type == kip::Md_ram || a.first > b.last || b.first > a.last) continue;
      if (overlap_is_kib_rounding(a.first, a.last, b.first, b.last)) {
        ++shared_kib;
      } else if (overlaps++ == 0) {
        info("overlap: %s [%lx, %lx] and %s [%lx, %lx]", md_name(a.type), a.first, a.last, md_name(b.type),
             b.first, b.last);
      }
    }
  }
  check(outside == 0, "md_in_ram", "every placed range lies in RAM (%u outside)", outside);
  check(overlaps == 0, "md_no_overlap",
        "no two typed descriptors overlap (%u overlaps; %u KiB shared by regions smaller than a KiB)", overlaps,
        shared_kib);

  unsigned n_arch = 0;
  for (unsigned i = 0; i < c.n_md; ++i)
    if (c.md[i].type == kip::Md_arch) ++n_arch;
  info("%u firmware ranges described as arch", n_arch);

  // Reserved memory from a device tree: described as arch, and neither a
  // module, nor the module information block, nor a loaded segment inside.
  if (!c.exp.arch_syntax_ok) check(false, "arch_expected", "-tk_arch= expectations readable");
  for (unsigned j = 0; j < c.exp.n_arch; ++j) {
    uint64_t first = c.exp.arch_base[j], last = first + c.exp.arch_size[j] - 1;
    bool exact = false;
    for (unsigned i = 0; i < c.n_md; ++i)
      if (c.md[i].type == kip::Md_arch && c.md[i].first == first && c.md[i].last == last) exact = true;
    check(exact, Id("arch_%u_described", j), "reserved [%lx, %lx] described as arch", first, last);
    unsigned inside = 0;
    for (unsigned i = 0; i < c.n_md; ++i) {
      const Md &m = c.md[i];
      if (m.type != kip::Md_ram && m.type != kip::Md_arch && m.first <= last && first <= m.last) ++inside;
    }
    for (unsigned i = 0; i < c.n_mods; ++i)
      if (c.mods[i].end > c.mods[i].start && c.mods[i].start <= last && first <= c.mods[i].end - 1) ++inside;
    if (c.mbi && c.mbi <= last && first <= c.mbi + 4095) ++inside;
    check(inside == 0, Id("arch_%u_empty", j),
          "nothing placed in reserved [%lx, %lx] (%u ranges)", first, last, inside);
  }

  if (c.exp.fdt) {
    int at = -1;
    for (unsigned i = 0; i < c.n_mods; ++i)
      if (streq(phys<const char>(c.mods[i].cmdline), ".fdt")) at = int(i);
    bool covered = at >= 0 && c.mods[at].end > c.mods[at].start &&
                   covering(c, kip::Md_root, 0, c.mods[at].start, c.mods[at].end - 1);
    check(covered, "fdt_described", "the tree handed over as .fdt (entry %d) is described as root/0", at);
  }
}

} // namespace tk
