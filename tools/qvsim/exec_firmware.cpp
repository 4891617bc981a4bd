#include "tools/qvsim/exec_firmware.h"

#include <string.h>
#include <sys/mman.h>

#include "formats/format_error.h"
#include "formats/tcg2.h"
#include "port/firmware.h"
#include "port/host/sim.h"

namespace qvsim {

namespace {

// Guest layout inside the firmware's memory.
constexpr uint64_t trap_page = guest_fw_base;            // one `ret` per service
constexpr uint64_t tables = guest_fw_base + 0x2000;
constexpr uint64_t st_at = tables, bs_at = tables + 0x100, rt_at = tables + 0x300, conout_at = tables + 0x400,
                   conout_mode_at = tables + 0x480, conin_at = tables + 0x500, loaded_image_at = tables + 0x600,
                   handles_at = tables + 0x700, vendor_at = tables + 0x800,
                   tcg2_at = tables + 0x900;   // the TCG2 protocol's seven functions
constexpr uint64_t config_at = guest_fw_base + 0x3000;   // up to 64 entries of 24 bytes
constexpr uint64_t config_data_at = guest_fw_base + 0x4000;   // copies of the tables, 4 KiB each
constexpr unsigned max_config = 16;
constexpr uint64_t pool_at = guest_fw_base + 0x20000, pool_end = guest_fw_base + 0x200000;
// Where the CPU sees the TPM model's event log: the model keeps it above
// the physical addresses the CPU can reach with the MMU off (40 bits).
constexpr uint64_t tcg2_log_at = guest_fw_base + 0x100000000ull;

constexpr uint32_t ret_insn = 0xd65f03c0, eret_insn = 0xd69f03e0;
constexpr uint64_t efi_error = 1ull << 63;
constexpr uint64_t efi_success = 0, efi_invalid_parameter = efi_error | 2, efi_unsupported = efi_error | 3,
                   efi_buffer_too_small = efi_error | 5, efi_not_ready = efi_error | 6,
                   efi_device_error = efi_error | 7, efi_out_of_resources = efi_error | 9,
                   efi_not_found = efi_error | 14;
constexpr uint32_t descriptor_size = 48;   // what real firmware reports: larger than the structure

const uint8_t loaded_image_guid[16] = {0xa1, 0x31, 0x1b, 0x5b, 0x62, 0x95, 0xd2, 0x11,
                                       0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b};

void put64(uc_engine *uc, uint64_t at, uint64_t v) { uc_mem_write(uc, at, &v, 8); }
void put32(uc_engine *uc, uint64_t at, uint32_t v) { uc_mem_write(uc, at, &v, 4); }
uint64_t get64(uc_engine *uc, uint64_t at) {
  uint64_t v = 0;
  uc_mem_read(uc, at, &v, 8);
  return v;
}

// A service that ends the run (a reset, input starvation) stops the CPU.
bool serve_host(uc_engine *uc, const std::function<void()> &f) {
  if (!sim::catch_end(f)) return false;
  uc_emu_stop(uc);
  return true;
}

} // namespace

uint64_t Guest_firmware::add_trap(const char *name, Service serve) {
  uint64_t at = trap_page + 4 * _traps.size();
  _traps.push_back({name, serve});
  put32(_uc, at, ret_insn);
  return at;
}

void Guest_firmware::put_table(uint64_t at, uint64_t signature, uint32_t header_size,
                               const std::vector<uint64_t> &functions) {
  put64(_uc, at, signature);
  put32(_uc, at + 8, 2u << 16 | 70);   // revision 2.70
  put32(_uc, at + 12, header_size);
  for (size_t i = 0; i < functions.size(); ++i) put64(_uc, at + 24 + 8 * i, functions[i]);
}

void Guest_firmware::install(uc_engine *uc) {
  _uc = uc;
  for (const sim::Bank &b : sim::ram_banks())
    if (b.base < guest_fw_base + guest_fw_size && guest_fw_base < b.base + b.size)
      throw bimg::Input_error("a RAM bank overlaps the simulated firmware's memory at " +
                                  std::to_string(guest_fw_base),
                              "--ram");
  void *m = mmap(nullptr, guest_fw_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw bimg::Input_error("cannot allocate the simulated firmware's memory");
  _memory = static_cast<uint8_t *>(m);
  if (uc_mem_map_ptr(uc, guest_fw_base, guest_fw_size, UC_PROT_ALL, _memory) != UC_ERR_OK)
    throw bimg::Input_error("cannot map the simulated firmware's memory");
  uc_hook h;
  if (uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&Guest_firmware::on_trap), this, trap_page,
                  trap_page + 0xfff) != UC_ERR_OK)
    throw bimg::Input_error("cannot hook the simulated firmware's services");
}

