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
// - Neighbouring descriptors of one class are merged before they are
//   recorded, so the 300 regions and the kernel's 64 descriptor slots
//   suffice for a firmware map of many small ranges.
#include "platform/qemu-virt/platform_qemu_virt.h"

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

// Records [begin, end] as far as it lies in RAM, one piece per RAM element.
void record(const Firmware_run &run, unsigned *recorded) {
  for (const Region *r = ram->begin(); r != ram->end(); ++r) {
    uint64_t b = run.begin > r->begin() ? run.begin : r->begin();
    uint64_t e = run.end < r->end() ? run.end : r->end();
    if (b > e) continue;
    Region piece(b, e, run.name, Region::Arch, Region::Sub_none, Region::Flag_clear);
    // A range the boot has recorded already (reserved memory from a device
    // tree, say) is still in use by the firmware: kept, overlapping.
    regions->add(piece, Region_list::overlap_if(regions->find(piece) != nullptr));
    ++*recorded;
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

void Platform_qemu_virt::add_platform_regions() {
  // At the direct entry no firmware stays resident; what an earlier stage
  // keeps is described by the tree's "/reserved-memory".
  if (!started_by_uefi()) return;
  Firmware_run run;
  if (!port::fw::for_each_memory_descriptor(visit, &run)) {
    printf("  No UEFI memory map: firmware memory is not kept free\n");
    return;
  }
  if (run.name) record(run, &run.recorded);
  printf("  UEFI memory map: %u ranges kept for the firmware\n", run.recorded);
}
