#include "loader/init_kip.h"

#include "formats/le.h"
#include "loader/elf_loader.h"
#include "qvlibc/fatal.h"
#include "loader/platform.h"
#include "port/port.h"
#include "qvlibc/stdio.h"
#include "qvlibc/string.h"

namespace {

// The descriptor type of a region and whether its sub-type goes along;
// false for the types that get no descriptor.
bool descriptor_type(const Region &r, uint64_t *type, bool *with_sub) {
  *with_sub = false;
  switch (r.type()) {
  case Region::Gap: case Region::Boot: case Region::Ram: return false;
  case Region::Kern: *type = kip::Md_kern; return true;
  case Region::Vigil0: *type = kip::Md_vigil0; return true;
  case Region::Info: *type = kip::Md_info; *with_sub = true; return true;
  case Region::Root: *type = kip::Md_root; *with_sub = true; return true;
  case Region::Arch: *type = kip::Md_arch; *with_sub = true; return true;
  default: *type = kip::Md_kern; return true;   // type values 8 and above
  }
}

} // namespace

void init_kip(qv_kernel_info_t *qvi, boot_info_t *boot_info, qvutil_qvmod_info *mbi,
              Region_list *ram, Region_list *regions) {
  uint8_t *k = kip::bytes(qvi);
  // Bits 16-23 of the version word are the kernel's own.
  if ((fmt::rd32(k + kip::off_version) & kip::version_mask) != kip::version_orvane) {
    panic("cannot load kernels other than Orvane");
  }
  // The descriptor area lies behind the fixed part of the page (it would overwrite the
  // fields written below). This check's report names line 40 of this file: keep it there.
  uint8_t *md = k + fmt::rd32(k + kip::off_md_area);
  qv_assert((unsigned long)md - (unsigned long)qvi >= sizeof(*qvi));

  // The kernel declares how many descriptors it has room for. Dropping or
  // merging descriptors would hide memory or occupied ranges from the
  // kernel, so a layout that does not fit stops the boot instead.
  unsigned needed = ram->count();
  for (Region *r = regions->begin(); r != regions->end(); ++r) {
    uint64_t type;
    bool with_sub;
    needed += descriptor_type(*r, &type, &with_sub);
  }
  uint32_t slots = fmt::rd32(k + kip::off_md_slots);
  if (needed > slots)
    panic("kernel info page: %u memory descriptors needed, the kernel has %u slots", needed,
          (unsigned)slots);
  // The descriptors are written into the kernel image, nowhere else.
  uint64_t md_pa = port::ptr_to_phys(md);
  uint64_t md_last = md_pa + uint64_t(needed) * kip::md_size - 1;
  Region *img = needed && md_last > md_pa ? regions->contains(Region(md_pa, md_last)) : nullptr;
  if (needed && (!img || img->type() != Region::Kern))
    panic("kernel info page: memory descriptor area at %lx lies outside the loaded kernel",
          (unsigned long)md_pa);

  for (Region *r = ram->begin(); r != ram->end(); ++r, md += kip::md_size) {
    fmt::wr64(md, ((r->begin() + 1023) & ~1023ull) | kip::Md_ram);
    fmt::wr64(md + 8, ((r->end() + 1) & ~1023ull) - 1);
  }
  for (Region *r = regions->begin(); r != regions->end(); ++r) {
    uint64_t type;
    bool with_sub;
    if (!descriptor_type(*r, &type, &with_sub))
      continue;
    uint64_t sub = with_sub ? (r->sub_type() & 0xfu) : 0;
    fmt::wr64(md, (r->begin() & ~1023ull) | (uint64_t(r->flag()) << 8) | (sub << 4) | type);
    // (end - 1) with the low ten bits set, as the kernel expects it.
    fmt::wr64(md + 8, (r->end() - 1) | 0x3ff);
    md += kip::md_size;
  }

  fmt::wr64(k + kip::off_mbi, mbi ? port::ptr_to_phys(mbi) : 0);
  unsigned node = k[kip::off_node];
  fmt::wr64(k + kip::off_vigil0_entry, boot_info->vigil0_entry);
  printf("  Vigil0 config    node: %d   ip:%08lx\n", node, (unsigned long)boot_info->vigil0_entry);
  fmt::wr64(k + kip::off_roottask_entry, boot_info->roottask_entry);
  printf("  Roottask config  node: %d   ip:%08lx\n", node, (unsigned long)boot_info->roottask_entry);

  uint8_t *name = k + kip::off_platform_name;
  size_t n = strnlen(config::platform_name, kip::platform_name_size - 1);
  memcpy(name, config::platform_name, n);
  memset(name + n, 0, kip::platform_name_size - n);
}

qv_kernel_info_t *find_kip(const Module &kernel, uint64_t offset, unsigned node) {
  const Node_records pages = {seg::Tag_kip, kip::page_size, kip::fixed_size,
                              [](const uint8_t *page) { return uint32_t(page[kip::off_node]); },
                              "kernel info page", "kernel info page"};
  uint64_t p = 0;
  switch (find_node_record(kernel, offset, node, pages, &p)) {
  case Record_lookup::Found: return static_cast<qv_kernel_info_t *>(port::phys_to_ptr(p));
  case Record_lookup::Not_found: return nullptr;
  case Record_lookup::No_segment: break;
  }

  // An older kernel without the segment: the first page-aligned magic in
  // the kernel's memory, whatever the node.
  for (Region *r = regions->begin(); r != regions->end(); ++r) {
    if (r->type() != Region::Kern) continue;
    for (uint64_t a = (r->begin() + 4095) & ~4095ull; a >= r->begin() && a < r->end(); a += 4096)
      if (fmt::rd32(port::phys_bytes(a)) == kip::magic) {
        printf("  found kernel info page at %lx\n", (unsigned long)a);
        return static_cast<qv_kernel_info_t *>(port::phys_to_ptr(a));
      }
  }
  panic("could not find kernel info page, maybe your kernel is too old");
}
