// Moving the modules out of the loader image into one packed block of RAM
// behind the module address, recording every placement. A compressed
// module is decoded to its place instead of moved; the block is sought
// outside every frame, so that no frame is written over before it is
// decoded, and the moves of the others keep their order.
#include "loader/boot_modules.h"

#include "formats/boot_limits.h"
#include "loader/globals.h"
#include "qvlibc/fatal.h"
#include "loader/module_decode.h"
#include "loader/platform.h"
#include "port/port.h"
#include "qvlibc/stdio.h"
#include "qvlibc/string.h"

const char mod_region_name[] = ".Module";

namespace {

constexpr uint64_t page = 4096;
uint64_t page_up(uint64_t v) { return (v + page - 1) & ~(page - 1); }

// The module sorter: indices by ascending current start, equal starts in
// index order.
constexpr unsigned sorter_capacity = bimg::limits.modules;
uint16_t sorter[sorter_capacity];
unsigned sorter_fill;

void sorter_insert(const Boot_modules_image_mode &bm, uint16_t index) {
  if (sorter_fill >= sorter_capacity)
    panic("too much modules for module sorter");
  const uint64_t start = bm.module(index).start;
  // In front of the first stored index with a greater start: found from the
  // back, as the sorter is ordered and images list their modules by
  // ascending start, so filling it stays linear in the number of modules.
  unsigned pos = sorter_fill;
  while (pos > 0 && bm.module(sorter[pos - 1]).start > start)
    --pos;
  for (unsigned i = sorter_fill; i > pos; --i)
    sorter[i] = sorter[i - 1];
  sorter[pos] = index;
  ++sorter_fill;
}

// Whether r is the region recorded for m's frame.
bool is_frame_region(const Region &r, const Module &m) {
  return m.is_frame() && r.name() == mod_region_name && r.begin() == m.start && r.end() == m.end - 1;
}

// Whether r is the region of a compressed module's frame.
bool holds_frame(const Boot_modules_image_mode &bm, const Region &r) {
  const unsigned n = bm.num_modules();
  for (unsigned i = 0; i < n; ++i)
    if (is_frame_region(r, bm.module(i))) return true;
  return false;
}

} // namespace

void Boot_modules_image_mode::move_modules(uint64_t modaddr) {
  const unsigned n = num_modules();
  // The frames of compressed modules stay recorded until they are
  // decoded: the block is found outside them. The search per region runs
  // only when there are frames: an image of many plain modules would pay
  // it once per module region and module.
  bool frames = false;
  for (unsigned i = 0; i < n; ++i)
    frames = frames || module(i).is_frame();
  for (Region *r = regions->begin(); r != regions->end();)
    r = r->name() == mod_region_name && !(frames && holds_frame(*this, *r)) ? regions->remove(r) : r + 1;

  printf("  Moving up to %d modules behind %lx\n", int(n), (unsigned long)modaddr);
  uint64_t total = 0;
  for (unsigned i = 0; i < n; ++i)
    total += page_up(module(i).placed_size());

  const uint64_t dest = mem->find_free_ram(total, modaddr, ~0ull, 12, -1);
  if (dest == 0) {
    printf("fatal: could not find free RAM region for modules\n       need %lx bytes above %lx\n",
           (unsigned long)total, (unsigned long)modaddr);
    ram->dump();
    regions->dump();
    reboot_on_key();
  }

  sorter_fill = 0;   // one placement per boot; a fresh sorter each time
  for (unsigned i = 0; i < n; ++i)
    sorter_insert(*this, uint16_t(i));

  // Modules whose target is at or above their place go first, from the
  // highest down, so that none is overwritten before it has moved; the
  // rest then move down in ascending order.
  uint64_t cursor = dest;
  unsigned k = 0;
  while (k < sorter_fill && module(sorter[k]).start <= cursor)
    cursor += page_up(module(sorter[k++]).placed_size());
  uint64_t top = cursor;
  for (unsigned j = k; j-- > 0;) {
    top -= page_up(module(sorter[j]).placed_size());
    move_module(sorter[j], top);
  }
  for (unsigned j = k; j < sorter_fill; ++j) {
    uint64_t size = page_up(module(sorter[j]).placed_size());
    move_module(sorter[j], cursor);
    cursor += size;
  }
}

namespace {

// The checks of a module's target that look at its first byte: inside
// RAM, and in no recorded region.
void check_target(uint64_t dest, uint64_t size) {
  if (!ram->contains(Region(dest, dest)))
    panic("Panic: Would move outside of RAM");
  if (Region *c = regions->contains(Region(dest, dest))) {
    printf("ERROR: module target [%p-%p) overlaps\n", reinterpret_cast<void *>(uintptr_t(dest)),
           reinterpret_cast<void *>(uintptr_t(dest + size - 1)));
    c->print();
    regions->dump();
    panic("cannot move module");
  }
}

// Decodes the frame of m to dest (outside the frame: the block was found
// outside every frame) and forgets the frame's region.
void decode_module(unsigned index, const Module &m, uint64_t dest) {
  const uint64_t src = m.start, size = m.decoded_size;
  printf("  decoding module %02d { %lx-%lx } -> { %lx-%lx } [%ld]\n", int(index), (unsigned long)src,
         (unsigned long)(m.end - 1), (unsigned long)dest, (unsigned long)(dest + size - 1), long(size));
  check_target(dest, size);
  uint8_t *to = reinterpret_cast<uint8_t *>(uintptr_t(plat->phys_to_loader(dest)));
  const uint8_t *from = reinterpret_cast<const uint8_t *>(uintptr_t(plat->phys_to_loader(src)));
  const lz4::Result r = decode_lz4(from, m.size(), to, size, lz4::Mode::Module);
  if (r) damaged_frame(m.name, r);
  memset(to + size, 0, page_up(dest + size) - (dest + size));
  for (Region *f = regions->begin(); f != regions->end(); ++f)
    if (is_frame_region(*f, m)) {
      regions->remove(f);
      break;
    }
}

} // namespace

void Boot_modules_image_mode::move_module(unsigned index, uint64_t dest) {
  const Module m = module(index);
  const uint64_t src = m.start, size = m.placed_size();
  if (m.is_frame()) {
    decode_module(index, m, dest);
  } else if (src != dest) {
    printf("  moving module %02d { %lx-%lx } -> { %lx-%lx } [%ld]\n", int(index), (unsigned long)src,
           (unsigned long)(src + size - 1), (unsigned long)dest, (unsigned long)(dest + size - 1), long(size));
    check_target(dest, size);
    uint8_t *to = reinterpret_cast<uint8_t *>(uintptr_t(plat->phys_to_loader(dest)));
    const uint8_t *from = reinterpret_cast<const uint8_t *>(uintptr_t(plat->phys_to_loader(src)));
    memmove(to, from, size);
    memset(to + size, 0, page_up(dest + size) - (dest + size));
  }
  regions->add(Region::start_size(dest, size, mod_region_name, Region::Root, 0));
  set_module_start(index, dest);
}
