// The fixed fields of the kernel info page.
#include "check.h"
#include "context.h"
#include "kernel_image.h"
#include "platform.h"

namespace tk {

// Reads the fixed fields straight from the page at c.kip. Besides checking, it stores the module
// information block address in c.mbi, so it must run before check_mbi. The address is stored even
// when its check fails; check_mbi does its own RAM test.
void check_kip(Context &c)
{
  const uint8_t *k = c.kip;
  check(fmt::rd32(k + kip::off_magic) == kip::magic && fmt::rd32(k + kip::off_version) == kip_version &&
            k[kip::off_node] == 0 && k[kip::off_string_area] == string_area / 16,
        "kip_header", "info page: magic, version %x, node %u, string area %x kept",
        fmt::rd32(k + kip::off_version), k[kip::off_node], k[kip::off_string_area] * 16u);
  check(fmt::rd32(k + kip::off_md_slots) == md_slots && fmt::rd32(k + kip::off_md_area) == md_area,
        "kip_slots", "info page: %u descriptor slots at %x kept", fmt::rd32(k + kip::off_md_slots),
        fmt::rd32(k + kip::off_md_area));

  // The platform's name, NUL padded to the 16 bytes, the last byte always 0.
  const char *name = reinterpret_cast<const char *>(k + kip::off_platform_name);
  const char (&want)[sizeof(platform_name)] = platform_name;
  bool padded = true;
  // The loop starts at the index of the literal's own NUL: for a five-character name sizeof is 6,
  // so byte 5 onwards must be zero.
  for (unsigned i = sizeof(want) - 1; i < kip::platform_name_size; ++i)
    if (k[kip::off_platform_name + i]) padded = false;
  bool same = true;
  for (unsigned i = 0; i < sizeof(want) - 1; ++i)
    if (name[i] != want[i]) same = false;
  // Printed from a copy with a forced NUL, because a bad field may have no terminator for %s to
  // stop at.
  char shown[kip::platform_name_size];
  for (unsigned i = 0; i < kip::platform_name_size; ++i) shown[i] = name[i];
  shown[kip::platform_name_size - 1] = 0;
  check(same && padded, "kip_platform", "info page: platform name \"%s\", NUL padded", shown);

  c.mbi = fmt::rd64(k + kip::off_mbi);
  check(c.mbi != 0 && (c.mbi & 0xfff) == 0, "kip_mbi", "info page: module information block at %lx, page aligned",
        c.mbi);
}

} // namespace tk
