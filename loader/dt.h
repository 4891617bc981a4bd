// A thin access layer over the flattened device tree (libfdt underneath).
// Every result points into the blob or is a value copied out of it.
#pragma once

#include <stdint.h>

#include "loader/boot_modules.h"

class Dt {
public:
  // (The access layer's node handle, array properties and discovery
  // operations are declared here by the device-tree code.)
  void init(uint64_t address);
  bool have_fdt() const { return _fdt != nullptr; }
  const void *fdt() const { return _fdt; }

  const void *_fdt = nullptr;
};

// The device tree offered to the root task as the internal module ".fdt".
struct Dt_module : Internal_module {
  explicit Dt_module(const Dt *dt) : Internal_module(".fdt"), dt(dt) {}
  void set_range(uint8_t *entry) override;
  const Dt *dt;
};
