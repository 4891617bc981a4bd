/*
 * Checks how the ARM platform code reads the kernel's info page, picks the exception level the
 * kernel needs, copies CPU identification registers into that page and jumps to the kernel. Tests
 * build an info page in simulated memory and pass it to the platform object, then look at
 * kernel_type, the console and the page bytes. The platform object is reached by reference and
 * keeps kernel_type between calls, so it is set back to Unknown before each detection.
 */
#include "tests/unit/handoff_fixture.h"

#include "formats/kip.h"
#include "loader/arch-arm64/platform_arm.h"

namespace {

// The build's own platform object: its ARM part is what is tested here.
Platform_arm &arm_platform() {
  Platform_list l = platform_list();
  // The cast is unchecked: it relies on the list being non-empty and on its first entry being a
  // Platform_arm.
  return *static_cast<Platform_arm *>(*l.begin);
}

class Kernel_config_test : public Handoff_test {
protected:
  static constexpr uint64_t page = 0x80401000;
  void put(const std::vector<std::string> &strings) {
    elfw::Kip_page p;
    p.strings = strings;
    poke(page, elfw::kip_page(p));
  }
  qv_kernel_info_t *kip() { return static_cast<qv_kernel_info_t *>(port::phys_to_ptr(page)); }
  void SetUp() override {
    Handoff_test::SetUp();
    // Without this reset, a level detected earlier could make a later check pass although
    // detection stored nothing.
    plat_arm.kernel_type = EL_Support::Unknown;
  }
  Platform_arm &plat_arm = arm_platform();
};

// A feature has to match as a whole string: "arm:hyp2" is longer and "arm:hy" shorter, so both
// yield EL1.
TEST_F(Kernel_config_test, ArmHypAmongTheFeaturesAsksForEl2) {
  struct Case { std::vector<std::string> strings; EL_Support type; } cases[] = {
    {{"Orvane 1.0", "arm:hyp"}, EL_Support::EL2},
    {{"Orvane 1.0", "smp", "arm:hyp", "later"}, EL_Support::EL2},
    {{"Orvane 1.0", "arm:hyp2"}, EL_Support::EL1},
    {{"Orvane 1.0", "arm:hy"}, EL_Support::EL1},
    {{"arm:hyp"}, EL_Support::EL1},          // the version text is never a feature
    {{"arm:hyp", "smp"}, EL_Support::EL1},
    {{"Orvane 1.0"}, EL_Support::EL1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.strings.back());
    put(c.strings);
    EXPECT_EQ(plat_arm.kernel_type, EL_Support::Unknown);
    expect_completes([&] { plat_arm.detect_kernel_type(kip()); });
    EXPECT_EQ(plat_arm.kernel_type, c.type);
    plat_arm.kernel_type = EL_Support::Unknown;
  }
}

TEST_F(Kernel_config_test, AKernelNeedingEl2IsRefusedBelowEl2) {
  struct Case { bool hyp; unsigned el; bool ok; } cases[] = {
    {true, 1, false}, {true, 2, true}, {true, 3, true},
    {false, 1, true}, {false, 2, true}, {false, 3, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.hyp) + " EL" + std::to_string(c.el));
    // gtest has already run SetUp once and will run TearDown once more, so both run twice in a row
    // at the ends of this loop.
    SetUp();
    if (c.hyp) put({"Orvane", "arm:hyp"});
    else put({"Orvane", "smp"});
    sim::set_exception_level(c.el);
    sim::Outcome o = run([&] { plat_arm.setup_kernel_config(kip()); });
    if (c.ok) {
      EXPECT_EQ(o.end, sim::End::None) << console();
      EXPECT_EQ(console(), "");
    } else {
      EXPECT_EQ(o.end, sim::End::Panic);
      EXPECT_NE(console().find("Kernel requires EL2 (virtualization) but running in EL1.\n"),
                std::string::npos)
          << console();
    }
    // Checked after a panic too: with "arm:hyp" at EL1 the type is already EL2, so detection comes
    // before the refusal.
    EXPECT_EQ(plat_arm.kernel_type, c.hyp ? EL_Support::EL2 : EL_Support::EL1);
    TearDown();
  }
}

