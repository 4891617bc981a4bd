// A PE32+ file as firmware sees it: headers and section table, and the
// boot-image pieces qvsim needs before anything runs (the image-info
// record, the image attribute block). Hosted code.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "formats/pe_image.h"

namespace qvsim {

using Pe_section = pe::Section;
using Pe_file = pe::Image;

// The headers as pe::parse reads them (qvimage's reader), and what every
// firmware checks before it loads the image (pe::check_loadable, as
// qvimage does). Throws bimg::Damaged_image naming the field and its
// offset.
Pe_file parse_pe(const std::vector<uint8_t> &file);

// The image as firmware would place it: SizeOfImage bytes, headers and
// each section at its RVA, the part of a section beyond its raw data zero.
std::vector<uint8_t> load_pe(const Pe_file &pe, const std::vector<uint8_t> &file);

// Offset of the one image-info record (by its marker) in the first limit
// bytes (the loader's own part, bimg::loader_part_end); -1 if absent, -2
// if there is more than one.
long find_info_record(const std::vector<uint8_t> &bytes, uint64_t limit);

// Value of key in the attribute block that starts at off ("ATTR" first);
// nothing if the block or the key is absent or the block runs out of bytes.
std::optional<std::string> attribute(const std::vector<uint8_t> &bytes, uint64_t off,
                                     const std::string &key);

// The platform an image is for ("qvi:PT"), from a PE image or a raw payload;
// nothing if it names none. Throws bimg::Damaged_image for a damaged PE file.
std::optional<std::string> image_platform(const std::vector<uint8_t> &file, bool payload);

// The file's bytes; bimg::Input_error in qvsim's words ("cannot open 'PATH':
// REASON", "cannot read 'PATH'").
std::vector<uint8_t> read_file(const std::string &path);

} // namespace qvsim
