// The boot image: a payload as the loader finds it behind its own image
// (wrapped the way qvsim --payload wraps one), taken through locating the
// image, recording it, selecting modules per node, the kernel's pre-scan,
// the module information block with the placement of every module, and
// the kernel's load.
//
// The loaded image ends flush against the end of its RAM bank (the payload
// start rounded to 8 bytes so that the module header can be aligned; the
// image's own end is exact), so a read past the image faults.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <vector>

#include "formats/boot_image.h"
#include "formats/le.h"
#include "port/host/sim.h"
#include "tests/fuzz/harness.h"
#include "tests/support/test_platform.h"

#include "formats/mbi.h"
#include "loader/boot_modules.h"
#include "loader/dt.h"
#include "loader/elf_loader.h"
#include "loader/globals.h"
#include "loader/options.h"
#include "loader/platform.h"
#include "qvlibc/string.h"

namespace {

constexpr uint64_t ram_bank = 0x80000000, ram_bank_size = 32ull << 20;
constexpr uint64_t image_bank = 0x90000000;
constexpr uint64_t page = 4096;
constexpr uint64_t kernel_min_align = 2ull << 20;

// Two nodes, so that the per-node selection of root pagers and root tasks
// is driven too.
qvtest::Test_platform platform(2);

// Where qvsim would find the module header: behind the image attribute
// block; here the first 8-byte aligned marker, else the payload start.
uint64_t header_offset(const uint8_t *data, size_t size) {
  for (size_t i = 0; i + bimg::marker_size <= size; i += 8)
    if (memcmp(data + i, bimg::header_marker, bimg::marker_size) == 0) return i;
  return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  fuzz::fresh_machine();
  fuzz::map_ram(ram_bank, ram_bank_size);

  // The loader image: a page of code, a page of data with the image-info
  // record filled as the post-processing step fills it, then the payload.
  const uint64_t data_page = page, payload_rva = 2 * page;
  std::vector<uint8_t> img(payload_rva + ((size + 7) & ~size_t(7)), 0);
  uint8_t *r = &img[data_page];
  memcpy(r, bimg::info_marker, bimg::info_marker_size);
  fmt::wr32(r + bimg::info_off_processed, bimg::info_processed_value);
  fmt::wr64(r + bimg::info_off_unused1, bimg::info_unused1_value);
  fmt::wr64(r + bimg::info_off_image_end, payload_rva);
  fmt::wr64(r + bimg::info_off_payload, payload_rva);
  fmt::wr64(r + bimg::info_off_header, payload_rva + header_offset(data, size));
  fmt::wr64(r + bimg::info_off_attrs, payload_rva);
  if (size) memcpy(&img[payload_rva], data, size);
  // Flush with the bank's end; the image itself ends with the payload's
  // last byte.
  const uint64_t load = fuzz::place_at_end(image_bank, 0, img.data(), img.size());
  sim::Loader_image li;
  li.load_address = load;
  li.image_start = load;
  li.data_end = load + payload_rva;
  li.info_record = load + data_page;
  li.image_end = load + payload_rva + size;
  sim::set_loader_image(li);

  fuzz::run("boot image", [&] {
    plat = &platform;
    ram->add(Region::start_size(ram_bank, ram_bank_size, ".ram", Region::Ram, 0));
    init_modules_infos();
    const char *cmdline = loader_cmdline();
    regions->add(Region::start_size(load, payload_rva, ".bootstrap", Region::Boot, 0));
    Boot_modules *bm = plat->boot_modules();
    bm->reserve_regions();
    modaddr = read_modaddr(cmdline);

    const int kernel = bm->find_module(1, 0);
    if (kernel < 0) return;
    for (unsigned node = 0; node < 2; ++node) {
      bm->find_module(2, node);
      bm->find_module(3, node);
    }
    uint64_t offset = 0;
    scan_elf(bm->module(unsigned(kernel)), Region::Kern, &offset, 0, kernel_min_align);

    Dt no_tree;
    Dt_module fdt(&no_tree);
    Internal_module_list internal;
    internal.push_front(&fdt);
    qvutil_qvmod_info *mbi = bm->construct_mbi(modaddr, &internal);
    // Every entry's command line, as the root task reads them.
    const uint8_t *b = mbi::bytes(mbi);
    const uint64_t mods = fmt::rd64(b + mbi::off_mods);
    for (uint32_t i = 0; i < fmt::rd32(b + mbi::off_mods_count); ++i) {
      const uint8_t *e = port::phys_bytes(mods + uint64_t(i) * mbi::entry_size);
      strlen(static_cast<const char *>(port::phys_to_ptr(fmt::rd64(e + mbi::ent_off_cmdline))));
    }
    regions->optimize();
    load_elf(bm->module(unsigned(kernel)), "[KERNEL]", offset);
  });
  plat = nullptr;
  return 0;
}
