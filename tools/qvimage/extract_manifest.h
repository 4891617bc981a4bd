// The manifest qvimage extract writes beside the module files: with it,
// `qvimage build --manifest DIR/manifest.toml` (and the stub for a loader
// file) makes the same image again: kinds, names, command lines,
// attributes, loader command line, image attributes and who built it.
#pragma once

#include <string>
#include <vector>

#include "formats/boot_image_parse.h"

namespace qvimage {

// The manifest text for the image's modules, written to the files named
// (one per module, in module order, names relative to the manifest), each
// stored as stored[i] says: "" as it is, else the line that makes the
// build store it so (compress = "lz4:9", lz4_frame = true). An empty
// result and *why when the image holds what a manifest cannot say (text
// that is no UTF-8, a kind beyond the four, other flags).
std::string extract_manifest(const bimg::Parsed_image &img, const std::vector<std::string> &files,
                             const std::vector<std::string> &stored, const std::string &image_path,
                             std::string *why);

} // namespace qvimage
