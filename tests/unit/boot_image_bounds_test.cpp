// A damaged boot image is refused before anything beyond it is read: every
// offset the module header and the records give (strings, records, module
// data, attribute blocks) is checked against the loaded image, and the stop
// names the structure and the field.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/boot_image_rig.h"

namespace {

using qvtest::module_spec;

// The payload starts payload_rva bytes behind the load address, at 0x80204000.
constexpr uint64_t load_address = 0x80200000, payload_rva = 0x4000;

// Module 0 carries a "nodes" attribute, so there is an attribute block for the cases to damage.
// Module 1 is the last thing in the image; its size of 0x800 is used again as a number in the
// tests below.
bimg::Payload_spec two_modules() {
  bimg::Payload_spec s;
  s.loader_cmdline = "bootstrap -modaddr 0x01100000";
  s.modules.push_back(module_spec(1, "orvane", 0x3000, 1, {{"nodes", "0-3"}}));
  s.modules.push_back(module_spec(2, "vigil0", 0x800, 2));
  // The image's very last byte is not a NUL: a string placed there has no end.
  s.modules.back().data.back() = 0x5a;
  return s;
}

// Holds one placed image and the addresses needed to damage it. place() has to run first:
// image_end is 0 until then, and record() depends on the layout it produces. The members are
// public because the damage functions in the case table reach them from outside the class.
class Boot_image_bounds : public ::testing::Test {
public:
  qvtest::Boot_image_rig rig;
  uint64_t image_end = 0;

