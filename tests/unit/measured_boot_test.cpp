// Measured boot against the simulated firmware's TCG2 protocol: what is
// measured, in which order, into which PCRs with which event data; the
// event log handed over as ".tcg_log"; failures that only warn; and the
// boots that measure nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/pcr_prediction.h"
#include "formats/tcg2.h"
#include "tests/support/boot_image_rig.h"

#include "loader/measured_boot.h"
#include "drivers/efi_firmware.h"

namespace {

using qvtest::module_spec;

constexpr uint64_t efi_device_error = 0x8000000000000007ull;

class Measured_boot : public ::testing::Test {
protected:
  qvtest::Boot_image_rig rig;
  Internal_module_list internal;
  bimg::Payload_spec spec;
  uint8_t *b = nullptr;

  // A data module first in the image, so that the block's order (kernel,
  // root pager, root task, then the others) differs from the image's.
  Measured_boot() {
    spec.loader_cmdline = "bootstrap -modaddr 0x01100000";
    spec.modules = {module_spec(0, "rom/hello", 0x1800, 4), module_spec(1, "orvane", 0x5000, 1),
                    module_spec(2, "vigil0", 0x2200, 2), module_spec(3, "rootsvc", 0x1a00, 3)};
    spec.modules[1].cmdline = "orvane -serial_esc";
    spec.modules[3].cmdline = "";
    rig.machine(0x80000000, 0x4000000);
    efi_firmware = Efi_firmware{};
    efi_firmware.system_table = sim::system_table();
    tcg2().offered = true;
    tcg2().active_banks = tcg2::bank_sha1 | tcg2::bank_sha256 | tcg2::bank_sha384;
  }
  ~Measured_boot() { efi_firmware = Efi_firmware{}; }

  sim::Tcg2 &tcg2() { return sim::firmware().tcg2; }

  // The boot's steps up to the measurements.
  void boot() {
    rig.place(0x80200000, spec);
    init_modules_infos();
    rig.modules()->reserve_regions();
    attach_event_log(&internal);
    b = reinterpret_cast<uint8_t *>(rig.modules()->construct_mbi(0x81300000, &internal));
    measure_boot();
  }

  uint32_t count() { return fmt::rd32(b + mbi::off_mods_count); }
  uint64_t field(unsigned i, unsigned off) { return fmt::rd64(b + mbi::header_size + i * mbi::entry_size + off); }
  std::string cmdline(unsigned i) {
    return reinterpret_cast<const char *>(port::phys_bytes(field(i, mbi::ent_off_cmdline)));
  }

