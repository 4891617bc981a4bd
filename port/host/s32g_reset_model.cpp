/*
 * Two register pages share one map of last stored values, and a key pair written to one address
 * notes a reset.
 */
#include "port/host/s32g_reset_model.h"

#include "port/host/model_support.h"

namespace sim {

void S32g_reset_model::install() {
  map_device(byte_page, page_size, &_byte, true);
  map_device(mode_page, page_size, &_mode, true);
}

void S32g_reset_model::store(uint64_t pa, uint64_t value) {
  stored[pa] = value;
  // Stores elsewhere leave _key_seen alone, so they may fall between the two keys.
  if (pa != mode_control) return;
  // The sequence completes only with the inverted key right after the key.
  if (_key_seen && value == inverted_key && !ignore_reset) {
    reset_done = true;
    note_reset();
  }
  // A repeated key keeps the sequence armed; 0x5AF0, 0, 0xA50F does not complete it.
  _key_seen = value == key;
}

uint64_t S32g_reset_model::Page::read(uint64_t offset, unsigned) {
  auto it = _m.stored.find(_base + offset);
  return it == _m.stored.end() ? 0 : it->second;
}

void S32g_reset_model::Page::write(uint64_t offset, unsigned, uint64_t value) {
  _m.store(_base + offset, value);
}

} // namespace sim
