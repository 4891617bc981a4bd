// The boot sequence: from the loader command line to the jump into the
// kernel, strictly one step after the other on the boot CPU.
#include <build_id.h>   // generated in the build tree (cmake/build_id.cmake)
#include "drivers/uart.h"
#include "formats/boot_image.h"
#include "formats/boot_limits.h"
#include "formats/kernel_options.h"
#include "formats/kip.h"
#include "formats/mbi.h"
#include "loader/arch-arm64/direct_caches.h"
#include "loader/boot_modules.h"
#include "loader/boot_tries.h"
#include "loader/elf_loader.h"
#include "loader/globals.h"
#include "loader/init_kip.h"
#include "loader/kernel_options.h"
#include "loader/measured_boot.h"
#include "loader/options.h"
#include "qvlibc/fatal.h"
#include "loader/platform.h"
#include "port/port.h"
#include "qvlibc/stdio.h"
#include "qvlibc/string.h"

namespace {

constexpr uint64_t kernel_min_align = 2ull << 20;

void print_banner() {
  puts("\nQv Bootstrapper");
  // The build identification: build number, build date and time, compiler.
  printf("  Build: #%s %s, gcc %s\n", QV_BUILD_NUMBER, QV_BUILD_DATE, __VERSION__);
}

// Another node's kernel info page gets the first page's version and feature
// strings at the same place; the empty string that ends them is not copied.
// The strings belong to the page: the walk stops at the page's end even if
// the kernel image left them unterminated.
void copy_kip_strings(const qv_kernel_info_t *from, qv_kernel_info_t *to) {
  uint8_t area = kip::bytes(from)[kip::off_string_area];
  const char *page = reinterpret_cast<const char *>(kip::bytes(from));
  const char *begin = page + 16u * area;
  const char *limit = page + kip::page_size;
  const char *p = begin;
  while (p < limit && *p)
    p += strnlen(p, size_t(limit - p)) + 1;
  if (p > limit)
    p = limit;
  kip::bytes(to)[kip::off_string_area] = area;
  memcpy(kip::bytes(to) + 16u * area, begin, size_t(p - begin));
}

const char *mbi_cmdline(qvutil_qvmod_info *mbi, unsigned index) {
  uint64_t mods = fmt::rd64(mbi::bytes(mbi) + mbi::off_mods);
  const uint8_t *entry = port::phys_bytes(mods + uint64_t(index) * mbi::entry_size);
  return static_cast<const char *>(port::phys_to_ptr(fmt::rd64(entry + mbi::ent_off_cmdline)));
}

uint32_t mbi_mods_count(qvutil_qvmod_info *mbi) {
  return fmt::rd32(mbi::bytes(mbi) + mbi::off_mods_count);
}

void add_loader_flags(Kernel_options *opts) {
  uint8_t *rec = kopt::bytes(opts);
  memcpy(rec + kopt::off_uart, kernel_uart, kopt::uart_size);
  fmt::wr32(rec + kopt::off_flags, fmt::rd32(rec + kopt::off_flags) | loader_kernel_flags);
}

} // namespace

