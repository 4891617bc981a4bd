// The S32G reset registers: the byte register at 0x40078018 and the
// mode-entry block at 0x40088000..0x40088008. Stores are kept (the bus
// records them); the key 0x5AF0 followed by 0xA50F at 0x40088000 completes
// the reset sequence.
#pragma once

#include <stdint.h>

#include <map>

#include "port/host/sim.h"

namespace sim {

class S32g_reset_model {
public:
  static constexpr uint64_t byte_page = 0x40078000, mode_page = 0x40088000, page_size = 0x1000;
  static constexpr uint64_t mode_control = 0x40088000;
  static constexpr uint32_t key = 0x5af0, inverted_key = 0xa50f;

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
