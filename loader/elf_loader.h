// ELF loading of kernel, root pagers and root tasks: the walker over the
// program headers, the pre-scan that decides where a program goes and
// records its segments, and the load that copies them there.
#pragma once

#include <stdint.h>

#include "loader/boot_modules.h"
#include "loader/region.h"

// The segment summary word handed to a walker callback.
namespace seg {
constexpr uint32_t readable = 1u << 0;     // p_flags bit 2
constexpr uint32_t writable = 1u << 1;     // p_flags bit 1
constexpr uint32_t executable = 1u << 2;   // p_flags bit 0
constexpr uint32_t loadable = 1u << 8;     // p_type 1
constexpr uint32_t loadable2 = 1u << 9;    // p_type 1 as well; not examined
constexpr unsigned tag_shift = 16;
constexpr uint32_t tag_mask = 0xffu << tag_shift;

enum Tag : uint32_t { Tag_none = 0x00, Tag_dynamic = 0x01, Tag_kip = 0x10, Tag_kernel_options = 0x11 };

inline Tag tag(uint32_t summary) { return Tag((summary & tag_mask) >> tag_shift); }
inline bool is_loadable(uint32_t summary) { return summary & loadable; }
} // namespace seg

// One program header as the walker hands it on (null entries are skipped).
struct Elf_segment {
  uint64_t offset, filesz, paddr, vaddr, memsz, align;
  uint32_t summary;
};

// What the walker calls per program header: 0 goes on, anything else ends
// the walk with that result.
class Segment_visitor {
public:
  virtual int segment(const Elf_segment &s) = 0;

protected:
  ~Segment_visitor() = default;
};

// Walks the program headers of the ELF file m holds. Result: 0 after all
// program headers, the first non-zero visitor result, or -1 when the file
// is rejected; *message then says why ("" otherwise). *entry (if given)
// receives e_entry.
int walk_segments(const Module &m, Segment_visitor &visitor, const char **message, uint64_t *entry);

// Pre-scan: decides the load offset (0: link addresses) and records every
// loadable segment's final range in the regions list. Fatal on failure.
void scan_elf(const Module &m, Region::Type type, uint64_t *offset, int node, uint64_t min_align);

// Copies the segments to their recorded places, zero-fills, names the
// regions, releases the module file; returns e_entry + offset.
uint64_t load_elf(const Module &m, const char *fallback, uint64_t offset);

// The first word of name (at most its last 56 characters), or the fallback
// when there is no name.
void print_module_name(const char *name, const char *fallback);

// The first program header of the module whose segment summary carries
// tag: its p_paddr and p_memsz. False if there is none or the file is
// rejected.
bool find_tagged_segment(const Module &m, seg::Tag tag, uint64_t *paddr, uint64_t *memsz);

// The per-node records the kernel image lays out in a tagged segment (info
// pages, options records): stride bytes apart, each size bytes.
struct Node_records {
  seg::Tag tag;
  uint64_t stride, size;
  uint32_t (*node_of)(const uint8_t *record);
  const char *what;    // "... at %lx lies outside the loaded kernel"
  const char *found;   // "  found node %u ... (via ELF) at %p"
};
enum class Record_lookup { No_segment, Not_found, Found };
// Looks for node's record in the kernel (loaded with offset); each record
// looked at must lie in the loaded kernel (fatal otherwise), as the loader
// writes it later. *at receives the record's address when found.
Record_lookup find_node_record(const Module &kernel, uint64_t offset, unsigned node, const Node_records &r,
                               uint64_t *at);

// The region name of segments whose module has no name.
extern const char unknown_module_name[];   // ".[Unknown]"

// True if [pa, pa + size - 1] lies inside one Kern region of the regions
// list: the kernel's records are only ever read and written there.
bool in_kernel_image(uint64_t pa, uint64_t size);
