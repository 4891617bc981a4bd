/*
 * Decodes the loader's boot record and its two region lists through a small address-to-bytes
 * interface, so the same code serves host pointers and simulated RAM. The guest's record is first
 * located by its marker in the placed image. The restart path is then read from the image's bytes,
 * but the lists from simulated memory, so they show its state at the time of the call. What cannot
 * be read gives an empty result, not an error.
 */
#include "tools/qvsim/boot_record_reader.h"

#include <string.h>

#include "formats/boot_record.h"
#include "formats/le.h"
#include "formats/marker_search.h"
#include "loader/boot_record.h"
#include "port/host/sim.h"

namespace qvsim {

namespace {

// Where the record's addresses lead: the bytes at an address, or none.
struct Memory {
  virtual ~Memory() = default;
  virtual const uint8_t *bytes(uint64_t addr, uint64_t n) const = 0;
  virtual std::string text(uint64_t addr) const = 0;
};

// The twin's: its own objects in this process, as the loader points at
// them (host pointers).
struct Host_memory : Memory {
  const uint8_t *bytes(uint64_t addr, uint64_t) const override {
    return reinterpret_cast<const uint8_t *>(addr);
  }
  std::string text(uint64_t addr) const override { return reinterpret_cast<const char *>(addr); }
};

// The binary's: simulated RAM; a text ends at its NUL or where RAM does.
struct Guest_memory : Memory {
  const uint8_t *bytes(uint64_t addr, uint64_t n) const override {
    // The sum rejects a range that wraps: 0xfffffffffffffff8 plus 16 gives 8. A length of 0 is
    // tested as one byte, so the address itself must still lie in RAM.
    return addr + n >= addr && sim::is_ram(addr, n ? n : 1) ? port::phys_bytes(addr) : nullptr;
  }
  std::string text(uint64_t addr) const override {
    std::string s;
    for (uint64_t a = addr; sim::is_ram(a, 1); ++a) {
      const char c = char(*port::phys_bytes(a));
      if (!c) break;
      s += c;
    }
    return s;
  }
};

std::vector<Loader_region> read_list(const brec::Record &r, const brec::List &l, const Memory &m) {
  std::vector<Loader_region> out;
  // The record holds the address of a word, not a count; list_count derives the number of entries
  // from that word's value.
  const uint8_t *w = m.bytes(l.end_word, 8);
  uint32_t count = 0;
  if (!w || brec::list_count(r, l, fmt::rd64(w), &count) != brec::Fault::None) return out;
  // The stride comes from the record, not from a struct here: with entries of 40 bytes, a count of
  // 3 asks for 120 bytes and the last entry starts at 80. If that range is unreadable, e is null
  // and the loop never runs.
  const uint8_t *e = m.bytes(l.first, uint64_t(count) * r.region.size);
  for (uint32_t i = 0; e && i < count; ++i) {
    const brec::Region_entry x = brec::read_region(r, e + uint64_t(i) * r.region.size);
    out.push_back({x.begin, x.end, x.name ? m.text(x.name) : std::string(), x.type, x.sub_type, x.flag});
  }
  return out;
}

Loader_lists read_lists(const uint8_t *record, uint64_t found, const Memory &m) {
  brec::Record r;
  if (!record || brec::read_record(record, brec::size, found, &r) != brec::Fault::None) return {};
  return {read_list(r, r.ram, m), read_list(r, r.regions, m)};
}

}   // namespace

Loader_lists twin_loader_lists() {
  const uint8_t *p = boot_record_bytes();
  return read_lists(p, reinterpret_cast<uint64_t>(p), Host_memory());
}

std::optional<uint64_t> guest_boot_record(const Placed_image &img) {
  // Limits the search to the loader's own part: load 0x80000 and data_end 0x90000 give 0x10000
  // bytes. A data_end not above load gives 0 instead of wrapping round.
  const uint64_t data = img.data_end > img.load ? img.data_end - img.load : 0;
  const fmt::Marker_hits h =
      fmt::find_marker(img.bytes.data(), img.bytes.size(), brec::marker, brec::marker_size, brec::size, data);
  // With several hits nothing tells which is the record, so they count as none.
  if (h.count != 1) return std::nullopt;
  return img.load + h.first;
}

std::optional<uint64_t> guest_restart_path(const Placed_image &img) {
  const std::optional<uint64_t> at = guest_boot_record(img);
  brec::Record r;
  // Subtracting the load address turns the guest address back into an index, and the size passed
  // is what remains of the image from there.
  if (!at || brec::read_record(&img.bytes[*at - img.load], img.bytes.size() - (*at - img.load), *at, &r) !=
                 brec::Fault::None)
    return std::nullopt;
  return r.restart;
}

Loader_lists guest_loader_lists(const Placed_image &img) {
  const std::optional<uint64_t> at = guest_boot_record(img);
  if (!at) return {};
  const Guest_memory m;
  return read_lists(m.bytes(*at, brec::size), *at, m);
}

}   // namespace qvsim
