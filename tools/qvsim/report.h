// The JSON report of one simulated boot, read from simulated memory and
// the loader's final region lists (boot_record_reader.h) after the run. Hosted
// code.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/format_error.h"
#include "port/host/sim.h"
#include "tools/qvsim/boot_record_reader.h"
#include "tools/qvsim/engine.h"
#include "tools/qvsim/machine.h"

namespace qvsim {

// "0x..." in lower case, the form of every address and 64-bit word.
using bimg::hex;

// A module of the image as its record describes it (the image's copy,
// before the run). The header's count may be anything: records are listed
// while they lie in the image, at most 4096 of them.
struct Image_module {
  unsigned index;
  unsigned kind;
  std::string name, cmdline;
  std::optional<std::string> recorded_md5;   // the record's MD5 text (none if it lies outside the image)
  uint64_t record;           // physical address of the record
  const uint8_t *data;       // the module's bytes as stored in the image
  size_t size;               // (none if the record points outside it)
  unsigned compression = 0;  // formats/boot_image.h
  uint32_t decoded_size = 0; // the record's uncompressed size
  std::vector<uint8_t> decoded;   // a compressed module decoded (empty if its frame is damaged)

  // The bytes the kernel receives: decoded, or as stored.
  const uint8_t *program() const { return compression ? (decoded.empty() ? nullptr : decoded.data()) : data; }
  size_t program_size() const { return compression ? decoded.size() : size; }
};
std::vector<Image_module> image_modules(const Placed_image &img);

// Each module's checksum as its record holds it and as its bytes in the
// image give it (the loader does not check it), in the order of
// image_modules. The bytes hashed stay within the image's size in all.
struct Module_checksum {
  std::optional<std::string> recorded;   // none if the record's text lies outside the image
  std::optional<std::string> stored;     // MD5 of the bytes; none if they lie outside the image
  // Known to match or not only with both.
  std::optional<bool> matches() const {
    if (!recorded || !stored) return std::nullopt;
    return *recorded == *stored;
  }
};
std::vector<Module_checksum> module_checksums(const Placed_image &img, const std::vector<Image_module> &mods);

nlohmann::json make_report(const Outcome &outcome, const Placed_image &img, const char *platform,
                           const Loader_lists &lists, const std::vector<Module_checksum> &checksums);

// The stores outside the console UART from the index from on, as the
// report lists them.
nlohmann::json mmio_writes_json(size_t from = 0);

// The exit status for an outcome: 0 kernel, 1 panic or reset, 4 hang, 6 exit.
int exit_status(const Outcome &outcome);

} // namespace qvsim
