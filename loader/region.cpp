// Regions and the bounded, ordered lists that account for physical memory.
#include "loader/region.h"

#include "formats/boot_record.h"
#include "qvlibc/fatal.h"
#include "qvlibc/stdio.h"
#include "qvlibc/string.h"

namespace {

constexpr uint64_t page_mask = 0xfff;

uint64_t round_down_page(uint64_t a) { return a & ~page_mask; }

// Saturates instead of wrapping: the last page of the address space has no
// page boundary above it.
uint64_t round_up_page(uint64_t a) { return a > ~page_mask ? ~0ull : (a + page_mask) & ~page_mask; }

// Rounds a up to a multiple of 2^bits; false if that passes the end of the
// address space.
bool align_up(uint64_t a, unsigned bits, uint64_t *out) {
  if (bits >= 64) {
    if (a != 0) return false;
    *out = 0;
    return true;
  }
  uint64_t mask = (1ull << bits) - 1;
  if (a > ~mask) return false;
  *out = (a + mask) & ~mask;
  return true;
}

const char ram_window_name[] = "ram for modules";

} // namespace

// ---- Region --------------------------------------------------------------------

Region::Region(uint64_t begin, uint64_t end, const char *name, Type type, int16_t sub_type,
               Flag flag)
    : _begin(begin), _end(end), _name(name), _type(type), _sub_type(uint8_t(sub_type)),
      _flag(flag) {
  qv_assert(_begin <= _end);
}

Region Region::start_size(uint64_t begin, uint64_t size, const char *name, Type type,
                          int16_t sub_type, Flag flag) {
  qv_assert(size > 0);
  // A range that wraps ends below its begin; the constructor's check catches it.
  return Region(begin, begin + size - 1, name, type, sub_type, flag);
}

void Region::begin(uint64_t b) {
  _begin = b;
  qv_assert(_begin <= _end);
}

void Region::end(uint64_t e) {
  _end = e;
  qv_assert(_begin <= _end);
}

void Region::print_range() const {
  printf("  [%9llx, %9llx] {%9llx}", (unsigned long long)_begin, (unsigned long long)_end,
         (unsigned long long)(_end - _begin + 1));
}

const char *Region::type_name(Type t) { return brec::region_type_name(t); }

void Region::print() const {
  printf("  ");
  print_range();
  printf(" %s ", type_name(_type));
  if (_name) {
    if (_name[0] == '.') {
      printf("%s", _name + 1);
    } else {
      // Module names are command lines: show the end of the first word,
      // which is where a path keeps the file name.
      size_t len = 0;
      while (_name[len] && _name[len] != ' ') ++len;
      const char *start = _name;
      if (len > 56) {
        start += len - 56;
        len = 56;
      }
      printf("%.*s", int(len), start);
    }
  }
  printf("\n");
}

// ---- Region_list ------------------------------------------------------------------

void Region_list::init(Region *storage, unsigned capacity, const char *name, uint64_t size_limit,
                       uint64_t address_limit) {
  _reg = storage;
  _end = storage;
  _full = storage + capacity;
  _name = name;
  _max_combined_size = size_limit;
  _address_limit = address_limit;
  _combined_size = 0;
}

void Region_list::add(const Region &region, Overlap overlap) {
  Region r = region;
  if (r.begin() == 0 && r.end() == 0) {
    printf("  WARNING: trying to add invalid region to %s list.\n", _name);
    return;
  }

  if (r.begin() >= _address_limit) {
    printf("  Dropping '%s' region ", _name);
    r.print_range();
    printf(" due to %lld MB address limit\n", (long long)(_address_limit >> 20));
    return;
  }
  if (r.end() >= _address_limit) {
    printf("  Limiting '%s' region ", _name);
    r.print_range();
    r.end(_address_limit - 1);
    printf(" to ");
    r.print_range();
    printf(" due to %lld MB address limit\n", (long long)(_address_limit >> 20));
  }

  if (_combined_size >= _max_combined_size) {
    printf("  Dropping '%s' region ", _name);
    r.print_range();
    printf(" due to %lld MB size limit\n", (long long)(_max_combined_size >> 20));
    return;
  }
  uint64_t room = _max_combined_size - _combined_size;
  // r.size() wraps to 0 only for the whole address space, which never fits.
  if (r.size() > room || r.size() == 0) {
    printf("  Limiting '%s' region ", _name);
    r.print_range();
    r.end(r.begin() + room - 1);
    printf(" to ");
    r.print_range();
    printf(" due to %lld MB size limit\n", (long long)(_max_combined_size >> 20));
  }

  add_nolimitcheck(r, overlap);
}

void Region_list::add_nolimitcheck(const Region &r, Overlap overlap) {
  if (r.begin() == r.end()) return;

  if (_end == _full) {
    optimize();
    if (_end == _full) panic("Bootstrap: %s: Region overflow\n", "add_nolimitcheck");
  }

  if (_end == _reg || r.begin() > (_end - 1)->end()) {
    *_end++ = r;
  } else {
    Region *at = _reg;
    while (at->end() < r.begin()) ++at;
    if (overlap == Overlap_refused && r.end() >= at->begin()) {
      printf("  New region for list %s:\t", _name);
      r.print();
      printf("  overlaps with:         \t");
      at->print();
      dump();
      panic("region overlap");
    }
    memmove(at + 1, at, size_t(_end - at) * sizeof(Region));
    *at = r;
    ++_end;
  }
  _combined_size += r.size();
}

