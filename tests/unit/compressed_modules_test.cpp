// Compressed modules in placement: each LZ4 frame is decoded to the
// module's place, the block is found outside every frame, the module is
// its decoded bytes afterwards (module view, module information block), and
// a damaged frame or record stops the boot with what and where.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "formats/lz4_codec.h"
#include "tests/support/boot_image_rig.h"

#include "formats/mbi.h"

namespace {

using qvtest::module_spec;

std::string hx(uint64_t v) {
  std::ostringstream s;
  s << std::hex << v;
  return s.str();
}

uint64_t page_up(uint64_t v) { return (v + 4095) & ~uint64_t(4095); }

class Compressed : public ::testing::Test {
public:
  qvtest::Boot_image_rig rig;
  // Kernel and root pager compressed, the root task stored as it is, the
  // last module compressed: frames and plain data side by side.
  std::vector<bimg::Module_spec> plain = {module_spec(1, "orvane", 0x5290, 1),
                                          module_spec(2, "vigil0", 0x13000, 2),
                                          module_spec(3, "root", 0x801, 3), module_spec(0, "lib", 0x2100, 4)};
  std::vector<bimg::Module_spec> mods;
  bool compress[4] = {true, true, false, true};

  // RAM 0x80000000-0x83ffffff, poisoned so that zero fill shows; the image
  // placed at load.
  void boot(uint64_t load) {
    rig.machine(0x80000000, 0x4000000);
    memset(port::phys_bytes(0x80000000), 0xee, 0x4000000);
    mods = plain;
    for (unsigned i = 0; i < 4; ++i)
      if (compress[i]) {
        ASSERT_TRUE(bimg::compress_module(mods[i], 9)) << i;
      }
    bimg::Payload_spec s;
    s.loader_cmdline = "bootstrap";
    s.modules = mods;
    rig.place(load, s);
    std::vector<uint8_t> p = bimg::build_payload(s);
    memcpy(port::phys_bytes(rig.payload), p.data(), p.size());
  }

  // The frame of module i as the image holds it.
  uint64_t frame(unsigned i) const { return rig.data_addr(i); }
  uint64_t frame_end(unsigned i) const { return rig.data_addr(i) + mods[i].data.size(); }

  sim::Outcome place(uint64_t modaddr) {
    rig.console.clear();
    return sim::run([&] {
      init_modules_infos();
      rig.modules()->reserve_regions();
      rig.modules()->move_modules(modaddr);
    });
  }

  // Every module holds its own bytes from its place on, the tail of its
  // last page zero, packed in the order of the image from dest.
  void expect_decoded_from(uint64_t dest) {
    uint64_t at = dest;
    for (unsigned i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const Module m = rig.modules()->module(i);
      EXPECT_EQ(m.start, at);
      EXPECT_EQ(m.size(), plain[i].data.size());
      EXPECT_FALSE(m.is_frame());
      EXPECT_EQ(0, memcmp(port::phys_bytes(at), plain[i].data.data(), plain[i].data.size()));
      for (uint64_t b = at + plain[i].data.size(); b < at + page_up(plain[i].data.size()); ++b)
        ASSERT_EQ(*port::phys_bytes(b), 0) << "tail byte " << hx(b);
      at += page_up(plain[i].data.size());
    }
  }
};

TEST_F(Compressed, FramesDecodeToTheirPlacesAndTheOthersMove) {
  boot(0x80200000);
  ASSERT_EQ(place(0x81300000).end, sim::End::None) << rig.out();
  const std::string out = rig.out();
  // Sizes and ranges: a frame's bytes in the image, the decoded size at the place.
  EXPECT_NE(out.find("  decoding module 00 { " + hx(frame(0)) + "-" + hx(frame_end(0) - 1) +
                     " } -> { 81300000-8130528f } [21136]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  moving module 02 { " + hx(rig.data_addr(2)) + "-" + hx(rig.data_addr(2) + 0x800) +
                     " } -> { 81319000-81319800 } [2049]\n"),
            std::string::npos)
      << out;
  expect_decoded_from(0x81300000);
  // No frame's region is left; the modules are Root regions.
  for (unsigned i : {0u, 1u, 3u}) {
    Region *r = regions->contains(Region(frame(i), frame(i)));
    EXPECT_TRUE(r == nullptr || r->name() != mod_region_name) << i;
  }
  Region *r = regions->contains(Region(0x81300000, 0x81305290 - 1));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type(), Region::Root);
}

TEST_F(Compressed, TheBlockIsFoundOutsideEveryFrame) {
  // Asked for from the first frame on, the block would start on it; it
  // starts behind the last frame instead, and every module decodes whole.
  boot(0x80200000);
  const uint64_t modaddr = frame(0);
  ASSERT_EQ(place(modaddr).end, sim::End::None) << rig.out();
  const Module first = rig.modules()->module(0);
  EXPECT_GE(first.start, frame_end(3));
  EXPECT_EQ(first.start % 4096, 0u);
  expect_decoded_from(first.start);
}

