// The memory the firmware keeps while the kernel runs.
//
// The kernel is entered with the firmware's boot services still running, so
// what the firmware uses must survive until the kernel takes over: neither
// module placement nor "-presetmem=" may touch it, and the kernel must keep
// away from it. It is taken from the UEFI memory map and recorded in the
// regions list as Arch, sub-type 0: the kernel receives Md_arch descriptors
// for it and does not use that memory.
//
// - Boot-services code and data, runtime-services code and data, ACPI
//   tables and NVS, reserved, MMIO, unusable, persistent and unaccepted
//   memory, and types the loader does not know, are recorded, each class
//   under its own name.
// - Conventional memory is free. The loader's own code and data (the
//   firmware's LoaderCode/LoaderData) are not recorded here: startup records
//   the loader's image as ".bootstrap" and reserve_regions the boot image,
//   and recording them twice would overlap.
// - Only what lies inside the RAM list is recorded (ranges are clipped to
//   it): the regions list accounts for RAM, and MMIO outside RAM is no
//   placement target anyway.
// - What the boot recorded there already (reserved memory from a device
//   tree, the firmware's own tree) keeps its region; the firmware's range
//   is recorded around it, so no byte has two descriptors. The firmware
//   keeps whole pages, and the cuts fall on page boundaries: the rest of a
//   page such a region lies in stays with it, and no firmware descriptor
//   shares a KiB (the descriptors' grain) with the region's.
// - Neighbouring descriptors of one class are merged before they are
//   recorded, so the 300 regions and the kernel's 64 descriptor slots
//   suffice for a firmware map of many small ranges.
//
// RAM from the memory map (only for a boot whose loader command line gives
// no RAM and that has no device tree): every descriptor the firmware says
// can be mapped write-back (EFI_MEMORY_WB) is normal memory, whatever the
// firmware uses it for at the moment - boot-services and runtime memory,
// ACPI tables, the loader itself are RAM the firmware occupies, and it is
// kept from the kernel by the ranges above, not by leaving it out of RAM.
// Conventional memory is RAM even without that attribute; MMIO and MMIO
// port space never are. So the kernel's RAM is the machine's RAM, as a
// device tree or "-mem=" would describe it.
#include "loader/firmware_memory.h"

#include "drivers/efi_firmware.h"
#include "loader/globals.h"
#include "loader/region.h"
#include "port/firmware.h"
#include "qvlibc/stdio.h"

namespace efi_region {
const char reserved[] = ".efi_reserved";
const char boot_services[] = ".efi_boot_services";
const char runtime[] = ".efi_runtime";
const char acpi[] = ".efi_acpi";
const char mmio[] = ".efi_mmio";
const char unusable[] = ".efi_unusable";
const char persistent[] = ".efi_persistent";
const char unaccepted[] = ".efi_unaccepted";
} // namespace efi_region

const char *efi_region_name(uint32_t type) {
  switch (type) {
  case 0: return efi_region::reserved;         // EfiReservedMemoryType
  case 1:                                      // EfiLoaderCode
  case 2: return nullptr;                      // EfiLoaderData
  case 3:                                      // EfiBootServicesCode
  case 4: return efi_region::boot_services;    // EfiBootServicesData
  case 5:                                      // EfiRuntimeServicesCode
  case 6: return efi_region::runtime;          // EfiRuntimeServicesData
  case 7: return nullptr;                      // EfiConventionalMemory
  case 8: return efi_region::unusable;         // EfiUnusableMemory
  case 9:                                      // EfiACPIReclaimMemory
  case 10: return efi_region::acpi;            // EfiACPIMemoryNVS
  case 11:                                     // EfiMemoryMappedIO
  case 12: return efi_region::mmio;            // EfiMemoryMappedIOPortSpace
  case 13: return efi_region::reserved;        // EfiPalCode
  case 14: return efi_region::persistent;      // EfiPersistentMemory
  case 15: return efi_region::unaccepted;      // EfiUnacceptedMemoryType
  default: return efi_region::reserved;        // OEM, OS and future types
  }
}

