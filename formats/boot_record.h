// The loader's boot record: a small table in the loader's own initialised
// data that says where the loader keeps its two region lists and how one
// region is laid out, and where its restart path begins. A tool reads the
// lists out of memory after a run (qvsim's engines do) through this record
// alone, knowing nothing of the loader's classes; the loader is free to
// change them, the record follows by construction.
//
// Found as the image-info record is, by its marker, exactly once inside
// the loader's own data. Every address in it is one of the loader's: the
// record holds its own address (self) too, so a reader that finds it at
// another place (the file as linked, before the loader relocated itself)
// moves each address by the difference.
//
// Little-endian, every field at a named offset. Freestanding and
// bounds-checked: bytes in, the fields or a Fault with its text out.
#pragma once

#include <stdint.h>

#include "formats/le.h"

namespace brec {

// The loader's definition of the record spells the marker with this too.
#define QV_BOOT_RECORD_MARKER "<< Qv loader boot record >>"
constexpr unsigned marker_size = 32;
constexpr char marker[marker_size] = QV_BOOT_RECORD_MARKER;   // 27 chars, NUL-padded
constexpr uint32_t version = 1;

// ---- the record (version 1) ----
constexpr unsigned off_marker = 0x00;    // 32 bytes, marker
constexpr unsigned off_version = 0x20;   // u32, version
constexpr unsigned off_size = 0x24;      // u32, bytes of the record (at least size)
constexpr unsigned off_self = 0x28;      // u64, the record's own address
constexpr unsigned off_restart = 0x30;   // u64, the first instruction of the restart path
// One region element of the lists' storage: its size, and the offset in it
// of each field (u64 begin, u64 end inclusive, u64 name: the address of a
// NUL-terminated text or 0, u8 type (Region_type), u8 sub-type, u8 flag 0/1).
constexpr unsigned off_region_size = 0x38;   // u32
constexpr unsigned off_at_begin = 0x3c;      // u8
constexpr unsigned off_at_end = 0x3d;        // u8
constexpr unsigned off_at_name = 0x3e;       // u8
constexpr unsigned off_at_type = 0x3f;       // u8
constexpr unsigned off_at_sub_type = 0x40;   // u8
constexpr unsigned off_at_flag = 0x41;       // u8
// 0x42-0x47 zero
constexpr unsigned off_ram = 0x48;       // list: the RAM list ("RAM")
constexpr unsigned off_regions = 0x60;   // list: the regions list ("regions")
constexpr unsigned size = 0x78;

// ---- a list (24 bytes) ----
constexpr unsigned list_off_first = 0;       // u64, the list's storage: its first element
constexpr unsigned list_off_end_word = 8;    // u64, the address of the u64 that holds the address
                                             //      behind the list's last element (0: not set up)
constexpr unsigned list_off_capacity = 16;   // u32, elements the storage holds
// 20-23 zero
constexpr unsigned list_size = 24;
static_assert(off_ram + list_size == off_regions && off_regions + list_size == size,
              "the lists end the record");

// ---- region types, as the loader's region dump prints them ----
enum Region_type : uint8_t { Gap = 0, Kern = 1, Vigil0 = 2, Boot = 3, Root = 4, Arch = 5, Ram = 6, Info = 7 };

// Six characters, blank-padded; "??????" for a type without a name.
inline const char *region_type_name(uint8_t t) {
  static const char *const names[] = {"Gap   ", "Kern  ", "Vigil0", "Boot  ",
                                      "Root  ", "Arch  ", "Ram   ", "Info  "};
  return t < sizeof names / sizeof names[0] ? names[t] : "??????";
}

enum class Fault : uint8_t {
  None,
  Outside,   // fewer bytes than a record
  No_marker,
  Wrong_version,
  Too_small,      // the size field is below size
  Bad_layout,     // a region field outside the element, or no element
  List_outside,   // a list's end outside its storage, or between two elements
};

inline const char *fault_text(Fault f) {
  switch (f) {
  case Fault::None: return "";
  case Fault::Outside: return "the boot record lies outside the bytes read";
  case Fault::No_marker: return "no boot record marker";
  case Fault::Wrong_version: return "boot record of another version";
  case Fault::Too_small: return "boot record smaller than its fields";
  case Fault::Bad_layout: return "boot record region layout outside its element";
  case Fault::List_outside: return "region list end outside its storage";
  }
  return "";
}

struct List {
  uint64_t first;      // moved to where the record was found
  uint64_t end_word;   // likewise
  uint32_t capacity;
};

struct Region_layout {
  uint32_t size;
  uint8_t begin, end, name, type, sub_type, flag;
};

struct Record {
  uint32_t version;
  uint64_t self;       // as the record says
  uint64_t moved_by;   // found - self: added to every address of the record
  uint64_t restart;    // moved
  Region_layout region;
  List ram, regions;
};

// One region element (its name's address moved; 0 stays 0: no name).
struct Region_entry {
  uint64_t begin, end, name;
  uint8_t type, sub_type;
  bool flag;
};

// Reads and checks the record in [p, p + n), found at address found.
// Fills *out unless it answers a fault.
inline Fault read_record(const uint8_t *p, uint64_t n, uint64_t found, Record *out) {
  if (n < size) return Fault::Outside;
  for (unsigned i = 0; i < marker_size; ++i)
    if (p[off_marker + i] != uint8_t(marker[i])) return Fault::No_marker;
  if (fmt::rd32(p + off_version) != version) return Fault::Wrong_version;
  if (fmt::rd32(p + off_size) < size) return Fault::Too_small;
  Record r;
  r.version = version;
  r.self = fmt::rd64(p + off_self);
  r.moved_by = found - r.self;
  r.restart = fmt::rd64(p + off_restart) + r.moved_by;
  r.region = Region_layout{fmt::rd32(p + off_region_size),
                           p[off_at_begin],
                           p[off_at_end],
                           p[off_at_name],
                           p[off_at_type],
                           p[off_at_sub_type],
                           p[off_at_flag]};
  const Region_layout &l = r.region;
  const uint64_t s = l.size;
  if (s == 0 || l.begin + 8u > s || l.end + 8u > s || l.name + 8u > s || l.type >= s || l.sub_type >= s ||
      l.flag >= s)
    return Fault::Bad_layout;
  auto list = [&](unsigned at) {
    return List{fmt::rd64(p + at + list_off_first) + r.moved_by,
                fmt::rd64(p + at + list_off_end_word) + r.moved_by, fmt::rd32(p + at + list_off_capacity)};
  };
  r.ram = list(off_ram);
  r.regions = list(off_regions);
  *out = r;
  return Fault::None;
}

// The elements of list l whose end word holds end (an address of the
// loader's, unmoved): 0 for a list not set up; a fault unless end lies on
// an element boundary of the storage.
inline Fault list_count(const Record &r, const List &l, uint64_t end, uint32_t *count) {
  if (end == 0) {
    *count = 0;
    return Fault::None;
  }
  const uint64_t at = end + r.moved_by;
  if (at < l.first || (at - l.first) % r.region.size != 0 || (at - l.first) / r.region.size > l.capacity)
    return Fault::List_outside;
  *count = uint32_t((at - l.first) / r.region.size);
  return Fault::None;
}

// One element of a list: e holds its r.region.size bytes.
inline Region_entry read_region(const Record &r, const uint8_t *e) {
  const Region_layout &l = r.region;
  const uint64_t name = fmt::rd64(e + l.name);
  return Region_entry{fmt::rd64(e + l.begin), fmt::rd64(e + l.end), name ? name + r.moved_by : 0, e[l.type],
                      e[l.sub_type],          e[l.flag] != 0};
}

}   // namespace brec
