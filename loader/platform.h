// The machine behind one interface: the boot sequence knows nothing else of
// the machine it runs on.
#pragma once

#include <stdint.h>

class Boot_modules;
struct Internal_module_list;
struct qv_kernel_info_t;
struct Kernel_options;

class Platform {
public:
  virtual ~Platform() {}

  // Selection (select_platform): the first platform that matches is
  // brought up at once.
  virtual bool matches_machine() = 0;
  virtual void bring_up() = 0;

  // Set-up (startup): the device tree, RAM, what the platform and the CPU
  // start-up area keep, the boot-module source.
  virtual void attach_device_tree(Internal_module_list *list) = 0;
  virtual void detect_ram() = 0;
  virtual void add_platform_regions() = 0;
  virtual void add_cpu_boot_region() = 0;
  virtual Boot_modules *boot_modules() = 0;
  // Loader address <-> physical address (identity on the target): the
  // loader's own region and the module header at set-up, the module moves
  // at placement.
  virtual uint64_t loader_to_phys(uint64_t addr) = 0;
  virtual uint64_t phys_to_loader(uint64_t addr) = 0;

  // Placement: the nodes whose programs are placed; the loader runs on
  // the first.
  virtual unsigned first_node() = 0;
  virtual unsigned node_count() = 0;
  virtual unsigned current_node() = 0;

  // Hand-off: per node its kernel info page and options record, then the
  // jump.
  virtual void setup_kernel_config(qv_kernel_info_t *kip) = 0;
  virtual void amend_kip(qv_kernel_info_t *kip) = 0;
  virtual void amend_kernel_options(Kernel_options *options) = 0;
  [[noreturn]] virtual void start_kernel(uint64_t entry) = 0;

  // The restart path (reboot).
  virtual void restart_machine() = 0;
};

// The static platform objects, walked in order; null entries are skipped.
struct Platform_list { Platform *const *begin; Platform *const *end; };
Platform_list platform_list();
// Host tests and qvsim may install another list (nullptr restores the
// build's own).
void set_platform_list(const Platform_list *list);

// First platform whose matches_machine answers true becomes plat and is
// brought up; plat stays empty if none does.
void select_platform();

// Build settings of the configured platform.
namespace config {
// The board's (boards/NAME.h), set in platform/NAME/config.cpp. There
// too the stub's identity (formats/stub_identity.h), for the image
// builder: nothing reads it at run time.
extern const uint64_t ram_base;          // s32g: 0x80200000
extern const uint64_t default_modaddr;   // s32g: 0x81300000
extern const char *const platform_name;  // written into the kernel info page
} // namespace config
