// The loader's boot record: the reader's checks on a record written field by
// field here, and the loader's own record read back against its lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "port/host/sim.h"

#include "formats/boot_record.h"
#include "formats/le.h"
#include "loader/boot_record.h"
#include "loader/globals.h"
#include "loader/region.h"
#include "qvlibc/fatal.h"

namespace {

// ---- the reader, on a record of its own ----

constexpr uint64_t self = 0x10000;      // where the record says it lies
// The tests treat the storage and end word addresses as plain numbers. The value the end word
// would hold is passed to list_count directly, so no memory has to exist at either address.
constexpr uint64_t storage = 0x20000;   // its RAM list's elements
constexpr uint64_t end_word = 0x30000;
constexpr uint32_t element = 32, capacity = 4;

// Builds a record that read_record accepts when told it was found at self. The tests alter a copy
// of it, so a fault they see comes from their own change and not from a field left unset.
std::vector<uint8_t> sound_record() {
  std::vector<uint8_t> r(brec::size, 0);
  std::copy(brec::marker, brec::marker + brec::marker_size, r.begin());
  fmt::wr32(&r[brec::off_version], brec::version);
  fmt::wr32(&r[brec::off_size], brec::size);
  fmt::wr64(&r[brec::off_self], self);
  fmt::wr64(&r[brec::off_restart], 0x1234);
  fmt::wr32(&r[brec::off_region_size], element);
  // These offsets must fit the 32-byte element: the name is an 8-byte address at 16 to 23, and the
  // flag at 26 is the last byte used. The copy relies on the six offsets lying one after another
  // in the record from off_at_begin, in this order.
  const uint8_t at[] = {0, 8, 16, 24, 25, 26};   // begin, end, name, type, sub-type, flag
  std::copy(at, at + sizeof at, r.begin() + brec::off_at_begin);
  fmt::wr64(&r[brec::off_ram + brec::list_off_first], storage);
  fmt::wr64(&r[brec::off_ram + brec::list_off_end_word], end_word);
  fmt::wr32(&r[brec::off_ram + brec::list_off_capacity], capacity);
  return r;
}

struct Record_case {
  const char *what;
  unsigned at;   // the byte changed (or past the record: none)
  // Only one byte is changed, so in a wider little-endian field this replaces the low byte. The
  // size rows work because brec::size + 8 still fits in a byte; a larger constant would be a
  // narrowing error here.
  uint8_t value;
  uint64_t bytes;   // the bytes the reader gets
  brec::Fault want;
};

// Each row spoils at most one thing, so the fault it expects has one cause. The layout rows sit
// just over the edge of the 32-byte element: a name at 25 would need bytes 25 to 32, and a flag at
// 32 is one past the last byte, 31.
TEST(Boot_record_reader, ChecksEachField) {
  const Record_case cases[] = {
      {"sound", brec::size, 0, brec::size, brec::Fault::None},
      {"larger record", brec::off_size, brec::size + 8, brec::size, brec::Fault::None},
      {"short read", brec::size, 0, brec::size - 1, brec::Fault::Outside},
      {"marker", 3, 'x', brec::size, brec::Fault::No_marker},
      {"marker padding", brec::marker_size - 1, 1, brec::size, brec::Fault::No_marker},
      {"version", brec::off_version, 2, brec::size, brec::Fault::Wrong_version},
      {"size", brec::off_size, brec::size - 8, brec::size, brec::Fault::Too_small},
      {"no element", brec::off_region_size, 0, brec::size, brec::Fault::Bad_layout},
      {"name past the element", brec::off_at_name, 25, brec::size, brec::Fault::Bad_layout},
      {"flag past the element", brec::off_at_flag, 32, brec::size, brec::Fault::Bad_layout},
  };
  for (const Record_case &c : cases) {
    std::vector<uint8_t> r = sound_record();
    // Rows with at equal to brec::size leave the record whole; the short read differs only in the
    // byte count passed on.
    if (c.at < brec::size) r[c.at] = c.value;
    brec::Record got{};
    EXPECT_EQ(brec::read_record(r.data(), c.bytes, self, &got), c.want) << c.what;
    // The decoded fields are compared only for an accepted record, and since it is read at self,
    // its addresses come back unmoved.
    if (c.want != brec::Fault::None) continue;
    EXPECT_EQ(got.restart, 0x1234u) << c.what;
    EXPECT_EQ(got.ram.first, storage) << c.what;
    EXPECT_EQ(got.ram.end_word, end_word) << c.what;
    EXPECT_EQ(got.ram.capacity, capacity) << c.what;
    EXPECT_EQ(got.region.name, 16) << c.what;
  }
}

struct End_case {
  const char *what;
  uint64_t end;
  brec::Fault want;
  // Compared only when want is None.
  uint32_t count;
};

// The end is the address just past the last element, so the count is its distance from the storage
// divided by 32: 0x20060 gives 0x60 / 32 = 3. The full list ends at 0x20080 and is still good,
// 0x200a0 is one element too far, and 0x20028 is refused because 40 is no multiple of 32. An end
// of 0 counts as an empty list.
TEST(Boot_record_reader, ListEndsOnAnElementOfItsStorage) {
  const End_case cases[] = {
      {"not set up", 0, brec::Fault::None, 0},
      {"empty", storage, brec::Fault::None, 0},
      {"three", storage + 3 * element, brec::Fault::None, 3},
      {"full", storage + capacity * element, brec::Fault::None, capacity},
      {"past the storage", storage + (capacity + 1) * element, brec::Fault::List_outside, 0},
      {"inside an element", storage + element + 8, brec::Fault::List_outside, 0},
      {"before the storage", storage - element, brec::Fault::List_outside, 0},
  };
  const std::vector<uint8_t> bytes = sound_record();
  brec::Record r{};
  ASSERT_EQ(brec::read_record(bytes.data(), bytes.size(), self, &r), brec::Fault::None);
  for (const End_case &c : cases) {
    // Starts at a value no row expects, so the rows with count 0 pass only if list_count really
    // stores its result.
    uint32_t count = 99;
    EXPECT_EQ(brec::list_count(r, r.ram, c.end, &count), c.want) << c.what;
    if (c.want == brec::Fault::None) {
      EXPECT_EQ(count, c.count) << c.what;
    }
  }
}

// Found elsewhere than it says (the file as linked, or a copy): every
// address it leads to moves by the difference, 0 (no name, no list) stays.
TEST(Boot_record_reader, MovesItsAddressesToWhereItWasFound) {
  const std::vector<uint8_t> bytes = sound_record();
  const uint64_t found = self + 0x7000;
  brec::Record r{};
  ASSERT_EQ(brec::read_record(bytes.data(), bytes.size(), found, &r), brec::Fault::None);
  EXPECT_EQ(r.restart, 0x1234u + 0x7000);
  EXPECT_EQ(r.ram.first, storage + 0x7000);
  EXPECT_EQ(r.ram.end_word, end_word + 0x7000);
  uint32_t count = 0;
  // The end value is handed over as the record's writer would have stored it, 0x20040, while
  // r.ram.first has already moved to 0x27000. The count of 2 comes out only if list_count moves
  // the end by the same 0x7000 before measuring.
  EXPECT_EQ(brec::list_count(r, r.ram, storage + 2 * element, &count), brec::Fault::None);
  EXPECT_EQ(count, 2u);
  uint8_t e[element] = {};
  // Offset 16 is where sound_record puts the name's address.
  fmt::wr64(e + 16, 0x40000);
  EXPECT_EQ(brec::read_region(r, e).name, 0x40000u + 0x7000);
  fmt::wr64(e + 16, 0);
  EXPECT_EQ(brec::read_region(r, e).name, 0u);
}

// ---- the loader's own record ----

const char kern_name[] = "orvane";

struct Read_region {
  uint64_t begin, end;
  const char *name;
  uint8_t type, sub_type;
  bool flag;
};

// Walks a list using nothing but the record: the end is loaded through end_word at each call, so a
// record read once also shows regions added later. The addresses are used as live pointers, which
// works only for a record read at its own address.
std::vector<Read_region> through_record(const brec::Record &r, const brec::List &l) {
  std::vector<Read_region> out;
  uint32_t count = 0;
  EXPECT_EQ(brec::list_count(r, l, fmt::rd64(reinterpret_cast<const uint8_t *>(l.end_word)), &count),
            brec::Fault::None);
  for (uint32_t i = 0; i < count; ++i) {
    // The step is the element size from the record, not sizeof(Region), so a wrong size there
    // shows up as wrong entries.
    const brec::Region_entry e =
        brec::read_region(r, reinterpret_cast<const uint8_t *>(l.first) + i * r.region.size);
    out.push_back({e.begin, e.end, reinterpret_cast<const char *>(e.name), e.type, e.sub_type, e.flag});
  }
  return out;
}

void expect_same(const std::vector<Read_region> &got, const Region_list &want, const char *what) {
  // The ASSERT leaves this function when the sizes differ, which keeps got[i] below within bounds.
  ASSERT_EQ(got.size(), want.count()) << what;
  for (unsigned i = 0; i < want.count(); ++i) {
    const Region &w = want.begin()[i];
    EXPECT_EQ(got[i].begin, w.begin()) << what << " " << i;
    EXPECT_EQ(got[i].end, w.end()) << what << " " << i;
    // Compares the pointers, not the text: the record must lead to the very same name object.
    EXPECT_EQ(got[i].name, w.name()) << what << " " << i;
    EXPECT_EQ(got[i].type, w.type()) << what << " " << i;
    EXPECT_EQ(got[i].sub_type, w.sub_type()) << what << " " << i;
    EXPECT_EQ(got[i].flag, w.flag()) << what << " " << i;
  }
}

TEST(Boot_record_loader, DescribesTheLoadersLists) {
  sim::reset();
  const uint8_t *p = boot_record_bytes();
  const uint64_t at = reinterpret_cast<uint64_t>(p);
  brec::Record r{};
  // Passing the record's real address makes the difference 0, so the pointers in it can be
  // followed as they are.
  ASSERT_EQ(brec::read_record(p, brec::size, at, &r), brec::Fault::None);
  EXPECT_EQ(r.self, at);
  EXPECT_EQ(r.restart, reinterpret_cast<uint64_t>(&reboot_on_key));
  EXPECT_EQ(r.ram.capacity, ram_capacity);
  EXPECT_EQ(r.regions.capacity, regions_capacity);

  // The record is read before the lists are reset and filled, and r is not read again: only the
  // end words change with the lists' contents.
  reset_boot_state();
  EXPECT_TRUE(through_record(r, r.ram).empty());
  ram->add(Region(0x80000000, 0xffffffff, nullptr, Region::Ram));
  regions->add(Region(0x80200000, 0x80203fff, kern_name, Region::Kern, 0));
  regions->add(
      Region(0x80300000, 0x80300fff, ".mbi_rt", Region::Root, Region::Sub_root_task, Region::Flag_set));
  regions->add(Region(0x80400000, 0x80400fff, mod_region_name, Region::Boot, Region::Sub_boot_reusable));
  expect_same(through_record(r, r.ram), *ram, "RAM");
  expect_same(through_record(r, r.regions), *regions, "regions");
  // Leaves no regions behind that point to this test's names.
  reset_boot_state();
}

}   // namespace
