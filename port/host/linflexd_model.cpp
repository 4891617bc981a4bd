#include "port/host/linflexd_model.h"

#include "port/host/model_support.h"

namespace sim {

void Linflexd_model::latch_receive() {
  if (!_rx_latched && !serial_input().empty()) {
    _rx_latched = true;
    _rx_byte = serial_input().front();
    uartsr_value |= uartsr_drf;
  }
}

uint64_t Linflexd_model::read(uint64_t offset, unsigned width) {
  uint64_t v = 0;
  switch (offset) {
  case lincr1: v = lincr1_value; break;
  case linier: v = linier_value; break;
  case linsr:
    if (_init_requested && _init_countdown && --_init_countdown == 0) {
      state = state_init;
      ++init_entries;
    }
    v = state << 12;
    break;
  case uartcr: v = uartcr_value; break;
  case uartsr:
    latch_receive();
    v = uartsr_value;
    // A status read is how the loader polls for a key (and, with the
    // fault, waits in vain for its byte to go out).
    if (never_ready) note_output_stall();
    else note_input_poll((v & uartsr_drf) != 0);
    break;
  case bdrm: v = _rx_latched ? _rx_byte : 0; break;
  default:
    if (offset < 0x100) v = _other[offset / 4] >> (8 * (offset % 4));
    break;
  }
  log.push_back({false, offset, width, v});
  return v;
}

void Linflexd_model::write(uint64_t offset, unsigned width, uint64_t value) {
  log.push_back({true, offset, width, value});
  uint32_t v = static_cast<uint32_t>(value);
  switch (offset) {
  case lincr1:
    lincr1_value = v;
    if (v & lincr1_init) {
      if (!_init_requested) {
        _init_requested = true;
        _init_countdown = state == state_init ? 0 : init_delay_reads;
      }
    } else {
      _init_requested = false;
      _init_countdown = 0;
      state = state_normal;
    }
    break;
  case linier: linier_value = v; break;
  case uartcr:
    if (state == state_init) uartcr_value = v;
    else ++ignored_uartcr_writes;
    break;
  case uartsr:
    // Write 1 to clear. Clearing the receive flag hands the latched byte
    // over and lets the next one in.
    if ((v & uartsr_drf) && _rx_latched) {
      _rx_latched = false;
      serial_input().pop_front();
    }
    uartsr_value &= ~v;
    break;
  case bdrl:
    transmitted.push_back(static_cast<char>(v & 0xff));
    console_append(static_cast<char>(v & 0xff));
    if (!never_ready) uartsr_value |= uartsr_dtf;
    note_progress();
    break;
  default:
    if (offset < 0x100) _other[offset / 4] = v;
    break;
  }
}

} // namespace sim
