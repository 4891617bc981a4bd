// The simulated firmware behind port::fw: a console output that collects
// text, a key queue, a configuration table, a memory map, ResetSystem,
// Exit and a variable store.

#include <algorithm>
#include <cstdio>

#include "port/host/core.h"
#include "port/host/model_support.h"
#include "port/host/sim.h"

namespace sim {
namespace {
// Keeps one global state object that stands in for the firmware. The port::fw functions read and
// change it, while firmware() hands out the same object so that other code can fill it before a
// run and look at it afterwards. Error flags in that state make single calls fail on demand. Text
// goes through conout to both the state and the console, Exit and a reset end the run, and page
// claims rewrite the memory map that later claims and map walks see.
Firmware fw_state;
// Stand-ins for the handles the firmware passes to the entry; only their
// addresses matter.
struct Opaque { char tag[16]; };
Opaque table_object{"system table"};
Opaque image_object{"image handle"};

void conout(char16_t c) {
  fw_state.conout.push_back(c);
  // The state keeps the full 16-bit unit, but the console gets only its low byte: 0x20ac arrives
  // there as 0xac.
  console_append(static_cast<char>(c & 0xff));
}
} // namespace

Firmware &firmware() { return fw_state; }
void *system_table() { return &table_object; }

void firmware_exit(uint64_t status, const uint16_t *data, size_t length) {
  fw_state.exit.called = true;
  fw_state.exit.status = status;
  // Copied before the run ends, because exit_image passes an array on its own stack. The length
  // counts 16-bit units, and no terminator is needed.
  fw_state.exit.data.assign(reinterpret_cast<const char16_t *>(data), length);
  // Kept outside this frame: the run ends by a jump past it.
  static char reason[80];
  std::snprintf(reason, sizeof reason, "the loader returned to the firmware with Exit, status 0x%llx",
                static_cast<unsigned long long>(status));
  end_run_text(End::Exit, reason);
}
void *image_handle() { return &image_object; }
// Assigns into the same object, so references from firmware() stay valid, but references to
// elements of its old containers do not.
void reset_firmware() { fw_state = Firmware{}; }

} // namespace sim

