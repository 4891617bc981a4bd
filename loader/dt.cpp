// The device-tree access layer: checks, typed property access, cell sizes
// and the translation of bus addresses into the root's address space.
#include "loader/dt.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <libfdt.h>

#include "formats/le.h"
#include "formats/mbi.h"
#include "qvlibc/fatal.h"
#include "port/port.h"
#include "qvlibc/stdio.h"
#include "qvlibc/string.h"

namespace {

// Bus nesting deeper than this (buses between a node and the root) is not
// a real machine but a damaged or hostile tree; translation gives up
// instead of walking on.
constexpr unsigned max_translate_depth = 32;

uint32_t cell_at(const uint32_t *p) { return fmt::rd32be(reinterpret_cast<const uint8_t *>(p)); }

} // namespace

// ---- Dt ---------------------------------------------------------------------

uint64_t Dt::read_cells(const uint32_t *cells, unsigned n) {
  uint64_t value = 0;
  for (unsigned i = 0; i < n; ++i)
    value = (value << 32) | cell_at(cells + i);
  if (size_t(n) * 4 > sizeof(value))
    info("Cell size %zu larger than provided storage type %zu!\n", size_t(n) * 4, sizeof(value));
  return value;
}

void Dt::info(const char *format, ...) {
  printf("DT: ");
  va_list ap;
  va_start(ap, format);
  vprintf(format, ap);
  va_end(ap);
}

namespace {

// libfdt steps over a property by adding its length to the offset in int
// arithmetic: a length near 2^32 steps back, or onto the property itself,
// and every walk of the tree (its own full check included) goes round
// forever. So the tags of the structure block are stepped through once here
// first, each property's value checked to lie inside the block: after that
// every step of a later walk moves forward.
// With nesting, the nodes must also nest properly, properties lie inside
// a node, and the block end at the root's end: the part of libfdt's full
// check that the walk can do for trees that check cannot take.
int check_tag_steps(const void *tree, bool nesting) {
  const uint8_t *blob = static_cast<const uint8_t *>(tree);
  const uint64_t total = fdt_totalsize(tree);
  const uint64_t start = fdt_off_dt_struct(tree);
  // Trees before version 17 do not give the structure block's size.
  const uint64_t size = fdt_version(tree) >= 17 ? fdt_size_dt_struct(tree) : total - start;
  if (start > total || size > total - start)
    return -FDT_ERR_TRUNCATED;
  const uint8_t *block = blob + start;
  uint64_t p = 0;
  uint64_t depth = 0;
  bool root_done = false;
  while (p <= size && size - p >= 4) {   // alignment may step p just past the end
    uint32_t tag = fmt::rd32be(block + p);
    p += 4;
    switch (tag) {
    case FDT_BEGIN_NODE: {
      if (nesting && root_done)
        return -FDT_ERR_BADSTRUCTURE;
      ++depth;
      const void *nul = memchr(block + p, 0, size_t(size - p));
      if (!nul)
        return -FDT_ERR_TRUNCATED;
      p = (uint64_t(static_cast<const uint8_t *>(nul) - block) + 1 + 3) & ~3ull;
      break;
    }
    case FDT_PROP: {
      if (nesting && depth == 0)
        return -FDT_ERR_BADSTRUCTURE;
      if (size - p < 8)
        return -FDT_ERR_TRUNCATED;
      uint64_t len = fmt::rd32be(block + p);
      p += 8;
      // Before version 16 a value of 8 bytes or more starts 8-aligned.
      if (fdt_version(tree) < 16 && len >= 8 && (p & 7)) {
        if (size - p < 4)
          return -FDT_ERR_TRUNCATED;
        p += 4;
      }
      if (len > size - p)
        return -FDT_ERR_TRUNCATED;
      p = (p + len + 3) & ~3ull;
      break;
    }
    case FDT_END_NODE:
      if (nesting && depth == 0)
        return -FDT_ERR_BADSTRUCTURE;
      if (depth && --depth == 0)
        root_done = true;
      break;
    case FDT_NOP:
      break;
    case FDT_END:
      return nesting && (depth || !root_done) ? -FDT_ERR_BADSTRUCTURE : 0;
    default:
      return -FDT_ERR_BADSTRUCTURE;
    }
  }
  return -FDT_ERR_TRUNCATED;
}

} // namespace

