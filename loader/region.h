// Physical ranges and the two bounded lists that account for all memory.
#pragma once

#include <stdint.h>

struct Region {
  enum Type : uint8_t { Gap = 0, Kern = 1, Vigil0 = 2, Boot = 3, Root = 4, Arch = 5, Ram = 6, Info = 7 };
  // Sub-types with a meaning to the loader: Root regions of the root
  // task's own memory (its program, the module information block, the
  // modules); Boot regions that programs may be placed over.
  enum Sub_type : uint8_t { Sub_none = 0, Sub_boot_reusable = 5, Sub_root_task = 7 };

  // The flag bit of the region's memory descriptor (bit 8).
  enum Flag : bool { Flag_clear = false, Flag_set = true };
  static constexpr Flag flag_if(bool set) { return set ? Flag_set : Flag_clear; }

  // begin and end inclusive; asserts begin <= end.
  Region(uint64_t begin = 0, uint64_t end = 0, const char *name = nullptr, Type type = Gap,
         int16_t sub_type = 0, Flag flag = Flag_clear);
  // end = begin + size - 1; asserts size > 0 and no wrap.
  static Region start_size(uint64_t begin, uint64_t size, const char *name = nullptr,
                           Type type = Gap, int16_t sub_type = 0, Flag flag = Flag_clear);

  uint64_t begin() const { return _begin; }
  uint64_t end() const { return _end; }
  void begin(uint64_t b);   // asserts _begin <= _end
  void end(uint64_t e);     // asserts _begin <= _end
  uint64_t size() const { return _end - _begin + 1; }
  const char *name() const { return _name; }
  void name(const char *n) { _name = n; }
  Type type() const { return _type; }
  uint8_t sub_type() const { return _sub_type; }
  void sub_type(uint8_t s) { _sub_type = s; }
  bool flag() const { return _flag; }

  bool overlaps(const Region &o) const { return _end >= o._begin && o._end >= _begin; }
  bool contains(const Region &o) const { return _begin <= o._begin && _end >= o._end; }

  // "  [%9llx, %9llx] {%9llx}"
  void print_range() const;
  // One region line: range, type name, name.
  void print() const;

  static const char *type_name(Type t);   // six characters, blank-padded

  uint64_t _begin, _end;
  const char *_name;
  Type _type;
  uint8_t _sub_type;
  bool _flag;
};

class Region_list {
public:
  void init(Region *storage, unsigned capacity, const char *name,
            uint64_t size_limit = ~0ull, uint64_t address_limit = ~0ull);

  // Whether an added region may overlap one in the list.
  enum Overlap : bool { Overlap_refused = false, Overlap_permitted = true };
  static constexpr Overlap overlap_if(bool permitted) { return permitted ? Overlap_permitted : Overlap_refused; }

  void add(const Region &r, Overlap overlap = Overlap_refused);
  void add_nolimitcheck(const Region &r, Overlap overlap = Overlap_refused);
  Region *find(const Region &r);
  Region *contains(const Region &r);
  bool sub(const Region &r);
  Region *remove(Region *element);
  void optimize();
  uint64_t find_free(const Region &window, uint64_t size, unsigned align_bits);
  void dump();
  // The element after prev in ascending order of begin (elements with equal
  // begin in list order); the first such element for prev == nullptr, and
  // nullptr after the last. Regions added with overlap permitted can stand
  // out of address order in the list itself.
  const Region *next_in_order(const Region *prev) const;
  // Like find, but passes over module regions (name pointer == the module
  // region name) and Boot regions of sub-type 5.
  Region *find_conflict(const Region &r);

  // "  RAM: %016llx - %016llx: %lldkB\n" per element, then the total line
  // if asked for.
  void print_ram_summary(bool total);

  Region *begin() const { return _reg; }
  Region *end() const { return _end; }
  unsigned count() const { return unsigned(_end - _reg); }
  const char *name() const { return _name; }
  uint64_t size_limit() const { return _max_combined_size; }
  void size_limit(uint64_t l) { _max_combined_size = l; }
  uint64_t total() const { return _combined_size; }

  // The word in which the list keeps the address behind its last element:
  // the boot record (formats/boot_record.h) publishes where it lies.
  static constexpr const void *end_word(const Region_list &l) { return &l._end; }

private:
  Region *_end;
  Region *_full;
  Region *_reg;
  const char *_name;
  uint64_t _max_combined_size;
  uint64_t _address_limit;
  uint64_t _combined_size;
};

// The free-RAM allocator every placement goes through.
class Memory {
public:
  using Ram_filter = bool (*)(const Region &window, int node);

  Memory(Region_list *ram, Region_list *regions) : _ram(ram), _regions(regions), _filter(nullptr) {}
  // Lowest free RAM address for size bytes aligned to 2^align_bits with
  // min_addr <= result and the block below max_addr; 0 if none.
  uint64_t find_free_ram(uint64_t size, uint64_t min_addr = 0, uint64_t max_addr = ~0ull,
                         unsigned align_bits = 12, int node = -1);

  Region_list *_ram;
  Region_list *_regions;
  Ram_filter _filter;
};

// The module-region name: regions are recognised as module regions by this
// pointer, never by content.
extern const char mod_region_name[];   // ".Module"