namespace port {
namespace fw {

void initialize_lib(void *, void *) { sim::fw_state.lib_initialized = true; }

// gnu-efi's Print puts a carriage return in front of every line feed.
void print(const char *ascii) {
  for (; *ascii; ++ascii) {
    if (*ascii == '\n') sim::conout(u'\r');
    // The cast prevents sign extension where char is signed: byte 0xe9 becomes 0x00e9, not 0xffe9.
    sim::conout(static_cast<unsigned char>(*ascii));
  }
}

void output_string(void *, const uint16_t *text) {
  for (; *text; ++text) sim::conout(*text);
}

bool read_key(void *, uint16_t *scan_code, uint16_t *unicode_char) {
  auto &keys = sim::fw_state.keys;
  // With the injected error the key stays queued and can still be read once the flag is cleared.
  bool got = !keys.empty() && !sim::fw_state.read_key_error;
  if (got) {
    *scan_code = keys.front().scan_code;
    *unicode_char = keys.front().unicode_char;
    keys.pop_front();
  }
  // Failed polls are reported too, since a run of consecutive empty ones is how input starvation
  // is noticed.
  sim::note_input_poll(got);
  return got;
}

bool get_configuration_table(const Guid &guid, void **table) {
  for (const sim::Config_entry &e : sim::fw_state.configuration) {
    bool same = true;
    for (int i = 0; i < 16; ++i) same = same && e.guid.bytes[i] == guid.bytes[i];
    if (same) {
      *table = e.table;
      return true;
    }
  }
  return false;
}

bool reset_system() {
  // False tells the caller that no reset happened and it must carry on; otherwise the run ends
  // here.
  if (!sim::fw_state.runtime_reset || sim::fw_state.reset_ignored) return false;
  sim::end_run_text(sim::End::Reset, "firmware ResetSystem");
}

void exit_image(void *, uint64_t status, const char *exit_data) {
  if (!sim::fw_state.boot_services) return;
  // Widened byte by byte, as the target's seam does.
  uint16_t data[512];
  size_t n = 0;
  // Null text gives length 0, and text beyond 512 characters is cut off.
  while (exit_data && exit_data[n] && n < sizeof data / sizeof data[0]) {
    data[n] = static_cast<unsigned char>(exit_data[n]);
    ++n;
  }
  sim::firmware_exit(status, data, n);
}

namespace {
constexpr uint64_t efi_invalid_parameter = efi_error_bit | 2;
constexpr uint64_t efi_device_error = efi_error_bit | 7;
constexpr uint32_t variable_non_volatile = 1, variable_boot_access = 2, variable_runtime_access = 4;

std::u16string name_of(const uint16_t *name) {
  std::u16string n;
  for (; name && *name; ++name) n.push_back(char16_t(*name));
  return n;
}

// The iterator holds only until the variable list next grows or shrinks.
std::vector<sim::Variable>::iterator find_variable(const std::u16string &name, const Guid &guid) {
  std::vector<sim::Variable> &vars = sim::fw_state.variables;
  for (auto it = vars.begin(); it != vars.end(); ++it)
    if (it->name == name && std::equal(guid.bytes, guid.bytes + 16, it->guid.bytes)) return it;
  return vars.end();
}
} // namespace

uint64_t get_variable(const uint16_t *name, const Guid &guid, uint32_t *attributes, uint64_t *size, void *data) {
  if (!name || !*name || !size) return efi_invalid_parameter;
  auto it = find_variable(name_of(name), guid);
  if (it == sim::fw_state.variables.end()) return status_not_found;
  // The size is both input and output, so the caller's room is saved before the needed size
  // overwrites it. With room 4 and 10 stored bytes, the caller gets 10 back and nothing is copied.
  const uint64_t room = *size;
  *size = it->data.size();
  if (attributes) *attributes = it->attributes;
  if (room < it->data.size()) return status_buffer_too_small;
  // Checked after the room, so a query with size 0 and null data learns the size of a non-empty
  // variable instead of failing as invalid.
  if (!data) return efi_invalid_parameter;
  std::copy(it->data.begin(), it->data.end(), static_cast<uint8_t *>(data));
  return 0;
}

uint64_t set_variable(const uint16_t *name, const Guid &guid, uint32_t attributes, uint64_t size,
                      const void *data) {
  if (!name || !*name) return efi_invalid_parameter;
  if (sim::fw_state.set_variable_error) return efi_device_error;
  const std::u16string n = name_of(name);
  auto it = find_variable(n, guid);
  // Size 0 or no access attribute deletes the variable, as in UEFI.
  if (size == 0 || !(attributes & (variable_boot_access | variable_runtime_access))) {
    if (it == sim::fw_state.variables.end()) return status_not_found;
    sim::fw_state.variables.erase(it);
    return 0;
  }
  // Non-volatile without boot-services access is not a variable anyone can set.
  if ((attributes & variable_non_volatile) && !(attributes & variable_boot_access)) return efi_invalid_parameter;
  if (!data) return efi_invalid_parameter;
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  if (it == sim::fw_state.variables.end()) {
    sim::Variable v;
    v.name = n;
    v.guid = guid;
    sim::fw_state.variables.push_back(v);
    // Adding an element may move the whole list, so the iterator is taken afresh.
    it = sim::fw_state.variables.end() - 1;
  }
  it->attributes = attributes;
  it->data.assign(bytes, bytes + size);
  return 0;
}

// The visitor must not claim pages: that replaces the list being walked.
bool for_each_memory_descriptor(void (*visit)(const Memory_descriptor &, void *ctx), void *ctx) {
  if (!sim::fw_state.boot_services || sim::fw_state.memory_map_error) return false;
  for (const Memory_descriptor &d : sim::fw_state.memory_map) visit(d, ctx);
  return true;
}

namespace {
constexpr uint64_t page_size = 4096;

// True if every page of [begin, end) lies in conventional memory of the map.
bool all_free(uint64_t begin, uint64_t end) {
  // The map need not be sorted, as each round searches it from the start for the descriptor
  // holding the current address. With free ranges [0x1000, 0x3000) and [0x3000, 0x5000), a request
  // for [0x2000, 0x4000) steps from 0x2000 to 0x3000 to 0x5000 and succeeds. A round that finds
  // nothing ends the search.
  uint64_t at = begin;
  bool progress = true;
  while (at < end && progress) {
    progress = false;
    for (const Memory_descriptor &d : sim::fw_state.memory_map) {
      uint64_t e = d.physical_start + d.number_of_pages * page_size;
      if (d.type == conventional_memory && d.physical_start <= at && at < e) {
        at = e;
        progress = true;
        break;
      }
    }
  }
  return at >= end;
}

// Gives [begin, end) the claimed type: descriptors are split where needed.
void retype(uint64_t begin, uint64_t end, uint32_t type) {
  std::vector<Memory_descriptor> out;
  for (const Memory_descriptor &d : sim::fw_state.memory_map) {
    uint64_t b = d.physical_start, e = b + d.number_of_pages * page_size;
    if (e <= begin || b >= end) {
      out.push_back(d);
      continue;
    }
    // The overlap is cut out and the rest keeps its type. Claiming [0x2000, 0x3000) from [0x1000,
    // 0x5000) leaves pieces of 1, 1 and 2 pages, all with the old attribute.
    uint64_t cb = b > begin ? b : begin, ce = e < end ? e : end;
    if (b < cb) out.push_back({d.type, b, (cb - b) / page_size, d.attribute});
    out.push_back({type, cb, (ce - cb) / page_size, d.attribute});
    if (ce < e) out.push_back({d.type, ce, (e - ce) / page_size, d.attribute});
  }
  sim::fw_state.memory_map = out;
}
} // namespace

bool allocate_pages(uint64_t address, uint64_t pages, uint32_t memory_type) {
  sim::Firmware &fw = sim::fw_state;
  // The page bound must come before all_free, because a wrapped end would look like an empty range
  // and pass. For address 0xfffffffffffff000 the bound is 0, so even one page is refused.
  bool ok = fw.boot_services && !fw.allocate_pages_error && pages != 0 && address % page_size == 0 &&
            pages <= (~address >> 12) && all_free(address, address + pages * page_size);
  // Refused claims are recorded as well, with their outcome.
  fw.page_claims.push_back({address, pages, memory_type, ok});
  if (ok) retype(address, address + pages * page_size, memory_type);
  return ok;
}

} // namespace fw
} // namespace port
