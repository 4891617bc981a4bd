// The event-log walker the loader and the test kernel use: a log is
// accepted only if its records lead exactly to the last one the firmware
// names and each fits in the bytes given.
#include <gtest/gtest.h>

#include <vector>

#include "formats/tcg2.h"
#include "port/host/sim.h"

namespace {

// A log of the first record and three events, as the simulated firmware
// writes it (sha1 and sha256).
struct Log {
  std::vector<uint8_t> bytes;
  size_t last = 0;     // offset of the last record
  size_t first = 0;    // size of the first record
  Log() {
    sim::reset();
    sim::Tcg2 &t = sim::firmware().tcg2;
    t.offered = true;
    t.active_banks = tcg2::bank_sha1 | tcg2::bank_sha256;
    uint8_t cap[tcg2::cap_size] = {tcg2::cap_size};
    port::fw::tcg2_capability(cap);
    first = t.log_size;
    uint8_t event[tcg2::event_off_data + 3];
    tcg2::write_event_header(event, 9, tcg2::ev_ipl, 3);
    const uint64_t data = sim::tcg2_log_base;   // any bytes in simulated RAM
    for (int i = 0; i < 3; ++i) port::fw::tcg2_hash_log_extend_event(data, 16, event);
    bytes.assign(port::phys_bytes(sim::tcg2_log_base), port::phys_bytes(sim::tcg2_log_base) + t.log_size);
    last = size_t(t.last_record);
  }
};

TEST(Tcg2Log, WalkAcceptsOnlyAnExactLog) {
  const Log log;
  const size_t size = log.bytes.size();
  ASSERT_GT(log.last, log.first);
  tcg2::Digest_sizes sizes;
  EXPECT_EQ(tcg2::first_record(log.bytes.data(), size, &sizes), log.first);
  ASSERT_EQ(sizes.count, 2u);
  EXPECT_EQ(sizes.of(tcg2::alg_sha1), 20u);
  EXPECT_EQ(sizes.of(tcg2::alg_sha256), 32u);
  EXPECT_EQ(sizes.of(tcg2::alg_sha384), 0u);

  struct Case {
    const char *what;
    size_t patch_at;       // byte to change (size: none)
    uint8_t value;
    size_t last, limit;
    size_t want;
  } cases[] = {
      {"the whole log", size, 0, log.last, size, size},
      {"a larger limit changes nothing", size, 0, log.last, size + 100, size},
      {"the first record alone", size, 0, 0, size, log.first},
      {"last names no record start", size, 0, log.last - 1, size, 0},
      {"last lies behind the log", size, 0, size, size + 100, 0},
      {"the last record cut by one byte", size, 0, log.last, size - 1, 0},
      {"a signature byte changed", 32 + 3, 'x', log.last, size, 0},
      {"the first record is not EV_NO_ACTION", 4, 1, log.last, size, 0},
      // the first event's first digest names sha384, which the log does not list
      {"an algorithm the log does not list", log.first + 12, uint8_t(tcg2::alg_sha384), log.last, size, 0},
      // a data size far beyond the log
      {"an event data size beyond the log", log.last - 4, 0xff, log.last, size, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = log.bytes;
    b.resize(std::max(b.size(), c.limit));
    if (c.patch_at < size) b[c.patch_at] = c.value;
    EXPECT_EQ(tcg2::log_size(b.data(), c.last, c.limit), c.want);
  }
}

} // namespace
