// The boot image: a payload as the loader finds it behind its own image
// (wrapped the way qvsim --payload wraps one), taken through locating the
// image, recording it, selecting modules per node, the kernel's pre-scan,
// the module information block with the placement of every module, and
// the kernel's load. The tools read the same payload: what they take the
// loader must take too.
//
// The loaded image ends flush against the end of its RAM bank (the payload
// start rounded to 8 bytes so that the module header can be aligned; the
// image's own end is exact), so a read past the image faults.
#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/boot_image.h"
#include "formats/boot_image_view.h"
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

// Where qvsim finds the module header: behind the image attribute block;
// where there is none, the first 8-byte aligned marker, else the payload
// start.
uint64_t header_offset(const bimg::View &v) {
  uint64_t at;
  bimg::Header h{};
  if (!v.payload_header(&at) && !v.header(at, bimg::Checks::Format, &h)) return at;
  for (uint64_t i = 0; i + bimg::marker_size <= v.size(); i += 8)
    if (memcmp(v.bytes() + i, bimg::header_marker, bimg::marker_size) == 0) return i;
  return 0;
}

// Whether the tools take the module information behind the header: then
// the loader must take it too, as the loader checks less of the same.
bool tools_take(const bimg::View &v, uint64_t header) {
  bimg::Header h{};
  bimg::Extent e;
  return !v.header(header, bimg::Checks::Format, &h) && !v.check(h, bimg::Checks::Format, &e);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  fuzz::fresh_machine();
  fuzz::map_ram(ram_bank, ram_bank_size);

  // The loader image: a page of code, a page of data with the image-info
  // record filled as the post-processing step fills it, then the payload.
  const uint64_t data_page = page, payload_rva = 2 * page;
  const bimg::View payload(data, size);
  const uint64_t header = header_offset(payload);
  const bool taken_by_tools = tools_take(payload, header);
  std::vector<uint8_t> img(payload_rva + ((size + 7) & ~size_t(7)), 0);
  bimg::fill_info_record(&img[data_page], payload_rva, payload_rva, payload_rva + header, payload_rva);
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

  bool taken_by_loader = false;
  fuzz::run("boot image", [&] {
    plat = &platform;
    ram->add(Region::start_size(ram_bank, ram_bank_size, ".ram", Region::Ram, 0));
    init_modules_infos();
    taken_by_loader = true;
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
  if (taken_by_tools && !taken_by_loader) {
    fprintf(stderr, "\n==== boot image: the tools take the module information, the loader does not\n");
    abort();
  }
  return 0;
}
