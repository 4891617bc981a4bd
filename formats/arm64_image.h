// The arm64 image header at the start of a loader file: what an earlier
// boot stage (QEMU's -kernel among them) looks for before it starts an
// image directly with the device tree's address in x0.
//
// The header lies over the DOS header of the EFI file, so one file is both
// an EFI application and an arm64 image: its first word keeps "MZ" and
// decodes as a harmless instruction (add x13, x18, #0x16), the second
// branches to the loader's direct entry, and the PE header offset at 0x3c
// stays where the firmware reads it. The file is the link image (file
// offset == load offset), so loading it flat at any 2 MiB boundary plus
// text_offset gives the same layout the firmware would.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace arm64img {

constexpr unsigned off_code0 = 0x00;         // u32, first instruction
constexpr unsigned off_code1 = 0x04;         // u32, second instruction
constexpr unsigned off_text_offset = 0x08;   // u64, load offset from a 2 MiB boundary
constexpr unsigned off_image_size = 0x10;    // u64, bytes of memory the image needs
constexpr unsigned off_flags = 0x18;         // u64
constexpr unsigned off_res2 = 0x20;          // u64 x 3, zero
constexpr unsigned off_magic = 0x38;         // u32, "ARM\x64"
constexpr unsigned off_res5 = 0x3c;          // u32, the PE header offset (e_lfanew)
constexpr unsigned header_size = 0x40;

constexpr uint32_t magic = 0x644d5241;        // "ARM\x64" little-endian
constexpr uint32_t code0_mz_nop = 0x91005a4d; // "MZ" + add x13, x18, #0x16
// Little-endian, 4 KiB pages, placed anywhere in physical memory.
constexpr uint64_t flags_value = 0xa;
constexpr uint64_t flag_anywhere = 0x8;   // bit 3: the 2 MiB boundary below it may be anywhere

// Behind QEMU's virt RAM base (0x40000000) this puts the loader at
// 0x44000000: clear of the test kernel and the modules below 0x42000000
// and of the tree that QEMU puts at 0x48000000 with 1 GiB.
constexpr uint64_t default_text_offset = 0x04000000;

// The 32 bytes in the stub's code right in front of the direct entry.
constexpr unsigned entry_marker_size = 32;
constexpr char entry_marker[entry_marker_size] = "<< Qv direct entry follows >>";   // 29 chars, 3 NULs

// Offset of the direct entry in the file: behind the one marker in the
// file's first limit bytes. Throws bimg::Input_error if the marker is
// missing or found more than once.
size_t find_direct_entry(const std::vector<uint8_t> &file, uint64_t limit = ~0ull);

// Writes the header into a finished loader file (stub with its boot image
// appended): image_size covers the whole file rounded up to 4 KiB, and the
// PE checksum is brought up to date. Throws bimg::Input_error if the file
// is no EFI file of ours, text_offset is not 4 KiB aligned, or the entry
// lies beyond a branch's reach.
void add_header(std::vector<uint8_t> &file, uint64_t text_offset);

// True if the file carries the header (code words not checked).
bool has_header(const std::vector<uint8_t> &file);

} // namespace arm64img