void Guest_firmware::release() {
  if (_memory) munmap(_memory, guest_fw_size);
  *this = Guest_firmware();
}

void Guest_firmware::write_tables(const Placed_image &img) {
  uc_engine *uc = _uc;
  memset(_memory, 0, guest_fw_size);
  _traps.clear();
  returned = false;
  return_status = 0;
  _map_key = 1;
  put32(uc, eret_stub(), eret_insn);
  _pool_next = pool_at;

  // Boot services: the 44 functions in table order.
  const uint64_t u = 0;
  std::vector<uint64_t> bs(44, u);
  auto trap = [&](const char *n, Service s) { return add_trap(n, s); };
  const char *bs_names[44] = {"RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap",
                              "AllocatePool", "FreePool", "CreateEvent", "SetTimer", "WaitForEvent",
                              "SignalEvent", "CloseEvent", "CheckEvent", "InstallProtocolInterface",
                              "ReinstallProtocolInterface", "UninstallProtocolInterface", "HandleProtocol",
                              "Reserved", "RegisterProtocolNotify", "LocateHandle", "LocateDevicePath",
                              "InstallConfigurationTable", "LoadImage", "StartImage", "Exit", "UnloadImage",
                              "ExitBootServices", "GetNextMonotonicCount", "Stall", "SetWatchdogTimer",
                              "ConnectController", "DisconnectController", "OpenProtocol", "CloseProtocol",
                              "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer",
                              "LocateProtocol", "InstallMultipleProtocolInterfaces",
                              "UninstallMultipleProtocolInterfaces", "CalculateCrc32", "CopyMem", "SetMem",
                              "CreateEventEx"};
  for (unsigned i = 0; i < 44; ++i) {
    Service s = &Guest_firmware::unsupported;
    switch (i) {
    case 0: case 1: case 6: case 28: case 29: case 33: s = &Guest_firmware::success; break;
    case 2: s = &Guest_firmware::allocate_pages; break;
    case 4: s = &Guest_firmware::get_memory_map; break;
    case 5: s = &Guest_firmware::allocate_pool; break;
    case 16: case 32: s = &Guest_firmware::handle_protocol; break;
    case 19: case 36: s = &Guest_firmware::not_found; break;
    case 37: s = &Guest_firmware::locate_protocol; break;
    case 24: s = &Guest_firmware::exit_image; break;
    case 41: s = &Guest_firmware::copy_mem; break;
    case 42: s = &Guest_firmware::set_mem; break;
    }
    bs[i] = trap(bs_names[i], s);
  }
  put_table(bs_at, 0x56524553544f4f42ull, 24 + 44 * 8, bs);   // "BOOTSERV"

  const sim::Firmware &fw = sim::firmware();
  const char *rt_names[14] = {"GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap",
                              "ConvertPointer", "GetVariable", "GetNextVariableName", "SetVariable",
                              "GetNextHighMonotonicCount", "ResetSystem", "UpdateCapsule",
                              "QueryCapsuleCapabilities", "QueryVariableInfo"};
  std::vector<uint64_t> rt(14, u);
  for (unsigned i = 0; i < 14; ++i) {
    if (i == 10 && !fw.runtime_reset) continue;   // no ResetSystem: the slot stays empty
    rt[i] = trap(rt_names[i], i == 6    ? &Guest_firmware::get_variable
                              : i == 8  ? &Guest_firmware::set_variable
                              : i == 10 ? &Guest_firmware::reset_system
                                        : &Guest_firmware::unsupported);
  }
  put_table(rt_at, 0x56524553544e5552ull, 24 + 14 * 8, rt);   // "RUNTSERV"

  // ConOut: Reset, OutputString, TestString, QueryMode, SetMode,
  // SetAttribute, ClearScreen, SetCursorPosition, EnableCursor, Mode.
  const char *out_names[9] = {"ConOut.Reset", "ConOut.OutputString", "ConOut.TestString", "ConOut.QueryMode",
                              "ConOut.SetMode", "ConOut.SetAttribute", "ConOut.ClearScreen",
                              "ConOut.SetCursorPosition", "ConOut.EnableCursor"};
  for (unsigned i = 0; i < 9; ++i)
    put64(uc, conout_at + 8 * i, trap(out_names[i], i == 1 ? &Guest_firmware::output_string
                                                   : i == 3 ? &Guest_firmware::unsupported
                                                            : &Guest_firmware::success));
  put64(uc, conout_at + 72, conout_mode_at);
  put32(uc, conout_mode_at, 1);        // MaxMode; mode 0 (80x25), attribute 0x07
  put32(uc, conout_mode_at + 8, 7);
  put64(uc, conin_at, trap("ConIn.Reset", &Guest_firmware::success));
  put64(uc, conin_at + 8, trap("ConIn.ReadKeyStroke", &Guest_firmware::read_key_stroke));

  // TCG2: GetCapability, GetEventLog, HashLogExtendEvent, then four the
  // loader does not use. LocateProtocol finds it only with a TPM (--tpm).
  const Service tcg2_services[7] = {&Guest_firmware::tcg2_get_capability, &Guest_firmware::tcg2_get_event_log,
                                    &Guest_firmware::tcg2_hash_log_extend_event, &Guest_firmware::unsupported,
                                    &Guest_firmware::unsupported, &Guest_firmware::unsupported,
                                    &Guest_firmware::unsupported};
  const char *tcg2_names[7] = {"Tcg2.GetCapability", "Tcg2.GetEventLog", "Tcg2.HashLogExtendEvent",
                               "Tcg2.SubmitCommand", "Tcg2.GetActivePcrBanks", "Tcg2.SetActivePcrBanks",
                               "Tcg2.GetResultOfSetActivePcrBanks"};
  for (unsigned i = 0; i < 7; ++i) put64(uc, tcg2_at + 8 * i, trap(tcg2_names[i], tcg2_services[i]));

  _return_trap = trap("return to firmware", &Guest_firmware::back_from_loader);

  // The image handle, the console handles, and the loaded-image protocol.
  _image_handle = handles_at;
  _loaded_image = loaded_image_at;
  put32(uc, loaded_image_at, 0x1000);                 // Revision
  put64(uc, loaded_image_at + 16, st_at);             // SystemTable
  put64(uc, loaded_image_at + 64, img.load);          // ImageBase
  put64(uc, loaded_image_at + 72, img.size);          // ImageSize
  put32(uc, loaded_image_at + 80, port::fw::loader_code);
  put32(uc, loaded_image_at + 84, port::fw::loader_data);
  const char16_t vendor[] = u"qvsim";
  uc_mem_write(uc, vendor_at, vendor, sizeof vendor);

  // The configuration table: each entry's table in guest memory. A table
  // inside simulated RAM (a host pointer there, or its physical address)
  // is passed where it lies; one the firmware model holds elsewhere is
  // copied (table_size bytes) into firmware memory.
  unsigned n = 0;
  for (const sim::Config_entry &e : fw.configuration) {
    if (n == max_config) break;
    uint64_t host = reinterpret_cast<uintptr_t>(e.table), guest;
    if (host >= sim::phys_offset && host - sim::phys_offset < sim::phys_limit) {
      guest = host - sim::phys_offset;
    } else if (sim::is_ram(host)) {   // the entry holds a physical address already (the tree)
      guest = host;
    } else {
      guest = config_data_at + 0x1000 * n;
      if (e.table && e.table_size) uc_mem_write(uc, guest, e.table, e.table_size < 0x1000 ? e.table_size : 0x1000);
    }
    uc_mem_write(uc, config_at + 24 * n, e.guid.bytes, 16);
    put64(uc, config_at + 24 * n + 16, guest);
    ++n;
  }

  // The system table.
  std::vector<uint64_t> none;
  put_table(st_at, 0x5453595320494249ull, 120, none);   // "IBI SYST"
  put64(uc, st_at + 24, vendor_at);
  put32(uc, st_at + 32, 0x10000);
  put64(uc, st_at + 40, handles_at + 16);   // ConsoleInHandle
  put64(uc, st_at + 48, conin_at);
  put64(uc, st_at + 56, handles_at + 32);   // ConsoleOutHandle
  put64(uc, st_at + 64, conout_at);
  put64(uc, st_at + 72, handles_at + 32);   // StandardErrorHandle
  put64(uc, st_at + 80, conout_at);
  put64(uc, st_at + 88, rt_at);
  put64(uc, st_at + 96, bs_at);
  put64(uc, st_at + 104, n);
  put64(uc, st_at + 112, config_at);
  _st = st_at;
}

