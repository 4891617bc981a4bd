// The loader's boot record (formats/boot_record.h) as qvsim reads it: the
// loader's two region lists at the end of a run, read by both engines
// alike (the twin's record in this process, the binary's in guest
// memory), and where the binary's restart path begins. Hosted code.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/qvsim/machine.h"

namespace qvsim {

// One region as the record describes it (the name "" where it has none or
// lies outside memory).
struct Loader_region {
  uint64_t begin, end;   // end inclusive
  std::string name;
  uint8_t type, sub_type;
  bool flag;
};

struct Loader_lists {
  std::vector<Loader_region> ram, regions;
};

// The lists of the loader built for the host.
Loader_lists twin_loader_lists();

// The guest address of the boot record of the placed image: its marker
// found exactly once inside the loader's own data; none otherwise.
std::optional<uint64_t> guest_boot_record(const Placed_image &img);

// The lists of the binary's loader, read out of guest memory; empty lists
// where the record or a list cannot be read.
Loader_lists guest_loader_lists(const Placed_image &img);

// The first instruction of the binary's restart path, from its record in
// the image as placed (before the run); none without a readable record.
std::optional<uint64_t> guest_restart_path(const Placed_image &img);

}   // namespace qvsim
