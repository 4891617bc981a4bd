// The module information block for the root task: where every module lies
// after placement, its kind and a copy of its command line.
#include "loader/boot_modules.h"

#include "formats/mbi.h"
#include "loader/globals.h"
#include "qvlibc/fatal.h"
#include "port/port.h"
#include "qvlibc/stdio.h"
#include "qvlibc/string.h"

namespace {

// Counts the terminating NUL and rounds up to a multiple of 8: "abc" takes 8 bytes, an
// eight-character string 16.
uint64_t copy_size(const char *s) { return (strlen(s) + 1 + 7) & ~uint64_t(7); }

} // namespace

// Works in two passes: the first adds up header, entries and strings to size one block, the second
// fills it. Both use copy_size, so the strings end exactly where the sizing said.
qvutil_qvmod_info *Boot_modules_image_mode::construct_mbi(uint64_t modaddr, Internal_module_list *internal) {
  const unsigned records = num_modules();
  const unsigned mod_count = records + internal->count;
  qv_assert(mod_count >= 1);

  uint64_t size = mbi::header_size + uint64_t(mbi::entry_size) * mod_count;
  for (unsigned i = 0; i < records; ++i)
    size += copy_size(module_cmdline(i));
  for (Internal_module *m = internal->first; m; m = m->next)
    size += copy_size(m->name);

  const uint64_t alloc = (size + 4095) & ~uint64_t(4095);
  const uint64_t block = mem->find_free_ram(alloc, 0, ~0ull, 12, -1);
  if (block == 0)
    panic("fatal: could not allocate MBI memory: %lu bytes\n", (unsigned long)alloc);
  // Recorded before move_modules runs, which panics if a module's target starts inside a recorded
  // region.
  regions->add(Region::start_size(block, alloc, ".mbi_rt", Region::Root, Region::Sub_root_task));

  uint8_t *b = port::phys_bytes(block);
  memset(b, 0, size);
  fmt::wr64(b + mbi::off_mods, block + mbi::header_size);
  // Covers the boot image's records only; the loop over internal modules raises it by one per
  // entry.
  fmt::wr32(b + mbi::off_mods_count, records);

  for (unsigned i = 0; i < records; ++i) {
    Module m = module(i);
    if (m.size() == 0)
      panic("Module %hu '%s' empty, modules must not have zero size.", (unsigned short)i, m.name);
  }

  // Has to come before the entries are written, since moving a module changes the start that
  // module(i) reports.
  move_modules(modaddr);
  // move_module records its regions with sub-type 0, so they are retagged here.
  for (Region *r = regions->begin(); r != regions->end(); ++r)
    if (r->name() == mod_region_name)
      r->sub_type(Region::Sub_root_task);
  regions->optimize();

  uint64_t copy = block + mbi::header_size + uint64_t(mbi::entry_size) * mod_count;
  // Takes the entry index, not the record index, and advances the shared copy cursor.
  auto put_string = [&](unsigned e, const char *s) {
    const uint64_t len = strlen(s) + 1;
    memcpy(port::phys_bytes(copy), s, len);
    fmt::wr64(b + mbi::header_size + e * mbi::entry_size + mbi::ent_off_cmdline, copy);
    copy += copy_size(s);
  };
  // Kernel, root pager and root task first, so that entry 0 carries the
  // kernel's command line; then every other record.
  mbi::for_each_record_in_entry_order(records, module_kind, [&](unsigned i, unsigned entry) {
    const unsigned kind = module_kind(i);
    uint8_t *e = b + mbi::header_size + entry * mbi::entry_size;
    put_string(entry, module_cmdline(i));
    Module m = module(i);
    fmt::wr64(e + mbi::ent_off_start, m.start);
    // The end is exclusive.
    fmt::wr64(e + mbi::ent_off_end, m.start + m.size());
    fmt::wr64(e + mbi::ent_off_kind, kind);
  });
  for (Internal_module *m = internal->first; m; m = m->next) {
    const unsigned i = fmt::rd32(b + mbi::off_mods_count);
    fmt::wr32(b + mbi::off_mods_count, i + 1);
    uint8_t *e = b + mbi::header_size + i * mbi::entry_size;
    put_string(i, m->name);
    // The module writes its own range; the event log also keeps this pointer and fills in the
    // range later, in measure_boot.
    m->set_range(e);
    fmt::wr64(e + mbi::ent_off_kind, 0);
  }
  return reinterpret_cast<qvutil_qvmod_info *>(b);
}
