// QEMU's virt machine: bring-up, reset, and the memory kept (the
// device-tree operations are Dt_platform's).
//
// Decisions for this machine:
// - The kernel is told about the PL011 in the same 28-byte layout as on the
//   S32G, with the board's values (boards/qemu_virt.h: base 0x09000000,
//   interrupt 33, reference clock 24 MHz, 115200 baud, register shift 0).
//   The access kind is 2, the value the S32G uses for its LINFlexD: 32-bit
//   accesses to memory-mapped registers, which is how the PL011's registers
//   are reached too (32 bits wide, 4 bytes apart). The flag bits 20-22 go
//   with the record as on the S32G.
// - Like the LINFlexD driver, the PL011 driver keeps the baud rate the
//   firmware programmed; 115200 is only what the kernel is told.
// - RAM comes from "-mem=" options or, at a start with a device tree, from
//   the tree's memory nodes; under UEFI without "-mem=" from the firmware's
//   tree or memory map, as on the S32G (loader/firmware_ram.cpp).
// - Reset goes through the firmware's ResetSystem where it is offered (the
//   kernel is entered with boot services running, so under UEFI it always
//   is); without it the machine spins like every ARM platform.
// - Started without UEFI (the direct entry, with a device tree in x0) no
//   firmware call is made: the firmware's memory map is not asked for (what
//   an earlier stage keeps is the tree's "/reserved-memory"), and reset is
//   PSCI SYSTEM_RESET through the conduit the tree's "/psci" node names
//   ("hvc" or "smc"), or the node compatible with PSCI wherever it lies
//   ("/firmware/psci" in vendor trees); without such a node, or if the
//   call returns, the machine spins. Under UEFI, a ResetSystem that returns
//   is followed by the same PSCI call when the firmware passed on a tree.
//   QEMU passes its own tree with a "/psci" node, and with -no-reboot the
//   reset ends QEMU, so a failed boot does not hang a test.
// - Console: output always goes to the PL011 directly. Input under UEFI
//   comes through the firmware's ConIn (Split_console_uart): the
//   firmware's own serial terminal driver polls the PL011 from its timer
//   while boot services run, and a byte it took never reaches a loader
//   that reads the PL011 itself. At the direct entry no firmware runs, so
//   input comes from the PL011 as well.
// - One node (0), identity address conversions: the defaults.
#include "platform/qemu-virt/platform_qemu_virt.h"

#include "boards/qemu_virt.h"
#include "drivers/efi_console_uart.h"
#include "drivers/pl011_uart.h"
#include "drivers/register_block.h"
#include "drivers/uart.h"
#include "loader/firmware_claims.h"
#include "loader/globals.h"
#include "loader/kernel_options.h"
#include "drivers/efi_firmware.h"
#include "platform/qemu-virt/split_console_uart.h"
#include "qvlibc/string.h"
#include "port/firmware.h"
#include "port/port.h"

void Platform_qemu_virt::bring_up() {
  describe_kernel_console(boards::qemu_virt::uart);

  static Mmio_register_block regs(boards::qemu_virt::uart.base, 0);
  static Pl011_uart uart;
  uart.init(&regs);
  static Split_console_uart pl011_out_firmware_in(&uart, &efi_console);
  set_console_uart(started_by_uefi() ? static_cast<Uart *>(&pl011_out_firmware_in) : &uart);
}

namespace {

// The conduit a PSCI node names; false for anything but "hvc" and "smc".
bool conduit_of(Dt::Node psci, port::Psci_conduit *conduit) {
  if (!psci.is_valid() || !psci.is_enabled()) return false;
  const char *method = psci.get_prop_str("method");
  if (!method) return false;
  if (!strcmp(method, "hvc")) *conduit = port::Psci_conduit::Hvc;
  else if (!strcmp(method, "smc")) *conduit = port::Psci_conduit::Smc;
  else return false;
  return true;
}

// The PSCI conduit of the tree: the "/psci" node QEMU writes, else the
// first enabled node compatible with PSCI wherever it lies (vendor trees
// have "/firmware/psci"), newest interface first; false if there is none.
bool psci_conduit(const Dt &dt, port::Psci_conduit *conduit) {
  if (!dt.have_fdt()) return false;
  if (conduit_of(dt.node_by_path("/psci"), conduit)) return true;
  static const char *const compatibles[] = {"arm,psci-1.0", "arm,psci-0.2", "arm,psci"};
  for (const char *c : compatibles)
    if (conduit_of(dt.enabled_node_by_compatible(c), conduit)) return true;
  return false;
}

} // namespace

void Platform_qemu_virt::restart_machine() {
  port::Psci_conduit conduit;
  if (started_by_uefi())
    port::fw::reset_system();   // returns only without runtime services, or if it failed
  // At the direct entry, and under UEFI where ResetSystem came back and
  // the firmware passed on its tree: PSCI as the tree names it.
  if (psci_conduit(dt, &conduit))
    port::psci_call(conduit, port::psci_system_reset);
  Platform_arm::restart_machine();
}

// The firmware's memory is kept under UEFI whatever RAM came from: the
// kernel runs with boot services active.

void Platform_qemu_virt::add_platform_regions() {
  // At the direct entry no firmware stays resident; what an earlier stage
  // keeps is described by the tree's "/reserved-memory".
  if (started_by_uefi()) keep_firmware_memory();
}

// The firmware may hand out or map non-executable what the boot placed:
// claimed under UEFI whatever RAM came from; a tree the firmware passed on
// is the firmware's.
void Platform_qemu_virt::start_kernel(uint64_t entry) {
  claim_placed_memory(ram_from_firmware ? &dt : nullptr);
  Platform_arm::start_kernel(entry);
}
