// A stand-in for the loader's entry: gnu-efi's start-up, the target port
// layer and nothing else. It reports what the port sees on the firmware
// console, echoes one key, and resets the machine so QEMU ends
// (tests/qemu/smoke.sh checks the transcript).
#include "formats/boot_image.h"
#include "formats/boot_image_view.h"
#include "formats/le.h"
#include "qvlibc/fatal.h"
#include "port/firmware.h"
#include "port/port.h"
#include "qvlibc/runtime.h"

namespace {

void *system_table;

void put(const char *s) { port::fw::print(s); }

void put_hex(uint64_t v) {
  char buf[19] = "0x";
  for (int i = 0; i < 16; ++i)
    buf[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 0xf];
  buf[18] = 0;
  put(buf);
}

void put_dec(uint64_t v) {
  char buf[21];
  int i = 20;
  buf[i] = 0;
  do {
    buf[--i] = char('0' + v % 10);
    v /= 10;
  } while (v);
  put(buf + i);
}

// A static object whose constructor must have run through the port's
// constructor tables by the time the entry looks.
struct Probe {
  unsigned value;
  Probe() : value(0x5a5a) {}
};
Probe probe;

unsigned run_ctors() {
  Ctor_table t[3];
  static_constructor_tables(t);
  unsigned n = 0;
  for (auto &tab : t)
    for (auto p = tab.begin; p < tab.end; ++p)
      if (*p) {
        (*p)();
        ++n;
      }
  return n;
}

void count_desc(const port::fw::Memory_descriptor &, void *ctx) { ++*static_cast<unsigned *>(ctx); }

} // namespace

// The smoke has no console device: fatal errors go straight to the firmware.
void panic(const char *format, ...) {
  put("panic: ");
  put(format);
  put("\n\r");
  port::spin_forever("panic");
}

unsigned long efi_main(void *image_handle, void *st) {
  system_table = st;
  unsigned ctors = run_ctors();
  port::fw::initialize_lib(image_handle, st);
  put("EFI Qv::Bootstrap\n\r");
  put("smoke: constructors ");
  put_dec(ctors);
  put(probe.value == 0x5a5a ? " probe ok\n\r" : " probe NOT constructed\n\r");
  put("smoke: EL");
  put_dec((port::current_el() >> 2) & 3);
  put(" MIDR ");
  put_hex(port::read_sysreg(port::Sysreg::MIDR_EL1));
  put(" ISAR2 ");
  put_hex(port::read_sysreg(port::Sysreg::ID_AA64ISAR2_EL1));
  put("\n\r");

  void *t = nullptr;
  put("smoke: ACPI 2.0 ");
  put(port::fw::get_configuration_table(port::fw::acpi_20_guid, &t) ? "yes " : "no ");
  put_hex(port::ptr_to_phys(t));
  put("\n\r");

  unsigned entries = 0;
  bool map = port::fw::for_each_memory_descriptor(count_desc, &entries);
  put("smoke: memory map ");
  put(map ? "entries " : "FAILED ");
  put_dec(entries);
  put("\n\r");

  uintptr_t base = port::loader_load_address(), end = port::loader_data_end();
  uintptr_t info = port::ptr_to_phys(port::image_info_record());
  put("smoke: image ");
  put_hex(base);
  put("..");
  put_hex(end);
  put(" info +");
  put_hex(info - base);
  put(info >= port::loader_image_start() && info + 96 <= end ? " inside\n\r" : " OUTSIDE\n\r");

  // With a boot image added by qvimage, the record is filled and the module
  // header lies in the loaded image, at base + the header offset.
  const bimg::Info_record rec = bimg::read_info_record(port::image_info_record());
  if (rec.processed) {
    const bimg::View image(reinterpret_cast<const uint8_t *>(base), port::loader_image_end() - base);
    bimg::Header h{};
    const bool marker = !image.header(rec.header, bimg::Checks::Format, &h);
    put("smoke: boot image payload +");
    put_hex(rec.payload);
    put(" header +");
    put_hex(rec.header);
    put(marker ? " marker ok modules " : " marker MISSING\n\r");
    if (marker) {
      put_dec(h.count);
      put("\n\r");
    }
  } else {
    put("smoke: no boot image\n\r");
  }

  const uint64_t *args = port::boot_args();
  put(args[0] | args[1] | args[2] | args[3] ? "smoke: boot args NOT zero\n\r" : "smoke: boot args zero\n\r");

  // One key, echoed through ConOut, to show the input path end to end.
  put("smoke: press a key\n\r");
  uint16_t scan = 0, ch = 0;
  while (!port::fw::read_key(system_table, &scan, &ch) || ch == 0) {
  }
  const uint16_t echo[] = {'k', 'e', 'y', ' ', ch, '\n', '\r', 0};
  port::fw::output_string(system_table, echo);

  put("QVBOOT-SMOKE-OK\n\r");
  port::fw::reset_system();
  put("smoke: reset failed\n\r");
  return 0;
}