void Dt::init(uint64_t address) {
  _fdt = nullptr;
  if (address == 0)
    return;
  const void *tree = port::phys_to_ptr(address);
  int err = fdt_check_header(tree);
  // The header only vouches for itself. The whole structure block is
  // walked once here (nesting, tags, names, offsets inside the blob), so
  // that no later lookup can run outside the blob.
  // Trees before version 16 (which the header check accepts from version
  // 2 on) name their nodes by full path, and libfdt's full check follows a
  // null name on such a tree whose root is unnamed: for them the walk
  // checks the nesting itself instead.
  const bool before_16 = err >= 0 && fdt_version(tree) < 16;
  if (err >= 0)
    err = check_tag_steps(tree, before_16);
  if (err >= 0 && !before_16)
    err = fdt_check_full(tree, fdt_totalsize(tree));
  if (err < 0) {
    info("FDT sanity check failed: %s (%d)\n", fdt_strerror(err), err);
    return;
  }
  _fdt = tree;
}

void Dt::check_have_fdt() const {
  if (!have_fdt())
    panic("This platform needs a device tree, please provide one.");
}

Dt::Node Dt::enabled_node_by_compatible(const char *compatible) const {
  if (!_fdt)
    return Node(nullptr, -FDT_ERR_NOTFOUND);
  int off = fdt_node_offset_by_compatible(_fdt, -1, compatible);
  while (off >= 0 && !Node(_fdt, off).is_enabled())
    off = fdt_node_offset_by_compatible(_fdt, off, compatible);
  return Node(_fdt, off);
}

Dt::Node Dt::node_by_path(const char *path) const {
  if (!_fdt)
    return Node(nullptr, -FDT_ERR_NOTFOUND);
  return Node(_fdt, fdt_path_offset(_fdt, path));
}

uint64_t Dt::address() const { return _fdt ? port::ptr_to_phys(_fdt) : 0; }

uint32_t Dt::total_size() const { return _fdt ? fdt_totalsize(_fdt) : 0; }

void Dt_module::set_range(uint8_t *entry) {
  uint64_t start = dt->address();
  fmt::wr64(entry + mbi::ent_off_start, start);
  fmt::wr64(entry + mbi::ent_off_end, start ? start + dt->total_size() : 0);
}

// ---- Dt::Node -----------------------------------------------------------------

const char *Dt::Node::name() const {
  if (!usable())
    return nullptr;
  return fdt_get_name(tree, offset, nullptr);
}

void Dt::Node::msg(const char *format, ...) const {
  const char *n = offset == 0 ? "/" : name();
  if (n)
    printf("DT[%s]: ", n);
  else
    printf("DT[@%d]: ", offset);
  va_list ap;
  va_start(ap, format);
  vprintf(format, ap);
  va_end(ap);
}

const char *Dt::Node::get_prop_str(const char *prop) const {
  if (!usable())
    return nullptr;
  int len = 0;
  const void *p = fdt_getprop(tree, offset, prop, &len);
  if (!p)
    return nullptr;
  const char *s = static_cast<const char *>(p);
  if (len <= 0 || !memchr(s, 0, size_t(len))) {
    msg("Property '%s' does not hold a valid string.", prop);
    return nullptr;
  }
  return s;
}

bool Dt::Node::is_enabled() const {
  const char *status = get_prop_str("status");
  return !status || !strcmp(status, "okay") || !strcmp(status, "ok");
}

bool Dt::Node::has_prop_string(const char *prop, const char *str) const {
  return usable() && fdt_stringlist_search(tree, offset, prop, str) >= 0;
}

