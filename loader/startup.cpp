// The boot sequence: from the loader command line to the jump into the
// kernel, strictly one step after the other on the boot CPU, in three
// phases. Set-up: console, banner, RAM and what is in use before anything
// is placed. Placement: where the kernel, root pagers and root tasks go,
// then the modules moved out of the loader image and listed in the module
// information block. Hand-off: the programs loaded, each node's kernel
// info page and options record, and the jump into the kernel.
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

// What sets the kernel, a root pager and a root task apart; the steps
// that scan and load them are the same.
struct Program {
  unsigned kind;                 // its module kind
  Region::Type type;             // of the regions its segments are recorded as
  const char *label;             // its name when the module has none
  const char *name;              // in the warning for a node without one
  uint64_t min_align;            // of its load offset
  uint64_t boot_info_t::*entry;  // where its entry goes
};

constexpr Program kernel_program = {bimg::Kind_kernel, Region::Kern, "[KERNEL]", "kernel",
                                    2ull << 20, &boot_info_t::kernel_entry};
// A node's programs, in the order they are scanned and loaded.
constexpr Program node_programs[] = {
    {bimg::Kind_vigil0, Region::Vigil0, "[VIGIL0]", "vigil0", 0, &boot_info_t::vigil0_entry},
    {bimg::Kind_roottask, Region::Root, "[ROOTTASK]", "roottask", 0, &boot_info_t::roottask_entry},
};
constexpr unsigned node_program_count = sizeof node_programs / sizeof node_programs[0];

// Where the pre-scan put the programs: the load offsets the load uses
// again (0: the link addresses). On the stack: there is no heap.
struct Load_plan {
  int kernel;                    // the kernel's module index
  uint64_t kernel_offset;
  unsigned first_node, node_count;
  uint64_t offset[kip::max_nodes][node_program_count];   // node i's programs
};

// What the set-up leaves for the later phases.
struct Boot_setup {
  Boot_modules *bm = nullptr;   // the platform's boot-module source
  Region bootstrap;             // the loader's own code and data, recorded until the jump
  bool preset = false;          // "-presetmem=" and its byte
  uint8_t preset_byte = 0;
};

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

void add_loader_flags(Kernel_options *opts, const uint8_t (&uart)[kopt::uart_size], uint32_t flags) {
  uint8_t *rec = kopt::bytes(opts);
  memcpy(rec + kopt::off_uart, uart, kopt::uart_size);
  fmt::wr32(rec + kopt::off_flags, fmt::rd32(rec + kopt::off_flags) | flags);
}

// ---- Set-up ----

// "-noserial", the platform, "-wait", the banner. For boards nobody
// watches: from here on a stop returns to the firmware or resets if
// asked, and a slot whose tries are used up stops.
void open_console(const char *cmdline, const Platform *plat) {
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
  read_onfail(cmdline);
  count_boot_try(cmdline);
}

// The internal modules, the two lists and RAM, everything in use before
// anything is placed (the platform's reservations, the loader itself, the
// CPU start-up area, the boot image), then the module address and
// presetting options.
Boot_setup set_up(const char *cmdline, Platform &plat, Internal_module_list *internal, Region_list &ram,
                  Region_list &regions, uint64_t *modaddr) {
  // The event log goes on the list first, so that ".fdt" keeps its place
  // right behind the image's modules.
  attach_event_log(internal);
  plat.attach_device_tree(internal);

  regions.init(regions_storage, regions_capacity, "regions");
  uint64_t size_limit = maxmem_limit(cmdline);
  ram.init(ram_storage, ram_capacity, "RAM", size_limit);
  if (!add_mem_options(cmdline))
    plat.detect_ram();
  ram.print_ram_summary(true);
  // At the direct entry: MMU and caches on, with RAM as now known.
  direct_caches::turn_on(ram);

  plat.add_platform_regions();
  // The loader's own code and data; its relocation and symbol tables and
  // the boot image lie above and are recorded separately.
  Boot_setup s;
  s.bootstrap = Region(plat.loader_to_phys(port::loader_image_start()),
                       plat.loader_to_phys(port::loader_data_end()) - 1, ".bootstrap", Region::Boot,
                       Region::Sub_none, Region::Flag_clear);
  regions.add(s.bootstrap);
  plat.add_cpu_boot_region();
  s.bm = plat.boot_modules();
  s.bm->reserve_regions();

  *modaddr = read_modaddr(cmdline);
  s.preset = read_presetmem(cmdline, &s.preset_byte);
  return s;
}

// ---- Placement ----

// The pre-scan records every program's segments in the regions list
// before the modules move, so that nothing is placed over them (a node
// without a root pager or root task is not reported here); then the
// modules go behind modaddr and into the module information block.
qvutil_qvmod_info *place(Boot_modules &bm, uint64_t modaddr, Internal_module_list *internal, Load_plan *plan) {
  if (plan->kernel < 0)
    panic("No kernel module available");
  scan_elf(bm.module(unsigned(plan->kernel)), kernel_program.type, &plan->kernel_offset,
           int(plan->first_node), kernel_program.min_align);
  for (unsigned i = 0; i < plan->node_count; ++i) {
    unsigned n = plan->first_node + i;
    for (unsigned p = 0; p < node_program_count; ++p) {
      const Program &prog = node_programs[p];
      int m = bm.find_module(prog.kind, n);
      if (m >= 0)
        scan_elf(bm.module(unsigned(m)), prog.type, &plan->offset[i][p], int(n), prog.min_align);
    }
  }
  return bm.construct_mbi(modaddr, internal);
}

