/*
 * Gives AArch64 code running in Unicorn a UEFI to call: tables in guest memory whose function
 * pointers lead into one hooked page of `ret` instructions. The hook turns the address it hit into
 * an index into the trap list, runs that service on the host with x0 to x7 and leaves its status
 * in x0; the guest's own `ret` then returns to the caller. Services copy between guest memory and
 * host buffers and leave most real work to the firmware model. install() comes once per emulator,
 * write_tables() before each run, release() at the end. Traps, pool position and map key belong to
 * one run, while the mapping of the TPM log outlasts it.
 */
#include "tools/qvsim/exec_firmware.h"

#include <string.h>
#include <sys/mman.h>

#include <functional>

#include "formats/format_error.h"
#include "formats/tcg2.h"
#include "port/firmware.h"
#include "port/host/sim.h"

namespace qvsim {

namespace {

// Guest layout inside the firmware's memory.
constexpr uint64_t trap_page = guest_fw_base;            // one `ret` per service
// The gaps must hold what is written there: the boot services take 24 + 44 * 8 = 376 bytes of
// their 0x200, the runtime services 24 + 14 * 8 = 136 of their 0x100. A longer table needs the
// later addresses moved.
constexpr uint64_t tables = guest_fw_base + 0x2000;
constexpr uint64_t st_at = tables, bs_at = tables + 0x100, rt_at = tables + 0x300, conout_at = tables + 0x400,
                   conout_mode_at = tables + 0x480, conin_at = tables + 0x500, loaded_image_at = tables + 0x600,
                   handles_at = tables + 0x700, vendor_at = tables + 0x800,
                   tcg2_at = tables + 0x900;   // the TCG2 protocol's seven functions
constexpr uint64_t config_at = guest_fw_base + 0x3000;   // up to 64 entries of 24 bytes
// With max_config at 16 the copies end at guest_fw_base + 0x14000, below the pool. Raising the
// limit to 64 would run them into it.
constexpr uint64_t config_data_at = guest_fw_base + 0x4000;   // copies of the tables, 4 KiB each
constexpr unsigned max_config = 16;
// Handed out from the bottom up and not reused within a run.
constexpr uint64_t pool_at = guest_fw_base + 0x20000, pool_end = guest_fw_base + 0x200000;
// Where the CPU sees the TPM model's event log: the model keeps it above
// the physical addresses the CPU can reach with the MMU off (40 bits).
constexpr uint64_t tcg2_log_at = guest_fw_base + 0x100000000ull;

// The A64 encodings of `ret` (through x30) and `eret`.
constexpr uint32_t ret_insn = 0xd65f03c0, eret_insn = 0xd69f03e0;
// UEFI marks errors with the top bit of the 64-bit status, so a caller can tell them from success
// and warnings by sign.
constexpr uint64_t efi_error = 1ull << 63;
constexpr uint64_t efi_success = 0, efi_invalid_parameter = efi_error | 2, efi_unsupported = efi_error | 3,
                   efi_buffer_too_small = efi_error | 5, efi_not_ready = efi_error | 6,
                   efi_device_error = efi_error | 7, efi_out_of_resources = efi_error | 9,
                   efi_not_found = efi_error | 14;
constexpr uint32_t descriptor_size = 48;   // what real firmware reports: larger than the structure

// Kept in the byte order of guest memory, so that memcmp can compare it directly with the 16 bytes
// a caller passes.
const uint8_t loaded_image_guid[16] = {0xa1, 0x31, 0x1b, 0x5b, 0x62, 0x95, 0xd2, 0x11,
                                       0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b};

// These helpers copy the host's own representation, so they rely on the host being little-endian
// like the guest.
void put64(uc_engine *uc, uint64_t at, uint64_t v) { uc_mem_write(uc, at, &v, 8); }
void put32(uc_engine *uc, uint64_t at, uint32_t v) { uc_mem_write(uc, at, &v, 4); }
// An address that cannot be read gives 0.
uint64_t get64(uc_engine *uc, uint64_t at) {
  uint64_t v = 0;
  uc_mem_read(uc, at, &v, 8);
  return v;
}

// A service that ends the run (a reset, input starvation) stops the CPU.
bool serve_host(uc_engine *uc, const std::function<void()> &f) {
  // Once the run has ended, the caller must not count on results f would have set: f may have been
  // left half way.
  if (!sim::catch_end(f)) return false;
  uc_emu_stop(uc);
  return true;
}

} // namespace

// The index in _traps and the address encode each other: the third trap has index 2 and sits at
// trap_page + 8, and on_trap computes 8 / 4 = 2. Traps may therefore only be appended, and the
// list must be empty when a run's tables are begun.
uint64_t Guest_firmware::add_trap(const char *name, Service serve) {
  uint64_t at = trap_page + 4 * _traps.size();
  _traps.push_back({name, serve});
  put32(_uc, at, ret_insn);
  return at;
}

void Guest_firmware::put_table(uint64_t at, uint64_t signature, uint32_t header_size,
                               const std::vector<uint64_t> &functions) {
  // The common UEFI table header has 24 bytes: signature, revision, header size, CRC32 and a
  // reserved word. The last two are not written here and stay zero; the function pointers follow
  // from offset 24.
  put64(_uc, at, signature);
  put32(_uc, at + 8, 2u << 16 | 70);   // revision 2.70
  put32(_uc, at + 12, header_size);
  for (size_t i = 0; i < functions.size(); ++i) put64(_uc, at + 24 + 8 * i, functions[i]);
}

// The services of one table in table order: a name for each, and how it
// is served.
struct Guest_firmware::Service_slot {
  const char *name;
  Service serve;
};

// A slot without a service gets a null pointer and uses up no trap, but keeps its place, so the
// functions after it stay at the offsets UEFI gives them.
void Guest_firmware::put_services(uint64_t at, uint64_t signature, const Service_slot *slots, unsigned count) {
  std::vector<uint64_t> functions(count, 0);
  for (unsigned i = 0; i < count; ++i)
    if (slots[i].serve) functions[i] = add_trap(slots[i].name, slots[i].serve);
  put_table(at, signature, 24 + count * 8, functions);
}

// The firmware's memory is the engine's own, so that each run can start
// from it zeroed without asking the emulator.
void Guest_firmware::map_memory(uc_engine *uc) {
  // Set before anything else, since the put helpers and services reach the emulator through it.
  _uc = uc;
  // Both ranges are half open: a bank that ends exactly at guest_fw_base, or starts exactly at the
  // end of the firmware's memory, is accepted.
  for (const sim::Bank &b : sim::ram_banks())
    if (b.base < guest_fw_base + guest_fw_size && guest_fw_base < b.base + b.size)
      throw bimg::Input_error("a RAM bank overlaps the simulated firmware's memory at " +
                                  std::to_string(guest_fw_base),
                              "--ram");
  // mmap gives the page alignment uc_mem_map_ptr requires, and zeroed pages that take up memory
  // only once touched.
  void *m = mmap(nullptr, guest_fw_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw bimg::Input_error("cannot allocate the simulated firmware's memory");
  _memory = static_cast<uint8_t *>(m);
  // The guest works directly on these host bytes, so they must stay mapped for as long as the
  // emulator can reach them.
  if (uc_mem_map_ptr(uc, guest_fw_base, guest_fw_size, UC_PROT_ALL, _memory) != UC_ERR_OK)
    throw bimg::Input_error("cannot map the simulated firmware's memory");
}

void Guest_firmware::install_boot_services() {
  using G = Guest_firmware;
  const Service un = &G::unsupported, ok = &G::success;
  // The position decides what the guest calls, not the name: entry i lands at bs_at + 24 + 8 * i,
  // so AllocatePages, entry 2, is at offset 40. FreePool can simply succeed because the pool takes
  // nothing back. OpenProtocol shares handle_protocol because its first three arguments are the
  // same: handle, GUID and where to put the interface.
  const Service_slot bs[44] = {
      {"RaiseTPL", ok}, {"RestoreTPL", ok}, {"AllocatePages", &G::allocate_pages}, {"FreePages", un},
      {"GetMemoryMap", &G::get_memory_map}, {"AllocatePool", &G::allocate_pool}, {"FreePool", ok},
      {"CreateEvent", un}, {"SetTimer", un}, {"WaitForEvent", un}, {"SignalEvent", un}, {"CloseEvent", un},
      {"CheckEvent", un}, {"InstallProtocolInterface", un}, {"ReinstallProtocolInterface", un},
      {"UninstallProtocolInterface", un}, {"HandleProtocol", &G::handle_protocol}, {"Reserved", un},
      {"RegisterProtocolNotify", un}, {"LocateHandle", &G::not_found}, {"LocateDevicePath", un},
      {"InstallConfigurationTable", un}, {"LoadImage", un}, {"StartImage", un}, {"Exit", &G::exit_image},
      {"UnloadImage", un}, {"ExitBootServices", un}, {"GetNextMonotonicCount", un}, {"Stall", ok},
      {"SetWatchdogTimer", ok}, {"ConnectController", un}, {"DisconnectController", un},
      {"OpenProtocol", &G::handle_protocol}, {"CloseProtocol", ok}, {"OpenProtocolInformation", un},
      {"ProtocolsPerHandle", un}, {"LocateHandleBuffer", &G::not_found}, {"LocateProtocol", &G::locate_protocol},
      {"InstallMultipleProtocolInterfaces", un}, {"UninstallMultipleProtocolInterfaces", un},
      {"CalculateCrc32", un}, {"CopyMem", &G::copy_mem}, {"SetMem", &G::set_mem}, {"CreateEventEx", un}};
  put_services(bs_at, 0x56524553544f4f42ull, bs, 44);   // "BOOTSERV"
}

void Guest_firmware::install_runtime_services() {
  using G = Guest_firmware;
  const Service un = &G::unsupported;
  // Without ResetSystem its slot stays empty.
  const Service reset = sim::firmware().runtime_reset ? &G::reset_system : nullptr;
  // Table order again fixes the offsets. A null ResetSystem leaves a zero pointer that the guest
  // can test for.
  const Service_slot rt[14] = {
      {"GetTime", un}, {"SetTime", un}, {"GetWakeupTime", un}, {"SetWakeupTime", un},
      {"SetVirtualAddressMap", un}, {"ConvertPointer", un}, {"GetVariable", &G::get_variable},
      {"GetNextVariableName", un}, {"SetVariable", &G::set_variable}, {"GetNextHighMonotonicCount", un},
      {"ResetSystem", reset}, {"UpdateCapsule", un}, {"QueryCapsuleCapabilities", un}, {"QueryVariableInfo", un}};
  put_services(rt_at, 0x56524553544e5552ull, rt, 14);   // "RUNTSERV"
}

// ConOut: Reset, OutputString, TestString, QueryMode, SetMode,
// SetAttribute, ClearScreen, SetCursorPosition, EnableCursor, then Mode;
// ConIn: Reset, ReadKeyStroke.
void Guest_firmware::install_consoles() {
  using G = Guest_firmware;
  const Service ok = &G::success;
  const Service_slot out[9] = {{"ConOut.Reset", ok},        {"ConOut.OutputString", &G::output_string},
                               {"ConOut.TestString", ok},   {"ConOut.QueryMode", &G::unsupported},
                               {"ConOut.SetMode", ok},      {"ConOut.SetAttribute", ok},
                               {"ConOut.ClearScreen", ok},  {"ConOut.SetCursorPosition", ok},
                               {"ConOut.EnableCursor", ok}};
  // Protocols have no table header: the functions start at offset 0, and after nine of them the
  // Mode pointer falls at 9 * 8 = 72.
  for (unsigned i = 0; i < 9; ++i) put64(_uc, conout_at + 8 * i, add_trap(out[i].name, out[i].serve));
  put64(_uc, conout_at + 72, conout_mode_at);
  put32(_uc, conout_mode_at, 1);   // MaxMode; mode 0 (80x25), attribute 0x07
  // The attribute is the third 32-bit field; the current mode at offset 4 stays zero from the
  // cleared memory.
  put32(_uc, conout_mode_at + 8, 7);
  put64(_uc, conin_at, add_trap("ConIn.Reset", ok));
  put64(_uc, conin_at + 8, add_trap("ConIn.ReadKeyStroke", &G::read_key_stroke));
}

// TCG2: GetCapability, GetEventLog, HashLogExtendEvent, then four the
// loader does not use. LocateProtocol finds it only with a TPM (--tpm).
void Guest_firmware::install_tcg2() {
  using G = Guest_firmware;
  const Service un = &G::unsupported;
  const Service_slot tcg2[7] = {{"Tcg2.GetCapability", &G::tcg2_get_capability},
                                {"Tcg2.GetEventLog", &G::tcg2_get_event_log},
                                {"Tcg2.HashLogExtendEvent", &G::tcg2_hash_log_extend_event},
                                {"Tcg2.SubmitCommand", un},
                                {"Tcg2.GetActivePcrBanks", un},
                                {"Tcg2.SetActivePcrBanks", un},
                                {"Tcg2.GetResultOfSetActivePcrBanks", un}};
  // Written whether or not a TPM is offered; locate_protocol decides if the guest gets to see the
  // address.
  for (unsigned i = 0; i < 7; ++i) put64(_uc, tcg2_at + 8 * i, add_trap(tcg2[i].name, tcg2[i].serve));
}

// The image handle, the console handles, and the loaded-image protocol.
void Guest_firmware::install_loaded_image(const Placed_image &img) {
  // A handle is only a value to compare: handle_protocol checks for this address and nothing is
  // stored behind it.
  _image_handle = handles_at;
  _loaded_image = loaded_image_at;
  // The offsets are those of EFI_LOADED_IMAGE_PROTOCOL on a 64-bit machine. Fields not written,
  // such as the parent handle and the load options, read as zero.
  put32(_uc, loaded_image_at, 0x1000);          // Revision
  put64(_uc, loaded_image_at + 16, st_at);      // SystemTable
  put64(_uc, loaded_image_at + 64, img.load);   // ImageBase
  put64(_uc, loaded_image_at + 72, img.size);   // ImageSize
  put32(_uc, loaded_image_at + 80, port::fw::loader_code);
  put32(_uc, loaded_image_at + 84, port::fw::loader_data);
}

// The configuration table: each entry's table in guest memory. A table
// inside simulated RAM (a host pointer there, or its physical address)
// is passed where it lies; one the firmware model holds elsewhere is
// copied (table_size bytes) into firmware memory. Its entries' count.
unsigned Guest_firmware::install_configuration_table() {
  unsigned n = 0;
  for (const sim::Config_entry &e : sim::firmware().configuration) {
    // Entries beyond the limit are left out, and the count returned covers only those written.
    if (n == max_config) break;
    uint64_t host = reinterpret_cast<uintptr_t>(e.table), guest;
    // Tests for a host pointer into simulated RAM: if the host address is phys_offset + 0x1000,
    // the guest is given 0x1000. This comes first because such a pointer has to be translated,
    // while a physical address goes through unchanged.
    if (host >= sim::phys_offset && host - sim::phys_offset < sim::phys_limit) {
      guest = host - sim::phys_offset;
    } else if (sim::is_ram(host)) {   // the entry holds a physical address already (the tree)
      guest = host;
    } else {
      // Each entry owns the 4 KiB slot of its index, so a longer table is cut to 4 KiB rather than
      // run into the next one. With nothing to copy, the guest sees a slot of zeros.
      guest = config_data_at + 0x1000 * n;
      if (e.table && e.table_size)
        uc_mem_write(_uc, guest, e.table, e.table_size < 0x1000 ? e.table_size : 0x1000);
    }
    // An entry is the 16-byte GUID followed by the 8-byte table address, 24 bytes in all.
    uc_mem_write(_uc, config_at + 24 * n, e.guid.bytes, 16);
    put64(_uc, config_at + 24 * n + 16, guest);
    ++n;
  }
  return n;
}

void Guest_firmware::install_system_table(unsigned config_entries) {
  const char16_t vendor[] = u"qvsim";
  // sizeof includes the terminating NUL: six UTF-16 units, 12 bytes.
  uc_mem_write(_uc, vendor_at, vendor, sizeof vendor);
  // Only the header comes from put_table, as the fields after it are not all functions. The size
  // of 120 is the header's 24 bytes plus twelve 8-byte slots, the last at offset 112.
  put_table(st_at, 0x5453595320494249ull, 120, {});   // "IBI SYST"
  put64(_uc, st_at + 24, vendor_at);
  put32(_uc, st_at + 32, 0x10000);
  put64(_uc, st_at + 40, handles_at + 16);   // ConsoleInHandle
  put64(_uc, st_at + 48, conin_at);
  put64(_uc, st_at + 56, handles_at + 32);   // ConsoleOutHandle
  put64(_uc, st_at + 64, conout_at);
  // Standard error shares the handle and the protocol of the console output, so its text takes the
  // same path.
  put64(_uc, st_at + 72, handles_at + 32);   // StandardErrorHandle
  put64(_uc, st_at + 80, conout_at);
  put64(_uc, st_at + 88, rt_at);
  put64(_uc, st_at + 96, bs_at);
  put64(_uc, st_at + 104, config_entries);
  put64(_uc, st_at + 112, config_at);
  _st = st_at;
}

void Guest_firmware::install(uc_engine *uc) {
  map_memory(uc);
  // The whole trap page: how many services have a trap depends on the
  // firmware model of each run.
  uc_hook h;
  // The hook keeps `this`, so the object must stay at the same address while the emulator lives.
  // One page has room for 1024 traps of four bytes.
  if (uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&Guest_firmware::on_trap), this, trap_page,
                  trap_page + 0xfff) != UC_ERR_OK)
    throw bimg::Input_error("cannot hook the simulated firmware's services");
}