const uint32_t *Dt::Node::get_prop_cells(const char *prop, uint32_t *count) const {
  if (!usable())
    return nullptr;
  int len = 0;
  const void *p = fdt_getprop(tree, offset, prop, &len);
  if (!p)
    return nullptr;
  if (count)
    *count = len > 0 ? uint32_t(len) / 4 : 0;
  return static_cast<const uint32_t *>(p);
}

bool Dt::Node::get_cells(uint32_t *address_cells, uint32_t *size_cells) const {
  if (!usable())
    return false;
  int ac = fdt_address_cells(tree, offset);
  int sc = fdt_size_cells(tree, offset);
  // Negative codes (invalid properties) are rejected along with the
  // values above 2 by looking at both as unsigned.
  if (unsigned(ac) > 2 || unsigned(sc) > 2) {
    msg("Unsupported value for address/size cells: %d/%d\n", ac, sc);
    return false;
  }
  *address_cells = uint32_t(ac);
  *size_cells = uint32_t(sc);
  return true;
}

Dt::Node Dt::Node::parent() const {
  if (!usable())
    return Node(tree, -FDT_ERR_NOTFOUND);
  return Node(tree, fdt_parent_offset(tree, offset));
}

bool Dt::Node::get_reg_array(Node parent, Array_prop<2> *reg) const {
  if (parent.offset < 0)
    return false;
  uint32_t ac, sc;
  if (!parent.get_cells(&ac, &sc))
    return false;
  uint32_t count = 0;
  reg->data = get_prop_cells("reg", &count);
  reg->length = reg->data ? count : 0;
  reg->set_columns({ac, sc});
  if (!reg->data)
    return false;
  return reg->is_whole();
}

bool Dt::Node::get_reg(Node parent, const Array_prop<2> &reg, uint32_t index, uint64_t *address,
                       uint64_t *size) const {
  if (index >= reg.elements())
    return false;
  uint64_t a = reg.get(index, 0);
  uint64_t s = reg.get(index, 1);
  if (!parent.translate(&a, s))
    return false;
  if (address)
    *address = a;
  if (size)
    *size = s;
  return true;
}

bool Dt::Node::translate(uint64_t *address, uint64_t size) const {
  // Walks from the bus towards the root; each step maps the range through
  // one bus's "ranges". Iterative, and bounded, so that no tree can make it
  // run away.
  Node bus = *this;
  uint64_t a = *address;
  for (unsigned depth = 0; depth <= max_translate_depth; ++depth) {
    if (bus.offset == 0) {
      *address = a;
      return true;
    }
    if (bus.offset < 0)
      return false;
    Node up = bus.parent();
    uint32_t ca, cs, pa, ps;
    if (!bus.get_cells(&ca, &cs))
      return false;
    if (up.offset < 0 || !up.get_cells(&pa, &ps))
      return false;
    uint32_t count = 0;
    Array_prop<3> ranges;
    ranges.data = bus.get_prop_cells("ranges", &count);
    if (!ranges.data)
      return false;   // the bus cannot be reached from the root
    ranges.length = count;
    ranges.set_columns({ca, pa, cs});
    if (!ranges.is_whole()) {
      bus.msg("Unexpected ranges property size.\n");
      return false;
    }
    if (ranges.length == 0) {
      // An empty "ranges": the bus shares its parent's address space, and
      // the ancestors are not consulted.
      *address = a;
      return true;
    }
    bool mapped = false;
    for (uint32_t i = 0; i < ranges.elements(); ++i) {
      uint64_t child = ranges.get(i, 0);
      uint64_t parent_addr = ranges.get(i, 1);
      uint64_t length = ranges.get(i, 2);
      // child <= a and a + size <= child + length, without letting either
      // sum wrap around the top of the address space.
      if (a < child)
        continue;
      uint64_t off = a - child;
      if (off > length || size > length - off)
        continue;
      if (off > ~0ull - parent_addr)
        return false;   // the window maps past the top of the parent's space
      a = parent_addr + off;
      mapped = true;
      break;
    }
    if (!mapped)
      return false;
    bus = up;
  }
  msg("Bus nesting deeper than %u levels, address not translated.\n",
                  max_translate_depth);
  return false;
}