void Guest_firmware::on_trap(uc_engine *uc, uint64_t address, uint32_t, void *self) {
  Guest_firmware &fw = *static_cast<Guest_firmware *>(self);
  size_t i = (address - trap_page) / 4;
  if (i >= fw._traps.size() || sim::end_recorded()) return;
  static const int arg_regs[8] = {UC_ARM64_REG_X0, UC_ARM64_REG_X1, UC_ARM64_REG_X2, UC_ARM64_REG_X3,
                                  UC_ARM64_REG_X4, UC_ARM64_REG_X5, UC_ARM64_REG_X6, UC_ARM64_REG_X7};
  uint64_t x[8];
  void *ptrs[8];
  for (int k = 0; k < 8; ++k) ptrs[k] = &x[k];
  uc_reg_read_batch(uc, const_cast<int *>(arg_regs), ptrs, 8);
  uint64_t status = (fw.*(fw._traps[i].serve))(x);
  uc_reg_write(uc, UC_ARM64_REG_X0, &status);
  if (fw.after_service) fw.after_service();
}

uint64_t Guest_firmware::unsupported(const uint64_t *) { return efi_unsupported; }
uint64_t Guest_firmware::success(const uint64_t *) { return efi_success; }
uint64_t Guest_firmware::not_found(const uint64_t *) { return efi_not_found; }