void Guest_firmware::write_tables(const Placed_image &img) {
  // Fresh from mmap it is zero already: clearing it would touch every page.
  if (_memory_used) memset(_memory, 0, guest_fw_size);
  _memory_used = true;
  // add_trap derives addresses from the list's length, so leftovers of an earlier run would shift
  // every new trap.
  _traps.clear();
  returned = false;
  return_status = 0;
  _map_key = 1;
  put32(_uc, eret_stub(), eret_insn);
  _pool_next = pool_at;
  install_boot_services();
  install_runtime_services();
  install_consoles();
  install_tcg2();
  // Not part of any table: a loader that returns to this address, instead of calling a service,
  // ends in back_from_loader.
  _return_trap = add_trap("return to firmware", &Guest_firmware::back_from_loader);
  install_loaded_image(img);
  // The argument is evaluated first, so the configuration entries are in place and counted before
  // the system table points to them.
  install_system_table(install_configuration_table());
}

void Guest_firmware::release() {
  // The emulator must no longer use the range by now, since it holds the bare host pointer.
  // Assigning a fresh object then forgets the pointer, so a second release() does nothing.
  if (_memory) munmap(_memory, guest_fw_size);
  *this = Guest_firmware();
}

void Guest_firmware::on_trap(uc_engine *uc, uint64_t address, uint32_t, void *self) {
  Guest_firmware &fw = *static_cast<Guest_firmware *>(self);
  size_t i = (address - trap_page) / 4;
  // Addresses past the last trap belong to no service. After the run's end has been recorded no
  // service may run either, or it could alter the result.
  if (i >= fw._traps.size() || sim::end_recorded()) return;
  static const int arg_regs[8] = {UC_ARM64_REG_X0, UC_ARM64_REG_X1, UC_ARM64_REG_X2, UC_ARM64_REG_X3,
                                  UC_ARM64_REG_X4, UC_ARM64_REG_X5, UC_ARM64_REG_X6, UC_ARM64_REG_X7};
  uint64_t x[8];
  void *ptrs[8];
  for (int k = 0; k < 8; ++k) ptrs[k] = &x[k];
  uc_reg_read_batch(uc, const_cast<int *>(arg_regs), ptrs, 8);
  // The hook runs before the instruction at this address, so x0 already holds the status when the
  // guest executes the `ret`.
  uint64_t status = (fw.*(fw._traps[i].serve))(x);
  uc_reg_write(uc, UC_ARM64_REG_X0, &status);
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
    // Stops an unterminated string after 0x10001 units. The last one is then overwritten with NUL,
    // which leaves 0x10000 characters; in a normal string it is the NUL already.
    if (!c || text.size() > 0x10000) break;
  }
  text.back() = 0;
  serve_host(_uc, [&] { port::fw::output_string(nullptr, text.data()); });
  return efi_success;
}

