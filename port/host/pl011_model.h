// A model of the PL011 UART of QEMU's virt machine. It behaves like the
// controller rather than checking a script: bytes go out only while the
// UART and its transmitter are on, the transmit FIFO (16 deep with FIFOs
// on, else 1) drains as the flag register is polled, BUSY and TXFF follow
// the FIFO, and bytes queued on the serial line arrive only while the
// receiver is on, RXFE showing whether one is waiting.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "boards/qemu_virt.h"
#include "port/host/sim.h"

namespace sim {

class Pl011_model : public Device {
public:
  // Register offsets and bits the model knows (the controller's manual).
  static constexpr uint64_t dr = 0x000, ecr = 0x004, fr = 0x018, ibrd = 0x024, fbrd = 0x028,
                            lcr_h = 0x02c, cr = 0x030, imsc = 0x038, icr = 0x044;
  static constexpr uint32_t fr_busy = 1u << 3, fr_rxfe = 1u << 4, fr_txff = 1u << 5,
                            fr_txfe = 1u << 7;
  static constexpr uint32_t lcr_h_fen = 1u << 4;
  static constexpr uint32_t cr_uarten = 1u << 0, cr_lbe = 1u << 7, cr_txe = 1u << 8,
                            cr_rxe = 1u << 9;
  static constexpr unsigned fifo_depth = 16;
  // Flag-register reads it takes one byte to leave the transmit FIFO.
  static constexpr unsigned reads_per_byte = 2;

  uint64_t read(uint64_t offset, unsigned width) override;
  void write(uint64_t offset, unsigned width, uint64_t value) override;

  // Visible state, for tests; the defaults are how the firmware leaves the
  // console: 115200 baud from the 24 MHz clock, 8 bits with FIFOs, on.
  uint32_t cr_value = cr_uarten | cr_txe | cr_rxe;
  uint32_t lcr_h_value = lcr_h_fen | (3u << 5);
  uint32_t ibrd_value = 13, fbrd_value = 1;
  uint32_t imsc_value = 0;
  uint32_t error_flags = 0;            // receive errors, cleared through ECR
  unsigned tx_level = 0;               // bytes in the transmit FIFO
  std::string transmitted;             // every byte that went out on the line
  std::string dropped;                 // bytes written while the UART or TX was off, or the FIFO full
  unsigned lcr_h_writes_while_enabled = 0;   // the manual asks for the UART to be off
  unsigned icr_writes = 0;
  bool never_ready = false;            // injected fault: the transmit FIFO stays full

  struct Access { bool write; uint64_t offset; unsigned width; uint64_t value; };
  std::vector<Access> log;             // every access, in order

private:
  bool transmitting() const { return (cr_value & cr_uarten) && (cr_value & cr_txe); }
  bool receiving() const { return (cr_value & cr_uarten) && (cr_value & cr_rxe); }
  unsigned depth() const { return (lcr_h_value & lcr_h_fen) ? fifo_depth : 1; }
  unsigned _drain_reads = 0;
};

// QEMU's virt machine as the simulation shows it to the loader: the PL011
// where the board has it (boards/qemu_virt.h). RAM is added separately
// (add_ram); the reset goes through the firmware
// (sim::firmware().runtime_reset).
struct Qemu_virt_machine {
  Pl011_model *uart;
};
// Maps a fresh PL011 model on the bus (call after sim::reset()). The model
// lives until the next install.
Qemu_virt_machine install_qemu_virt_machine();

constexpr uint64_t qemu_virt_pl011_base = boards::qemu_virt::uart.base;
constexpr uint64_t qemu_virt_pl011_size = boards::qemu_virt::uart.size;

} // namespace sim