TEST_F(Compressed, PlainModulesBetweenFramesKeepTheirOrderOfMoves) {
  // The block overlaps the plain module's old place (module data that is
  // not a frame is free to write over once moved).
  compress[0] = compress[3] = false;
  boot(0x80200000);
  ASSERT_EQ(place(rig.data_addr(2)).end, sim::End::None) << rig.out();
  const Module first = rig.modules()->module(0);
  EXPECT_GE(first.start, frame_end(1));
  expect_decoded_from(first.start);
}

TEST_F(Compressed, TheModuleInformationBlockGivesTheDecodedRanges) {
  boot(0x80200000);
  Internal_module_list none;
  qvutil_qvmod_info *mbi = nullptr;
  sim::Outcome o = sim::run([&] {
    init_modules_infos();
    rig.modules()->reserve_regions();
    mbi = rig.modules()->construct_mbi(0x81300000, &none);
  });
  ASSERT_EQ(o.end, sim::End::None) << rig.out();
  const uint8_t *b = mbi::bytes(mbi);
  ASSERT_EQ(fmt::rd32(b + mbi::off_mods_count), 4u);
  uint64_t at = 0x81300000;
  for (unsigned e = 0; e < 4; ++e) {
    const uint8_t *entry = b + mbi::header_size + e * mbi::entry_size;
    EXPECT_EQ(fmt::rd64(entry + mbi::ent_off_start), at) << e;
    EXPECT_EQ(fmt::rd64(entry + mbi::ent_off_end), at + plain[e].data.size()) << e;
    at += page_up(plain[e].data.size());
  }
}

// A damaged frame or record: the stop's message, through the restart path.
struct Damage {
  const char *what;
  std::function<void(Compressed &)> apply;
  std::function<std::string(Compressed &)> message;
};

TEST_F(Compressed, DamageStopsTheBootWithWhatAndWhere) {
  const Damage cases[] = {
      {"a changed byte of the content checksum",
       [](Compressed &t) { *port::phys_bytes(t.frame_end(1) - 1) ^= 0x40; },
       [](Compressed &t) {
         return "module vigil0: damaged LZ4 frame at offset 0x" + hx(t.mods[1].data.size() - 4) +
             ": content checksum does not match\n";
       }},
      {"no frame magic", [](Compressed &t) { *port::phys_bytes(t.frame(3)) = 0; },
       [](Compressed &) {
         return std::string("module lib: damaged LZ4 frame at offset 0x0: no LZ4 frame magic\n");
       }},
      {"an uncompressed size other than the frame's",
       [](Compressed &t) {
         uint8_t *rec = port::phys_bytes(t.rig.payload + t.rig.layout.records[3]);
         fmt::wr32(rec + bimg::rec_off_usize, fmt::rd32(rec + bimg::rec_off_usize) + 1);
       },
       [](Compressed &) {
         return std::string(
             "module lib: damaged LZ4 frame at offset 0x6: content size differs from the uncompressed "
             "size\n");
       }},
      {"a frame cut short by the record",
       [](Compressed &t) {
         uint8_t *rec = port::phys_bytes(t.rig.payload + t.rig.layout.records[0]);
         fmt::wr32(rec + bimg::rec_off_size, fmt::rd32(rec + bimg::rec_off_size) - 1);
       },
       [](Compressed &t) {
         return "module orvane: damaged LZ4 frame at offset 0x" + hx(t.mods[0].data.size() - 4) +
             ": the frame ends early\n";
       }},
      {"a compression the loader does not know",
       [](Compressed &t) {
         uint8_t *rec = port::phys_bytes(t.rig.payload + t.rig.layout.records[1]);
         fmt::wr64(rec + bimg::rec_off_flags, 2 | bimg::compression_flags(7));
       },
       [](Compressed &) {
         return std::string("Damaged boot image: module record 1, field 'flags' (offset 0x20): no form of "
                            "compression this loader decodes\n");
       }},
      {"a compressed module of size 0",
       [](Compressed &t) {
         fmt::wr32(port::phys_bytes(t.rig.payload + t.rig.layout.records[0]) + bimg::rec_off_usize, 0);
       },
       [](Compressed &) {
         return std::string(
             "Damaged boot image: module record 0, field 'uncompressed size' (offset 0x34): size is 0\n");
       }},
  };
  for (const Damage &d : cases) {
    SCOPED_TRACE(d.what);
    boot(0x80200000);
    d.apply(*this);
    const sim::Outcome o = place(0x81300000);
    EXPECT_EQ(o.end, sim::End::Panic);
    const std::string out = rig.out();
    const std::string want = d.message(*this);
    EXPECT_NE(out.find(want), std::string::npos) << out;
    EXPECT_NE(out.find("Key press reboots..."), std::string::npos) << out;
  }
}

}   // namespace
