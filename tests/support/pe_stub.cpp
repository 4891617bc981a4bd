#include "tests/support/pe_stub.h"

#include "formats/stub_identity.h"

#include "formats/boot_image.h"
#include "formats/le.h"
#include "formats/pe_image.h"

#include <cstring>
#include <string>

namespace qvtest {

namespace {
// Rounds up by division, so a need not be a power of two but must not be 0. A multiple of a stays
// as it is; 0x2800 with 0x1000 gives 0x3000.
uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }
} // namespace

Stub make_pe_stub(const Stub_options &o) {
  const uint32_t pe_off = 0x40, coff = pe_off + 4, opt = coff + pe::coff_size;
  const unsigned nsect = 2;
  // 16 data directories; with room, headers up to 0x1000, without,
  // SizeOfHeaders ends exactly with the section table.
  const uint16_t opt_size = uint16_t(pe::opt_off_dirs + 16 * 8);
  const uint32_t headers_end = o.room_for_section ? 0x1000 : opt + opt_size + nsect * pe::section_header_size;
  const uint32_t ndirs = 16;
  const uint32_t text_rva = 0x1000, text_raw = align_up(o.text_size, 0x200);
  const uint32_t data_rva = align_up(text_rva + text_raw, 0x1000), data_raw = align_up(o.data_size, 0x200);
  Stub s;
  s.size_of_image = align_up(data_rva + o.data_size, 0x1000);
  std::vector<uint8_t> &f = s.bytes;
  f.assign(data_rva + data_raw + o.tail, 0);
  f[0] = 'M';
  f[1] = 'Z';
  fmt::wr32(&f[pe::dos_off_lfanew], pe_off);
  std::memcpy(&f[pe_off], "PE\0\0", 4);
  fmt::wr16(&f[coff + pe::coff_off_machine], 0xaa64);
  fmt::wr16(&f[coff + pe::coff_off_nsections], nsect);
  fmt::wr16(&f[coff + pe::coff_off_opt_size], opt_size);
  fmt::wr16(&f[coff + 18], 0x0206);   // executable image, line numbers stripped
  uint8_t *p = &f[opt];
  fmt::wr16(p + pe::opt_off_magic, pe::opt_magic_pe32plus);
  fmt::wr32(p + pe::opt_off_size_of_code, text_raw);
  fmt::wr32(p + pe::opt_off_size_of_idata, data_raw);
  fmt::wr32(p + 16, text_rva);   // AddressOfEntryPoint
  fmt::wr32(p + 20, text_rva);   // BaseOfCode
  fmt::wr32(p + pe::opt_off_section_align, 0x1000);
  fmt::wr32(p + pe::opt_off_file_align, 0x200);
  fmt::wr32(p + pe::opt_off_size_of_image, s.size_of_image);
  fmt::wr32(p + pe::opt_off_size_of_headers, headers_end);
  fmt::wr16(p + 68, 10);   // EFI application
  fmt::wr32(p + pe::opt_off_num_dirs, ndirs);
  if (o.signed_stub) {
    fmt::wr32(p + pe::opt_off_dirs + pe::dir_certificates * 8, uint32_t(f.size()));
    fmt::wr32(p + pe::opt_off_dirs + pe::dir_certificates * 8 + 4, 8);
  }
  auto section = [&](unsigned i, const char *name, uint32_t vsize, uint32_t rva, uint32_t raw, uint32_t flags) {
    uint8_t *h = &f[opt + opt_size + i * pe::section_header_size];
    std::memcpy(h, name, std::strlen(name));
    fmt::wr32(h + pe::sec_off_vsize, vsize);
    fmt::wr32(h + pe::sec_off_rva, rva);
    fmt::wr32(h + pe::sec_off_raw_size, raw);
    fmt::wr32(h + pe::sec_off_raw_ptr, rva);
    fmt::wr32(h + pe::sec_off_flags, flags);
  };
  section(0, ".text", o.text_size, text_rva, text_raw, pe::scn_code | pe::scn_exec | pe::scn_read);
  section(1, ".data", o.data_size, data_rva, data_raw, pe::scn_idata | pe::scn_read | pe::scn_write);
  for (uint32_t i = 0; i + 4 <= o.text_size; i += 4)
    fmt::wr32(&f[text_rva + i], 0xd503201f);   // nop
  for (uint32_t i = 0; i < o.data_size; ++i)
    f[data_rva + i] = uint8_t(0x5a ^ i);
  s.info_offset = data_rva + o.info_in_data;
  for (unsigned m = 0; m < o.markers; ++m) {
    uint8_t *r = &f[s.info_offset + m * bimg::info_size];
    std::memset(r, 0, bimg::info_size);
    std::memcpy(r, bimg::info_marker, bimg::info_marker_size);
  }
  if (o.platform && *o.platform) {
    const std::string id = std::string(stubid::platform_marker) + o.platform;
    std::memcpy(&f[data_rva + 0x400], id.c_str(), id.size() + 1);
  }
  if (o.decodes && *o.decodes && o.data_size >= 0x480 + std::strlen(stubid::decodes_marker) + std::strlen(o.decodes) + 1) {
    const std::string id = std::string(stubid::decodes_marker) + o.decodes;
    std::memcpy(&f[data_rva + 0x480], id.c_str(), id.size() + 1);
  }
  s.checksum_offset = opt + pe::opt_off_checksum;
  fmt::wr32(&f[s.checksum_offset], pe::checksum(f, s.checksum_offset));
  return s;
}

} // namespace qvtest
