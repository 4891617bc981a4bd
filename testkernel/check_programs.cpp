// Kernel, root pager and root task: entries, loaded bytes, descriptors.
#include "check.h"
#include "context.h"
#include "formats/elf.h"
#include "layout.h"

namespace tk {
namespace {

// The file header of a file elf_of accepted.
elf::Header header_of(const uint8_t *f, uint64_t size)
{
  elf::Header h{};
  elf::read_header(f, size, &h);
  return h;
}

bool same_bytes(const uint8_t *a, const uint8_t *b, uint64_t n, uint64_t *at)
{
  for (uint64_t i = 0; i < n; ++i)
    if (a[i] != b[i]) { *at = i; return false; }
  return true;
}

// Every loadable segment of the file is in memory at its link address
// (these programs have no dynamic segment, so they are never shifted):
// the file's bytes, zeros up to p_memsz, inside a descriptor of the
// program's type with the flag set. `tag` begins the checks' identifiers.
void check_segments(const Context &c, const char *what, const char *tag, const uint8_t *f, uint64_t fsize,
                    unsigned md_type, int md_sub, bool writable_too)
{
  const elf::Header h = header_of(f, fsize);
  for (unsigned i = 0; i < h.phnum; ++i) {
    const elf::Program_header s = elf::program_header(f, h, i);
    if (s.type != elf::pt_load || s.memsz == 0) continue;
    if ((s.flags & elf::pf_w) && !writable_too) continue;
    if (s.offset > fsize || s.filesz > fsize - s.offset || s.filesz > s.memsz || !in_ram(c, s.paddr, s.memsz)) {
      check(false, Id("%s_seg_%u_in_ram", tag, i),
            "%s segment %u [%lx, +%lx) readable and in RAM", what, i, s.paddr, s.memsz);
      continue;
    }
    uint64_t at = 0;
    bool copied = same_bytes(phys<const uint8_t>(s.paddr), f + s.offset, s.filesz, &at);
    bool cleared = true;
    for (uint64_t k = s.filesz; k < s.memsz; ++k)
      if (*phys<const uint8_t>(s.paddr + k)) { cleared = false; at = k; break; }
    // The place of a difference is printed only where there is one.
    if (copied && cleared)
      check(true, Id("%s_seg_%u_loaded", tag, i), "%s segment %u [%lx, +%lx): %lu file bytes, %lu zero bytes",
            what, i, s.paddr, s.memsz, s.filesz, s.memsz - s.filesz);
    else
      check(false, Id("%s_seg_%u_loaded", tag, i),
            "%s segment %u [%lx, +%lx): %lu file bytes, %lu zero bytes, differs at +%lx", what, i, s.paddr,
            s.memsz, s.filesz, s.memsz - s.filesz, at);
    if (md_type == kip::Md_kern) continue;   // its own data was written since; coverage checked as linked
    const Md *m = covering(c, md_type, md_sub, s.paddr, s.paddr + s.memsz - 1);
    check(m && m->flag, Id("%s_seg_%u_described", tag, i), "%s segment %u described as %s with the flag set", what, i,
          md_type == kip::Md_vigil0 ? "vigil0" : "root/7");
  }
}

void check_program(const Context &c, unsigned kind, const char *what, const char *tag, unsigned kip_off,
                   unsigned md_type, int md_sub)
{
  int idx = c.first_of_kind[kind];
  const uint8_t *f = elf_of(c, idx);
  if (!check(f != nullptr, Id("%s_elf", tag), "%s: an AArch64 ELF file in the module information block", what)) return;
  const Mod &m = c.mods[idx];
  uint64_t want = header_of(f, m.end - m.start).entry, got = fmt::rd64(c.kip + kip_off);
  check(got == want, Id("%s_entry", tag), "%s entry in the info page %lx equals its ELF entry %lx", what, got, want);
  check_segments(c, what, tag, f, m.end - m.start, md_type, md_sub, true);
}

} // namespace

const uint8_t *elf_of(const Context &c, int index)
{
  if (index < 0 || unsigned(index) >= c.n_mods) return nullptr;
  const Mod &m = c.mods[index];
  if (m.end <= m.start || !in_ram(c, m.start, m.end - m.start)) return nullptr;
  const uint8_t *f = phys<const uint8_t>(m.start);
  elf::Header h;
  return elf::read_header(f, m.end - m.start, &h) == elf::Fault::None ? f : nullptr;
}

// Under "-presetmem=" the files are gone; the entries must lie in the
// programs' descriptors, and check_preset looks at the loaded bytes.
void check_preset_entries(const Context &c)
{
  uint64_t vigil0 = fmt::rd64(c.kip + kip::off_vigil0_entry), root = fmt::rd64(c.kip + kip::off_roottask_entry);
  const Md *v = covering(c, kip::Md_vigil0, 0, vigil0, vigil0);
  const Md *r = covering(c, kip::Md_root, 7, root, root);
  check(v && v->flag, "pager_entry_described", "root pager entry %lx inside its vigil0 descriptor", vigil0);
  check(r && r->flag, "task_entry_described", "root task entry %lx inside its root/7 descriptor", root);
  check(covering(c, kip::Md_kern, 0, addr(_start), addr(_start)) != nullptr, "kernel_entry_described",
        "kernel entry %lx inside its kern descriptor", addr(_start));
}

void check_programs(Context &c)
{
  if (!c.mbi) return;
  if (c.exp.preset >= 0) {
    check_preset_entries(c);
    return;
  }
  const uint8_t *k = elf_of(c, c.first_of_kind[1]);
  if (check(k != nullptr, "kernel_elf", "kernel: an AArch64 ELF file in the module information block")) {
    const Mod &m = c.mods[c.first_of_kind[1]];
    const uint64_t entry = header_of(k, m.end - m.start).entry;
    check(entry == addr(_start), "kernel_entry", "kernel entered at its ELF entry %lx (at %lx)", entry, addr(_start));
    // Only the read-only segments: the loader has written the data since.
    check_segments(c, "kernel", "kernel", k, m.end - m.start, kip::Md_kern, 0, false);
  }
  check_program(c, 2, "root pager", "pager", kip::off_vigil0_entry, kip::Md_vigil0, 0);
  check_program(c, 3, "root task", "task", kip::off_roottask_entry, kip::Md_root, 7);
}

} // namespace tk
