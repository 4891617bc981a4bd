// The running loader image: its bounds from the linker script (qvboot.lds),
// the image-info record that qvimage fills in the file, and the direct
// entry's saved register arguments.
#include "formats/boot_image.h"
#include "formats/pe_headers.h"
#include "port/port.h"
#include "port/target/boot_args.h"

extern "C" {
extern char ImageBase[];   // gnu-efi's PE header: the first byte of the image
extern char _text[];       // the start of the code section (== ImageBase)
extern char _edata[];      // the end of the loader's own data (SizeOfImage)
}

// The record qvimage looks for by its marker and fills when it adds a boot
// image. It must stay writable initialised data, inside the loaded ".data"
// section: "used" keeps it through the link, the section name keeps it out
// of .rodata and .bss, and being non-const stops the compiler from folding
// the linked zeros into the code that reads it.
static constexpr char info_marker_text[] = "<< Vexa Bootstrap Image Info >>";
static_assert(sizeof(info_marker_text) == bimg::info_marker_size, "marker size");
__attribute__((used, section(".data.qv_image_info"), aligned(16)))
uint8_t qv_image_info[bimg::info_size] = "<< Vexa Bootstrap Image Info >>";

// Zero under UEFI; the direct entry stores x0..x3 here. Initialised data,
// so the direct entry's clearing of the zero data never touches it.
__attribute__((section(".data.qv_boot_args"))) uint64_t qv_boot_args[4] = {0, 0, 0, 0};

namespace port {

uintptr_t loader_load_address() { return reinterpret_cast<uintptr_t>(ImageBase); }
uintptr_t loader_image_start() { return reinterpret_cast<uintptr_t>(_text); }
uintptr_t loader_data_end() { return reinterpret_cast<uintptr_t>(_edata); }
uint8_t *image_info_record() { return qv_image_info; }

// The firmware loads SizeOfImage bytes from ImageBase, the PE headers
// included, and qvimage grows SizeOfImage when it appends the boot image:
// the field in the loaded header is the image's true extent.
uintptr_t loader_image_end() {
  const uint8_t *base = reinterpret_cast<const uint8_t *>(ImageBase);
  return reinterpret_cast<uintptr_t>(base) + pe::loaded_size_of_image(base, uint64_t(_edata - ImageBase));
}
const uint64_t *boot_args() { return qv_boot_args; }

} // namespace port
