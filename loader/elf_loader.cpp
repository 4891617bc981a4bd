/*
 * Places ELF programs in two phases around one walker, walk_segments, which checks the file and
 * hands its program headers to a small visitor. scan_elf picks the load offset and enters the
 * final segment ranges in the shared regions list; load_elf must follow with the same offset,
 * because it looks those regions up while copying. A compressed module can be scanned from its
 * decoded head, but has to lie decoded at its start address before load_elf copies from it. The
 * record lookups reuse the walker with a visitor that stops at the first matching tag.
 */
#include "loader/elf_loader.h"

#include "formats/elf.h"
#include "formats/attr_block.h"
#include "formats/boot_limits.h"
#include "loader/module_decode.h"
#include "loader/globals.h"
#include "loader/segment_copy.h"
#include "qvlibc/fatal.h"
#include "port/port.h"
#include "qvlibc/stdio.h"
#include "qvlibc/string.h"

const char unknown_module_name[] = ".[Unknown]";

namespace {

// The permission bits are mapped one by one because the summary orders them differently from
// p_flags: a readable, executable PT_LOAD gives 0x305, a readable, writable PT_DYNAMIC 0x10003.
uint32_t summary_of(uint32_t type, uint32_t flags) {
  uint32_t s = 0;
  if (flags & elf::pf_r) s |= seg::readable;
  if (flags & elf::pf_w) s |= seg::writable;
  if (flags & elf::pf_x) s |= seg::executable;
  if (type == elf::pt_load) s |= seg::loadable | seg::loadable2;
  uint32_t tag = seg::Tag_none;
  if (type == elf::pt_dynamic) tag = seg::Tag_dynamic;
  else if (type == elf::pt_kip) tag = seg::Tag_kip;
  else if (type == elf::pt_kernel_options) tag = seg::Tag_kernel_options;
  return s | (tag << seg::tag_shift);
}

const char *name_of(const Module &m) { return m.name ? m.name : unknown_module_name; }

// The sum wraps for v close to 2^64 and the result is then small, which load_elf checks for.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

unsigned log2_floor(uint64_t v) {
  unsigned b = 0;
  while (v >>= 1) ++b;
  return b;
}

// ---- pre-scan ------------------------------------------------------------------------

struct Scan_visitor final : Segment_visitor {
  Scan_visitor(bool relocate) : relocate(relocate) {}
  int segment(const Elf_segment &s) override {
    if (s.memsz == 0) return 0;
    // Noted ahead of the loadable filter, since the dynamic header is not itself a PT_LOAD and
    // would be dropped there.
    if (seg::tag(s.summary) == seg::Tag_dynamic) has_dynamic = true;
    if (!seg::is_loadable(s.summary)) return 0;
    uint64_t last = s.paddr + s.memsz - 1;   // the walker rejected wrapping ranges
    if (s.paddr < lowest) lowest = s.paddr;
    if (last > highest) highest = last;
    if (s.align > largest_align) largest_align = s.align;
    Region r(s.paddr, last);
    // A single segment outside RAM or in conflict with a recorded region requests a move of the
    // whole program; later segments cannot take the request back.
    if (!ram->contains(r) || regions->find_conflict(r)) relocate = true;
    return 0;
  }

  // With no loadable segment, lowest stays above highest, so scan_elf's comparison of the two
  // leaves such a program unmoved.
  uint64_t lowest = ~0ull;
  uint64_t highest = 0;   // inclusive
  uint64_t largest_align = 1;
  bool has_dynamic = false;
  bool relocate;
};

struct Record_visitor final : Segment_visitor {
  Record_visitor(const Module &module, Region::Type type, uint64_t offset)
      : module(module), type(type), offset(offset) {}
  int segment(const Elf_segment &s) override {
    if (s.memsz == 0 || !seg::is_loadable(s.summary)) return 0;
    uint64_t begin = s.paddr + offset;
    // The walker checked the range at its link address only; the offset can still carry the end
    // past 2^64.
    if (begin + (s.memsz - 1) < begin)
      panic("\n\nThis is an invalid binary, fix it (%s).", "segment moved past the end of memory");
    // claim_placed_memory tells root task segments from modules by this flag: both are Root
    // regions, but only flagged ones are claimed as executable memory.
    Region r = Region::start_size(begin, s.memsz, name_of(module), type,
                                  type == Region::Root ? Region::Sub_root_task : Region::Sub_none, Region::flag_if(type != Region::Kern));
    if (Region *other = regions->find_conflict(r)) {
      printf("  New region for list %s:\t", regions->name());
      r.print();
      printf("  overlaps with:         \t");
      other->print();
      regions->dump();
      panic("region overlap");
    }
    // Module regions may still lie here; they are moved away before loading.
    regions->add(r, Region_list::Overlap_permitted);
    return 0;
  }

