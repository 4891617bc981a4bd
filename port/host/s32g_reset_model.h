// The S32G reset registers (boards/s32g.h): the byte register and the
// mode-entry block, a page each. Stores are kept (the bus records them);
// the key followed by its inverse in the key register completes the reset
// sequence.
#pragma once

#include <stdint.h>

#include <map>

#include "boards/s32g.h"
#include "port/host/sim.h"

namespace sim {

class S32g_reset_model {
public:
  static constexpr uint64_t page_size = 0x1000;
  static constexpr uint64_t byte_page = boards::s32g::reset_byte_reg & ~(page_size - 1);
  static constexpr uint64_t mode_page = boards::s32g::reset_regs & ~(page_size - 1);
  static constexpr uint64_t mode_control = boards::s32g::reset_key_reg;
  static constexpr uint32_t key = boards::s32g::reset_key, inverted_key = uint16_t(~boards::s32g::reset_key);

  // Maps both register pages on the bus (stores recorded).
  void install();

  bool reset_done = false;
  bool ignore_reset = false;   // injected fault: the sequence completes but nothing resets
  std::map<uint64_t, uint64_t> stored;   // last value by physical address

private:
  class Page : public Device {
  public:
    Page(S32g_reset_model &m, uint64_t base) : _m(m), _base(base) {}
    uint64_t read(uint64_t offset, unsigned width) override;
    void write(uint64_t offset, unsigned width, uint64_t value) override;

  private:
    S32g_reset_model &_m;
    uint64_t _base;
  };
  void store(uint64_t pa, uint64_t value);

  Page _byte{*this, byte_page};
  Page _mode{*this, mode_page};
  bool _key_seen = false;
};

} // namespace sim
