// A model of the S32G's LINFlexD controller in UART mode, as far as the
// loader's driver uses it. It behaves like the controller rather than
// checking a script: init mode is entered some status reads after it is
// requested, the transmit flag follows each byte, status bits are cleared
// by writing 1, and bytes queued on the serial line arrive one at a time.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "port/host/sim.h"

namespace sim {

class Linflexd_model : public Device {
public:
  // Register offsets and bits the model knows.
  static constexpr uint64_t lincr1 = 0x00, linier = 0x04, linsr = 0x08, uartcr = 0x10,
                            uartsr = 0x14, bdrl = 0x38, bdrm = 0x3c;
  static constexpr uint32_t lincr1_init = 1u << 0;
  static constexpr uint32_t uartsr_dtf = 1u << 1;    // transmission complete
  static constexpr uint32_t uartsr_drf = 1u << 9;    // a received byte is waiting
  // Controller states in LINSR bits 12-15.
  static constexpr uint32_t state_init = 1, state_normal = 2;
  // LINSR reads between an init request and the init state showing.
  static constexpr unsigned init_delay_reads = 2;

  uint64_t read(uint64_t offset, unsigned width) override;
  void write(uint64_t offset, unsigned width, uint64_t value) override;

  // Visible state, for tests.
  uint32_t lincr1_value = 0;
  uint32_t linier_value = 0;
  uint32_t state = state_normal;   // as the firmware leaves the controller
  uint32_t uartcr_value = 0x33;    // UART mode with 8-bit words, rx/tx on, as the firmware leaves it
  uint32_t uartsr_value = 0;
  std::string transmitted;         // every byte written to BDRL
  // UARTCR writes outside init mode, which the controller ignores.
  unsigned ignored_uartcr_writes = 0;
  unsigned init_entries = 0;       // times the controller reached init mode
  bool never_ready = false;        // injected fault: no transmission ever completes

  struct Access { bool write; uint64_t offset; unsigned width; uint64_t value; };
  std::vector<Access> log;         // every access, in order

private:
  void latch_receive();
  unsigned _init_countdown = 0;    // LINSR reads until init mode shows
  bool _init_requested = false;
  bool _rx_latched = false;
  uint8_t _rx_byte = 0;
  std::vector<uint32_t> _other = std::vector<uint32_t>(0x100 / 4);   // other registers of the first 256 bytes
};

} // namespace sim