  const Module &module;
  Region::Type type;
  uint64_t offset;
};

// ---- load ---------------------------------------------------------------------------------

struct Load_visitor final : Segment_visitor {
  Load_visitor(const Module &module, uint64_t offset) : module(module), offset(offset) {}
  int segment(const Elf_segment &s) override {
    if (s.memsz == 0 || !seg::is_loadable(s.summary)) return 0;
    uint64_t dest = s.paddr + this->offset;
    uint64_t last = dest + (s.memsz - 1);
    if (last < dest || !ram->contains(Region(dest, last))) {
      puts("To be loaded binary region is out of memory region.");
      printf(" Binary region: %lx - %lx\n", (unsigned long)dest, (unsigned long)(dest + s.memsz));
      ram->print_ram_summary(false);
      panic("Binary outside memory");
    }
    // The walker checked that the file bytes lie inside the module. A
    // segment without file bytes may give any offset: it is never used.
    if (s.filesz)
      copy_segment(port::phys_bytes(dest), port::phys_bytes(module.start + s.offset), s.filesz);
    // The tail without file bytes must read as zero: filesz 0x1800 and memsz 0x2000 at 0x40000000
    // clear 0x800 bytes from 0x40001800 on.
    if (s.memsz > s.filesz) memset(port::phys_bytes(dest + s.filesz), 0, s.memsz - s.filesz);

    // The segment's first byte is enough to find the region that scan_elf recorded; an offset
    // other than the scanned one could miss it.
    Region *r = regions->find(Region(dest, dest));
    if (!r) {
      printf("could not find %lx\n", (unsigned long)dest);
      regions->dump();
      panic("Oops: region for module not found\n");
    }
    r->name(name_of(module));
    return 0;
  }

  const Module &module;
  uint64_t offset;
};

// The attribute counts only with a non-empty value, whose content is not looked at. The key length
// leaves out the terminating NUL.
bool has_reloc_attribute(const Module &m) {
  const uint8_t *value;
  uint64_t len;
  return m.attributes &&
         bimg::attr_lookup(m.attributes, m.attributes_size, 0, bimg::attr_key_reloc, sizeof bimg::attr_key_reloc - 1,
                           &value, &len) &&
         len != 0;
}

} // namespace

namespace {

// The first bytes of a compressed program, decoded before the modules are
// placed: what the pre-scan reads of it.
uint8_t program_head[bimg::limits.compressed_program_head];

constexpr char head_text[] =
    "program headers lie beyond the first 4096 bytes, which the loader decodes of a compressed module before "
    "placing it";
static_assert(bimg::limits.compressed_program_head == 4096, "the text names the limit");

} // namespace

