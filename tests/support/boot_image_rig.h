// A simulated machine with a boot image where the loader finds it, for the
// loader's boot-module tests. Header-only: it uses loader code, which the
// test executables link before this support library. Include it after all
// host headers (it includes the loader's own headers last).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "formats/boot_image.h"
#include "formats/boot_image_build.h"
#include "formats/boot_image_view.h"
#include "port/host/sim.h"
#include "tests/support/capture_console.h"
#include "tests/support/test_platform.h"

#include "drivers/uart.h"
#include "loader/boot_modules.h"
#include "loader/globals.h"
#include "loader/region.h"
#include "loader/platform.h"
#include "qvlibc/stdio.h"
#include "qvlibc/string.h"

namespace qvtest {

struct Boot_image_rig {
  Test_platform platform;
  Capture_uart console;
  uint64_t load = 0, info = 0, payload = 0, header = 0;
  bimg::Payload_layout layout;

  // A fresh machine with one RAM bank, empty lists, the build's platform
  // as plat and the console captured.
  void machine(uint64_t ram_base, uint64_t ram_size) {
    sim::reset();
    sim::add_ram(ram_base, ram_size);   // bimg::Input_error if the bank cannot be mapped
    regions->init(regions_storage, regions_capacity, "regions");
    ram->init(ram_storage, ram_capacity, "RAM");
    ram->add(Region(ram_base, ram_base + ram_size - 1, ".ram", Region::Ram));
    plat = &platform;
    set_console_uart(nullptr);
    fflush(stdout);
    set_console_uart(&console);
    console.clear();
  }

  // The loader image at load_address: its image-info record at +0x1000,
  // the payload at +payload_rva, the record filled as the image builder
  // fills it (addresses relative to base 0) unless processed is false.
  void place(uint64_t load_address, const bimg::Payload_spec &spec, uint64_t payload_rva = 0x4000,
             bool processed = true) {
    load = load_address;
    info = load + 0x1000;
    payload = load + payload_rva;
    std::vector<uint8_t> p = bimg::build_payload(spec, &layout);
    header = payload + layout.header;
    memcpy(port::phys_bytes(payload), p.data(), p.size());
    uint8_t *r = port::phys_bytes(info);
    memset(r, 0, bimg::info_size);
    memcpy(r, bimg::info_marker, bimg::info_marker_size);
    if (processed)
      bimg::fill_info_record(r, payload_rva, payload_rva, payload_rva + layout.header, payload_rva);
    sim::Loader_image li;
    li.load_address = load;
    li.image_start = load + 0x1000;
    li.data_end = load + 0x2000;
    li.info_record = info;
    sim::set_loader_image(li);
  }

  // Module data i as the image holds it right now.
  uint64_t data_addr(unsigned i) const { return payload + layout.data[i]; }

  Boot_modules_image_mode *modules() { return static_cast<Boot_modules_image_mode *>(plat->boot_modules()); }

  // What the loader printed, with the console's "\r" before each "\n"
  // taken out again.
  std::string out() { return console.text(); }

  ~Boot_image_rig() {
    fflush(stdout);
    set_console_uart(nullptr);
    plat = nullptr;
  }
};

// A module of n bytes with a recognisable pattern.
inline bimg::Module_spec module_spec(unsigned kind, const std::string &name, size_t n, uint8_t seed,
                                     std::vector<bimg::Attr> attrs = {}) {
  bimg::Module_spec m;
  m.kind = kind;
  m.name = name;
  m.cmdline = name;
  m.attrs = std::move(attrs);
  m.data.resize(n);
  for (size_t i = 0; i < n; ++i)
    m.data[i] = uint8_t(seed * 31 + i + (i >> 8));
  return m;
}

} // namespace qvtest
