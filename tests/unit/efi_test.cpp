// The UEFI layer against the simulated firmware: the record, the banner,
// the console switch and the ACPI root pointer lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port/host/sim.h"

#include "drivers/uart.h"
#include "drivers/efi_firmware.h"
#include "qvlibc/stdio.h"

namespace {

// The text as it arrives at the firmware, with newlines already expanded to \r\n. The last \r is
// part of the output, so the next text starts directly behind it.
const std::u16string banner = u"EFI Qv::Bootstrap\r\n\r";
const std::u16string no_rsdp = u"No RSDP found in EFI system table\r\n\r";

// Distinct, recognisable table addresses (the firmware's, never touched).
int acpi20_table, acpi10_table, other_table;

const port::fw::Guid other_guid = {{0xb1, 0xcc, 0xba, 0xf0, 0xf1, 0xe4, 0xd3, 0x11,
                                    0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// One firmware configuration table and what efi_init must make of it. A null rsdp goes together
// with the extra message in conout.
struct Rsdp_case {
  const char *name;
  std::vector<sim::Config_entry> configuration;
  void *rsdp;
  std::u16string conout;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the parameter in its
// messages; without it the struct would be shown as raw bytes.
void PrintTo(const Rsdp_case &c, std::ostream *os) { *os << c.name; }

class Efi_init : public ::testing::TestWithParam<Rsdp_case> {
protected:
  void SetUp() override {
    sim::reset();
    set_console_uart(nullptr);
    // Clears the global record, so that a pointer found by the previous case cannot satisfy the
    // checks of this one, above all where null is expected.
    efi_firmware = Efi_firmware{};
  }
};

TEST_P(Efi_init, FindsTheAcpiRootPointer) {
  const Rsdp_case &c = GetParam();
  sim::firmware().configuration = c.configuration;

  efi_init(sim::image_handle(), sim::system_table());

  EXPECT_EQ(efi_firmware.image_handle, sim::image_handle());
  EXPECT_EQ(efi_firmware.system_table, sim::system_table());
  EXPECT_TRUE(sim::firmware().lib_initialized);
  EXPECT_EQ(efi_firmware.rsdp, c.rsdp);
  EXPECT_EQ(sim::firmware().conout, c.conout);
}

// In both_10_first the ACPI 1.0 entry comes first and the result is still the 2.0 table, so the
// lookup may not stop at the first ACPI entry. An unrelated GUID gives the same result as an empty
// table.
INSTANTIATE_TEST_SUITE_P(
    Configurations, Efi_init,
    ::testing::Values(
        Rsdp_case{"acpi20_only", {{port::fw::acpi_20_guid, &acpi20_table}}, &acpi20_table, banner},
        Rsdp_case{"acpi10_only", {{port::fw::acpi_10_guid, &acpi10_table}}, &acpi10_table, banner},
        Rsdp_case{"both_10_first",
                  {{port::fw::acpi_10_guid, &acpi10_table}, {port::fw::acpi_20_guid, &acpi20_table}},
                  &acpi20_table, banner},
        Rsdp_case{"neither", {{other_guid, &other_table}}, nullptr, banner + no_rsdp},
        Rsdp_case{"empty_table", {}, nullptr, banner + no_rsdp}),
    [](const ::testing::TestParamInfo<Rsdp_case> &i) { return std::string(i.param.name); });

TEST(Efi_init_console, BecomesTheConsoleAfterTheBanner) {
  sim::reset();
  set_console_uart(nullptr);
  sim::firmware().configuration = {{port::fw::acpi_20_guid, &acpi20_table}};

  printf("before\n");   // no console yet: dropped
  // Flushes while there is no console; text left in the stdio buffer could otherwise turn up
  // behind the banner and break the exact comparison below.
  fflush(nullptr);
  efi_init(sim::image_handle(), sim::system_table());
  ASSERT_NE(console_uart(), nullptr);
  printf("Qv %d\n", 7);
  fflush(nullptr);

  EXPECT_EQ(sim::firmware().conout, banner + u"Qv 7\r\n");
  EXPECT_EQ(sim::console(), "EFI Qv::Bootstrap\r\n\rQv 7\r\n");
}

// Goes through efi_init and console_getchar instead of calling the device, which shows that the
// installed console reads the firmware queue and skips the key without a character.
TEST(Efi_init_console, KeysComeFromTheFirmwareInput) {
  sim::reset();
  set_console_uart(nullptr);
  efi_init(sim::image_handle(), sim::system_table());
  sim::firmware().keys.push_back({0x17, 0});    // a key without a character
  sim::firmware().keys.push_back({0, u'k'});

  EXPECT_EQ(console_getchar(), 'k');
  EXPECT_TRUE(sim::firmware().keys.empty());
}

} // namespace
