// The simulated firmwares, as measured in QEMU's virt machine (1 GiB at
// 0x40000000, the loader's own memory map printed descriptor by
// descriptor; the same with 6 GiB shows which ranges follow the top of
// RAM). The pages of the loaded application itself are left out: the
// simulated machine places the image where --load-addr says.
#include "port/host/firmware_profile.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <libfdt.h>

#include "formats/format_error.h"

namespace sim {
namespace {

constexpr uint64_t page = 4096;
constexpr uint64_t wb = 0x8;                                  // EFI_MEMORY_WB
constexpr uint64_t runtime_wb = 0x8000000000000008ull;        // EFI_MEMORY_RUNTIME | WB
constexpr uint32_t bs_code = 3, bs_data = 4, rt_code = 5, rt_data = 6, acpi_reclaim = 9, mmio = 11;

using A = Anchor;

// AAVMF 2022.11 (Debian's qemu-efi-aarch64): boot-services data 64 MiB
// above the start of RAM and its DXE core's pools at 0x4771a000, ACPI,
// runtime services and the rest of boot services in the top 60 MiB; the
// flash and the RTC as MMIO.
const Firmware_profile aavmf = {
    "aavmf",
    {
        {bs_data, A::Ram_base, 0x4000000, 0x20, wb},
        {bs_data, A::Ram_base, 0x771a000, 0x21, wb},
        {bs_code, A::Ram_base, 0x773b000, 0x37, wb},
        {bs_data, A::Ram_base, 0x7772000, 0x780, wb},
        {bs_code, A::Ram_base, 0x7ef2000, 0x4, wb},
        {bs_data, A::Ram_base, 0x7ef6000, 0x101, wb},
        {bs_code, A::Ram_base, 0x7ff7000, 0x3, wb},
        {bs_data, A::Ram_base, 0x7ffa000, 0x6, wb},
        {acpi_reclaim, A::Ram_top, -0x3bd0000, 0x10, wb},
        {rt_code, A::Ram_top, -0x3bc0000, 0x80, runtime_wb},
        {rt_data, A::Ram_top, -0x3b40000, 0x1c0, runtime_wb},
        {rt_code, A::Ram_top, -0x3980000, 0xb0, runtime_wb},
        {bs_data, A::Ram_top, -0x18e0000, 0xf04, wb},
        {bs_code, A::Ram_top, -0x7f6000, 0x3f6, wb},
        {rt_code, A::Ram_top, -0x400000, 0x190, runtime_wb},
        {rt_data, A::Ram_top, -0x270000, 0x250, runtime_wb},
        {bs_data, A::Ram_top, -0x1000, 0x1, wb},
        {mmio, A::Absolute, 0x4000000, 0x4000, 0x8000000000000002ull},
        {mmio, A::Absolute, 0x9010000, 0x1, 0x8000000000000001ull},
    },
    true,
    false,
    0,
};

// U-Boot 2023.01 (Debian's u-boot-qemu, qemu_arm64): its copy of the
// device tree in ACPI-reclaim memory 0x7dfd000 above the start of RAM,
// itself, its runtime services and its heap in the top 35 MiB, one
// runtime page below 4 GiB when RAM reaches there; no ACPI.
const Firmware_profile uboot = {
    "uboot",
    {
        {acpi_reclaim, A::Ram_base, 0x7dfd000, 0x206, wb},
        {rt_data, A::Absolute, 0xffffe000, 0x1, runtime_wb},
        {bs_data, A::Ram_top, -0x2263000, 0x8, wb},
        {rt_data, A::Ram_top, -0x225b000, 0x2, runtime_wb},
        {bs_data, A::Ram_top, -0x2259000, 0x1, wb},
        {rt_data, A::Ram_top, -0x2258000, 0x2, runtime_wb},
        {bs_data, A::Ram_top, -0x2256000, 0x1, wb},
        {rt_data, A::Ram_top, -0x2255000, 0x4, runtime_wb},
        {bs_data, A::Ram_top, -0x2251000, 0x7, wb},
        {bs_code, A::Ram_top, -0x224a000, 0x213a, wb},
        {rt_code, A::Ram_top, -0x110000, 0x10, runtime_wb},
        {bs_code, A::Ram_top, -0x100000, 0x100, wb},
    },
    false,
    true,
    0x7dfd000,
};

// No firmware memory at all: RAM is free but for the loaded image.
const Firmware_profile bare = {"none", {}, true, false, 0};

const Firmware_profile *const profiles[] = {&aavmf, &uboot, &bare};

using Md = port::fw::Memory_descriptor;

// Gives [b, e) the type and attribute, splitting what was there.
void paint(std::vector<Md> *map, uint64_t b, uint64_t e, uint32_t type, uint64_t attribute) {
  if (e <= b) return;
  std::vector<Md> out;
  for (const Md &d : *map) {
    uint64_t db = d.physical_start, de = db + d.number_of_pages * page;
    if (de <= b || db >= e) {
      out.push_back(d);
      continue;
    }
    if (db < b) out.push_back({d.type, db, (b - db) / page, d.attribute});
    if (e < de) out.push_back({d.type, e, (de - e) / page, d.attribute});
  }
  out.push_back({type, b, (e - b) / page, attribute});
  std::sort(out.begin(), out.end(), [](const Md &x, const Md &y) { return x.physical_start < y.physical_start; });
  *map = out;
}

} // namespace

const Firmware_profile *find_firmware_profile(const std::string &name) {
  for (const Firmware_profile *p : profiles)
    if (name == p->name) return p;
  return nullptr;
}

std::string firmware_profile_names() {
  std::string s;
  for (const Firmware_profile *p : profiles) s += (s.empty() ? "" : ", ") + std::string(p->name);
  return s;
}

std::vector<Md> profile_memory_map(const Firmware_profile &profile, const std::vector<Bank> &banks,
                                   uint64_t image_begin, uint64_t code_end, uint64_t image_end) {
  std::vector<Md> map;
  if (banks.empty()) return map;
  uint64_t base = banks.front().base, top = 0;
  for (const Bank &b : banks) {
    base = std::min(base, b.base);
    top = std::max(top, b.base + b.size);
    paint(&map, b.base, b.base + b.size, port::fw::conventional_memory, wb);
  }
  for (const Firmware_range &r : profile.ranges) {
    uint64_t at = r.anchor == Anchor::Ram_base ? base + uint64_t(r.offset)
                : r.anchor == Anchor::Ram_top ? top + uint64_t(r.offset)
                                               : uint64_t(r.offset);
    uint64_t end = at + r.pages * page;
    if (r.type == mmio) {
      paint(&map, at, end, r.type, r.attribute);
      continue;
    }
    // Memory the firmware keeps is RAM: whatever lies outside every bank
    // (a smaller machine than the one measured) is left out.
    for (const Bank &b : banks) {
      uint64_t cb = std::max(at, b.base), ce = std::min(end, b.base + b.size);
      paint(&map, cb, ce, r.type, r.attribute);
    }
  }
  uint64_t lo = image_begin & ~(page - 1), hi = (image_end + page - 1) & ~(page - 1);
  uint64_t code = std::max(lo, std::min(hi, (code_end + page - 1) & ~(page - 1)));
  paint(&map, lo, code, port::fw::loader_code, wb);
  paint(&map, code, hi, port::fw::loader_data, wb);
  return map;
}

std::vector<uint8_t> firmware_tree(const std::vector<Bank> &banks) {
  std::vector<uint8_t> buf(4096 + 256 * banks.size());
  void *t = buf.data();
  auto cells64 = [&](const char *name, uint64_t a, uint64_t s) {
    fdt64_t v[2] = {cpu_to_fdt64(a), cpu_to_fdt64(s)};
    fdt_property(t, name, v, sizeof v);
  };
  fdt_create(t, int(buf.size()));
  fdt_finish_reservemap(t);
  fdt_begin_node(t, "");
  fdt_property_u32(t, "#address-cells", 2);
  fdt_property_u32(t, "#size-cells", 2);
  fdt_property_string(t, "compatible", "orvane,sim-board");
  for (const Bank &b : banks) {
    char name[32];
    snprintf(name, sizeof name, "memory@%llx", (unsigned long long)b.base);
    fdt_begin_node(t, name);
    fdt_property_string(t, "device_type", "memory");
    cells64("reg", b.base, b.size);
    fdt_end_node(t);
  }
  fdt_begin_node(t, "cpus");
  fdt_property_u32(t, "#address-cells", 1);
  fdt_property_u32(t, "#size-cells", 0);
  fdt_begin_node(t, "cpu@0");
  fdt_property_string(t, "device_type", "cpu");
  fdt_property_string(t, "enable-method", "psci");
  fdt_property_u32(t, "reg", 0);
  fdt_end_node(t);
  fdt_end_node(t);
  fdt_begin_node(t, "firmware");
  fdt_begin_node(t, "psci");
  static const char compat[] = "arm,psci-1.0\0arm,psci-0.2\0arm,psci";
  fdt_property(t, "compatible", compat, sizeof compat);
  fdt_property_string(t, "method", "smc");
  fdt_end_node(t);
  fdt_end_node(t);
  fdt_end_node(t);
  fdt_finish(t);
  buf.resize(fdt_totalsize(t));
  return buf;
}

void install_firmware_tree(uint64_t pa, const std::vector<uint8_t> &tree) {
  if (tree.empty() || pa + tree.size() < pa || !is_ram(pa, tree.size()))
    throw bimg::Input_error("the device tree (" + std::to_string(tree.size()) +
                            " bytes) does not fit into a RAM bank at " + bimg::hex(pa));
  memcpy(port::phys_bytes(pa), tree.data(), tree.size());
  firmware().configuration.push_back({port::fw::dtb_guid, reinterpret_cast<void *>(uintptr_t(pa))});
}

} // namespace sim
