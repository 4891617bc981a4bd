// The simulated machine behind the seams on the host: RAM banks, a bus
// with device models, the CPU state, the firmware, and the end of a run.
// Used by unit tests and by qvsim. Hosted code (never include qvlibc here).
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "formats/tcg2.h"
#include "port/firmware.h"
#include "port/port.h"

namespace sim {

// Simulated physical address pa lives at host address pa + phys_offset.
// The window is [0, phys_limit); ASan's shadow on x86-64 ends below
// phys_offset, so sanitizer builds work.
constexpr uint64_t phys_offset = 0x400000000000ull;
constexpr uint64_t phys_limit = 0x300000000000ull;

// ---- machine set-up ------------------------------------------------------------
// A fresh machine: no RAM, no devices, default CPU state (a Cortex-A53 at
// EL2), an empty firmware, no loader image, empty transcript.
void reset();
// Maps one RAM bank (zero-filled). Throws bimg::Input_error if it overlaps
// another bank or lies outside the window.
void add_ram(uint64_t base, uint64_t size);
struct Bank { uint64_t base, size; };
const std::vector<Bank> &ram_banks();
bool is_ram(uint64_t pa, uint64_t size = 1);

// ---- bus and device models ---------------------------------------------------------
class Device {
public:
  virtual ~Device() {}
  virtual uint64_t read(uint64_t offset, unsigned width) = 0;              // width in bytes
  virtual void write(uint64_t offset, unsigned width, uint64_t value) = 0;
};
// Register a device over [base, base + size). Stores to devices with
// record_writes set are kept in mmio_writes() (everything but the console).
void map_device(uint64_t base, uint64_t size, Device *dev, bool record_writes);
struct Mmio_write { uint64_t addr; unsigned width; uint64_t value; };
const std::vector<Mmio_write> &mmio_writes();
// The mapped device ranges, and one access through the bus as the loader's
// register accesses make it (for an engine that runs the loader's own
// binary and forwards its device accesses here).
struct Device_range { uint64_t base, size; };
std::vector<Device_range> device_ranges();
uint64_t bus_read(uint64_t addr, unsigned width);
void bus_write(uint64_t addr, unsigned width, uint64_t value);

// ---- processor --------------------------------------------------------------------
void set_sysreg(port::Sysreg r, uint64_t value);
uint64_t sysreg(port::Sysreg r);
void set_exception_level(unsigned el);   // 1, 2 or 3
unsigned dmb_count();                    // DMB ISH barriers issued so far
// The MMU and caches that the direct entry turns on and off
// (port::caches_on/caches_off): their state now, the root table given, how
// often each happened, whether they were on when the kernel was entered.
// A refusal makes caches_on answer it (as the target does for a processor
// without the 4 KiB granule, which the simulated one refuses by itself).
struct Caches {
  bool on = false;
  uint64_t root = 0, mair = 0;
  unsigned turned_on = 0, turned_off = 0;
  bool on_at_kernel_entry = false;
  const char *refusal = nullptr;
};
Caches &caches();

// ---- firmware ---------------------------------------------------------------------
struct Key { uint16_t scan_code, unicode_char; };
struct Config_entry {
  port::fw::Guid guid;
  void *table;
  size_t table_size = 0;   // bytes of the table, for a copy into guest memory (0: unknown)
};
// One AllocatePages(AllocateAddress) call, granted or refused.
struct Page_claim {
  uint64_t address, pages;
  uint32_t memory_type;
  bool granted;
};
// The TCG2 protocol with a TPM behind it: a real crypto-agile event log
// in simulated memory and PCR banks that HashLogExtendEvent extends.
struct Tcg2_call {
  uint32_t pcr = 0, type = 0;
  std::vector<uint8_t> event_data;   // the record's event data
  std::vector<uint8_t> hashed;       // the bytes DataToHash pointed at
  uint64_t status = 0;               // what the call answered
};
// The log lies in a bank of its own, mapped there when the log is begun.
constexpr uint64_t tcg2_log_base = 0x2ff000000000ull;
struct Tcg2 {
  bool offered = false;             // LocateProtocol finds the protocol
  bool tpm_present = true;          // GetCapability's TPM-present flag
  uint32_t active_banks = tcg2::bank_sha256;   // tcg2::bank_sha1 | bank_sha256 | bank_sha384
  int fail_call = -1;               // this HashLogExtendEvent call (from 0) fails ...
  uint64_t fail_status = 0x8000000000000007ull;   // ... with this status (EFI_DEVICE_ERROR)
  bool get_log_fails = false;       // GetEventLog answers EFI_DEVICE_ERROR
  unsigned firmware_events = 0;     // separator events the firmware logged before the loader ran
  uint64_t log_capacity = 1 << 20;  // bytes; a full log drops events and reports truncation
  std::vector<Tcg2_call> calls;     // HashLogExtendEvent, in order
  std::map<std::pair<uint16_t, uint32_t>, std::vector<uint8_t>> pcrs;   // (algorithm, index)
  uint64_t log_size = 0;            // bytes written at tcg2_log_base (0: not begun)
  uint64_t last_record = 0;         // offset of the last record
  bool truncated = false;
};
// Hashing as the simulated TPM does: tcg2::alg_sha1, alg_sha256 or alg_sha384.
std::vector<uint8_t> tcg2_digest(uint16_t alg, const uint8_t *data, size_t size);
// The PCR value of a bank (all zero if never extended).
std::vector<uint8_t> tcg2_pcr(uint16_t alg, uint32_t index);

// A variable of the firmware's store.
struct Variable {
  std::u16string name;
  port::fw::Guid guid{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};
// BootServices->Exit, as the loader called it.
struct Exit_call {
  bool called = false;
  uint64_t status = 0;
  std::u16string data;   // the exit data's text, up to its NUL (empty: none)
};

struct Firmware {
  Tcg2 tcg2;
  // GetVariable/SetVariable work on this store (qvsim --vars keeps it in
  // a file across runs); non-volatile or not, it lasts as long as the
  // machine.
  std::vector<Variable> variables;
  Exit_call exit;
  std::deque<Key> keys;                         // ConIn queue
  std::vector<Config_entry> configuration;      // configuration table
  bool runtime_reset = false;                   // offers ResetSystem
  bool boot_services = true;                    // memory map available
  // A granted claim turns its pages in the map into the claimed type.
  std::vector<port::fw::Memory_descriptor> memory_map;
  std::vector<Page_claim> page_claims;          // in the order asked
  std::u16string conout;                        // everything OutputString got
  bool lib_initialized = false;
  // Injected faults (qvsim --fault).
  bool read_key_error = false;         // ReadKeyStroke fails with a device error, keys or not
  bool memory_map_error = false;       // GetMemoryMap fails
  bool allocate_pages_error = false;   // AllocatePages refuses every claim
  bool reset_ignored = false;          // ResetSystem returns without resetting
  bool set_variable_error = false;     // SetVariable fails with a device error
};
Firmware &firmware();
// The opaque system table handed to efi_main; image handle likewise.
void *system_table();
void *image_handle();

// BootServices->Exit: records the call (sim::Firmware::exit) and ends the
// run as End::Exit.
[[noreturn]] void firmware_exit(uint64_t status, const uint16_t *data, size_t length);

// Keys for the console UART models (bytes received on the serial line).
void queue_serial_input(const std::string &bytes);

// ---- the loader image ----------------------------------------------------------------
// Where the loaded loader image lies (physical addresses), as the port's
// loader-image seam reports it.
struct Loader_image {
  uint64_t load_address = 0;   // ImageBase
  uint64_t image_start = 0;    // first byte of code
  uint64_t data_end = 0;       // end of the loader's own data
  uint64_t info_record = 0;    // the 96-byte image-info record
  uint64_t image_end = 0;      // one past the loaded image (the boot image
                               // included); 0: the end of the RAM bank
                               // that holds load_address
};
void set_loader_image(const Loader_image &img);
void set_boot_args(uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0, uint64_t x3 = 0);

// ---- the console transcript ---------------------------------------------------------------
// Every byte the console devices received, in order (UART transmit data and
// firmware ConOut, the latter narrowed to 8 bits).
const std::string &console();
void console_append(char c);

// ---- running ----------------------------------------------------------------------
enum class End { None, Kernel, Panic, Reset, Hang, Exit };
const char *end_name(End e);   // "none", "kernel", "panic", "reset", "hang", "exit"
struct Outcome {
  End end = End::None;      // None: body returned
  std::string reason;
  uint64_t entry = 0;       // kernel entry for End::Kernel
};
// Runs body on the simulated machine until it returns or the run ends
// (kernel entered, spin, reset, input starvation, a fault outside RAM and
// devices, the watchdog). timeout_seconds 0: no watchdog.
Outcome run(const std::function<void()> &body, unsigned timeout_seconds = 0);
// Ends the current run (only valid inside run()).
[[noreturn]] void end_run(End end, const std::string &reason, uint64_t entry = 0);
// Runs f inside run(); an end of the run inside f comes back here (true)
// instead of leaving run() at once, so a caller with foreign frames on the
// stack (a CPU emulator's callbacks) can unwind them itself. The run then
// ends with that outcome when run()'s body returns.
bool catch_end(const std::function<void()> &f);
// Records how the run ends without leaving the body (the first end
// recorded holds); run() returns it once the body returns.
void record_end(End end, const std::string &reason, uint64_t entry = 0);
// True once an end has been recorded or caught in the current run.
bool end_recorded();

// Polls for input with nothing queued end the run after this many
// consecutive empty polls: as "panic" once the restart path has begun,
// as "hang" otherwise.
constexpr unsigned starvation_polls = 100000;
void note_input_poll(bool got_input);
bool in_restart_path();
// What the loader said before the restart path's prompt in `said`: its
// "fatal: " line with the details indented under it, else its last line (for
// a failed assertion, the line naming it); fallback where it said nothing.
std::string fatal_reason(const std::string &said, const std::string &fallback);
// The same message in all that `said` holds, for a caller that is at the
// restart path before its prompt.
std::string stop_message(const std::string &said, const std::string &fallback);

} // namespace sim
