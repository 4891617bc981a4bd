// The end of a run on the S32G: the verdict is out; spin, or reset the
// board with the platform's reset sequence (the loader's own: five stores
// in this order), so that a lab's next job finds it starting afresh.
#include "platform.h"

namespace tk {
namespace {

template <typename T> void store(uint64_t pa, T v) { *reinterpret_cast<volatile T *>(pa) = v; }

} // namespace

void end_run(bool, bool reset)
{
  if (reset) {
    store<uint8_t>(0x40078018, 0x0f);
    store<uint32_t>(0x40088004, 2);
    store<uint32_t>(0x40088008, 1);
    store<uint32_t>(0x40088000, 0x5af0);
    store<uint32_t>(0x40088000, 0xa50f);
  }
  for (;;) asm volatile("wfe");
}

} // namespace tk