TEST_F(Kernel_config_test, TheIdentificationBlockHoldsTheBootCpusRegisters) {
  using port::Sysreg;
  struct Field { unsigned offset; Sysreg reg; } fields[] = {
    {0x1f8, Sysreg::MIDR_EL1}, {0x200, Sysreg::MPIDR_EL1}, {0x208, Sysreg::REVIDR_EL1},
    {0x210, Sysreg::ID_PFR0_EL1}, {0x218, Sysreg::ID_PFR1_EL1}, {0x228, Sysreg::ID_DFR0_EL1},
    {0x230, Sysreg::ID_AFR0_EL1}, {0x238, Sysreg::ID_MMFR0_EL1}, {0x240, Sysreg::ID_MMFR1_EL1},
    {0x248, Sysreg::ID_MMFR2_EL1}, {0x250, Sysreg::ID_MMFR3_EL1}, {0x258, Sysreg::ID_ISAR0_EL1},
    {0x260, Sysreg::ID_ISAR1_EL1}, {0x268, Sysreg::ID_ISAR2_EL1}, {0x270, Sysreg::ID_ISAR3_EL1},
    {0x278, Sysreg::ID_ISAR4_EL1}, {0x280, Sysreg::ID_ISAR5_EL1}, {0x288, Sysreg::ID_ISAR6_EL1},
    {0x2a8, Sysreg::ID_AA64DFR0_EL1}, {0x2b0, Sysreg::ID_AA64DFR1_EL1},
    {0x2b8, Sysreg::ID_AA64ISAR0_EL1}, {0x2c0, Sysreg::ID_AA64ISAR1_EL1},
    {0x2c8, Sysreg::ID_AA64ISAR2_EL1}, {0x2d0, Sysreg::ID_AA64MMFR0_EL1},
    {0x2d8, Sysreg::ID_AA64MMFR1_EL1}, {0x2e8, Sysreg::ID_AA64PFR0_EL1},
    {0x2f0, Sysreg::ID_AA64PFR1_EL1},
  };
  put({"Orvane"});
  // Covers 0x1f8 up to 0x2f7, so a store into a gap between the fields shows up as a changed 0x5a.
  fill(page + 0x1f8, 0x100, 0x5a);
  // Each value carries its field's offset and register number: offset 0x1f8 gives
  // 0x112233440001f800 ORed with the register. The non-zero upper half exposes a store of 32 bits.
  for (const Field &f : fields)
    sim::set_sysreg(f.reg, 0x1122334400000000ull | (uint64_t(f.offset) << 8) | unsigned(f.reg));

  sim::Outcome o = run([&] { plat_arm.setup_kernel_config(kip()); });
  ASSERT_EQ(o.end, sim::End::None) << console();
  for (const Field &f : fields)
    EXPECT_EQ(rd64(page + f.offset), 0x1122334400000000ull | (uint64_t(f.offset) << 8) | unsigned(f.reg))
        << std::hex << f.offset;
  // The fields in between keep what the kernel image holds.
  EXPECT_EQ(peek(page + 0x220, 8), elfw::bytes(8, 0x5a));
  // 0x288 + 8 = 0x290 and the next field starts at 0x2a8, which leaves 0x18 bytes.
  EXPECT_EQ(peek(page + 0x290, 0x18), elfw::bytes(0x18, 0x5a));
  EXPECT_EQ(peek(page + 0x2e0, 8), elfw::bytes(8, 0x5a));
  EXPECT_EQ(peek(page + 0x2f8, 8), elfw::bytes(8, 0));   // behind the block: untouched
}

TEST_F(Kernel_config_test, StartKernelEntersTheKernelAtItsEntry) {
  sim::Outcome o = run([&] { plat_arm.start_kernel(0x80400040); });
  EXPECT_EQ(o.end, sim::End::Kernel) << o.reason;
  EXPECT_EQ(o.entry, 0x80400040u);
}

} // namespace
