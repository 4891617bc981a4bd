// The boot-module source: the modules of the boot image, where they are,
// and their placement into RAM.
#pragma once

#include <stdint.h>

#include "formats/lz4_frame.h"
#include "formats/mbi.h"

// View of one module. Addresses are physical; name and attributes are
// loader pointers into the image.
struct Module {
  uint64_t start;                  // first byte of the data
  uint64_t end;                    // one past the last byte
  const char *name;
  const uint8_t *attributes;       // byte after "ATTR", or null
  uint64_t attributes_size = 0;    // bytes readable from attributes on (to the image end)
  // A compressed module not yet placed: its data are an LZ4 frame that
  // decodes to this many bytes. 0 for a module stored as it is and for
  // every module once placed (its data are then the decoded bytes).
  uint64_t decoded_size = 0;

  uint64_t size() const { return end - start; }
  bool is_frame() const { return decoded_size != 0; }
  // The bytes the module takes once placed.
  uint64_t placed_size() const { return is_frame() ? decoded_size : size(); }
};

// Data the loader provides itself as a module (the device tree ".fdt").
struct Internal_module {
  Internal_module *next;
  const char *name;

  explicit Internal_module(const char *n) : next(nullptr), name(n) {}
  virtual ~Internal_module() {}
  // Writes start (entry + 0x08) and end (entry + 0x10) of its module entry.
  virtual void set_range(uint8_t *entry) = 0;
};

struct Internal_module_list {
  Internal_module *first = nullptr;
  uint32_t count = 0;

  void push_front(Internal_module *m) { m->next = first; first = m; ++count; }
};

class Boot_modules {
public:
  virtual ~Boot_modules() {}
  virtual void reserve_regions() = 0;
  virtual Module module(unsigned index) const = 0;
  virtual unsigned num_modules() const = 0;
  virtual qvutil_qvmod_info *construct_mbi(uint64_t modaddr, Internal_module_list *internal) = 0;
  virtual void move_module(unsigned index, uint64_t dest) = 0;
  virtual int16_t find_module(unsigned kind, unsigned node) = 0;
};

// The modules of the boot image inside the loader file.
class Boot_modules_image_mode : public Boot_modules {
public:
  void reserve_regions() override;
  Module module(unsigned index) const override;
  unsigned num_modules() const override;
  qvutil_qvmod_info *construct_mbi(uint64_t modaddr, Internal_module_list *internal) override;
  void move_module(unsigned index, uint64_t dest) override;
  int16_t find_module(unsigned kind, unsigned node) override;

  void move_modules(uint64_t modaddr);
};

// Locates the module header through the image-info record (before startup).
void init_modules_infos();
// Physical address of the module header (set by init_modules_infos).
extern uint64_t mod_header;
// The loader command line from the module header.
const char *loader_cmdline();
// One past the last byte of the module information: the loader command
// line, the records' strings and attribute blocks (set by
// init_modules_infos).
uint64_t module_info_end();
// Kind (1 kernel, 2 root pager, 3 root task, 0 other) and command line of
// module index, from its record.
unsigned module_kind(unsigned index);
const char *module_cmdline(unsigned index);
// Points the record of module index at its data's new place; a compressed
// module is its decoded bytes from then on.
void set_module_start(unsigned index, uint64_t start);

// Stops the boot: the LZ4 frame of module name is damaged (r says how and
// where in the frame).
[[noreturn]] void damaged_frame(const char *name, const lz4::Result &r);
