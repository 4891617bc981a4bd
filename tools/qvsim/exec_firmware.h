// The UEFI firmware as the loader's own binary sees it under the exec
// engine: a system table, boot and runtime services, ConOut/ConIn, the
// loaded-image protocol and the configuration table laid out in guest
// memory. Every service is a `ret` of its own in a trap page; a code hook
// on that page serves the call from the host firmware model
// (sim::firmware(), port::fw), so both engines see one firmware.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <unicorn/unicorn.h>

#include "tools/qvsim/machine.h"

namespace qvsim {

// Where the firmware's own memory lies: outside every RAM bank and device,
// as the twin's firmware lies outside simulated memory.
constexpr uint64_t guest_fw_base = 0xf000000000ull;
constexpr uint64_t guest_fw_size = 0x400000;
constexpr uint64_t guest_fw_stack_top = guest_fw_base + guest_fw_size;   // the loader's stack under UEFI

class Guest_firmware {
public:
  // Maps the firmware's memory and hooks its services. Throws
  // bimg::Input_error when the memory cannot be mapped (a RAM bank lies there).
  void install(uc_engine *uc);
  // Before each run: the firmware's memory zeroed and its tables written
  // from the firmware model as it is now, for img.
  void write_tables(const Placed_image &img);
  // Gives back the firmware's memory (after uc_close).
  void release();
  // A run mapped more guest memory (the TPM's event log).
  bool mapped_more() const { return _tcg2_log_mapped; }

  uint64_t system_table() const { return _st; }
  uint64_t image_handle() const { return _image_handle; }
  // The address the entry returns to when the loader goes back to the
  // firmware.
  uint64_t return_address() const { return _return_trap; }
  // An `eret` the engine starts from to reach EL2 or EL3.
  uint64_t eret_stub() const { return guest_fw_base + 0x1000; }
  bool contains(uint64_t a) const { return a >= guest_fw_base && a - guest_fw_base < guest_fw_size; }

  // Set once the loader has come back to the firmware (with its status).
  bool returned = false;
  uint64_t return_status = 0;

private:
  using Service = uint64_t (Guest_firmware::*)(const uint64_t *x);
  struct Trap { const char *name; Service serve; };
  static void on_trap(uc_engine *uc, uint64_t address, uint32_t size, void *self);
  struct Service_slot;
  uint64_t add_trap(const char *name, Service serve);
  void put_table(uint64_t at, uint64_t signature, uint32_t header_size,
                 const std::vector<uint64_t> &functions);
  // A table of services at at: a trap for each slot that has a service.
  void put_services(uint64_t at, uint64_t signature, const Service_slot *slots, unsigned count);

  // install, service by service.
  void map_memory(uc_engine *uc);
  void install_boot_services();
  void install_runtime_services();
  void install_consoles();
  void install_tcg2();
  void install_loaded_image(const Placed_image &img);
  unsigned install_configuration_table();
  void install_system_table(unsigned config_entries);

  uint64_t unsupported(const uint64_t *);
  uint64_t success(const uint64_t *);
  uint64_t not_found(const uint64_t *);
  uint64_t output_string(const uint64_t *x);
  uint64_t read_key_stroke(const uint64_t *x);
  uint64_t handle_protocol(const uint64_t *x);
  uint64_t locate_protocol(const uint64_t *x);
  void map_tcg2_log();
  uint64_t tcg2_get_capability(const uint64_t *x);
  uint64_t tcg2_get_event_log(const uint64_t *x);
  uint64_t tcg2_hash_log_extend_event(const uint64_t *x);
  uint64_t allocate_pool(const uint64_t *x);
  uint64_t get_memory_map(const uint64_t *x);
  uint64_t allocate_pages(const uint64_t *x);
  uint64_t copy_mem(const uint64_t *x);
  uint64_t set_mem(const uint64_t *x);
  uint64_t reset_system(const uint64_t *x);
  uint64_t get_variable(const uint64_t *x);
  uint64_t set_variable(const uint64_t *x);
  uint64_t exit_image(const uint64_t *x);
  bool read_text16(uint64_t at, std::vector<uint16_t> *text, size_t limit);
  uint64_t back_from_loader(const uint64_t *x);

  uc_engine *_uc = nullptr;
  uint8_t *_memory = nullptr;   // the firmware's memory as the host sees it
  bool _memory_used = false;     // a run has written it since it was mapped
  std::vector<Trap> _traps;
  uint64_t _st = 0, _image_handle = 0, _loaded_image = 0, _return_trap = 0;
  uint64_t _pool_next = 0, _map_key = 1;
  bool _tcg2_log_mapped = false;
};

} // namespace qvsim
