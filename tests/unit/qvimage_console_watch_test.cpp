// The ends of a boot that `qvimage run` recognises on the console, from
// transcripts of real boots under AAVMF and U-Boot (shortened), fed whole
// and in pieces split at every byte.
#include <gtest/gtest.h>

#include <string>

#include "tools/qvimage/console_watch.h"

namespace {

using qvimage::Console_end;
using qvimage::Console_watch;

const std::string aavmf_banner = "UEFI firmware (version  built at 13:10:49 on Nov  5 2024)\r\n"
                                 "\x1b[2J\x1b[01;01H\x1b[=3h\x1b[2J\x1b[01;01H";
const std::string loader_start = "EFI Qv::Bootstrap\r\nQv Bootstrapper\r\n  Scanning testkernel-hyp\r\n"
                                 "  found node 0 kernel info page (via ELF) at 0x40208000\r\n";
const std::string restart = "\r\n\x1b[1mKey press reboots...\x1b[m\r\n";
const std::string passed = "  Starting kernel testkernel at 40200000\r\ntestkernel: started\r\n"
                           "testkernel: PASS (61 checks)\r\n";

struct Case {
  const char *what;
  std::string console;
  Console_end end;
  std::string reason, where;
};

const Case cases[] = {
    {"a refused kernel under AAVMF",
     aavmf_banner + loader_start + "Kernel requires EL2 (virtualization) but running in EL1.\r\n" + restart,
     Console_end::loader_restart, "Kernel requires EL2 (virtualization) but running in EL1.",
     "the loader's restart path (\"Key press reboots...\")"},
    {"an assertion names its own line",
     loader_start +
         "loader/startup.cpp:150: void startup(const char*): Assertion `mbi->mods_count <= 128' "
         "failed.\r\nAssertion\r\n" +
         restart,
     Console_end::loader_restart,
     "loader/startup.cpp:150: void startup(const char*): Assertion `mbi->mods_count <= 128' failed.",
     "the loader's restart path (\"Key press reboots...\")"},
    {"a kernel that came back", passed + restart, Console_end::loader_restart, "testkernel: PASS (61 checks)",
     "the loader's restart path (\"Key press reboots...\") after \"Starting kernel\": the hand-over failed "
     "or "
     "the kernel came back"},
    {"-onfail=reset: the reset at once",
     loader_start +
         "Kernel requires EL2 (virtualization) but running in EL1.\r\n"
         "\r\nRebooting.\r\n\r\n",
     Console_end::loader_restart, "Kernel requires EL2 (virtualization) but running in EL1.",
     "the loader's reset after a stop (\"Rebooting.\", -onfail=reset)"},
    {"-onfail=exit: the firmware has nothing else to start",
     loader_start +
         "Kernel requires EL2 (virtualization) but running in EL1.\r\n\r\nReturning to the firmware.\r\n"
         "BdsDxe: failed to start Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x1,0x0): Load "
         "Error\r\nBdsDxe: starting Boot0002 \"EFI Internal Shell\" from Fv(6407)/FvFile(7C04)\r\n"
         "UEFI Interactive Shell v2.2\r\n",
     Console_end::loader_restart, "Kernel requires EL2 (virtualization) but running in EL1.",
     "the loader's return to the firmware (\"Returning to the firmware.\", -onfail=exit), then AAVMF's "
     "shell, "
     "started in place of the image"},
    {"-onfail=exit: the firmware starts the next slot",
     loader_start +
         "slot a: 2 tries used, not booting it\r\n\r\nReturning to the firmware.\r\n"
         "BdsDxe: failed to start Boot000A \"qvboot slot A\" from HD(1,MBR): Load Error\r\n"
         "BdsDxe: starting Boot000B \"qvboot slot B\" from HD(1,MBR)\r\n" +
         loader_start + passed,
     Console_end::running, "", ""},
    {"the image refused: AAVMF's shell",
     aavmf_banner +
         "BdsDxe: loading Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x1,0x0)\r\n"
         "BdsDxe: failed to load Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x1,0x0): "
         "Unsupported\r\n"
         "BdsDxe: starting Boot0002 \"EFI Internal Shell\" from Fv(64074AFE)/FvFile(7C04A583)\r\n"
         "\x1b[2J\x1b[01;01H\x1b[01;01HUEFI Interactive Shell v2.2\r\nEDK II\r\n",
     Console_end::firmware_failure,
     "BdsDxe: failed to load Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x1,0x0): Unsupported",
     "AAVMF's shell, started in place of the image"},
    {"the shell's prompt alone", "\x1b[10;01H\x1b[1m\x1b[33m\x1b[40mShell> \x1b[0m\x1b[37m\x1b[40m",
     Console_end::firmware_failure, "", "AAVMF's shell prompt"},
    {"Secure Boot refuses the image",
     aavmf_banner +
         "BdsDxe: failed to load Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x1,0x0): "
         "Access Denied\r\n"
         "BdsDxe: failed to start Boot0002 \"EFI Internal Shell\" from Fv(6407)/FvFile(7C04): "
         "Security Violation\r\n"
         "BdsDxe: No bootable option or device was found.\r\n"
         "BdsDxe: Press any key to enter the Boot Manager Menu.\r\n",
     Console_end::firmware_failure,
     "BdsDxe: failed to load Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x1,0x0): Access Denied; "
     "BdsDxe: failed to start Boot0002 \"EFI Internal Shell\" from Fv(6407)/FvFile(7C04): Security Violation",
     "AAVMF's boot manager prompt (no boot option started)"},
    {"U-Boot cannot load the image",
     "Found EFI removable media binary efi/boot/bootaa64.efi\r\n369664 bytes read in 22 ms (16 MiB/s)\r\n"
     "Booting /efi\\boot\\bootaa64.efi\r\nMachine type 0x8664 is not supported\r\nLoading image failed\r\n"
     "EFI LOAD FAILED: continuing...\r\n\r\nDevice 0: unknown device\r\nNo ethernet found.\r\n=> ",
     Console_end::firmware_failure,
     "Machine type 0x8664 is not supported; Loading image failed; EFI LOAD FAILED: continuing...",
     "U-Boot's command prompt (no boot command started the image)"},
    {"U-Boot's Secure Boot refuses the image",
     "Booting /efi\\boot\\bootaa64.efi\r\nImage not authenticated\r\nEFI LOAD FAILED: "
     "continuing...\r\n\r\n=> ",
     Console_end::firmware_failure, "Image not authenticated; EFI LOAD FAILED: continuing...",
     "U-Boot's command prompt (no boot command started the image)"},
    {"an exception in U-Boot",
     loader_start + "\"Synchronous Abort\" handler, esr 0x96000004\r\nelr: 0000000000012f3c\r\n",
     Console_end::firmware_failure, "\"Synchronous Abort\" handler, esr 0x96000004",
     "an exception in U-Boot's handler"},
    {"an exception in AAVMF after the hand-over",
     passed + "\r\n\r\nSynchronous Exception at 0x0000000047F1A3D4\r\n", Console_end::firmware_failure,
     "Synchronous Exception at 0x0000000047F1A3D4",
     "an exception in AAVMF (\"Synchronous Exception\") after \"Starting kernel\": the jump to the kernel or "
     "the "
     "kernel itself faulted"},
    {"a passing boot", aavmf_banner + loader_start + passed, Console_end::running, "", ""},
    // After the hand-over the console is the kernel's: its own prompt is no firmware's.
    {"a kernel's prompt", passed + "=> help\r\nShell> ", Console_end::running, "", ""},
    {"a kernel's own reset", passed + "Rebooting.\r\n", Console_end::running, "", ""},
    {"a warning that failed is no end", "  WARNING: TPM: measuring module 'k' into PCR 9 failed\r\n",
     Console_end::running, "", ""},
};

void expect_verdict(const Case &c, const Console_watch &w) {
  EXPECT_EQ(w.verdict().end, c.end);
  EXPECT_EQ(w.verdict().reason, c.reason);
  EXPECT_EQ(w.verdict().where, c.where);
}

TEST(Console_watch, RecognisesTheEndsOfABoot) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Console_watch whole;
    EXPECT_EQ(whole.feed(c.console.data(), c.console.size()), c.end != Console_end::running);
    expect_verdict(c, whole);
    // Split anywhere: inside an escape, a marker, between "\r" and "\n".
    for (size_t cut = 1; cut < c.console.size(); ++cut) {
      SCOPED_TRACE(cut);
      Console_watch split;
      split.feed(c.console.data(), cut);
      split.feed(c.console.data() + cut, c.console.size() - cut);
      expect_verdict(c, split);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Once an end is recognised, what follows changes nothing.
TEST(Console_watch, TheFirstEndStands) {
  Console_watch w;
  const std::string first = "Kernel requires EL2 (virtualization) but running in EL1.\r\n" + restart;
  ASSERT_TRUE(w.feed(first.data(), first.size()));
  const std::string later = "Rebooting.\r\nBdsDxe: failed to load Boot0001: Unsupported\r\nShell> ";
  EXPECT_TRUE(w.feed(later.data(), later.size()));
  EXPECT_EQ(w.verdict().end, Console_end::loader_restart);
  EXPECT_EQ(w.verdict().reason, "Kernel requires EL2 (virtualization) but running in EL1.");
}

}   // namespace