uint64_t Guest_firmware::output_string(const uint64_t *x) {
  std::vector<uint16_t> text;
  for (uint64_t a = x[1];; a += 2) {
    uint16_t c = 0;
    if (uc_mem_read(_uc, a, &c, 2) != UC_ERR_OK) return efi_invalid_parameter;
    text.push_back(c);
    if (!c || text.size() > 0x10000) break;
  }
  text.back() = 0;
  serve_host(_uc, [&] { port::fw::output_string(nullptr, text.data()); });
  return efi_success;
}

uint64_t Guest_firmware::read_key_stroke(const uint64_t *x) {
  uint16_t key[2] = {0, 0};
  bool got = false;
  if (serve_host(_uc, [&] { got = port::fw::read_key(nullptr, &key[0], &key[1]); })) return efi_not_ready;
  if (!got) return sim::firmware().read_key_error ? efi_device_error : efi_not_ready;
  uc_mem_write(_uc, x[1], key, sizeof key);
  return efi_success;
}

uint64_t Guest_firmware::handle_protocol(const uint64_t *x) {
  uint8_t guid[16];
  if (uc_mem_read(_uc, x[1], guid, 16) != UC_ERR_OK) return efi_invalid_parameter;
  if (x[0] != _image_handle || memcmp(guid, loaded_image_guid, 16) != 0) return efi_unsupported;
  if (x[2]) put64(_uc, x[2], _loaded_image);
  return efi_success;
}

uint64_t Guest_firmware::locate_protocol(const uint64_t *x) {
  uint8_t guid[16];
  if (!x[0] || !x[2] || uc_mem_read(_uc, x[0], guid, 16) != UC_ERR_OK) return efi_invalid_parameter;
  if (memcmp(guid, tcg2::protocol_guid, 16) != 0 || !sim::firmware().tcg2.offered) return efi_not_found;
  put64(_uc, x[2], tcg2_at);
  return efi_success;
}

