#include "loader/elf_loader.h"

#include "formats/le.h"
#include "loader/attributes.h"
#include "loader/globals.h"
#include "loader/segment_copy.h"
#include "qvlibc/fatal.h"
#include "port/port.h"
#include "qvlibc/stdio.h"
#include "qvlibc/string.h"

const char unknown_module_name[] = ".[Unknown]";

namespace {

// ELF64 header and program header fields used here (standard layout).
namespace ehdr {
constexpr unsigned off_class = 4, off_data = 5, off_machine = 18, off_entry = 24, off_phoff = 32,
                   off_phentsize = 54, off_phnum = 56, size = 64;
}
namespace phdr {
constexpr unsigned off_type = 0, off_flags = 4, off_offset = 8, off_vaddr = 16, off_paddr = 24,
                   off_filesz = 32, off_memsz = 40, off_align = 48, size = 56;
}
constexpr uint16_t em_aarch64 = 183;
constexpr uint32_t pt_null = 0, pt_load = 1, pt_dynamic = 2, pt_kip = 0x10, pt_kernel_options = 0x11;

uint32_t summary_of(uint32_t type, uint32_t flags) {
  uint32_t s = 0;
  if (flags & 4) s |= seg::readable;
  if (flags & 2) s |= seg::writable;
  if (flags & 1) s |= seg::executable;
  if (type == pt_load) s |= seg::loadable | seg::loadable2;
  uint32_t tag = seg::Tag_none;
  if (type == pt_dynamic) tag = seg::Tag_dynamic;
  else if (type == pt_kip) tag = seg::Tag_kip;
  else if (type == pt_kernel_options) tag = seg::Tag_kernel_options;
  return s | (tag << seg::tag_shift);
}

const char *name_of(const Module &m) { return m.name ? m.name : unknown_module_name; }

uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

unsigned log2_floor(uint64_t v) {
  unsigned b = 0;
  while (v >>= 1) ++b;
  return b;
}

// ---- pre-scan ------------------------------------------------------------------------

struct Scan_ctx {
  Module module;
  uint64_t lowest;
  uint64_t highest;   // inclusive
  uint64_t largest_align;
  bool has_dynamic;
  bool relocate;
};

int scan_segment(void *c, uint64_t, uint64_t, uint64_t paddr, uint64_t, uint64_t memsz,
                 uint64_t align, uint32_t summary) {
  Scan_ctx *ctx = static_cast<Scan_ctx *>(c);
  if (memsz == 0) return 0;
  if (seg::tag(summary) == seg::Tag_dynamic) ctx->has_dynamic = true;
  if (!seg::is_loadable(summary)) return 0;
  uint64_t last = paddr + memsz - 1;   // the walker rejected wrapping ranges
  if (paddr < ctx->lowest) ctx->lowest = paddr;
  if (last > ctx->highest) ctx->highest = last;
  if (align > ctx->largest_align) ctx->largest_align = align;
  Region r(paddr, last);
  if (!ram->contains(r) || regions->find_conflict(r)) ctx->relocate = true;
  return 0;
}

struct Record_ctx {
  Module module;
  Region::Type type;
  uint64_t offset;
};

int record_segment(void *c, uint64_t, uint64_t, uint64_t paddr, uint64_t, uint64_t memsz,
                   uint64_t, uint32_t summary) {
  Record_ctx *ctx = static_cast<Record_ctx *>(c);
  if (memsz == 0 || !seg::is_loadable(summary)) return 0;
  uint64_t begin = paddr + ctx->offset;
  if (begin + (memsz - 1) < begin)
    panic("\n\nThis is an invalid binary, fix it (%s).", "segment moved past the end of memory");
  Region r = Region::start_size(begin, memsz, name_of(ctx->module), ctx->type,
                                ctx->type == Region::Root ? 7 : 0, ctx->type != Region::Kern);
  if (Region *other = regions->find_conflict(r)) {
    printf("  New region for list %s:\t", regions->name());
    r.print();
    printf("  overlaps with:         \t");
    other->print();
    regions->dump();
    panic("region overlap");
  }
  // Module regions may still lie here; they are moved away before loading.
  regions->add(r, true);
  return 0;
}

// ---- load ---------------------------------------------------------------------------------

struct Load_ctx {
  Module module;
  uint64_t offset;
};

int load_segment(void *c, uint64_t offset, uint64_t filesz, uint64_t paddr, uint64_t,
                 uint64_t memsz, uint64_t, uint32_t summary) {
  Load_ctx *ctx = static_cast<Load_ctx *>(c);
  if (memsz == 0 || !seg::is_loadable(summary)) return 0;
  uint64_t dest = paddr + ctx->offset;
  uint64_t last = dest + (memsz - 1);
  if (last < dest || !ram->contains(Region(dest, last))) {
    puts("To be loaded binary region is out of memory region.");
    printf(" Binary region: %lx - %lx\n", (unsigned long)dest, (unsigned long)(dest + memsz));
    ram->print_ram_summary(false);
    panic("Binary outside memory");
  }
  // The walker checked that the file bytes lie inside the module. A
  // segment without file bytes may give any offset: it is never used.
  if (filesz)
    copy_segment(port::phys_bytes(dest), port::phys_bytes(ctx->module.start + offset), filesz);
  if (memsz > filesz) memset(port::phys_bytes(dest + filesz), 0, memsz - filesz);

  Region *r = regions->find(Region(dest, dest));
  if (!r) {
    printf("could not find %lx\n", (unsigned long)dest);
    regions->dump();
    panic("Oops: region for module not found\n");
  }
  r->name(name_of(ctx->module));
  return 0;
}

bool has_reloc_attribute(const Module &m) {
  const uint8_t *value;
  uint64_t len;
  return attr_find(m.attributes, "reloc", 5, &value, &len) && len != 0;
}

} // namespace

