#include "port/host/pl011_model.h"

#include <memory>

#include "port/host/model_support.h"

namespace sim {

uint64_t Pl011_model::read(uint64_t offset, unsigned width) {
  uint64_t v = 0;
  switch (offset) {
  case dr:
    if (receiving() && !serial_input().empty()) {
      v = serial_input().front() | error_flags;
      serial_input().pop_front();
    }
    break;
  case ecr: v = error_flags >> 8; break;
  case fr: {
    // Polling the flags is how time passes for the transmitter.
    if (never_ready) tx_level = depth();
    if (tx_level && !never_ready && ++_drain_reads >= reads_per_byte) {
      --tx_level;
      _drain_reads = 0;
    }
    bool rx_waiting = receiving() && !serial_input().empty();
    if (tx_level) v |= fr_busy;
    if (tx_level >= depth()) v |= fr_txff;
    if (!tx_level) v |= fr_txfe;
    if (!rx_waiting) v |= fr_rxfe;
    // A flag read is also how the loader polls for a key (and, with the
    // fault, waits in vain for room in the FIFO).
    if (never_ready) note_output_stall();
    else note_input_poll(rx_waiting);
    break;
  }
  case ibrd: v = ibrd_value; break;
  case fbrd: v = fbrd_value; break;
  case lcr_h: v = lcr_h_value; break;
  case cr: v = cr_value; break;
  case imsc: v = imsc_value; break;
  default: break;
  }
  log.push_back({false, offset, width, v});
  return v;
}

void Pl011_model::write(uint64_t offset, unsigned width, uint64_t value) {
  log.push_back({true, offset, width, value});
  uint32_t v = static_cast<uint32_t>(value);
  switch (offset) {
  case dr: {
    char c = static_cast<char>(v & 0xff);
    if (!transmitting() || tx_level >= depth()) {
      dropped.push_back(c);
      break;
    }
    ++tx_level;
    transmitted.push_back(c);
    console_append(c);
    note_progress();
    break;
  }
  case ecr: error_flags = 0; break;
  case ibrd: ibrd_value = v & 0xffff; break;
  case fbrd: fbrd_value = v & 0x3f; break;
  case lcr_h:
    if (cr_value & cr_uarten) ++lcr_h_writes_while_enabled;
    lcr_h_value = v & 0xff;
    break;
  case cr: cr_value = v & 0xffff; break;
  case imsc: imsc_value = v & 0x7ff; break;
  case icr: ++icr_writes; break;
  default: break;
  }
}

namespace {
std::unique_ptr<Pl011_model> pl011;
} // namespace

Qemu_virt_machine install_qemu_virt_machine() {
  pl011 = std::make_unique<Pl011_model>();
  // The console is not recorded: its traffic is the transcript.
  map_device(qemu_virt_pl011_base, qemu_virt_pl011_size, pl011.get(), false);
  return {pl011.get()};
}

} // namespace sim
