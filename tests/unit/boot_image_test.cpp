// Locating the boot image at start-up: the image-info record's relocation
// to the load address, the checks that post-processing ran, the module
// header and the extent of the module information.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/boot_image_rig.h"

namespace {

using qvtest::module_spec;

// Neither module has attributes, though the image has one. The module information therefore ends
// with the strings, which the relocation test relies on; another test adds a module attribute to
// move that end.
bimg::Payload_spec small_image() {
  bimg::Payload_spec s;
  s.loader_cmdline = "bootstrap -modaddr 0x01100000";
  s.image_attrs = {{"qvi:PT", "s32g"}};
  s.modules.push_back(module_spec(1, "orvane", 0x3000, 1));
  s.modules.push_back(module_spec(2, "vigil0", 0x800, 2));
  return s;
}

// SetUp gives each test fresh RAM from 0x80000000 to 0x84000000. Tests that loop over cases call
// rig.machine again themselves, since start-up changes the record in memory.
class Boot_image : public ::testing::Test {
protected:
  qvtest::Boot_image_rig rig;
  void SetUp() override { rig.machine(0x80000000, 0x4000000); }
  // Reads a 64-bit field of the record as it stands in memory, so after init_modules_infos it
  // shows the relocated value.
  uint64_t info(unsigned off) { return fmt::rd64(port::phys_bytes(rig.info) + off); }
};

// The load address varies to show that the results follow it, and the third case adds a nonzero
// further field. With that field at 0x5000 the record must end up holding the load address plus
// 0x5000.
TEST_F(Boot_image, RecordIsRelocatedToTheLoadAddress) {
  struct Case { uint64_t load, further; };
  for (const Case c : {Case{0x80200000, 0}, Case{0x81234000, 0}, Case{0x80200000, 0x5000}}) {
    SCOPED_TRACE(c.load);
    rig.machine(0x80000000, 0x4000000);
    rig.place(c.load, small_image());
    // Written after rig.place, which fills the record, and before start-up, which relocates it.
    fmt::wr64(port::phys_bytes(rig.info) + bimg::info_off_further, c.further);
    init_modules_infos();
    // The record holds loader addresses (physical ones on the target).
    const uint64_t at = plat->phys_to_loader(c.load);
    EXPECT_EQ(info(bimg::info_off_base), at);
    EXPECT_EQ(info(bimg::info_off_image_end), at + 0x4000);
    EXPECT_EQ(info(bimg::info_off_payload), at + 0x4000);
    // Zero means the field is unset and must stay 0; adding the load address would turn it into a
    // valid-looking pointer.
    EXPECT_EQ(info(bimg::info_off_further), c.further ? at + c.further : 0);
    EXPECT_EQ(info(bimg::info_off_header), 0x4000 + rig.layout.header);   // an offset: not adjusted
    EXPECT_EQ(mod_header, rig.header);
    EXPECT_STREQ(loader_cmdline(), "bootstrap -modaddr 0x01100000");
    EXPECT_EQ(module_info_end(), rig.payload + rig.layout.strings_end);
  }
}

TEST_F(Boot_image, ModuleInformationEndCoversModuleAttributeBlocks) {
  bimg::Payload_spec s = small_image();
  s.modules[1].attrs = {{"nodes", "0-3"}};
  rig.place(0x80200000, s);
  init_modules_infos();
  // "ATTR", one entry (descriptor, two lengths, 5 + 3 bytes), the end byte.
  EXPECT_EQ(module_info_end(), rig.payload + rig.layout.attrs[1] + 4 + 3 + 8 + 1);
  // The block must lie at or behind the end of the strings. Otherwise the strings would decide the
  // end and the check above would show nothing about attributes.
  EXPECT_GT(rig.layout.attrs[1], rig.layout.strings_end - 1);
}

// Whichever part of the record is missing, start-up must stop with the same message. One case
// leaves the record unfilled, one clears the 32-bit mark, and the rest set a single 64-bit field
// to 0.
TEST_F(Boot_image, UnprocessedLoaderStops) {
  struct Case {
    const char *what;
    unsigned field;   // zeroed after placing (0: the whole record stays unfilled)
  };
  const Case cases[] = {
      {"record never filled", 0},
      {"post-processing mark 0", bimg::info_off_processed},
      {"module header offset 0", bimg::info_off_header},
      {"payload start 0", bimg::info_off_payload},
      {"image end 0", bimg::info_off_image_end},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    rig.machine(0x80000000, 0x4000000);
    rig.place(0x80200000, small_image(), 0x4000, c.field != 0);
    uint8_t *r = port::phys_bytes(rig.info);
    if (c.field == bimg::info_off_processed)
      fmt::wr32(r + c.field, 0);
    else if (c.field) {
      // An address field that is 0 after relocation: base == load address.
      const uint64_t at = plat->phys_to_loader(rig.load);
      // Since base already equals the load address, the fields below are given as loader
      // addresses, the form they have after relocation.
      fmt::wr64(r + bimg::info_off_base, at);
      fmt::wr64(r + c.field, 0);
      // Of image end and payload start, the one under test becomes 0 and the other gets its proper
      // address, so a single field is at fault. For the header case both keep what rig.place
      // wrote.
      if (c.field != bimg::info_off_header) {
        fmt::wr64(r + bimg::info_off_image_end, c.field == bimg::info_off_image_end ? 0 : at + 0x4000);
        fmt::wr64(r + bimg::info_off_payload, c.field == bimg::info_off_payload ? 0 : at + 0x4000);
      }
    }
    sim::Outcome o = sim::run([] { init_modules_infos(); });
    EXPECT_EQ(o.end, sim::End::Panic);
    EXPECT_NE(rig.out().find("bootstrap ELF file post-processing did not run\n"), std::string::npos) << rig.out();
  }
}

// The header offset is moved by 4, so the address is a multiple of 4 but not of 8 and its low
// three bits are 4. The expected text includes the asserted expression, so rewording that
// assertion in the loader breaks this test.
TEST_F(Boot_image, MisalignedModuleHeaderFailsTheAssertion) {
  rig.place(0x80200000, small_image());
  fmt::wr64(port::phys_bytes(rig.info) + bimg::info_off_header, 0x4000 + rig.layout.header + 4);
  sim::Outcome o = sim::run([] { init_modules_infos(); });
  EXPECT_EQ(o.end, sim::End::Panic);
  EXPECT_NE(rig.out().find("Assertion `(reinterpret_cast<unsigned long>(mod_header) & 7ul) == 0' failed."),
            std::string::npos)
      << rig.out();
}

} // namespace