uint64_t Guest_firmware::read_key_stroke(const uint64_t *x) {
  uint16_t key[2] = {0, 0};
  bool got = false;
  // If waiting for the key ended the run, the status is only a filler, as the CPU has been told to
  // stop.
  if (serve_host(_uc, [&] { got = port::fw::read_key(nullptr, &key[0], &key[1]); })) return efi_not_ready;
  if (!got) return sim::firmware().read_key_error ? efi_device_error : efi_not_ready;
  // Both 16-bit halves of the key go out together as the 4-byte EFI_INPUT_KEY. Without a key the
  // guest's buffer is left as it was.
  uc_mem_write(_uc, x[1], key, sizeof key);
  return efi_success;
}

uint64_t Guest_firmware::handle_protocol(const uint64_t *x) {
  uint8_t guid[16];
  if (uc_mem_read(_uc, x[1], guid, 16) != UC_ERR_OK) return efi_invalid_parameter;
  // Only one pair of handle and protocol exists: the image handle with the loaded-image protocol.
  if (x[0] != _image_handle || memcmp(guid, loaded_image_guid, 16) != 0) return efi_unsupported;
  // A null x2 is accepted, so a caller can merely ask whether the protocol is there.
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
  // Called after every TCG2 service because any of them may be the one that begins the log. Until
  // the bank exists this returns without effect; once mapped it must not be mapped again, as
  // Unicorn refuses overlapping ranges.
  if (_tcg2_log_mapped || !sim::is_ram(sim::tcg2_log_base, size)) return;
  for (const sim::Bank &b : sim::ram_banks())
    if (b.base < tcg2_log_at + size && tcg2_log_at < b.base + b.size)
      throw bimg::Input_error("a RAM bank overlaps the simulated TPM's event log at " + std::to_string(tcg2_log_at),
                              "--ram");
  // Maps the model's own bytes instead of a copy, so records added later show up for the guest
  // without further work.
  if (uc_mem_map_ptr(_uc, tcg2_log_at, size, UC_PROT_READ | UC_PROT_WRITE,
                     port::phys_bytes(sim::tcg2_log_base)) != UC_ERR_OK)
    throw bimg::Input_error("cannot map the simulated TPM's event log for the CPU");
  _tcg2_log_mapped = true;
}

