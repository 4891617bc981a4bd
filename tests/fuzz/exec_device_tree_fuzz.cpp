// The device tree at the direct entry of the board's own binary: the
// input as the tree (at 0x8f000000, its address in x0) that the build's
// S32G loader stub starts with, carrying a small system (a kernel, a root
// pager, a root task, a module), booted by the exec engine from the
// file's first byte at 0x84000000, as an earlier boot stage starts it. See
// exec_harness.h for the ends that are findings.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "formats/arm64_image.h"
#include "formats/boot_image_build.h"
#include "tests/fuzz/exec_harness.h"
#include "tests/support/elf_writer.h"

namespace {

// A program of a few pages linked at paddr.
std::vector<uint8_t> program(uint64_t paddr) {
  elfw::Elf e;
  e.entry = paddr;
  e.load(paddr, elfw::counting(0x800), 0x2000);
  return e.build();
}

const std::vector<uint8_t> &image() {
  static const std::vector<uint8_t> bytes = [] {
    bimg::Payload_spec s;
    s.loader_cmdline = "bootstrap -modaddr 0x01100000";
    s.image_attrs = {{"qvi:PT", "s32g"}};
    s.modules = {bimg::Module_spec{1, "orvane", "orvane", {}, elfw::Kernel{}.build()},
                 bimg::Module_spec{2, "vigil0", "vigil0", {}, program(0x80800000)},
                 bimg::Module_spec{3, "roottask", "roottask rom/data", {}, program(0x80a00000)},
                 bimg::Module_spec{0, "rom/data", "rom/data", {}, elfw::counting(0x1000)}};
    // With the arm64 image header an earlier boot stage starts it by: the
    // file at RAM's first 2 MiB boundary plus the text offset.
    std::vector<uint8_t> file = bimg::build_image(fuzz_exec::stub(), s);
    arm64img::add_header(file, arm64img::default_text_offset);
    return file;
  }();
  return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20) || size == 0) return 0;
  fuzz_exec::boot("exec_device_tree", image(), data, size);
  return 0;
}