int walk_segments(void *ctx, Segment_fn fn, const char **message, uint64_t *entry) {
  const Module &m = *static_cast<const Module *>(ctx);
  const char *dummy;
  if (!message) message = &dummy;
  *message = "";
  // Every field taken from the file is checked against the file's size
  // before it is used: a truncated or hostile file must not make the loader
  // read past the module or copy foreign memory into a program.
  uint64_t size = m.end > m.start ? m.end - m.start : 0;
  const uint8_t *f = port::phys_bytes(m.start);
  if (size < 4 || f[0] != 0x7f || f[1] != 'E' || f[2] != 'L' || f[3] != 'F') {
    *message = "no ELF executable";
    return -1;
  }
  if (size < ehdr::size) {
    // Class and machine are still worth a look: a short 32-bit file is a
    // wrong architecture rather than a truncated one.
    if (size >= 20 && (f[ehdr::off_class] != 2 || f[ehdr::off_data] != 1 ||
                       fmt::rd16(f + ehdr::off_machine) != em_aarch64))
      *message = "wrong ELF architecture";
    else
      *message = "ELF header lies outside the file";
    return -1;
  }
  if (f[ehdr::off_class] != 2 || f[ehdr::off_data] != 1 ||
      fmt::rd16(f + ehdr::off_machine) != em_aarch64) {
    *message = "wrong ELF architecture";
    return -1;
  }
  if (entry) *entry = fmt::rd64(f + ehdr::off_entry);

  uint64_t phoff = fmt::rd64(f + ehdr::off_phoff);
  uint64_t phentsize = fmt::rd16(f + ehdr::off_phentsize);
  uint64_t phnum = fmt::rd16(f + ehdr::off_phnum);
  if (phnum == 0) return 0;
  if (phentsize < phdr::size) {
    *message = "program header entries are too small";
    return -1;
  }
  // phnum and phentsize are 16 bits each: the table size cannot overflow.
  if (phoff > size || (phnum - 1) * phentsize + phdr::size > size - phoff) {
    *message = "program headers lie outside the file";
    return -1;
  }

  for (uint64_t i = 0; i < phnum; ++i) {
    const uint8_t *ph = f + phoff + i * phentsize;
    uint32_t type = fmt::rd32(ph + phdr::off_type);
    if (type == pt_null) continue;
    uint64_t offset = fmt::rd64(ph + phdr::off_offset);
    uint64_t filesz = fmt::rd64(ph + phdr::off_filesz);
    uint64_t paddr = fmt::rd64(ph + phdr::off_paddr);
    uint64_t memsz = fmt::rd64(ph + phdr::off_memsz);
    if (filesz != 0 && (offset > size || filesz > size - offset)) {
      *message = "segment file bytes lie outside the file";
      return -1;
    }
    // Loadable segments with memsz 0 are ignored by every phase.
    if (type == pt_load && memsz != 0) {
      if (filesz > memsz) {
        *message = "segment file size exceeds its memory size";
        return -1;
      }
      if (paddr + (memsz - 1) < paddr) {
        *message = "segment range wraps past the end of memory";
        return -1;
      }
    }
    int r = fn(ctx, offset, filesz, paddr, fmt::rd64(ph + phdr::off_vaddr), memsz,
               fmt::rd64(ph + phdr::off_align), summary_of(type, fmt::rd32(ph + phdr::off_flags)));
    if (r) return r;
  }
  return 0;
}

