// How qvimage stores a module: as it is, or as one LZ4 frame that the
// loader decodes where it places it (formats/boot_image.h), for a stub
// that says it decodes them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "manifest.h"

namespace qvimage {

// "lz4" (the default level), "lz4:LEVEL" (1-12) or "none": the level, 0 for
// none. bimg::Input_error starting with what otherwise.
int parse_compression(const std::string &text, const std::string &what);

// The level a module is compressed at: its own setting, else the build's
// (0: stored as it is).
inline int module_level(const Module_input &in, int build_level) {
  return in.compress ? *in.compress : build_level;
}

// Whether any module is stored compressed (compressed here or a frame).
bool wants_compression(const std::vector<Module_input> &modules, int build_level);

// The forms of compression a stub decodes, as its identity names them.
std::vector<std::string> stub_decodes(const std::vector<uint8_t> &stub);

// bimg::Input_error if modules are to be stored compressed and the stub
// (at path) decodes no LZ4 frames.
void check_stub_decodes(const std::vector<uint8_t> &stub, const std::string &path,
                        const std::vector<Module_input> &modules, int build_level);

// How one module is stored.
struct Stored_form {
  std::vector<uint8_t> frame;   // the LZ4 frame; empty: the file's bytes as they are
  uint64_t usize = 0;           // what the frame decodes to
  std::string note;             // why a module to compress is stored as it is
};

// The form of the module in [data, data + size) (the file of in): its
// frame if compressing it at level makes it smaller (and, for a kernel,
// root pager or root task, leaves its program headers where the loader
// reads them first); for a file that is a frame already, that frame.
Stored_form store_module(const Module_input &in, const uint8_t *data, size_t size, int level);

// The level at which qvimage build compresses decoded to exactly the frame
// in [frame, frame + size) (this liblz4), if there is one.
std::optional<int> level_of(const std::vector<uint8_t> &decoded, const uint8_t *frame, size_t size);

// The bytes a module's LZ4 frame decodes to, checked as the loader checks
// it; bimg::Input_error naming the module and the damage.
std::vector<uint8_t> decode_module_frame(const Module_input &in, const uint8_t *frame, size_t size);

}   // namespace qvimage