// Nothing is cached between calls: a compressed module's head is decoded again on each walk, into
// the one shared program_head buffer. A visitor must therefore not start a walk of its own over
// another compressed module.
int walk_segments(const Module &m, Segment_visitor &visitor, const char **message, uint64_t *entry) {
  const char *dummy;
  if (!message) message = &dummy;
  *message = "";
  // Every field taken from the file is checked against the file's size
  // before it is used: a truncated or hostile file must not make the loader
  // read past the module or copy foreign memory into a program.
  uint64_t size = m.end > m.start ? m.end - m.start : 0;
  const uint8_t *f = port::phys_bytes(m.start);
  // A compressed module not yet placed: its first bytes, decoded; the
  // file's size is the decoded one.
  uint64_t readable = size;
  if (m.is_frame()) {
    readable = m.decoded_size < sizeof program_head ? m.decoded_size : sizeof program_head;
    const lz4::Result r = decode_lz4(f, size, program_head, readable, lz4::Mode::Prefix);
    if (r) damaged_frame(m.name ? m.name : unknown_module_name, r);
    f = program_head;
    size = m.decoded_size;
    readable = r.decoded;
  }
  elf::Header h;
  elf::Fault fault = elf::read_header(f, readable, &h);
  // Tells a limit of the decoded head from a broken file. Three 56-byte headers at offset 5000 end
  // at 5168: beyond a 4096-byte head, yet inside a 20000-byte file, so the message names the
  // limit. If they also pass the file's end, the ordinary fault text is used.
  if (fault == elf::Fault::Headers_outside && readable < size) {
    const uint64_t phoff = fmt::rd64(f + elf::off_phoff);
    const uint16_t phnum = fmt::rd16(f + elf::off_phnum), phentsize = fmt::rd16(f + elf::off_phentsize);
    if (phoff <= size && (uint64_t(phnum) - 1) * phentsize + elf::phdr_size <= size - phoff) {
      *message = head_text;
      return -1;
    }
  }
  if (fault != elf::Fault::None) {
    *message = elf::fault_text(fault);
    return -1;
  }
  if (entry) *entry = h.entry;
  for (unsigned i = 0; i < h.phnum; ++i) {
    const elf::Program_header p = elf::program_header(f, h, i);
    if (p.type == elf::pt_null) continue;
    // Checked against the full decoded size, not the readable head: segment data may lie far
    // behind the head, and only the headers are read from f here.
    fault = elf::check_segment(p, size);
    if (fault != elf::Fault::None) {
      *message = elf::fault_text(fault);
      return -1;
    }
    int r = visitor.segment(
        Elf_segment{p.offset, p.filesz, p.paddr, p.vaddr, p.memsz, p.align, summary_of(p.type, p.flags)});
    if (r) return r;
  }
  return 0;
}

// Two walks are needed because the offset depends on the lowest and highest address of all
// segments, so no final range is known until the first walk is done.
void scan_elf(const Module &m, Region::Type type, uint64_t *offset, int node, uint64_t min_align) {
  Scan_visitor sc(has_reloc_attribute(m));
  printf("  Scanning %s\n", name_of(m));
  const char *msg;
  if (walk_segments(m, sc, &msg, nullptr) != 0)
    panic("\nCould not gather load section infos (%s)", msg);

  uint64_t off = 0;
  // Without a dynamic segment a program cannot cope with a shift: it stays
  // at its link addresses whatever "reloc" says.
  if (sc.relocate && sc.has_dynamic && sc.lowest < sc.highest) {
    uint64_t align = sc.largest_align > min_align ? sc.largest_align : min_align;
    // Rounding down keeps each segment's position within its alignment. With lowest 0x401000,
    // highest 0x404fff and align 0x10000, base is 0x400000 and span 0x5000; free RAM at 0x80000000
    // gives offset 0x7fc00000, and the first segment lands at 0x80001000.
    uint64_t base = sc.lowest - sc.lowest % align;
    uint64_t span = sc.highest + 1 - base;   // 0 only for the whole address space
    uint64_t a = span ? mem->find_free_ram(span, 0, ~0ull, log2_floor(align), node) : 0;
    if (!a) panic("Not enough free memory to load binary");
    off = a - base;   // modulo 2^64: the program may move down
  }
  *offset = off;

  Record_visitor rc(m, type, off);
  if (walk_segments(m, rc, &msg, nullptr) != 0)
    panic("\n\nThis is an invalid binary, fix it (%s).", msg);
}