void scan_elf(const Module &m, Region::Type type, uint64_t *offset, int node, uint64_t min_align) {
  Scan_ctx sc{m, ~0ull, 0, 1, false, has_reloc_attribute(m)};
  printf("  Scanning %s\n", name_of(m));
  const char *msg;
  if (walk_segments(&sc, scan_segment, &msg, nullptr) != 0)
    panic("\nCould not gather load section infos (%s)", msg);

  uint64_t off = 0;
  // Without a dynamic segment a program cannot cope with a shift: it stays
  // at its link addresses whatever "reloc" says.
  if (sc.relocate && sc.has_dynamic && sc.lowest < sc.highest) {
    uint64_t align = sc.largest_align > min_align ? sc.largest_align : min_align;
    uint64_t base = sc.lowest - sc.lowest % align;
    uint64_t span = sc.highest + 1 - base;   // 0 only for the whole address space
    uint64_t a = span ? mem->find_free_ram(span, 0, ~0ull, log2_floor(align), node) : 0;
    if (!a) panic("Not enough free memory to load binary");
    off = a - base;   // modulo 2^64: the program may move down
  }
  *offset = off;

  Record_ctx rc{m, type, off};
  if (walk_segments(&rc, record_segment, &msg, nullptr) != 0)
    panic("\n\nThis is an invalid binary, fix it (%s).", msg);
}

uint64_t load_elf(const Module &m, const char *fallback, uint64_t offset) {
  printf("  Loading ");
  print_module_name(m.name, fallback);
  if (offset) {
    int64_t s = int64_t(offset);
    printf(" (offset %c0x%lx)", s < 0 ? '-' : '+',
           (unsigned long)(s < 0 ? uint64_t(0) - offset : offset));
  }
  printf("\n");

  Load_ctx lc{m, offset};
  uint64_t entry = 0;
  const char *msg;
  if (walk_segments(&lc, load_segment, &msg, &entry) != 0) panic("Can't load module (%s)\n", msg);

  // The file is no longer needed: its memory is free RAM for the kernel.
  uint64_t page_end = round_up(m.end, 4096);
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
  int shown = len > 56 ? 56 : len;
  printf("%.*s", shown, name + len - shown);
}

bool in_kernel_image(uint64_t pa, uint64_t size) {
  if (size == 0 || pa + (size - 1) < pa) return false;
  Region *r = regions->contains(Region(pa, pa + size - 1));
  return r && r->type() == Region::Kern;
}

namespace {

struct Tagged_segment_ctx {
  Module module;
  seg::Tag tag;
  uint64_t paddr;
  uint64_t memsz;
};

int take_tagged_segment(void *c, uint64_t, uint64_t, uint64_t paddr, uint64_t, uint64_t memsz,
                        uint64_t, uint32_t summary) {
  Tagged_segment_ctx *ctx = static_cast<Tagged_segment_ctx *>(c);
  if (seg::tag(summary) != ctx->tag) return 0;
  ctx->paddr = paddr;
  ctx->memsz = memsz;
  return 1;
}

} // namespace

bool find_tagged_segment(const Module &m, seg::Tag tag, uint64_t *paddr, uint64_t *memsz) {
  Tagged_segment_ctx ctx{m, tag, 0, 0};
  if (walk_segments(&ctx, take_tagged_segment, nullptr, nullptr) != 1)
    return false;
  *paddr = ctx.paddr;
  *memsz = ctx.memsz;
  return true;
}