  bimg::Pcr_prediction predicted() {
    std::vector<uint8_t> payload = bimg::build_payload(spec, nullptr);
    bimg::Parsed_image img = bimg::parse_image(payload);
    return bimg::predict_pcrs(img,
                              {bimg::pcr_bank("sha1"), bimg::pcr_bank("sha256"), bimg::pcr_bank("sha384")});
  }
};

std::string text(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

TEST_F(Measured_boot, MeasuresContentsThenCommandLinesInEntryOrder) {
  boot();
  const std::vector<sim::Tcg2_call> &calls = tcg2().calls;
  ASSERT_EQ(calls.size(), 9u) << rig.out();
  // contents: kernel, root pager, root task, then the data module
  const char *names[] = {"orvane", "vigil0", "rootsvc", "rom/hello"};
  const unsigned records[] = {1, 2, 3, 0};
  for (unsigned i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(calls[i].pcr, 9u);
    EXPECT_EQ(calls[i].type, tcg2::ev_event_tag);
    EXPECT_EQ(calls[i].hashed, spec.modules[records[i]].data);
    ASSERT_EQ(calls[i].event_data.size(), 8 + strlen(names[i]));
    EXPECT_EQ(fmt::rd32(calls[i].event_data.data()), measure::module_tag);
    EXPECT_EQ(fmt::rd32(calls[i].event_data.data() + 4), strlen(names[i]));
    EXPECT_EQ(text(calls[i].event_data).substr(8), names[i]);
  }
  // command lines: the loader's, then the modules' in the same order;
  // the event data are the measured bytes, without the NUL
  const std::string cmdlines[] = {"bootstrap -modaddr 0x01100000", "orvane -serial_esc", "vigil0", "", "rom/hello"};
  for (unsigned i = 0; i < 5; ++i) {
    SCOPED_TRACE(cmdlines[i]);
    EXPECT_EQ(calls[4 + i].pcr, 12u);
    EXPECT_EQ(calls[4 + i].type, tcg2::ev_ipl);
    EXPECT_EQ(text(calls[4 + i].hashed), cmdlines[i]);
    EXPECT_EQ(calls[4 + i].event_data, calls[4 + i].hashed);
  }
  EXPECT_EQ(rig.out().find("TPM"), std::string::npos) << rig.out();
}

// The simulated TPM ends with the values qvimage predicts from the image,
// in every bank, and from the same events.
TEST_F(Measured_boot, TpmHoldsWhatQvimagePredicts) {
  boot();
  bimg::Pcr_prediction p = predicted();
  ASSERT_EQ(p.events.size(), tcg2().calls.size());
  for (size_t i = 0; i < p.events.size(); ++i) {
    EXPECT_EQ(p.events[i].pcr, tcg2().calls[i].pcr) << i;
    EXPECT_EQ(p.events[i].event_data, tcg2().calls[i].event_data) << i;
  }
  const std::pair<const char *, uint16_t> banks[] = {
      {"sha1", tcg2::alg_sha1}, {"sha256", tcg2::alg_sha256}, {"sha384", tcg2::alg_sha384}};
  for (const auto &bank : banks)
    for (uint32_t pcr : {9u, 12u}) EXPECT_EQ(p.pcrs[bank.first][pcr], sim::tcg2_pcr(bank.second, pcr)) << bank.first;
}

// Compressed modules are measured as they decode, once placed: the same
// events and values as the same modules stored as they are, and what
// qvimage predicts from the compressed image.
TEST_F(Measured_boot, CompressedModulesAreMeasuredAsTheyDecode) {
  const std::vector<bimg::Module_spec> plain = spec.modules;
  for (bimg::Module_spec &m : spec.modules) ASSERT_TRUE(bimg::compress_module(m, 9)) << m.name;
  boot();
  const std::vector<sim::Tcg2_call> &calls = tcg2().calls;
  ASSERT_EQ(calls.size(), 9u) << rig.out();
  const unsigned records[] = {1, 2, 3, 0};
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(calls[i].hashed, plain[records[i]].data) << i;
  bimg::Pcr_prediction p = predicted();
  for (uint32_t pcr : {9u, 12u}) EXPECT_EQ(p.pcrs["sha256"][pcr], sim::tcg2_pcr(tcg2::alg_sha256, pcr)) << pcr;
}

// The log is copied whole, also when the firmware's part already fills
// several pages, into pages of its own recorded as Root/7.
TEST_F(Measured_boot, EventLogIsHandedOverAsModule) {
  for (unsigned firmware_events : {0u, 150u}) {
    SCOPED_TRACE(firmware_events);
    rig.machine(0x80000000, 0x4000000);
    tcg2().offered = true;
    tcg2().active_banks = tcg2::bank_sha1 | tcg2::bank_sha256 | tcg2::bank_sha384;
    tcg2().firmware_events = firmware_events;
    internal = Internal_module_list{};
    boot();
    ASSERT_EQ(count(), 5u);
    EXPECT_EQ(cmdline(4), ".tcg_log");
    EXPECT_EQ(field(4, mbi::ent_off_kind), 0u);
    const uint64_t start = field(4, mbi::ent_off_start), end = field(4, mbi::ent_off_end);
    const uint64_t size = tcg2().log_size;
    if (firmware_events) {
      EXPECT_GT(size, 4096u * 4);
    }
    ASSERT_EQ(end - start, size);
    EXPECT_EQ(memcmp(port::phys_bytes(start), port::phys_bytes(sim::tcg2_log_base), size), 0);
    const Region *r = regions->contains(Region(start, start));
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name(), ".tcg_log");
    EXPECT_EQ(r->type(), Region::Root);
    EXPECT_EQ(r->sub_type(), 7);
    EXPECT_EQ(r->begin(), start);
    EXPECT_EQ(r->end(), start + ((size + 4095) & ~4095ull) - 1);
    for (const Region *q = regions->begin(); q != regions->end(); ++q) EXPECT_STRNE(q->name(), ".tcg_event");
    // the loader's nine events end the copy, and it is a log the walker accepts
    EXPECT_EQ(tcg2::log_size(port::phys_bytes(start), size_t(tcg2().last_record), size_t(size)), size);
  }
}

// A measurement the firmware refuses is a warning naming what it was; the
// others are still made, and the boot goes on.
TEST_F(Measured_boot, RefusedMeasurementWarnsAndTheBootGoesOn) {
  struct Case {
    int call;
    const char *warning;
  } cases[] = {
      {0, "  WARNING: TPM: measuring module 'orvane' into PCR 9 failed (status 0x8000000000000007)\n"},
      {3, "  WARNING: TPM: measuring module 'rom/hello' into PCR 9 failed (status 0x8000000000000007)\n"},
      {4, "  WARNING: TPM: measuring the loader command line into PCR 12 failed (status 0x8000000000000007)\n"},
      {6, "  WARNING: TPM: measuring the command line of module 'vigil0' into PCR 12 failed (status "
          "0x8000000000000007)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.call);
    rig.machine(0x80000000, 0x4000000);
    tcg2().offered = true;
    tcg2().fail_call = c.call;
    tcg2().fail_status = efi_device_error;
    internal = Internal_module_list{};
    boot();
    EXPECT_NE(rig.out().find(c.warning), std::string::npos) << rig.out();
    EXPECT_EQ(tcg2().calls.size(), 9u);
    EXPECT_EQ(tcg2().calls[size_t(c.call)].status, efi_device_error);
    // the log has the other events, and is still handed over
    ASSERT_EQ(count(), 5u);
    EXPECT_EQ(field(4, mbi::ent_off_end) - field(4, mbi::ent_off_start), tcg2().log_size);
    const uint32_t pcr = c.call < 4 ? 9 : 12;
    EXPECT_NE(predicted().pcrs["sha256"][pcr], sim::tcg2_pcr(tcg2::alg_sha256, pcr));
  }
}

TEST_F(Measured_boot, NoEventLogFromTheFirmwareIsAWarning) {
  tcg2().get_log_fails = true;
  boot();
  EXPECT_NE(rig.out().find("  WARNING: TPM: the firmware gave no event log (status 0x8000000000000007)\n"),
            std::string::npos)
      << rig.out();
  EXPECT_EQ(tcg2().calls.size(), 9u);
  ASSERT_EQ(count(), 5u);
  EXPECT_EQ(cmdline(4), ".tcg_log");
  EXPECT_EQ(field(4, mbi::ent_off_start), 0u);
  EXPECT_EQ(field(4, mbi::ent_off_end), 0u);
}

// Without the protocol, without a TPM, or at the direct entry (no system
// table): nothing measured, no event-log module, not a word on the console.
TEST_F(Measured_boot, NothingWithoutProtocolTpmOrFirmware) {
  struct Case {
    const char *what;
    bool offered, tpm_present, uefi;
  } cases[] = {{"no protocol", false, true, true}, {"no TPM", true, false, true}, {"direct entry", true, true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    rig.machine(0x80000000, 0x4000000);
    tcg2().offered = c.offered;
    tcg2().tpm_present = c.tpm_present;
    efi_firmware.system_table = c.uefi ? sim::system_table() : nullptr;
    internal = Internal_module_list{};
    boot();
    EXPECT_TRUE(tcg2().calls.empty());
    EXPECT_EQ(count(), 4u);
    EXPECT_EQ(rig.out().find("TPM"), std::string::npos) << rig.out();
  }
}

} // namespace