// The TPM model writes its event log into a bank of simulated RAM it adds
// when the log is begun; the CPU sees that bank at tcg2_log_at from then on.
void Guest_firmware::map_tcg2_log() {
  const uint64_t size = sim::firmware().tcg2.log_capacity;
  if (_tcg2_log_mapped || !sim::is_ram(sim::tcg2_log_base, size)) return;
  for (const sim::Bank &b : sim::ram_banks())
    if (b.base < tcg2_log_at + size && tcg2_log_at < b.base + b.size)
      throw bimg::Input_error("a RAM bank overlaps the simulated TPM's event log at " + std::to_string(tcg2_log_at),
                              "--ram");
  if (uc_mem_map_ptr(_uc, tcg2_log_at, size, UC_PROT_READ | UC_PROT_WRITE,
                     port::phys_bytes(sim::tcg2_log_base)) != UC_ERR_OK)
    throw bimg::Input_error("cannot map the simulated TPM's event log for the CPU");
  _tcg2_log_mapped = true;
}

uint64_t Guest_firmware::tcg2_get_capability(const uint64_t *x) {
  uint8_t cap[tcg2::cap_size];
  if (!x[1] || uc_mem_read(_uc, x[1], cap, sizeof cap) != UC_ERR_OK) return efi_invalid_parameter;
  const bool ok = port::fw::tcg2_capability(cap);
  map_tcg2_log();
  if (!ok) return efi_device_error;
  uc_mem_write(_uc, x[1], cap, sizeof cap);
  return efi_success;
}

uint64_t Guest_firmware::tcg2_hash_log_extend_event(const uint64_t *x) {
  // The record (packed): its Size first, then the header and the data.
  uint8_t size_field[4];
  if (!x[4] || uc_mem_read(_uc, x[4], size_field, 4) != UC_ERR_OK) return efi_invalid_parameter;
  uint32_t record_size;
  memcpy(&record_size, size_field, 4);
  if (record_size > 0x100000) return efi_invalid_parameter;
  std::vector<uint8_t> event(record_size > tcg2::event_off_data ? record_size : tcg2::event_off_data, 0);
  if (uc_mem_read(_uc, x[4], event.data(), record_size > 4 ? record_size : 4) != UC_ERR_OK)
    return efi_invalid_parameter;
  const uint64_t status = port::fw::tcg2_hash_log_extend_event(x[2], x[3], event.data());
  map_tcg2_log();
  return status;
}

uint64_t Guest_firmware::tcg2_get_event_log(const uint64_t *x) {
  uint64_t location = 0, last_entry = 0;
  bool truncated = false;
  const uint64_t status = port::fw::tcg2_get_event_log(&location, &last_entry, &truncated);
  map_tcg2_log();
  if (!status) {   // the model's addresses, as the CPU sees them
    location = location - sim::tcg2_log_base + tcg2_log_at;
    last_entry = last_entry - sim::tcg2_log_base + tcg2_log_at;
  }
  if (x[2]) put64(_uc, x[2], location);
  if (x[3]) put64(_uc, x[3], last_entry);
  const uint8_t t = truncated ? 1 : 0;
  if (x[4]) uc_mem_write(_uc, x[4], &t, 1);
  return status;
}

uint64_t Guest_firmware::allocate_pool(const uint64_t *x) {
  uint64_t size = (x[1] + 15) & ~15ull;
  if (size > pool_end - _pool_next) return efi_out_of_resources;
  put64(_uc, x[2], _pool_next);
  _pool_next += size;
  return efi_success;
}

uint64_t Guest_firmware::get_memory_map(const uint64_t *x) {
  std::vector<port::fw::Memory_descriptor> map;
  bool ok = false;
  if (serve_host(_uc, [&] {
        ok = port::fw::for_each_memory_descriptor(
            [](const port::fw::Memory_descriptor &d, void *ctx) {
              static_cast<std::vector<port::fw::Memory_descriptor> *>(ctx)->push_back(d);
            },
            &map);
      }))
    return efi_device_error;
  if (!ok) return efi_device_error;
  uint64_t need = map.size() * descriptor_size, have = get64(_uc, x[0]);
  put64(_uc, x[0], need);
  if (x[3]) put64(_uc, x[3], descriptor_size);
  if (x[4]) put32(_uc, x[4], 1);
  if (have < need || !x[1]) return efi_buffer_too_small;
  for (size_t i = 0; i < map.size(); ++i) {
    uint8_t d[descriptor_size] = {};
    memcpy(d, &map[i].type, 4);
    memcpy(d + 8, &map[i].physical_start, 8);
    memcpy(d + 24, &map[i].number_of_pages, 8);
    memcpy(d + 32, &map[i].attribute, 8);
    uc_mem_write(_uc, x[1] + i * descriptor_size, d, sizeof d);
  }
  if (x[2]) put64(_uc, x[2], _map_key);
  return efi_success;
}

