/*
 * Builds the info page and the options record as constant data inside the kernel image, with the
 * fixed fields set and the rest zero for the loader to fill. The accessors return that same
 * storage, so callers see what the loader wrote. The feature list feeds both the page and
 * feature().
 */
#include "kernel_image.h"

namespace tk {
namespace {

#if TK_S32G
#define TK_UART_FEATURE "tk:linflexd"
#else
#define TK_UART_FEATURE "tk:pl011"
#endif
#if TK_HYP
constexpr const char *features[] = {"arm:hyp", TK_UART_FEATURE, utest_placeholder};
#else
constexpr const char *features[] = {TK_UART_FEATURE, utest_placeholder};
#endif
constexpr unsigned n_features = sizeof(features) / sizeof(features[0]);

constexpr void put32(uint8_t *p, uint32_t v)
{
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}

constexpr unsigned put_str(uint8_t *p, const char *s)
{
  unsigned n = 0;
  while (s[n]) { p[n] = uint8_t(s[n]); ++n; }
  p[n] = 0;
  // The count includes the NUL, so the next string starts directly behind it: "arm:hyp" advances
  // at by 8.
  return n + 1;
}

// The page as the kernel image carries it: everything the loader does not
// write is zero, the descriptor slots included.
struct Kip_image {
  uint8_t b[kip::page_size];
  constexpr Kip_image() : b{}
  {
    put32(b + kip::off_magic, kip::magic);
    put32(b + kip::off_version, kip_version);
    // The byte holds the offset in units of 16: 0x700 / 16 = 0x70.
    b[kip::off_string_area] = uint8_t(string_area / 16);
    b[kip::off_node] = 0;
    put32(b + kip::off_md_slots, md_slots);
    put32(b + kip::off_md_area, md_area);
    unsigned at = string_area;
    at += put_str(b + at, version_text);
    for (unsigned i = 0; i < n_features; ++i) at += put_str(b + at, features[i]);
    b[at] = 0;   // the empty string that ends the area
  }
};

struct Kopt_image {
  uint8_t b[kopt::size];
  constexpr Kopt_image() : b{}
  {
    put32(b + kopt::off_magic, kopt::magic);
    put32(b + kopt::off_version, kopt::version);
    put32(b + kopt::off_node, 0);
  }
};

// 0x300 plus 64 slots of 16 bytes ends at 0x700; a change to md_area or md_slots must move
// string_area too.
static_assert(md_area + md_slots * kip::md_size == string_area, "string area behind the slots");

} // namespace

// Not const, since the loader writes into both objects. The constexpr constructors make them
// constant-initialised, so no start-up code runs later that would overwrite the loader's values.
__attribute__((section(".kip"), aligned(4096), used)) Kip_image kip_image_storage;
__attribute__((section(".kopt"), aligned(64), used)) Kopt_image kopt_image_storage;

uint8_t *kip_bytes() { return kip_image_storage.b; }
uint8_t *kopt_bytes() { return kopt_image_storage.b; }

bool announces_hyp() { return TK_HYP != 0; }
unsigned feature_count() { return n_features; }
const char *feature(unsigned i) { return features[i]; }

} // namespace tk
