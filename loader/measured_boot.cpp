// Measured boot through the firmware's TCG2 protocol.
//
// The measurements are made once the modules lie where the root task will
// find them and before anything else is loaded, so the measured bytes are
// the image's own (qvimage predicts the PCRs from the file). The event
// log is copied into RAM of the loader's own: the firmware's copy lives
// in memory the kernel does not know about.
#include "loader/measured_boot.h"

#include "drivers/efi_firmware.h"
#include "formats/boot_measurements.h"
#include "formats/mbi.h"
#include "formats/tcg2.h"
#include "loader/boot_modules.h"
#include "loader/globals.h"
#include "loader/platform.h"
#include "port/firmware.h"
#include "port/port.h"
#include "qvlibc/stdio.h"
#include "qvlibc/string.h"

const char event_log_module_name[] = ".tcg_log";

namespace {

constexpr uint64_t page = 4096;
uint64_t page_up(uint64_t v) { return (v + page - 1) & ~(page - 1); }

const char event_record_region[] = ".tcg_event";
// A log longer than this is not believed (the firmware's own area is a
// few dozen KiB).
constexpr uint64_t max_log_size = 16ull << 20;

// The entry the module information block gave the event log, so that its
// range can be written once the log is complete. Until then, and when no
// log can be had, the entry says 0 to 0 (like ".fdt" without a tree).
class Event_log_module : public Internal_module {
public:
  Event_log_module() : Internal_module(event_log_module_name) {}
  void set_range(uint8_t *e) override {
    entry = e;
    fmt::wr64(e + mbi::ent_off_start, 0);
    fmt::wr64(e + mbi::ent_off_end, 0);
  }
  uint8_t *entry = nullptr;
};

struct Measured_boot_state {
  bool active;
  Event_log_module *module;
};
Measured_boot_state state;

Event_log_module *event_log_module() {
  static Event_log_module m;
  return &m;
}

measure::Bytes string_bytes(const char *s) {
  return measure::Bytes{reinterpret_cast<const uint8_t *>(s), strlen(s)};
}

// The records as they are after placement: their data offsets follow the
// moved modules.
class Placed_image : public measure::Image_view {
public:
  unsigned records() const override { return plat->boot_modules()->num_modules(); }
  unsigned kind(unsigned r) const override { return module_kind(r); }
  measure::Bytes contents(unsigned r) const override {
    const Module m = plat->boot_modules()->module(r);
    return measure::Bytes{port::phys_bytes(m.start), m.size()};
  }
  measure::Bytes name(unsigned r) const override { return string_bytes(plat->boot_modules()->module(r).name); }
  measure::Bytes cmdline(unsigned r) const override { return string_bytes(module_cmdline(r)); }
  measure::Bytes loader_cmdline() const override { return string_bytes(::loader_cmdline()); }
};

void warn_failed(const measure::Event &e, uint64_t status) {
  const int n = int(e.name.size);
  const char *name = reinterpret_cast<const char *>(e.name.data);
  switch (e.subject) {
  case measure::Subject::contents:
    printf("  WARNING: TPM: measuring module '%.*s' into PCR %u failed (status 0x%lx)\n", n, name,
           unsigned(e.pcr), (unsigned long)status);
    break;
  case measure::Subject::cmdline:
    printf("  WARNING: TPM: measuring the command line of module '%.*s' into PCR %u failed (status 0x%lx)\n", n,
           name, unsigned(e.pcr), (unsigned long)status);
    break;
  case measure::Subject::loader_cmdline:
    printf("  WARNING: TPM: measuring the loader command line into PCR %u failed (status 0x%lx)\n",
           unsigned(e.pcr), (unsigned long)status);
    break;
  }
}

// Every event record is built in one scratch block, sized for the largest
// and recorded in the regions list only while the measurements run.
void measure_all(const Placed_image &img) {
  uint64_t largest = 0;
  measure::for_each_event(img, [&](const measure::Event &e) {
    if (e.data_size > largest) largest = e.data_size;
  });
  const uint64_t size = page_up(tcg2::event_off_data + largest);
  const uint64_t block = mem->find_free_ram(size, 0, ~0ull, 12, -1);
  if (block == 0) {
    printf("  WARNING: TPM: no RAM for an event record of %lu bytes: nothing measured\n",
           (unsigned long)(tcg2::event_off_data + largest));
    return;
  }
  const Region scratch = Region::start_size(block, size, event_record_region, Region::Boot, 0);
  regions->add(scratch);
  uint8_t *record = port::phys_bytes(block);
  measure::for_each_event(img, [&](const measure::Event &e) {
    tcg2::write_event_header(record, e.pcr, e.type, uint32_t(e.data_size));
    measure::write_event_data(e, record + tcg2::event_off_data);
    const uint64_t data = e.measured.size ? port::ptr_to_phys(e.measured.data) : 0;
    const uint64_t status = port::fw::tcg2_hash_log_extend_event(data, e.measured.size, record);
    if (status != 0) warn_failed(e, status);
  });
  regions->sub(scratch);
}

void hand_over_log() {
  uint64_t location = 0, last = 0;
  bool truncated = false;
  const uint64_t status = port::fw::tcg2_get_event_log(&location, &last, &truncated);
  if (status != 0 || location == 0) {
    printf("  WARNING: TPM: the firmware gave no event log (status 0x%lx)\n", (unsigned long)status);
    return;
  }
  const uint64_t last_offset = last ? last - location : 0;
  const uint64_t size = last < location || last_offset >= max_log_size
                            ? 0
                            : tcg2::log_size(port::phys_bytes(location), size_t(last_offset), size_t(max_log_size));
  if (size == 0) {
    printf("  WARNING: TPM: the firmware's event log at %lx is damaged: not handed over\n",
           (unsigned long)location);
    return;
  }
  if (truncated)
    printf("  WARNING: TPM: the firmware's event log is truncated: it cannot be replayed\n");
  const uint64_t alloc = page_up(size);
  const uint64_t block = mem->find_free_ram(alloc, 0, ~0ull, 12, -1);
  if (block == 0) {
    printf("  WARNING: TPM: no RAM for the event log (%lu bytes): not handed over\n", (unsigned long)size);
    return;
  }
  regions->add(Region::start_size(block, alloc, event_log_module_name, Region::Root, 7));
  uint8_t *to = port::phys_bytes(block);
  memcpy(to, port::phys_bytes(location), size);
  memset(to + size, 0, alloc - size);
  fmt::wr64(state.module->entry + mbi::ent_off_start, block);
  fmt::wr64(state.module->entry + mbi::ent_off_end, block + size);
}

} // namespace

void attach_event_log(Internal_module_list *list) {
  state.active = false;
  state.module = event_log_module();
  state.module->entry = nullptr;
  if (!efi_firmware.system_table)
    return;   // the direct entry: no firmware, nothing measured
  uint8_t cap[tcg2::cap_size];
  if (!port::fw::tcg2_capability(cap) || cap[tcg2::cap_off_tpm_present] == 0)
    return;
  state.active = true;
  list->push_front(state.module);
}

void measure_boot() {
  if (!state.active || !state.module->entry)
    return;
  measure_all(Placed_image());
  hand_over_log();
}
