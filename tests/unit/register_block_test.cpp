// Mmio_register_block: address scaling and one access of the named width.
#include <gtest/gtest.h>

#include <vector>

#include "port/host/sim.h"
#include "drivers/register_block.h"

namespace {

// Keeps the offset and width of each read in an Mmio_write whose value is always 0. Writes are
// dropped here because the tests check them through the simulator's own log, sim::mmio_writes().
class Echo_device : public sim::Device {
public:
  uint64_t read(uint64_t offset, unsigned width) override {
    reads.push_back({offset, width, 0});
    return 0xa5a5a5a5a5a5a5a5ull;
  }
  void write(uint64_t, unsigned, uint64_t) override {}
  std::vector<sim::Mmio_write> reads;
};

TEST(MmioRegisterBlock, ShiftScalesOffsets) {
  sim::reset();
  Echo_device dev;
  sim::map_device(0x10000000, 0x1000, &dev, true);
  struct Case { uint8_t shift; uint64_t offset; uint64_t addr; };
  // The address is base + (offset << shift): with shift 2, 0x14 becomes 0x50, and with shift 3,
  // 0x10 becomes 0x80.
  const Case cases[] = {{0, 0x14, 0x10000014}, {2, 0x14, 0x10000050}, {2, 0x0, 0x10000000}, {3, 0x10, 0x10000080}};
  for (const Case &c : cases) {
    Mmio_register_block rb(0x10000000, c.shift);
    EXPECT_EQ(rb.addr(c.offset), c.addr);
    rb.write32(c.offset, 0x12345678);
    // back() on an empty vector is undefined, so the test stops here if the write was not logged.
    ASSERT_FALSE(sim::mmio_writes().empty());
    EXPECT_EQ(sim::mmio_writes().back().addr, c.addr) << int(c.shift);
  }
  sim::reset();
}

TEST(MmioRegisterBlock, EachAccessHasItsWidth) {
  sim::reset();
  Echo_device dev;
  sim::map_device(0x20000000, 0x1000, &dev, true);
  Mmio_register_block rb(0x20000000, 2);
  rb.write8(0x1, 0xab);
  rb.write16(0x2, 0x2345);
  rb.write32(0x3, 0xdeadbeef);
  const std::vector<sim::Mmio_write> expect = {
      {0x20000004, 1, 0xab}, {0x20000008, 2, 0x2345}, {0x2000000c, 4, 0xdeadbeef}};
  ASSERT_EQ(sim::mmio_writes().size(), expect.size());
  for (size_t i = 0; i < expect.size(); ++i) {
    EXPECT_EQ(sim::mmio_writes()[i].addr, expect[i].addr);
    EXPECT_EQ(sim::mmio_writes()[i].width, expect[i].width);
    EXPECT_EQ(sim::mmio_writes()[i].value, expect[i].value);
  }
  // Reads are one access of the width, zero-extended.
  EXPECT_EQ(rb.read8(0x4), 0xa5u);
  EXPECT_EQ(rb.read16(0x4), 0xa5a5u);
  // The device answers with 64 bits of 0xa5, so a result wider than the access would show extra
  // bytes.
  EXPECT_EQ(rb.read32(0x4), 0xa5a5a5a5u);
  ASSERT_EQ(dev.reads.size(), 3u);
  EXPECT_EQ(dev.reads[0].width, 1u);
  EXPECT_EQ(dev.reads[1].width, 2u);
  EXPECT_EQ(dev.reads[2].width, 4u);
  // 0x4 << 2 is 0x10. The device gets it relative to its mapped base, not as 0x20000010.
  EXPECT_EQ(dev.reads[2].addr, 0x10u);   // offset within the device
  sim::reset();
}

} // namespace
