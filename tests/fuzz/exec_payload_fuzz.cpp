// The boot image payload on the board's own binary: the input as the
// payload behind the build's S32G loader stub (the image-info record
// pointing at its module header where there is one, as qvimage builds
// images), booted under UEFI by the exec engine. See exec_harness.h for
// the ends that are findings.
#include <stddef.h>
#include <stdint.h>

#include "formats/boot_image_build.h"
#include "tests/fuzz/exec_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  fuzz_exec::boot("exec_payload", bimg::wrap_payload(fuzz_exec::stub(), data, size));
  return 0;
}
