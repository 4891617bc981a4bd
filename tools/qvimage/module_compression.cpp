/*
 * Decides how a module is stored: as raw bytes, as an LZ4 frame made here, or as a frame the user
 * supplies. Option texts become levels first, and the stub must announce LZ4 if a module needs it;
 * store_module then picks the form module by module. A Stored_form with an empty frame means raw
 * storage, with a note where requested compression was dropped. In the other direction, level_of
 * looks for a level that reproduces a given frame.
 */
#include "module_compression.h"

#include "formats/boot_image.h"
#include "formats/boot_limits.h"
#include "formats/elf.h"
#include "formats/format_error.h"
#include "formats/lz4_codec.h"
#include "formats/stub_identity.h"

#include <lz4frame.h>

#include <algorithm>
#include <cstring>

namespace qvimage {

using bimg::Input_error;

int parse_compression(const std::string &text, const std::string &what) {
  if (text == "none") return 0;
  if (text == "lz4") return bimg::lz4_level_default;
  const std::string prefix = "lz4:";
  // At most two digits may follow the prefix, which keeps stoi from overflowing: "lz4:123" fails
  // by length, "lz4:" for want of a digit and "lz4:-1" by its sign. A number outside the level
  // range falls through to the same error.
  if (text.compare(0, prefix.size(), prefix) == 0 && text.size() > prefix.size() &&
      text.size() <= prefix.size() + 2 &&
      std::all_of(text.begin() + long(prefix.size()), text.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    const int level = std::stoi(text.substr(prefix.size()));
    if (level >= bimg::lz4_level_min && level <= bimg::lz4_level_max) return level;
  }
  throw Input_error(what + ": '" + text + "' is not lz4, lz4:LEVEL (LEVEL " +
                    std::to_string(bimg::lz4_level_min) + "-" + std::to_string(bimg::lz4_level_max) +
                    ") or none");
}

bool wants_compression(const std::vector<Module_input> &modules, int build_level) {
  return std::any_of(modules.begin(), modules.end(), [&](const Module_input &in) {
    // A supplied frame counts whatever the level, because the loader has to decode it too.
    return in.lz4_frame || module_level(in, build_level) > 0;
  });
}

std::vector<std::string> stub_decodes(const std::vector<uint8_t> &stub) {
  const char *m = stubid::decodes_marker;
  const size_t n = std::strlen(m);
  std::vector<std::string> forms;
  // Behind each marker stands a list separated by spaces, which ends at a NUL or at the end of the
  // stub.
  for (auto at = stub.begin(); (at = std::search(at, stub.end(), m, m + n)) != stub.end(); at += long(n)) {
    auto end = std::find(at + long(n), stub.end(), uint8_t(0));
    std::string list(at + long(n), end);
    for (size_t p = 0; p < list.size();) {
      // A missing space gives npos, which min cuts to the list's end. Doubled spaces add no empty
      // entry: "lz4  x" yields "lz4" at p = 0, nothing at p = 4 and "x" at p = 5.
      const size_t q = std::min(list.find(' ', p), list.size());
      if (q > p) forms.push_back(list.substr(p, q - p));
      p = q + 1;
    }
  }
  return forms;
}

void check_stub_decodes(const std::vector<uint8_t> &stub, const std::string &path,
                        const std::vector<Module_input> &modules, int build_level) {
  // Without compressed modules any stub will do, since nothing has to be decoded.
  if (!wants_compression(modules, build_level)) return;
  const std::vector<std::string> forms = stub_decodes(stub);
  const char *lz4 = bimg::compression_name(bimg::Compression_lz4);
  if (std::find(forms.begin(), forms.end(), lz4) != forms.end()) return;
  throw Input_error("the stub '" + path + "' decodes no LZ4 frames (its identity names no \"" +
                    std::string(stubid::decodes_marker) + lz4 +
                    "\"): build the modules uncompressed, or with a stub of this version");
}

namespace {

std::string label(const Module_input &in) { return in.origin + " ('" + module_meta(in).name + "')"; }

// Where the program header table of an ELF file ends, or 0 if the file is
// no ELF file the loader reads (the board checks say so).
uint64_t program_headers_end(const uint8_t *data, size_t size) {
  elf::Header h;
  // Refusing phnum 0 here also keeps phnum - 1 below from wrapping.
  if (elf::read_header(data, size, &h) != elf::Fault::None || h.phnum == 0) return 0;
  // Only the last header counts with its own size, the ones before it with the table's stride. For
  // ELF64, phoff 64 and three headers of 56 bytes give 64 + 2 * 56 + 56 = 232.
  return h.phoff + uint64_t(h.phnum - 1) * h.phentsize + elf::phdr_size;
}

// The decoded size liblz4 finds for a frame (0 if it refuses it).
uint64_t reference_size(const uint8_t *f, size_t n) {
  LZ4F_dctx *dctx;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) return 0;
  // The buffer is overwritten on each round, as only the number of decoded bytes is wanted.
  std::vector<uint8_t> buf(1 << 16);
  uint64_t total = 0;
  // hint takes LZ4F_decompress's result, which is 0 once the frame is complete; it starts at 1
  // just to enter the loop.
  size_t at = 0, hint = 1;
  while (hint != 0) {
    size_t in = n - at, got = buf.size();
    hint = LZ4F_decompress(dctx, buf.data(), &got, f + at, &in, nullptr);
    // A call that neither consumes nor produces a byte means the input ended inside the frame;
    // without this test the loop would not end.
    if (LZ4F_isError(hint) || (in == 0 && got == 0)) {
      total = 0;
      break;
    }
    total += got;
    at += in;
  }
  LZ4F_freeDecompressionContext(dctx);
  return total;
}

}   // namespace

// Finds the level by compressing again and comparing bytes. Where several levels give the same
// frame, the first one tried is returned, which need not be the one it was made with.
std::optional<int> level_of(const std::vector<uint8_t> &decoded, const uint8_t *frame, size_t size) {
  // The default first, then the highest, then the rest.
  std::vector<int> levels = {bimg::lz4_level_default, bimg::lz4_level_max};
  for (int l = bimg::lz4_level_min; l < bimg::lz4_level_max; ++l)
    if (l != bimg::lz4_level_default) levels.push_back(l);
  for (int l : levels) {
    const std::vector<uint8_t> f = bimg::lz4_compress(decoded.data(), decoded.size(), l);
    // The sizes are compared first, so that equal does not read past the end of frame.
    if (f.size() == size && std::equal(f.begin(), f.end(), frame)) return l;
  }
  return std::nullopt;
}

std::vector<uint8_t> decode_module_frame(const Module_input &in, const uint8_t *frame, size_t size) {
  // The size from the frame's descriptor where it gives one, else from
  // liblz4; then the loader's decoder, with the loader's checks.
  lz4::Descriptor d;
  uint64_t usize = 0;
  // A true r is a fault. One found here skips the size checks and the decoding and is reported by
  // the last throw, with its offset.
  lz4::Result r = lz4::read_descriptor(frame, size, &d);
  if (!r) usize = d.has_content_size && d.content_size ? d.content_size : reference_size(frame, size);
  // The size may come straight from the frame, so it is held against both limits before a buffer
  // of that size is allocated.
  if (!r && (usize == 0 || usize > bimg::limits.module_size || usize > lz4::max_decoded_size(size)))
    throw Input_error(label(in) + ": the LZ4 frame '" + in.file + "' decodes to " +
                      (usize > bimg::limits.module_size ? "more than 4 GiB - 1 bytes"
                       : usize                          ? "more bytes than a frame of its size can hold"
                                                        : "no bytes (or is damaged)"));
  std::vector<uint8_t> out(r ? 0 : usize);
  if (!r) r = bimg::lz4_decode(frame, size, out.data(), out.size(), lz4::Mode::Module);
  if (r)
    throw Input_error(label(in) + ": the LZ4 frame '" + in.file + "' is damaged at offset " +
                      bimg::hex(r.at) + ": " + lz4::fault_text(r.fault));
  return out;
}

Stored_form store_module(const Module_input &in, const uint8_t *data, size_t size, int level) {
  Stored_form s;
  if (in.lz4_frame) {
    const std::vector<uint8_t> decoded = decode_module_frame(in, data, size);
    const uint64_t end =
        in.kind >= 1 && in.kind <= 3 ? program_headers_end(decoded.data(), decoded.size()) : 0;
    // An error here but only a note further down: a supplied frame is stored unchanged, while a
    // module to be compressed here can still go in raw.
    if (end > bimg::limits.compressed_program_head)
      throw Input_error(label(in) + ": its program headers end at " + bimg::hex(end) + ", beyond the first " +
                        std::to_string(bimg::limits.compressed_program_head) +
                        " bytes the loader decodes of a compressed program before placing it");
    // The file's own bytes are kept; the decoded copy served only for the checks and the size.
    s.frame.assign(data, data + size);
    s.usize = decoded.size();
    return s;
  }
  // The empty form stands for raw storage; no note, as nobody asked for compression.
  if (level == 0) return s;
  const uint64_t end = in.kind >= 1 && in.kind <= 3 ? program_headers_end(data, size) : 0;
  if (end > bimg::limits.compressed_program_head) {
    s.note = label(in) + ": program headers end at " + bimg::hex(end) + ", beyond the first " +
        std::to_string(bimg::limits.compressed_program_head) +
        " bytes the loader decodes of a compressed program before placing it: stored as it is";
    return s;
  }
  std::vector<uint8_t> frame = bimg::lz4_compress(data, size, level);
  // Equal size counts as no gain: 4096 bytes that give a frame of 4096 are stored raw, which
  // spares the loader the decoding.
  if (frame.size() >= size) {
    s.note = label(in) + ": does not shrink as an LZ4 frame (" + std::to_string(size) + " bytes, " +
        std::to_string(frame.size()) + " as a frame): stored as it is";
    return s;
  }
  s.frame = std::move(frame);
  s.usize = size;
  return s;
}

}   // namespace qvimage