Region *Region_list::find(const Region &r) {
  for (Region *e = _reg; e != _end; ++e)
    if (e->overlaps(r)) return e;
  return nullptr;
}

Region *Region_list::contains(const Region &r) {
  for (Region *e = _reg; e != _end; ++e)
    if (e->contains(r)) return e;
  return nullptr;
}

Region *Region_list::find_conflict(const Region &r) {
  for (Region *e = _reg; e != _end; ++e) {
    if (e->name() == mod_region_name) continue;
    if (e->type() == Region::Boot && e->sub_type() == Region::Sub_boot_reusable) continue;
    if (e->overlaps(r)) return e;
  }
  return nullptr;
}

bool Region_list::sub(const Region &r) {
  Region *e = contains(r);
  if (!e) return false;
  if (e->begin() == r.begin() && e->end() == r.end()) {
    remove(e);
  } else if (e->begin() == r.begin()) {
    e->begin(r.end() + 1);
  } else if (e->end() == r.end()) {
    e->end(r.begin() - 1);
  } else {
    Region upper = *e;
    upper._begin = r.end() + 1;
    e->end(r.begin() - 1);
    // The upper part was already inside the list's limits as part of e:
    // applying the size limit again would drop memory the list holds, so
    // only the overlap check and the running total apply to it.
    add_nolimitcheck(upper, Overlap_refused);
  }
  return true;
}

Region *Region_list::remove(Region *element) {
  memmove(element, element + 1, size_t(_end - element - 1) * sizeof(Region));
  --_end;
  return element;
}

void Region_list::optimize() {
  if (_end == _reg) return;
  Region *p = _reg;
  while (p + 1 != _end) {
    Region *q = p + 1;
    if (p->type() == q->type() && p->sub_type() == q->sub_type() && p->name() == q->name() &&
        p->flag() == q->flag() && round_down_page(q->begin()) <= round_up_page(p->end())) {
      // A region added with overlap permitted stands in front of the one
      // holding it, so q may begin below p or end inside it: the merged
      // region covers both.
      if (q->begin() < p->begin()) p->begin(q->begin());
      if (q->end() > p->end()) p->end(q->end());
      remove(q);
    } else {
      p = q;
    }
  }
}

uint64_t Region_list::find_free(const Region &window, uint64_t size, unsigned align_bits) {
  uint64_t candidate;
  if (!align_up(window.begin(), align_bits, &candidate)) return 0;
  for (;;) {
    // Written so that neither a size of 0 nor a block at the top of the
    // address space can wrap around.
    if (size == 0 || candidate > window.end() || size - 1 > window.end() - candidate) return 0;
    Region block(candidate, candidate + size - 1);
    Region *hit = find(block);
    if (!hit) return candidate;
    if (hit->end() == ~0ull) return 0;
    if (!align_up(hit->end() + 1, align_bits, &candidate)) return 0;
  }
}

const Region *Region_list::next_in_order(const Region *prev) const {
  const Region *best = nullptr;
  for (const Region *e = _reg; e != _end; ++e) {
    if (prev) {
      // Strictly after prev in (begin, position) order.
      if (e->begin() < prev->begin()) continue;
      if (e->begin() == prev->begin() && e <= prev) continue;
    }
    if (!best || e->begin() < best->begin()) best = e;
  }
  return best;
}

void Region_list::dump() {
  printf("Regions of list '%s'\n", _name);
  // The list is ordered by begin except where regions were added with
  // overlap permitted; print in address order regardless.
  for (const Region *e = next_in_order(nullptr); e; e = next_in_order(e)) e->print();
}

void Region_list::print_ram_summary(bool total) {
  uint64_t sum = 0;
  for (const Region *e = _reg; e != _end; ++e) {
    printf("  RAM: %016llx - %016llx: %lldkB\n", (unsigned long long)e->begin(),
           (unsigned long long)e->end(), (long long)(e->size() >> 10));
    sum += e->size();
  }
  if (total) printf("  Total RAM: %lldMB\n", (long long)(sum >> 20));
}

// ---- Memory --------------------------------------------------------------------

uint64_t Memory::find_free_ram(uint64_t size, uint64_t min_addr, uint64_t max_addr,
                               unsigned align_bits, int node) {
  // 0 stands for failure, so nothing is ever placed below 8.
  uint64_t lower = min_addr < 8 ? 8 : min_addr;
  if (lower > max_addr) return 0;
  for (const Region *r = _ram->begin(); r != _ram->end(); ++r) {
    if (lower >= r->end() || max_addr <= r->begin()) continue;
    Region window(lower > r->begin() ? lower : r->begin(), max_addr < r->end() ? max_addr : r->end(),
                  ram_window_name);
    if (_filter && !_filter(window, node)) continue;
    uint64_t a = _regions->find_free(window, size, align_bits);
    if (a) return a;
  }
  return 0;
}