void startup(const char *cmdline) {
  if (!cmdline || !*cmdline)
    cmdline = "";

  apply_noserial(cmdline);

  if (!plat) {
    printf("No platform found, hangup.");
    // The message has no newline; push it out before spinning, or the
    // line-buffered output would keep it.
    fflush(stdout);
    port::spin_forever("no platform found");
  }

  wait_option(cmdline);
  print_banner();
  // For boards nobody watches: from here on a stop returns to the
  // firmware or resets if asked, and a slot whose tries are used up stops.
  read_onfail(cmdline);
  count_boot_try(cmdline);

  Internal_module_list internal_modules;
  // The event log goes on the list first, so that ".fdt" keeps its place
  // right behind the image's modules.
  attach_event_log(&internal_modules);
  plat->attach_device_tree(&internal_modules);

  regions->init(regions_storage, regions_capacity, "regions");
  uint64_t size_limit = maxmem_limit(cmdline);
  ram->init(ram_storage, ram_capacity, "RAM", size_limit);

  if (!add_mem_options(cmdline))
    plat->detect_ram();
  ram->print_ram_summary(true);
  // At the direct entry: MMU and caches on, with RAM as now known.
  direct_caches::turn_on(*ram);

  plat->add_platform_regions();

  // The loader's own code and data; its relocation and symbol tables and
  // the boot image lie above and are recorded separately.
  const Region bootstrap(plat->loader_to_phys(port::loader_image_start()),
                         plat->loader_to_phys(port::loader_data_end()) - 1, ".bootstrap",
                         Region::Boot, Region::Sub_none, Region::Flag_clear);
  regions->add(bootstrap);

  plat->add_cpu_boot_region();

  Boot_modules *bm = plat->boot_modules();
  bm->reserve_regions();

  modaddr = read_modaddr(cmdline);
  uint8_t preset_byte = 0;
  bool preset = read_presetmem(cmdline, &preset_byte);

  int kernel = bm->find_module(bimg::Kind_kernel, 0);
  const unsigned first_node = plat->first_node();
  const unsigned node_count = plat->node_count();
  // One load offset per node for its root pager and root task, on the
  // stack: there is no heap.
  qv_assert(node_count <= kip::max_nodes);
  uint64_t vigil0_offset[kip::max_nodes];
  uint64_t roottask_offset[kip::max_nodes];

  if (kernel < 0)
    panic("No kernel module available");

  uint64_t kernel_offset = 0;
  scan_elf(bm->module(unsigned(kernel)), Region::Kern, &kernel_offset, int(first_node),
           kernel_min_align);

  for (unsigned i = 0; i < node_count; ++i) {
    unsigned n = first_node + i;
    vigil0_offset[i] = 0;
    roottask_offset[i] = 0;
    int v = bm->find_module(bimg::Kind_vigil0, n);
    if (v >= 0)
      scan_elf(bm->module(unsigned(v)), Region::Vigil0, &vigil0_offset[i], int(n), 0);
    int r = bm->find_module(bimg::Kind_roottask, n);
    if (r >= 0)
      scan_elf(bm->module(unsigned(r)), Region::Root, &roottask_offset[i], int(n), 0);
  }

  qvutil_qvmod_info *mbi = bm->construct_mbi(modaddr, &internal_modules);
  static_assert(bimg::limits.mbi_entries == 128, "the assertion's text names the limit");
  qv_assert_as(mbi_mods_count(mbi) <= bimg::limits.mbi_entries, "mbi->mods_count <= 128");
  qv_assert(plat->current_node() == first_node);
  // The modules are placed and nothing has been loaded over them yet.
  measure_boot();

  const char *kernel_cmdline = mbi_cmdline(mbi, 0);

  regions->optimize();

  boot_info_t boot_info = {0, 0, 0};
  boot_info.kernel_entry = load_elf(bm->module(unsigned(kernel)), "[KERNEL]", kernel_offset);

  qv_kernel_info_t *first_kip = find_kip(bm->module(unsigned(kernel)), kernel_offset, first_node);
  if (!first_kip)
    panic("No KIP found!");

  for (unsigned i = 0; i < node_count; ++i) {
    unsigned n = first_node + i;
    qv_kernel_info_t *kip = first_kip;
    if (i > 0) {
      kip = find_kip(bm->module(unsigned(kernel)), kernel_offset, n);
      if (!kip)
        continue;
      if (kip != first_kip)
        copy_kip_strings(first_kip, kip);
    }

    plat->setup_kernel_config(kip);

    boot_info.vigil0_entry = 0;
    boot_info.roottask_entry = 0;
    int v = bm->find_module(bimg::Kind_vigil0, n);
    if (v < 0)
      printf("  WARNING: No vigil0 module for node %d -- setup might not boot!\n", int(n));
    else
      boot_info.vigil0_entry = load_elf(bm->module(unsigned(v)), "[VIGIL0]", vigil0_offset[i]);
    int r = bm->find_module(bimg::Kind_roottask, n);
    if (r < 0)
      printf("  WARNING: No roottask module for node %d -- setup might not boot!\n", int(n));
    else
      boot_info.roottask_entry =
          load_elf(bm->module(unsigned(r)), "[ROOTTASK]", roottask_offset[i]);

    plat->amend_kip(kip);

    Kernel_options *opts = find_kernel_options(bm->module(unsigned(kernel)), kernel_offset, n, kip);
    apply_kernel_cmdline(kernel_cmdline, opts);
    add_loader_flags(opts);
    fill_feature_placeholders(kernel_cmdline, kip);
    init_kip(kip, &boot_info, mbi, ram, regions);
    plat->amend_kernel_options(opts);
  }

  if (preset)
    preset_free_ram(preset_byte);

  regions->sub(bootstrap);
  regions->optimize();
  regions->dump();

  printf("  Starting kernel ");
  print_module_name(kernel_cmdline, "[KERNEL]");
  printf(" at %08lx\n", (unsigned long)boot_info.kernel_entry);

  plat->start_kernel(boot_info.kernel_entry);
}
