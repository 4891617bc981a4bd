// The records the loader fills inside the test kernel: the kernel info page
// (its own program header of type 0x10) and the kernel options record
// (type 0x11). Both live in the writable load segment.
#pragma once

#include <stdint.h>

#include "formats/kernel_options.h"
#include "formats/kip.h"

namespace tk {

// Laid out as the example kernel has them.
constexpr uint32_t kip_version = 0x87034444;
constexpr unsigned md_area = 0x300;
constexpr unsigned md_slots = 64;
constexpr unsigned string_area = 0x700;   // directly behind the last slot
constexpr char version_text[] = "testkernel 1.0 (qvboot hand-off checker)";
// A feature placeholder that "-utest_opts=" fills: eight characters of room.
constexpr char utest_placeholder[] = "utest_opts=________";
constexpr unsigned utest_room = sizeof(utest_placeholder) - 1 - 11;

// The page and the record as the loader left them.
uint8_t *kip_bytes();
uint8_t *kopt_bytes();

// True for the variant that announces "arm:hyp" and must run at EL2.
bool announces_hyp();
// The feature strings as built into the page (for the string-area check).
unsigned feature_count();
const char *feature(unsigned i);

} // namespace tk
