// The boot image inside the loader file: image-info record, attribute
// blocks, module header, module records. All numbers little-endian; every
// field at a named offset. Shared by the loader, qvimage, qvsim and tests.
//
// Compressed modules. Bits 4-7 of a record's flags say how its data are
// stored: 0 as they are (the size at 0x34 equals the size at 0x30, the
// checksum text at 0x48 is the MD5 of empty input), 1 as one LZ4 frame
// (formats/lz4_frame.h, with its content checksum) that decodes to the
// size at 0x34, not 0; the size at 0x30 is then the frame's, and both
// checksum texts are the MD5 of the frame (at 0x48 as the compressed form,
// at 0x50 as the data stored). Other values name no form: the loader
// refuses the image. The loader decodes a compressed module where it
// places it; afterwards the module is its decoded bytes. An image without
// compressed modules reads as before; bit 3 and bits 8-63 stay 0 and are
// not interpreted.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "formats/le.h"

namespace bimg {

// ---- image-info record (96 bytes in the loader's initialised data) ----
constexpr char info_marker[] = "<< Vexa Bootstrap Image Info >>";   // 31 chars + NUL
constexpr unsigned info_marker_size = 32;
constexpr unsigned info_size = 96;
constexpr unsigned info_off_unused0 = 0x20;      // u32, 0
constexpr unsigned info_off_processed = 0x24;    // u32, non-zero once filled (2)
constexpr unsigned info_off_unused1 = 0x28;      // u64, 3
constexpr unsigned info_off_base = 0x30;         // u64, 0 as linked; load address at run time
constexpr unsigned info_off_image_end = 0x38;    // u64, end of the loader's own image
constexpr unsigned info_off_payload = 0x40;      // u64, payload start (4 KiB boundary)
constexpr unsigned info_off_further = 0x48;      // u64, 0 if absent
constexpr unsigned info_off_header = 0x50;       // u64, module header offset from base
constexpr unsigned info_off_attrs = 0x58;        // u64, image attribute block offset
// What the image builder writes into the fields the loader does not read.
constexpr uint32_t info_processed_value = 2;
constexpr uint64_t info_unused1_value = 3;

// ---- attribute block ----
constexpr char attr_magic[4] = {'A', 'T', 'T', 'R'};
constexpr uint8_t attr_entry_follows = 0x80;
// descriptor bits 0-1: key-length width, bits 2-3: value-length width,
// 0 -> 1 byte, 1 -> 2, 2 -> 4, 3 -> 8.
inline unsigned attr_len_width(uint8_t code) { return 1u << (code & 3); }
// The smallest width code whose field holds len.
constexpr uint8_t attr_width_code(uint64_t len) {
  return len <= 0xff ? 0 : len <= 0xffff ? 1 : len <= 0xffffffffull ? 2 : 3;
}
// The keys the loader reads in module attribute blocks.
constexpr char attr_key_nodes[] = "nodes";
constexpr char attr_key_reloc[] = "reloc";

// ---- module header (56 bytes, 8-byte aligned) ----
constexpr char header_marker[] = "<< Vexa-bootstrap-modinfo-hdr >>";   // 32 chars, no NUL stored
constexpr unsigned marker_size = 32;
constexpr unsigned header_size = 0x38;
constexpr unsigned hdr_off_count = 0x20;     // u64 (the loader reads the low 32 bits)
constexpr unsigned hdr_off_cmdline = 0x28;   // u64, offset from the header
constexpr unsigned hdr_off_records = 0x30;   // u64, offset from the header (0x38)

// ---- module record (96 bytes each) ----
constexpr char record_marker[] = "<< Vexa-bootstrap-modinfo-mod >>";   // 32 chars, no NUL stored
constexpr unsigned record_size = 0x60;
constexpr unsigned rec_off_flags = 0x20;       // u64, bits 0-2 the kind
constexpr unsigned rec_off_data = 0x28;        // u64, data offset from the record
constexpr unsigned rec_off_size = 0x30;        // u32
constexpr unsigned rec_off_usize = 0x34;       // u32, uncompressed size
constexpr unsigned rec_off_name = 0x38;        // u64, offset from the record
constexpr unsigned rec_off_cmdline = 0x40;     // u64
constexpr unsigned rec_off_md5_comp = 0x48;    // u64, MD5 text of the compressed form
constexpr unsigned rec_off_md5 = 0x50;         // u64, MD5 text of the data as stored
constexpr unsigned rec_off_attrs = 0x58;       // u64, 0 if none
constexpr uint64_t kind_mask = 7;
constexpr unsigned compression_shift = 4;
constexpr uint64_t compression_mask = uint64_t(0xf) << compression_shift;

enum Compression : unsigned { Compression_none = 0, Compression_lz4 = 1 };
inline unsigned compression_of(uint64_t flags) { return unsigned((flags & compression_mask) >> compression_shift); }
inline uint64_t compression_flags(unsigned c) { return (uint64_t(c) << compression_shift) & compression_mask; }
inline const char *compression_name(unsigned c) { return c == Compression_none ? "none" : c == Compression_lz4 ? "lz4" : "unknown"; }

enum Kind : unsigned { Kind_other = 0, Kind_kernel = 1, Kind_vigil0 = 2, Kind_roottask = 3 };

constexpr uint64_t module_align = 4096;
constexpr unsigned md5_text_size = 33;   // 32 hex digits and a NUL

} // namespace bimg