uint64_t Guest_firmware::tcg2_get_capability(const uint64_t *x) {
  uint8_t cap[tcg2::cap_size];
  // The structure is read as well as written: the caller states its size in it, and the model
  // needs to see that.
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
  // Bounds the host allocation below at 1 MiB, since the size comes straight from guest memory.
  if (record_size > 0x100000) return efi_invalid_parameter;
  // The buffer reaches at least to event_off_data, so the fixed header can be read even from a
  // short record. If Size is 10, ten bytes come from the guest and the rest of the header is zero.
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
    // Keeps the offset within the log and swaps the base: tcg2_log_base + 0x120 becomes
    // tcg2_log_at + 0x120.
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
  // Rounds up to 16 bytes, so each block starts aligned as the pool itself does: a request for 20
  // bytes takes 32, one for 16 takes 16.
  uint64_t size = (x[1] + 15) & ~15ull;
  // Compares with the space left instead of adding to _pool_next, so a huge size cannot wrap the
  // sum around.
  if (size > pool_end - _pool_next) return efi_out_of_resources;
  put64(_uc, x[2], _pool_next);
  _pool_next += size;
  return efi_success;
}

uint64_t Guest_firmware::get_memory_map(const uint64_t *x) {
  std::vector<port::fw::Memory_descriptor> map;
  bool ok = false;
  if (serve_host(_uc, [&] {
        // The callback is a plain function pointer, so the lambda captures nothing and gets the
        // vector through ctx.
        ok = port::fw::for_each_memory_descriptor(
            [](const port::fw::Memory_descriptor &d, void *ctx) {
              static_cast<std::vector<port::fw::Memory_descriptor> *>(ctx)->push_back(d);
            },
            &map);
      }))
    return efi_device_error;
  if (!ok) return efi_device_error;
  uint64_t need = map.size() * descriptor_size, have = get64(_uc, x[0]);
  // Written before the size check, because callers first ask with a small buffer to learn the
  // size. Ten descriptors need 10 * 48 = 480 bytes; a caller offering less gets that number and
  // efi_buffer_too_small.
  put64(_uc, x[0], need);
  if (x[3]) put64(_uc, x[3], descriptor_size);
  if (x[4]) put32(_uc, x[4], 1);
  if (have < need || !x[1]) return efi_buffer_too_small;
  for (size_t i = 0; i < map.size(); ++i) {
    // Starts zeroed, so the virtual address at offset 16 and the eight bytes past the 40-byte
    // structure read as zero. Callers must step by the reported descriptor size, not by the
    // structure's.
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
  // Only a request for a fixed address is served, which the caller passes in the variable x3
  // points to.
  if (x[0] != allocate_address || !x[3]) return efi_unsupported;
  uint64_t address = get64(_uc, x[3]);
  bool ok = false;
  serve_host(_uc, [&] { ok = port::fw::allocate_pages(address, x[2], uint32_t(x[1])); });
  if (!ok) return efi_not_found;
  // An allocation changes the memory map, so a key handed out earlier must no longer match the
  // current one.
  ++_map_key;
  return efi_success;
}

uint64_t Guest_firmware::copy_mem(const uint64_t *x) {
  std::vector<uint8_t> b(x[2]);
  // Going through a host buffer makes overlapping ranges work in either direction, as CopyMem must
  // allow.
  if (uc_mem_read(_uc, x[1], b.data(), b.size()) == UC_ERR_OK) uc_mem_write(_uc, x[0], b.data(), b.size());
  return efi_success;
}

uint64_t Guest_firmware::set_mem(const uint64_t *x) {
  // SetMem takes the size before the value, unlike memset, and uses only the low byte of the
  // value.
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
    // Checked after the NUL test, so a string of exactly limit characters passes: with a limit of
    // 3, "abc" is accepted and "abcd" is not. The stored text is one longer because of its NUL.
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
  // Written back whatever the status, so that a caller whose buffer was too small learns the size
  // it needs.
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
  // A size of zero skips the read, so x4 may be null then; the model is also given a null pointer
  // in that case.
  if (x[3] && uc_mem_read(_uc, x[4], data.data(), data.size()) != UC_ERR_OK) return efi_invalid_parameter;
  return port::fw::set_variable(name.data(), guid, uint32_t(x[2]), x[3], data.empty() ? nullptr : data.data());
}

// Exit ends the run in the firmware model, with the exit data's text.
uint64_t Guest_firmware::exit_image(const uint64_t *x) {
  std::vector<uint16_t> data;
  // x2 counts bytes, so half of it bounds the characters: "Hi" with its NUL has size 6 and a limit
  // of 3. Missing or unreadable exit data becomes an empty string, and the length passed below
  // leaves out the NUL.
  if (!x[2] || !x[3] || !read_text16(x[3], &data, x[2] / 2)) data.assign(1, 0);
  const uint64_t status = x[1];
  serve_host(_uc, [&] { sim::firmware_exit(status, data.data(), data.size() - 1); });
  return efi_success;
}

uint64_t Guest_firmware::back_from_loader(const uint64_t *x) {
  // Returning is not an end recorded by the firmware model, so it is noted here and the CPU
  // stopped directly. Handing x0 back leaves the loader's status in the register.
  returned = true;
  return_status = x[0];
  uc_emu_stop(_uc);
  return x[0];
}

} // namespace qvsim