uint64_t Guest_firmware::allocate_pages(const uint64_t *x) {
  constexpr uint64_t allocate_address = 2;
  if (x[0] != allocate_address || !x[3]) return efi_unsupported;
  uint64_t address = get64(_uc, x[3]);
  bool ok = false;
  serve_host(_uc, [&] { ok = port::fw::allocate_pages(address, x[2], uint32_t(x[1])); });
  if (!ok) return efi_not_found;
  ++_map_key;
  return efi_success;
}

uint64_t Guest_firmware::copy_mem(const uint64_t *x) {
  std::vector<uint8_t> b(x[2]);
  if (uc_mem_read(_uc, x[1], b.data(), b.size()) == UC_ERR_OK) uc_mem_write(_uc, x[0], b.data(), b.size());
  return efi_success;
}

uint64_t Guest_firmware::set_mem(const uint64_t *x) {
  std::vector<uint8_t> b(x[1], uint8_t(x[2]));
  uc_mem_write(_uc, x[0], b.data(), b.size());
  return efi_success;
}

uint64_t Guest_firmware::reset_system(const uint64_t *) {
  serve_host(_uc, [] { port::fw::reset_system(); });
  return efi_device_error;
}

// A NUL-terminated UCS-2 string of guest memory (at most limit
// characters); false if it cannot be read.
bool Guest_firmware::read_text16(uint64_t at, std::vector<uint16_t> *text, size_t limit) {
  text->clear();
  for (;; at += 2) {
    uint16_t c = 0;
    if (uc_mem_read(_uc, at, &c, 2) != UC_ERR_OK) return false;
    if (!c) break;
    if (text->size() == limit) return false;
    text->push_back(c);
  }
  text->push_back(0);
  return true;
}

uint64_t Guest_firmware::get_variable(const uint64_t *x) {
  std::vector<uint16_t> name;
  port::fw::Guid guid;
  if (!x[0] || !x[1] || !x[3] || !read_text16(x[0], &name, 1024) ||
      uc_mem_read(_uc, x[1], guid.bytes, 16) != UC_ERR_OK)
    return efi_invalid_parameter;
  uint64_t size = get64(_uc, x[3]);
  std::vector<uint8_t> data(size < 0x10000 ? size : 0x10000);
  uint32_t attributes = 0;
  uint64_t status = port::fw::get_variable(name.data(), guid, &attributes, &size, data.data());
  put64(_uc, x[3], size);
  if (x[2] && (status == efi_success || status == efi_buffer_too_small)) put32(_uc, x[2], attributes);
  if (status == efi_success && size) uc_mem_write(_uc, x[4], data.data(), size);
  return status;
}

uint64_t Guest_firmware::set_variable(const uint64_t *x) {
  std::vector<uint16_t> name;
  port::fw::Guid guid;
  if (!x[0] || !x[1] || !read_text16(x[0], &name, 1024) || uc_mem_read(_uc, x[1], guid.bytes, 16) != UC_ERR_OK ||
      x[3] > 0x10000)
    return efi_invalid_parameter;
  std::vector<uint8_t> data(x[3]);
  if (x[3] && uc_mem_read(_uc, x[4], data.data(), data.size()) != UC_ERR_OK) return efi_invalid_parameter;
  return port::fw::set_variable(name.data(), guid, uint32_t(x[2]), x[3], data.empty() ? nullptr : data.data());
}

// Exit ends the run in the firmware model, with the exit data's text.
uint64_t Guest_firmware::exit_image(const uint64_t *x) {
  std::vector<uint16_t> data;
  if (!x[2] || !x[3] || !read_text16(x[3], &data, x[2] / 2)) data.assign(1, 0);
  const uint64_t status = x[1];
  serve_host(_uc, [&] { sim::firmware_exit(status, data.data(), data.size() - 1); });
  return efi_success;
}

uint64_t Guest_firmware::back_from_loader(const uint64_t *x) {
  returned = true;
  return_status = x[0];
  uc_emu_stop(_uc);
  return x[0];
}

} // namespace qvsim