namespace {

// The run of neighbouring descriptors of one class being merged.
struct Firmware_run {
  const char *name = nullptr;
  uint64_t begin = 0, end = 0;   // inclusive
  unsigned recorded = 0;
};

// The recorded region with the lowest start that shares a byte with
// [b, e], or null.
const Region *first_recorded_in(uint64_t b, uint64_t e) {
  const Region *first = nullptr;
  for (const Region *x = regions->begin(); x != regions->end(); ++x)
    if (x->end() >= b && x->begin() <= e && (!first || x->begin() < first->begin())) first = x;
  return first;
}

constexpr uint64_t page_mask = 0xfff;

void record_piece(uint64_t b, uint64_t e, const char *name, unsigned *recorded) {
  regions->add(Region(b, e, name, Region::Arch, Region::Sub_none, Region::Flag_clear));
  ++*recorded;
}

// Records [b, e] around what the boot has recorded there already: reserved
// memory from a device tree, the firmware's own tree. Those keep their
// names, and the firmware's pieces end before the page such a region
// begins in and start after the page it ends in: no two descriptors share
// a KiB.
void record_around(uint64_t b, uint64_t e, const char *name, unsigned *recorded) {
  for (;;) {
    const Region *x = first_recorded_in(b, e);
    if (!x) {
      record_piece(b, e, name, recorded);
      return;
    }
    const uint64_t first_page = x->begin() & ~page_mask;
    if (first_page > b) record_piece(b, first_page - 1, name, recorded);
    const uint64_t last_page_end = x->end() | page_mask;
    if (last_page_end >= e) return;
    b = last_page_end + 1;
  }
}

// Records [begin, end] as far as it lies in RAM, one piece per RAM element.
void record(const Firmware_run &run, unsigned *recorded) {
  for (const Region *r = ram->begin(); r != ram->end(); ++r) {
    uint64_t b = run.begin > r->begin() ? run.begin : r->begin();
    uint64_t e = run.end < r->end() ? run.end : r->end();
    if (b <= e) record_around(b, e, run.name, recorded);
  }
}

void visit(const port::fw::Memory_descriptor &d, void *ctx) {
  Firmware_run *run = static_cast<Firmware_run *>(ctx);
  const char *name = efi_region_name(d.type);
  if (!name || d.number_of_pages == 0) return;
  uint64_t begin = d.physical_start;
  // Pages of 4 KiB; a range that would pass the end of the address space
  // ends there.
  uint64_t pages_left = (~begin >> 12) + 1;
  uint64_t size_pages = d.number_of_pages < pages_left ? d.number_of_pages : pages_left;
  uint64_t end = size_pages == pages_left ? ~0ull : begin + (size_pages << 12) - 1;
  if (run->name == name && run->end != ~0ull && begin == run->end + 1) {
    run->end = end;
    return;
  }
  if (run->name) record(*run, &run->recorded);
  run->name = name;
  run->begin = begin;
  run->end = end;
}

} // namespace

void keep_firmware_memory() {
  Firmware_run run;
  if (!port::fw::for_each_memory_descriptor(visit, &run)) {
    printf("  No UEFI memory map: firmware memory is not kept free\n");
    return;
  }
  if (run.name) record(run, &run.recorded);
  printf("  UEFI memory map: %u ranges kept for the firmware\n", run.recorded);
}

bool started_by_uefi() { return efi_firmware.system_table != nullptr; }

namespace {

constexpr uint64_t efi_memory_wb = 0x8;

// The RAM run being joined.
struct Ram_run {
  bool open = false;
  uint64_t begin = 0, end = 0;   // inclusive
};

const char ram_region_name[] = ".ram";

void add_ram(const Ram_run &run) {
  Region r(run.begin, run.end, ram_region_name, Region::Ram);
  // A map whose descriptors overlap must not stop the boot: what is
  // listed already stays as it is.
  for (const Region *e = ram->begin(); e != ram->end(); ++e)
    if (e->overlaps(r)) return;
  ram->add(r);
}

void visit_ram(const port::fw::Memory_descriptor &d, void *ctx) {
  Ram_run *run = static_cast<Ram_run *>(ctx);
  if (!efi_memory_is_ram(d.type, d.attribute) || d.number_of_pages == 0) return;
  uint64_t begin = d.physical_start;
  uint64_t pages_left = (~begin >> 12) + 1;
  uint64_t end = d.number_of_pages >= pages_left ? ~0ull : begin + (d.number_of_pages << 12) - 1;
  if (run->open && run->end != ~0ull && begin == run->end + 1) {
    run->end = end;
    return;
  }
  if (run->open) add_ram(*run);
  *run = Ram_run{true, begin, end};
}

} // namespace

bool efi_memory_is_ram(uint32_t type, uint64_t attribute) {
  if (type == 11 || type == 12) return false;          // MMIO, MMIO port space
  return type == port::fw::conventional_memory || (attribute & efi_memory_wb) != 0;
}

bool add_ram_from_memory_map() {
  Ram_run run;
  if (!port::fw::for_each_memory_descriptor(visit_ram, &run)) return false;
  if (run.open) add_ram(run);
  return true;
}
