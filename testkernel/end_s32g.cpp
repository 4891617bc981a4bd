// The end of a run on the S32G: the verdict is out; spin, or reset the
// board with the platform's reset sequence (the loader's own, from
// boards/s32g.h: five stores in this order), so that a lab's next job finds
// it starting afresh.
#include "platform.h"

namespace tk {
namespace {

template <typename T> void store(uint64_t pa, T v) { *reinterpret_cast<volatile T *>(pa) = v; }

} // namespace

void end_run(bool, bool reset)
{
  if (reset) {
    using namespace boards::s32g;
    store<uint8_t>(reset_byte_reg, reset_byte);
    store<uint32_t>(reset_mode_reg, reset_mode);
    store<uint32_t>(reset_mode_update_reg, reset_mode_update);
    store<uint32_t>(reset_key_reg, reset_key);
    store<uint32_t>(reset_key_reg, uint16_t(~reset_key));
  }
  for (;;) asm volatile("wfe");
}

} // namespace tk