// ---- Hand-off ----

// What every node's steps share.
struct Hand_off {
  Platform &plat;
  Boot_modules &bm;
  const Load_plan &plan;
  qvutil_qvmod_info *mbi;
  const char *kernel_cmdline;
  Region_list &ram, &regions;

  Module kernel() const { return bm.module(unsigned(plan.kernel)); }
};

// Node i: its programs loaded, its info page and options record filled.
void hand_off_node(const Hand_off &h, unsigned i, qv_kernel_info_t *kip, boot_info_t *boot_info) {
  const unsigned n = h.plan.first_node + i;
  h.plat.setup_kernel_config(kip);

  for (const Program &prog : node_programs)
    boot_info->*prog.entry = 0;
  for (unsigned p = 0; p < node_program_count; ++p) {
    const Program &prog = node_programs[p];
    int m = h.bm.find_module(prog.kind, n);
    if (m < 0)
      printf("  WARNING: No %s module for node %d -- setup might not boot!\n", prog.name, int(n));
    else
      boot_info->*prog.entry = load_elf(h.bm.module(unsigned(m)), prog.label, h.plan.offset[i][p]);
  }

  h.plat.amend_kip(kip);

  Kernel_options *opts = find_kernel_options(h.kernel(), h.plan.kernel_offset, n, kip);
  apply_kernel_cmdline(h.kernel_cmdline, opts);
  add_loader_flags(opts, kernel_uart, loader_kernel_flags);
  fill_feature_placeholders(h.kernel_cmdline, kip);
  init_kip(kip, boot_info, h.mbi, &h.ram, &h.regions);
  h.plat.amend_kernel_options(opts);
}

// The kernel loaded, every node handed its part, presetting, the final
// dump without the loader's own region, and the jump: no return.
void hand_off(const Hand_off &h, const Boot_setup &s) {
  boot_info_t boot_info = {0, 0, 0};
  boot_info.*kernel_program.entry = load_elf(h.kernel(), kernel_program.label, h.plan.kernel_offset);
  // The jump goes there: an entry outside the kernel's loaded segments
  // would hand the board to whatever lies at that address.
  if (!in_kernel_image(boot_info.kernel_entry, 4))
    panic("kernel entry at %lx lies outside the loaded kernel", (unsigned long)boot_info.kernel_entry);

  qv_kernel_info_t *first_kip = find_kip(h.kernel(), h.plan.kernel_offset, h.plan.first_node);
  if (!first_kip)
    panic("No KIP found!");

  for (unsigned i = 0; i < h.plan.node_count; ++i) {
    qv_kernel_info_t *kip = first_kip;
    if (i > 0) {
      // A node whose page is not found is skipped, without a message.
      kip = find_kip(h.kernel(), h.plan.kernel_offset, h.plan.first_node + i);
      if (!kip)
        continue;
      if (kip != first_kip)
        copy_kip_strings(first_kip, kip);
    }
    hand_off_node(h, i, kip, &boot_info);
  }

  if (s.preset)
    preset_free_ram(s.preset_byte);

  h.regions.sub(s.bootstrap);
  h.regions.optimize();
  h.regions.dump();

  printf("  Starting kernel ");
  print_module_name(h.kernel_cmdline, kernel_program.label);
  printf(" at %08lx\n", (unsigned long)boot_info.kernel_entry);

  h.plat.start_kernel(boot_info.kernel_entry);
}

} // namespace

void startup(const char *cmdline) {
  if (!cmdline || !*cmdline)
    cmdline = "";

  // Set-up.
  open_console(cmdline, plat);
  Internal_module_list internal_modules;
  const Boot_setup s = set_up(cmdline, *plat, &internal_modules, *ram, *regions, &modaddr);

  // Placement. The assertions stay here, in the function their messages
  // name.
  Load_plan plan = {s.bm->find_module(kernel_program.kind, 0), 0, plat->first_node(), plat->node_count(), {}};
  qv_assert_as(plan.node_count <= kip::max_nodes, "node_count <= kip::max_nodes");
  qvutil_qvmod_info *mbi = place(*s.bm, modaddr, &internal_modules, &plan);
  static_assert(bimg::limits.mbi_entries == 128, "the assertion's text names the limit");
  qv_assert_as(mbi_mods_count(mbi) <= bimg::limits.mbi_entries, "mbi->mods_count <= 128");
  qv_assert_as(plat->current_node() == plan.first_node, "plat->current_node() == first_node");
  // The modules are placed and nothing has been loaded over them yet.
  measure_boot();
  const char *kernel_cmdline = mbi_cmdline(mbi, 0);
  regions->optimize();

  // Hand-off.
  hand_off(Hand_off{*plat, *s.bm, plan, mbi, kernel_cmdline, *ram, *regions}, s);
}
