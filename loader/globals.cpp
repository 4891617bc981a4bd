// The global state of the boot sequence.
#include "loader/globals.h"

#include <stddef.h>

#include "formats/boot_record.h"
#include "loader/boot_record.h"
#include "loader/platform.h"
#include "loader/restart.h"
#include "qvlibc/fatal.h"
#include "qvlibc/string.h"

Platform *plat = nullptr;

Region ram_storage[ram_capacity];
Region regions_storage[regions_capacity];

namespace {
// The lists themselves are reached only through the two pointers below;
// startup sets them up (init) before first use.
Region_list ram_list;
Region_list regions_list;
Memory memory(&ram_list, &regions_list);
} // namespace

Region_list *ram = &ram_list;
Region_list *regions = &regions_list;
Memory *mem = &memory;

namespace {

// The boot record (formats/boot_record.h), the loader's definition: the
// format's fields in order, at its offsets (asserted below). Addresses are
// pointers, so that the loader's relocation moves them with the image.
struct Boot_record {
  struct List {
    const void *first;
    const void *end_word;
    uint32_t capacity, zero;
  };
  char marker[brec::marker_size];
  uint32_t version, size;
  const void *self;
  void (*restart)();
  uint32_t region_size;
  uint8_t at_begin, at_end, at_name, at_type, at_sub_type, at_flag, zero[6];
  List ram, regions;
};

// Constant data with relocations only: complete in the file as linked,
// before anything runs. Like the image-info record it stays initialised
// data inside the loaded ".data" section: "used" keeps it through the
// link, the section name keeps it out of .rodata and .bss.
__attribute__((used, section(".data.qv_boot_record"), aligned(16))) Boot_record qv_boot_record = {
    QV_BOOT_RECORD_MARKER,
    brec::version,
    brec::size,
    &qv_boot_record,
    &reboot_on_key,
    sizeof(Region),
    offsetof(Region, _begin),
    offsetof(Region, _end),
    offsetof(Region, _name),
    offsetof(Region, _type),
    offsetof(Region, _sub_type),
    offsetof(Region, _flag),
    {},
    {ram_storage, Region_list::end_word(ram_list), ram_capacity, 0},
    {regions_storage, Region_list::end_word(regions_list), regions_capacity, 0},
};

using R = Boot_record;
static_assert(sizeof(void *) == 8 && sizeof(R) == brec::size && offsetof(R, version) == brec::off_version &&
                  offsetof(R, size) == brec::off_size && offsetof(R, self) == brec::off_self &&
                  offsetof(R, restart) == brec::off_restart && offsetof(R, region_size) == brec::off_region_size &&
                  offsetof(R, at_begin) == brec::off_at_begin && offsetof(R, at_end) == brec::off_at_end &&
                  offsetof(R, at_name) == brec::off_at_name && offsetof(R, at_type) == brec::off_at_type &&
                  offsetof(R, at_sub_type) == brec::off_at_sub_type && offsetof(R, at_flag) == brec::off_at_flag &&
                  offsetof(R, ram) == brec::off_ram && offsetof(R, regions) == brec::off_regions &&
                  offsetof(R::List, end_word) == brec::list_off_end_word &&
                  offsetof(R::List, capacity) == brec::list_off_capacity && sizeof(R::List) == brec::list_size,
              "the record as the format lays it out");
static_assert(sizeof(Region::_begin) == 8 && sizeof(Region::_end) == 8 && sizeof(Region::_name) == 8 &&
                  sizeof(Region::_type) == 1 && sizeof(Region::_sub_type) == 1 && sizeof(Region::_flag) == 1,
              "a region's fields as wide as the format reads them");
static_assert(int(Region::Gap) == brec::Gap && int(Region::Kern) == brec::Kern && int(Region::Vigil0) == brec::Vigil0 &&
                  int(Region::Boot) == brec::Boot && int(Region::Root) == brec::Root &&
                  int(Region::Arch) == brec::Arch && int(Region::Ram) == brec::Ram && int(Region::Info) == brec::Info,
              "region types as the format numbers them");

} // namespace

const uint8_t *boot_record_bytes() { return reinterpret_cast<const uint8_t *>(&qv_boot_record); }

// A build setting of the platform; initialised with the other static
// objects before the boot sequence runs.
uint64_t modaddr = config::default_modaddr;
uint32_t loader_kernel_flags = 0;
uint8_t kernel_uart[28] = {};
Onfail onfail = Onfail::Key;

void reset_boot_state() {
  plat = nullptr;
  regions->init(regions_storage, regions_capacity, "regions");
  ram->init(ram_storage, ram_capacity, "RAM");
  modaddr = config::default_modaddr;
  loader_kernel_flags = 0;
  memset(kernel_uart, 0, sizeof kernel_uart);
  set_onfail(Onfail::Key);
}
