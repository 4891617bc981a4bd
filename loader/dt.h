// A thin access layer over the flattened device tree (libfdt underneath).
// Every result points into the blob or is a value copied out of it; the
// layer never allocates and never writes to the blob.
#pragma once

#include <stdint.h>

#include "loader/boot_modules.h"
#include "qvlibc/fatal.h"
#include "qvlibc/stdio.h"

class Dt {
public:
  class Node;

  // Joins n big-endian cells into one value; only the last two survive.
  // More than two cells print the cell-size message (the low 64 bits are
  // returned all the same); n = 0 yields 0.
  static uint64_t read_cells(const uint32_t *cells, unsigned n);

  // "DT: " and the formatted message; no newline is added.
  static void info(const char *format, ...) QV_PRINTF_LIKE(1, 2);

  // A table-shaped property ("reg", "ranges"): elements of N columns, each
  // column a fixed number of cells.
  //
  //   "reg"     N = 2: address, size             (the parent's cell sizes)
  //   "ranges"  N = 3: child address, parent address, child size
  //
  // The cell sizes come from the nodes around the property, so one element
  // may be anything from 0 to 6 cells wide; the view only ever reads inside
  // the property.
  template <unsigned N> struct Array_prop {
    const uint32_t *data = nullptr;   // first cell inside the blob; null if absent
    uint32_t length = 0;              // whole cells in the property
    uint32_t columns[N] = {};         // cells per column
    uint32_t element_width = 0;       // cells per element

    // Sets the column widths; the element width follows.
    void set_columns(const uint32_t (&c)[N]) {
      element_width = 0;
      for (unsigned i = 0; i < N; ++i) {
        columns[i] = c[i];
        element_width += c[i];
      }
    }

    // Whether the property holds whole elements only. An element of no
    // cells at all cannot be counted: only an empty property is whole then.
    bool is_whole() const {
      return element_width == 0 ? length == 0 : length % element_width == 0;
    }

    uint32_t elements() const { return element_width == 0 ? 0 : length / element_width; }

    // Every caller checks the element count first; a bad index is a
    // programming error.
    uint64_t get(uint32_t element, unsigned cell) const {
      uint32_t index = element * element_width;
      for (unsigned i = 0; i < cell && i < N; ++i)
        index += columns[i];
      return get_checked(element, cell, index);
    }

  private:
    uint64_t get_checked(uint32_t element, unsigned cell, uint32_t index) const {
      // The two checks stay on these lines of this file: boot logs quote them.
      qv_assert(cell < N);
      qv_assert(element < elements());
      return read_cells(data + index, columns[cell]);
    }
  };

  // A handle on one node, passed by value.
  class Node {
  public:
    Node(const void *tree, int offset) : tree(tree), offset(offset) {}

    // False if there is no such node (offset is a libfdt error code).
    bool is_valid() const { return offset >= 0; }
    bool is_root() const { return offset == 0; }
    // A node of an attached tree: the only kind libfdt is asked about.
    bool usable() const { return tree && offset >= 0; }

    // The node prefix ("DT[/]: ", "DT[name@unit]: ", or "DT[@offset]: " if
    // the name cannot be read) and the formatted message; no newline.
    void msg(const char *format, ...) const QV_PRINTF_LIKE(2, 3);

    // The full name with the unit address, pointing into the blob; null if
    // it cannot be read.
    const char *name() const;

    // The property as a C string, or null if absent or not NUL-terminated
    // within its length (the latter with a message).
    const char *get_prop_str(const char *prop) const;
    // No "status", "okay" or "ok".
    bool is_enabled() const;
    // Whether the string-list property has str as one of its entries.
    bool has_prop_string(const char *prop, const char *str) const;
    // First cell of the property, or null if absent; *count gets the number
    // of whole cells.
    const uint32_t *get_prop_cells(const char *prop, uint32_t *count = nullptr) const;
    // "#address-cells" and "#size-cells" of this node (for its children);
    // false, with a message and the outputs unchanged, if either is above 2
    // or invalid.
    bool get_cells(uint32_t *address_cells, uint32_t *size_cells) const;
    Node parent() const;

    // This node's "reg" with the parent's cell sizes; false if there is no
    // parent, the cell sizes are rejected, "reg" is absent or holds a
    // partial element.
    bool get_reg_array(Node parent, Array_prop<2> *reg) const;
    // Element index of reg, translated into the root's address space.
    bool get_reg(Node parent, const Array_prop<2> &reg, uint32_t index, uint64_t *address,
                 uint64_t *size) const;
    // On a bus node: maps [*address, *address + size) of the bus's children
    // into the root's address space through "ranges" of the bus and its
    // ancestors. False if the range is not wholly inside one window.
    bool translate(uint64_t *address, uint64_t size) const;

    const void *tree;
    int offset;
  };

  // Attaches the tree at a physical address; 0 attaches nothing. A blob that
  // fails the checks is reported and dropped.
  void init(uint64_t address);
  bool have_fdt() const { return _fdt != nullptr; }
  // Stops the boot if no tree is attached.
  void check_have_fdt() const;
  Node node_by_path(const char *path) const;
  // The first enabled node, in tree order, whose "compatible" holds the
  // string; an invalid node if there is none.
  Node enabled_node_by_compatible(const char *compatible) const;

  const void *fdt() const { return _fdt; }
  // Physical address and total size of the attached tree (0 without one).
  uint64_t address() const;
  uint32_t total_size() const;

  // RAM from the memory nodes into the RAM list, reserved memory and the
  // blob itself into the regions list.
  void discover_memory() const;
  // The one release address shared by the spin-table CPUs, or all ones.
  uint64_t find_cpu_release_address() const;

  const void *_fdt = nullptr;

private:
  void discover_ram() const;
  void discover_reserved() const;
  void add_reg_regions(Node node, const char *name, bool ram) const;
};

// The device tree offered to the root task as the internal module ".fdt".
struct Dt_module : Internal_module {
  explicit Dt_module(const Dt *dt) : Internal_module(".fdt"), dt(dt) {}
  void set_range(uint8_t *entry) override;
  const Dt *dt;
};
