#include "tools/qvexample/stub_pe.h"

#include <string.h>

#include "formats/boot_image.h"
#include "formats/stub_identity.h"
#include "formats/le.h"

namespace qvexample {

std::vector<uint8_t> write_stub_pe() {
  constexpr uint32_t page = 0x1000, pe = 0x40, opt = pe + 24, opt_size = 0xf0;
  std::vector<uint8_t> f(3 * page, 0);
  uint8_t *b = f.data();
  b[0] = 'M';
  b[1] = 'Z';
  fmt::wr32(b + 0x3c, pe);
  memcpy(b + pe, "PE\0\0", 4);
  fmt::wr16(b + pe + 4, 0xaa64);        // Machine
  fmt::wr16(b + pe + 6, 2);             // NumberOfSections
  fmt::wr16(b + pe + 20, opt_size);     // SizeOfOptionalHeader
  fmt::wr16(b + pe + 22, 0x0206);       // executable, no line numbers, debug stripped
  fmt::wr16(b + opt, 0x20b);            // PE32+
  fmt::wr32(b + opt + 4, page);         // SizeOfCode
  fmt::wr32(b + opt + 8, page);         // SizeOfInitializedData
  fmt::wr32(b + opt + 16, page);        // AddressOfEntryPoint
  fmt::wr32(b + opt + 20, page);        // BaseOfCode
  fmt::wr32(b + opt + 32, page);        // SectionAlignment
  fmt::wr32(b + opt + 36, page);        // FileAlignment
  fmt::wr32(b + opt + 56, 3 * page);    // SizeOfImage
  fmt::wr32(b + opt + 60, page);        // SizeOfHeaders
  fmt::wr16(b + opt + 68, 10);          // EFI application
  fmt::wr32(b + opt + 108, 16);         // NumberOfRvaAndSizes
  struct Sec { const char *name; uint32_t rva, flags; };
  const Sec secs[] = {{".text", page, 0x60000020}, {".data", 2 * page, 0xc0000040}};
  for (unsigned i = 0; i < 2; ++i) {
    uint8_t *s = b + opt + opt_size + 40 * i;
    memcpy(s, secs[i].name, strlen(secs[i].name));
    fmt::wr32(s + 8, page);             // VirtualSize
    fmt::wr32(s + 12, secs[i].rva);
    fmt::wr32(s + 16, page);            // SizeOfRawData
    fmt::wr32(s + 20, secs[i].rva);     // PointerToRawData (file offset == RVA)
    fmt::wr32(s + 36, secs[i].flags);
  }
  // No code: the marker in .text tells qvsim to run the loader built for
  // the host instead (away from .text's first bytes, which tests change).
  memcpy(b + page + page / 2, stubid::placeholder_marker, stubid::placeholder_marker_size);
  // The loader built for the host decodes compressed modules, as the stubs do.
  constexpr auto decodes = stubid::decodes("lz4");
  memcpy(b + page + page / 2 + 0x100, decodes.text, sizeof decodes.text);
  memcpy(b + 2 * page, bimg::info_marker, bimg::info_marker_size);
  return f;
}

} // namespace qvexample