uint64_t load_elf(const Module &m, const char *fallback, uint64_t offset) {
  printf("  Loading ");
  print_module_name(m.name, fallback);
  if (offset) {
    // Read as signed only for printing: an offset of 0xffffffffffe00000 shows as -0x200000, a move
    // down.
    int64_t s = int64_t(offset);
    printf(" (offset %c0x%lx)", s < 0 ? '-' : '+',
           (unsigned long)(s < 0 ? uint64_t(0) - offset : offset));
  }
  printf("\n");

  Load_visitor lc(m, offset);
  uint64_t entry = 0;
  const char *msg;
  if (walk_segments(m, lc, &msg, &entry) != 0) panic("Can't load module (%s)\n", msg);

  // The file is no longer needed: its memory is free RAM for the kernel.
  uint64_t page_end = round_up(m.end, 4096);
  // The rest of the last page is released along with the file. If the rounding wrapped or the list
  // refuses the rounded range, just the file's own bytes are taken out.
  if (page_end <= m.start || !regions->sub(Region(m.start, page_end - 1)))
    regions->sub(Region(m.start, m.end - 1));
  return entry + offset;
}

void print_module_name(const char *name, const char *fallback) {
  // Only a missing name takes the fallback; an empty one prints as it is,
  // as in the region lines.
  if (!name) {
    printf("%s", fallback);
    return;
  }
  int len = 0;
  while (name[len] && name[len] != ' ') ++len;
  // The end of a long word is kept, as it tells paths apart best: of 60 characters the first 4 are
  // dropped.
  int shown = len > 56 ? 56 : len;
  printf("%.*s", shown, name + len - shown);
}

bool in_kernel_image(uint64_t pa, uint64_t size) {
  // Empty and wrapping ranges are turned away first, because the inclusive end computed below
  // would lie before pa.
  if (size == 0 || pa + (size - 1) < pa) return false;
  Region *r = regions->contains(Region(pa, pa + size - 1));
  return r && r->type() == Region::Kern;
}

namespace {

struct Tagged_segment_visitor final : Segment_visitor {
  explicit Tagged_segment_visitor(seg::Tag tag) : tag(tag) {}
  int segment(const Elf_segment &s) override {
    if (seg::tag(s.summary) != tag) return 0;
    paddr = s.paddr;
    memsz = s.memsz;
    // Ends the walk at the first match; 1 differs from both the walker's 0 (no match) and its -1
    // (file rejected).
    return 1;
  }

  seg::Tag tag;
  uint64_t paddr = 0;
  uint64_t memsz = 0;
};

} // namespace

Record_lookup find_node_record(const Module &kernel, uint64_t offset, unsigned node, const Node_records &r,
                               uint64_t *at) {
  uint64_t seg_paddr = 0, seg_memsz = 0;
  if (!find_tagged_segment(kernel, r.tag, &seg_paddr, &seg_memsz)) return Record_lookup::No_segment;
  uint64_t p = seg_paddr + offset;
  // The size test comes first because the subtraction would wrap for a segment smaller than one
  // record. With memsz 0x3000 and stride and size 0x1000, positions 0, 0x1000 and 0x2000 are
  // tried. The stride must not be 0, or the loop would stay on one record.
  for (uint64_t pos = 0; seg_memsz >= r.size && pos <= seg_memsz - r.size; pos += r.stride, p += r.stride) {
    // Checked before node_of reads the record, so a wrong offset or a kernel not yet recorded
    // stops here instead of yielding a node number from unrelated memory.
    if (!in_kernel_image(p, r.size)) panic("%s at %lx lies outside the loaded kernel", r.what, (unsigned long)p);
    if (r.node_of(port::phys_bytes(p)) == node) {
      printf("  found node %u %s (via ELF) at %p\n", node, r.found, (void *)p);
      *at = p;
      return Record_lookup::Found;
    }
  }
  return Record_lookup::Not_found;
}

bool find_tagged_segment(const Module &m, seg::Tag tag, uint64_t *paddr, uint64_t *memsz) {
  Tagged_segment_visitor ctx(tag);
  // A rejected file and a missing tag both give false, and the caller's paddr and memsz then stay
  // unchanged.
  if (walk_segments(m, ctx, nullptr, nullptr) != 1)
    return false;
  *paddr = ctx.paddr;
  *memsz = ctx.memsz;
  return true;
}