  // The image placed, with its end where the firmware's load ends: right
  // behind the last module.
  void place() {
    // RAM runs from 0x80000000 to 0x84000000, well past the image. An offset slightly too large
    // therefore still hits existing memory, so the loader's own bounds check has to catch it.
    rig.machine(0x80000000, 0x4000000);
    rig.place(load_address, two_modules(), payload_rva);
    image_end = rig.payload + rig.layout.size;
    sim::Loader_image li;
    li.load_address = rig.load;
    li.image_start = rig.load + 0x1000;
    li.data_end = rig.load + 0x2000;
    li.info_record = rig.info;
    li.image_end = image_end;
    sim::set_loader_image(li);
  }
  // The layout gives offsets from the payload start; this turns one into an address. Offsets
  // stored in a record count from that record, which is why the cases subtract record(i) from
  // their target address.
  uint64_t record(unsigned i) const { return rig.payload + rig.layout.records[i]; }
  uint8_t *at(uint64_t pa) { return port::phys_bytes(pa); }
};

// Each case places a sound image, damages one structure and runs the start-up code, which must
// panic and print the structure and field at fault. The offsets fall into three groups: far
// outside, just over the edge, and so large that adding them wraps around 64 bits.
TEST_F(Boot_image_bounds, DamagedFieldsStopWithTheirName) {
  struct Case {
    const char *what;
    std::function<void(Boot_image_bounds &)> damage;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"header offset past the image",
       [](Boot_image_bounds &t) {
         // This offset counts from the load address. The header would start 0x30 bytes before the
         // image's end, but its record count alone sits at 0x30, so the start is inside and the
         // rest is not.
         fmt::wr64(t.at(t.rig.info) + bimg::info_off_header, t.image_end - t.rig.load - 0x30);
       },
       "Damaged boot image: image-info record, field 'module header' (offset 0x50): points outside the image"},
      {"command line offset past the image",
       [](Boot_image_bounds &t) { fmt::wr64(t.at(t.rig.header) + bimg::hdr_off_cmdline, 0x1000000); },
       "Damaged boot image: module header, field 'command line' (offset 0x28): points outside the image"},
      {"command line in the image's last byte, unterminated",
       [](Boot_image_bounds &t) {
         // The offset counts from the module header and leads to the final byte, 0x5a. The start
         // is valid, so what must fail is the search for the NUL.
         fmt::wr64(t.at(t.rig.header) + bimg::hdr_off_cmdline, t.image_end - 1 - t.rig.header);
       },
       "Damaged boot image: module header, field 'command line' (offset 0x28): string has no end inside "
       "the image"},
      {"record count beyond the image",
       [](Boot_image_bounds &t) { fmt::wr64(t.at(t.rig.header) + bimg::hdr_off_count, 0xffffffff); },
       "Damaged boot image: module header, field 'records' (offset 0x30): the module records lie "
       "outside the image"},
      {"records offset wrapping around",
       [](Boot_image_bounds &t) { fmt::wr64(t.at(t.rig.header) + bimg::hdr_off_records, ~0ull - 0x10); },
       "Damaged boot image: module header, field 'records' (offset 0x30)"},
      {"name offset past the image",
       [](Boot_image_bounds &t) { fmt::wr64(t.at(t.record(1)) + bimg::rec_off_name, 0x7fffffff0000ull); },
       "Damaged boot image: module record 1, field 'name' (offset 0x38): points outside the image"},
      {"command line offset wrapping to below the record",
       [](Boot_image_bounds &t) { fmt::wr64(t.at(t.record(0)) + bimg::rec_off_cmdline, ~0ull - 0x1f); },
       "Damaged boot image: module record 0, field 'command line' (offset 0x40): points outside the image"},
      {"checksum text unterminated at the image's end",
       [](Boot_image_bounds &t) { fmt::wr64(t.at(t.record(1)) + bimg::rec_off_md5, t.image_end - 4 - t.record(1)); },
       "Damaged boot image: module record 1, field 'checksum' (offset 0x50): string has no end inside the "
       "image"},
      {"module data one byte past the image",
       [](Boot_image_bounds &t) {
         // With 0x800 bytes of data, a start at image_end - 0x800 would just fit. One byte later
         // the start is still inside and the end is one past the image.
         fmt::wr64(t.at(t.record(1)) + bimg::rec_off_data, t.image_end - 0x800 + 1 - t.record(1));
       },
       "Damaged boot image: module record 1, field 'data' (offset 0x28): the module data lie outside the "
       "image"},
      {"module size past the image",
       [](Boot_image_bounds &t) { fmt::wr32(t.at(t.record(0)) + bimg::rec_off_size, 0xffffffff); },
       "Damaged boot image: module record 0, field 'data' (offset 0x28): the module data lie outside the "
       "image"},
      {"attribute block offset past the image",
       [](Boot_image_bounds &t) { fmt::wr64(t.at(t.record(1)) + bimg::rec_off_attrs, 0x10000000); },
       "Damaged boot image: module record 1, field 'attributes' (offset 0x58): points outside the image"},
      {"attribute value length past the image",
       [](Boot_image_bounds &t) {
         // The entry's descriptor: 8-byte value length, then all ones.
         uint8_t *a = t.at(t.rig.payload + t.rig.layout.attrs[0] + 4);
         // The descriptor becomes 0x8c: the top bit marks an entry, 3 in bits 2 and up selects a
         // value length of 1 << 3 = 8 bytes, and 0 in the low bits keeps the key length at one
         // byte. That byte is a[1], so the value length starts at a + 2.
         a[0] = 0x80 | (3 << 2);
         fmt::wr64(a + 2, ~0ull);
       },
       "Damaged boot image: module record 0, field 'attributes' (offset 0x58): attribute entry lies outside "
       "the image"},
      {"attribute block without its end byte",
       [](Boot_image_bounds &t) {
         // The block moved to the image's last 16 bytes, all entries.
         uint64_t a = t.image_end - 16;
         memcpy(t.at(a), "ATTR", 4);
         // Behind the 4-byte "ATTR" there is room for four 3-byte entries, each with an empty key
         // and an empty value. They end exactly at image_end, so a reader looking for the end byte
         // arrives at the edge of the image.
         for (uint64_t p = a + 4; p < t.image_end; p += 3) {
           t.at(p)[0] = 0x80;
           if (p + 1 < t.image_end) t.at(p)[1] = 0;
           if (p + 2 < t.image_end) t.at(p)[2] = 0;
         }
         fmt::wr64(t.at(t.record(1)) + bimg::rec_off_attrs, a - t.record(1));
       },
       "Damaged boot image: module record 1, field 'attributes' (offset 0x58): attribute "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The damage is done in simulated memory, so the image is placed afresh for each case.
    place();
    c.damage(*this);
    sim::Outcome o = sim::run([] { init_modules_infos(); });
    EXPECT_EQ(o.end, sim::End::Panic) << o.reason;
    // A panic alone proves too little. The reason must not speak of an access outside, and the
    // console must show the expected message, so the stop comes from the check and not from a
    // stray read.
    EXPECT_EQ(o.reason.find("access outside"), std::string::npos) << o.reason;
    EXPECT_NE(rig.out().find(c.message), std::string::npos) << rig.out();
  }
}

// The counterpart to the damaged cases: data that end exactly at image_end must pass, so a bounds
// check that is off by one in the strict direction fails here.
TEST_F(Boot_image_bounds, ImageThatEndsWithItsLastModuleIsAccepted) {
  place();
  // The last module's data end exactly at the image's end.
  ASSERT_EQ(rig.payload + rig.layout.data[1] + 0x800, image_end);
  sim::Outcome o = sim::run([] { init_modules_infos(); });
  EXPECT_EQ(o.end, sim::End::None) << rig.out();
  EXPECT_STREQ(loader_cmdline(), "bootstrap -modaddr 0x01100000");
  Module m = plat->boot_modules()->module(1);
  EXPECT_EQ(m.start, rig.payload + rig.layout.data[1]);
  // Module::end is one past the last byte, so it equals image_end here.
  EXPECT_EQ(m.end, image_end);
  // Module 0 is the one of kind 1 and its "nodes" value is 0-3: node 3 finds it, node 4 is the
  // first to get -1.
  EXPECT_EQ(plat->boot_modules()->find_module(1, 3), 0);
  EXPECT_EQ(plat->boot_modules()->find_module(1, 4), -1);
}

} // namespace
