// The module information block for the root task: header, 32-byte module
// entries, then the command-line copies. Little-endian.
#pragma once

#include <stdint.h>

#include "formats/le.h"

struct qvutil_qvmod_info { uint8_t raw[48]; };
static_assert(sizeof(qvutil_qvmod_info) == 48, "module information block header");

namespace mbi {

constexpr unsigned header_size = 0x30;
constexpr unsigned off_mods = 0x10;         // u64, address of the first entry
constexpr unsigned off_mods_count = 0x18;   // u32

constexpr unsigned entry_size = 0x20;
constexpr unsigned ent_off_kind = 0x00;     // u64
constexpr unsigned ent_off_start = 0x08;    // u64
constexpr unsigned ent_off_end = 0x10;      // u64, one past the last byte
constexpr unsigned ent_off_cmdline = 0x18;  // u64, address of the NUL-terminated copy

inline uint8_t *bytes(qvutil_qvmod_info *m) { return m->raw; }

// The order of the image modules' entries: the records of kind 1 to 3
// (kernel, root pager, root task) first, then every other record, each
// group in index order. visit(record, entry) once per record, so that the
// block and everything that follows its order (the measurements) agree.
template <class Kind_of, class Visit>
void for_each_record_in_entry_order(unsigned records, Kind_of kind_of, Visit visit) {
  unsigned entry = 0;
  for (unsigned pass = 0; pass < 2; ++pass) {
    for (unsigned i = 0; i < records; ++i) {
      const unsigned kind = kind_of(i);
      if ((pass == 0) != (kind >= 1 && kind <= 3))
        continue;
      visit(i, entry++);
    }
  }
}

} // namespace mbi
