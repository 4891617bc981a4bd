#include "tools/qvsim/machine.h"

#include <string.h>

#include <algorithm>

#include "tools/qvsim/pe_file.h"
#include "port/host/firmware_profile.h"
#include "port/host/sim.h"
#include "formats/boot_image.h"
#include "formats/boot_image_build.h"
#include "formats/boot_image_view.h"
#include "formats/format_error.h"
#include "formats/pe_headers.h"
#include "formats/stub_identity.h"
#include "formats/arm64_image.h"
#include "formats/le.h"

namespace qvsim {

namespace {

struct Sysreg_name { const char *name; port::Sysreg reg; };
const Sysreg_name sysreg_table[] = {
#define R(n) {#n, port::Sysreg::n}
  R(MIDR_EL1), R(MPIDR_EL1), R(REVIDR_EL1),
  R(ID_PFR0_EL1), R(ID_PFR1_EL1), R(ID_DFR0_EL1), R(ID_AFR0_EL1),
  R(ID_MMFR0_EL1), R(ID_MMFR1_EL1), R(ID_MMFR2_EL1), R(ID_MMFR3_EL1),
  R(ID_ISAR0_EL1), R(ID_ISAR1_EL1), R(ID_ISAR2_EL1), R(ID_ISAR3_EL1), R(ID_ISAR4_EL1),
  R(ID_ISAR5_EL1), R(ID_ISAR6_EL1),
  R(ID_AA64DFR0_EL1), R(ID_AA64DFR1_EL1),
  R(ID_AA64ISAR0_EL1), R(ID_AA64ISAR1_EL1), R(ID_AA64ISAR2_EL1),
  R(ID_AA64MMFR0_EL1), R(ID_AA64MMFR1_EL1),
  R(ID_AA64PFR0_EL1), R(ID_AA64PFR1_EL1),
#undef R
};

using bimg::hex;

constexpr uint64_t page = 4096;

// Dummy ACPI root pointers: the loader only keeps the pointer.
struct Rsdp { char signature[8]; uint8_t revision; } rsdp_10 = {{'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '}, 0},
                                                      rsdp_20 = {{'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '}, 2};

void write_phys(uint64_t pa, const void *src, size_t n) { memcpy(port::phys_bytes(pa), src, n); }

// An image that cannot be placed, named as it was given on the command line.
[[noreturn]] void refuse_image(const Options &o, const std::string &why, const std::string &field = {},
                               uint64_t offset = bimg::Format_error::no_offset) {
  throw bimg::Input_error((o.payload ? "--payload " : "") + o.image + ": " + why, field, offset);
}

} // namespace

bool set_sysreg_by_name(const std::string &name, uint64_t value) {
  for (const Sysreg_name &s : sysreg_table)
    if (name == s.name) {
      sim::set_sysreg(s.reg, value);
      return true;
    }
  return false;
}

std::string sysreg_names() {
  std::string s;
  for (const Sysreg_name &r : sysreg_table) s += (s.empty() ? "" : " ") + std::string(r.name);
  return s;
}

bool is_placeholder_stub(const std::vector<uint8_t> &loaded, uint64_t own_end) {
  const char *m = stubid::placeholder_marker;
  const auto end = loaded.begin() + std::min<uint64_t>(own_end, loaded.size());
  return std::search(loaded.begin(), end, m, m + stubid::placeholder_marker_size) != end;
}

namespace {

// Where an earlier boot stage puts an image it starts directly. QEMU's
// -kernel (the direct entry on qemu-virt) copies the file to the start of
// RAM plus the arm64 header's text offset, unless --load-addr places it.
// U-Boot's booti (on s32g) moves an image whose header lets it lie
// anywhere (flags bit 3, which qvimage sets) to the 2 MiB boundary at or
// above where it was loaded (--load-addr) less the text offset, plus the
// text offset; any other, or one whose load address qvsim is not told, to
// RAM's first 2 MiB boundary plus the text offset (both measured, with
// QEMU 7.2 and U-Boot 2023.01 in QEMU).
constexpr uint64_t unsized_text_offset = 0x80000;
constexpr uint64_t two_mib = 0x200000;

uint64_t direct_load_address(const Options &o, const std::vector<uint8_t> &file) {
  const bool qemu = std::string(machine.platform) == "qemu-virt";
  if (qemu && o.load_addr_given) return *o.load_addr;
  uint64_t base = UINT64_MAX;
  for (const sim::Bank &b : sim::ram_banks()) base = std::min(base, b.base);
  // A header without an image size is an old one: QEMU and U-Boot then
  // take the text offset to be 0x80000, whatever the field holds.
  const bool sized = fmt::rd64(&file[arm64img::off_image_size]) != 0;
  const uint64_t text_offset = sized ? fmt::rd64(&file[arm64img::off_text_offset]) : unsized_text_offset;
  if (text_offset % page)
    refuse_image(o,
                 "the arm64 image header's text offset " + hex(text_offset) +
                     " is not a multiple of 4096: an earlier boot stage would place the loader where its code "
                     "cannot run",
                 "arm64 image header: text_offset", arm64img::off_text_offset);
  // QEMU's -kernel keeps its own boot code at the start of RAM: an image
  // whose text offset would put it over that code goes 2 MiB further
  // (text offset 0 puts it at RAM base + 2 MiB, 0x1000 at RAM base + 0x1000).
  const uint64_t placed_offset = qemu && text_offset < page ? text_offset + two_mib : text_offset;
  uint64_t from = base;
  if (o.load_addr_given && (fmt::rd64(&file[arm64img::off_flags]) & arm64img::flag_anywhere)) {
    if (*o.load_addr < text_offset)
      refuse_image(o,
                   "--load-addr " + hex(*o.load_addr) + " lies below the arm64 image header's text offset " +
                       hex(text_offset) +
                       ": U-Boot's booti finds no 2 MiB boundary below it to move the image to",
                   "--load-addr");
    from = *o.load_addr - text_offset;
  }
  const uint64_t boundary = (from + two_mib - 1) & ~(two_mib - 1);
  if (boundary < from || boundary + placed_offset < boundary)
    refuse_image(o, "the arm64 image header's text offset " + hex(text_offset) + " lies beyond the address space",
                 "arm64 image header: text_offset", arm64img::off_text_offset);
  return boundary + placed_offset;
}

} // namespace

Placed_image place_image(const Options &o, const std::vector<uint8_t> &file) {
  uint64_t load = *o.load_addr;
  // Before any memory is taken for it: the image must fit into the RAM.
  auto need_room = [&](uint64_t size, const std::string &what) {
    if (load + size < load || !sim::is_ram(load, size))
      refuse_image(o,
                   "the image [" + hex(load) + ", " + hex(load + size) + ")" + what +
                       " does not fit into the simulated RAM at --load-addr",
                   "--load-addr");
  };
  Placed_image out;
  std::vector<uint8_t> img;
  if (!o.payload) {
    Pe_file pe;
    try {
      pe = parse_pe(file);
    } catch (const bimg::Damaged_image &e) {
      refuse_image(o, e.what(), e.field(), e.offset());
    }
    need_room(pe.size_of_image, " (SizeOfImage " + hex(pe.size_of_image) + ")");
    img = load_pe(pe, file);
    // The image-info record in the loaded image, and the section that
    // holds it: the loader's own data end with it.
    auto record_section = [&](long *rec, uint64_t own_end) {
      *rec = find_info_record(img, own_end);
      if (*rec == -1)
        refuse_image(o, "the image holds no image-info record (marker \"" + std::string(bimg::info_marker) + "\")",
                     "image-info record");
      if (*rec == -2) refuse_image(o, "the image holds more than one image-info record", "image-info record");
      const Pe_section *s = pe::section_at_rva(pe, uint64_t(*rec));
      if (!s)
        refuse_image(o, "the image-info record lies in no section of the image", "image-info record",
                     uint64_t(*rec));
      return s;
    };
    long rec;
    const Pe_section *holder = record_section(&rec, bimg::loader_part_end(pe.sections, true));
    if (o.dtb.empty()) {
      // A firmware loads it: what AAVMF and U-Boot refuse or map wrongly.
      try {
        pe::check_firmware_loads(pe, file.size());
        // The boot image where the loader finds it: its module header.
        const bimg::Info_record info = bimg::read_info_record(&img[uint64_t(rec)]);
        pe::check_written_sections(pe, uint64_t(rec), info.header);
      } catch (const bimg::Damaged_image &e) {
        refuse_image(o, e.what(), e.field(), e.offset());
      }
    }
    // Only the stub's own part says whether it is a placeholder: a module
    // behind it may hold any text.
    out.placeholder = is_placeholder_stub(img, uint64_t(holder->rva) + holder->vsize);
    if (!o.dtb.empty() && !out.placeholder) {
      // The direct entry: no firmware loads the sections; an earlier stage
      // copies the file as it is to where its arm64 header asks, and
      // starts it at its first byte.
      if (!arm64img::has_header(file))
        refuse_image(o,
                     "no arm64 image header (\"ARM\\x64\" at offset " + hex(arm64img::off_magic) +
                         "), which an earlier boot stage needs to start the loader directly: build the image "
                         "with --format arm64-image",
                     "arm64 image header", arm64img::off_magic);
      load = direct_load_address(o, file);
      const uint64_t size = std::max<uint64_t>(file.size(), pe.size_of_image);
      need_room(size, "");
      img.assign(file.begin(), file.end());
      img.resize(size, 0);
      holder = record_section(&rec, bimg::loader_part_end(pe.sections));
      out.direct_entry_rva = 0;
    }
    // The loader's code starts at ImageBase in a real stub (its linker
    // script puts the PE headers at the start of the code section), at the
    // first section in a placeholder stub.
    out.image_start = out.placeholder ? load + pe.sections.front().rva : load;
    // The loader's own data ends with the section that holds the record:
    // anything behind it (relocations, the payload) is not the loader's.
    out.data_end = load + holder->rva + holder->vsize;
    out.info_record = load + uint64_t(rec);
    out.entry_rva = pe.entry;
    uint64_t code_end = 0;
    for (const Pe_section &s : pe.sections)
      if (s.flags & pe::scn_exec)
        code_end = std::max<uint64_t>(code_end, s.rva + s.vsize);
    out.code_end = load + code_end;
  } else {
    // A minimal loader image around the payload: one page of code, one
    // page of data holding the image-info record (filled as the
    // post-processing step would), then the payload on the next page.
    const bimg::View v(file.data(), file.size());
    uint64_t hdr = 0;
    bimg::Header h{};
    const bool found = !v.payload_header(&hdr);
    if (!found || v.header(hdr, bimg::Checks::Format, &h))
      refuse_image(o,
                   "the payload holds no module header (marker \"" + std::string(bimg::header_marker) +
                       "\") behind its attribute block",
                   "module header", found ? hdr : bimg::Format_error::no_offset);
    const uint64_t data = page, payload = 2 * page;
    need_room(payload + file.size(), "");
    img.assign(payload + file.size(), 0);
    bimg::fill_info_record(&img[data], payload, payload, payload + hdr, payload);
    memcpy(&img[payload], file.data(), file.size());
    out.image_start = load;
    out.code_end = load + page;
    out.data_end = load + payload;
    out.info_record = load + data;
  }
  write_phys(load, img.data(), img.size());
  out.load = load;
  out.size = img.size();
  out.bytes = std::move(img);
  sim::Loader_image li;
  li.load_address = out.load;
  li.image_start = out.image_start;
  li.data_end = out.data_end;
  li.info_record = out.info_record;
  // The end the loader reads from its own loaded headers, read the same
  // way (a payload's minimal image has none: its size).
  li.image_end = out.load + (o.payload ? out.size : pe::loaded_size_of_image(out.bytes.data(), out.bytes.size()));
  sim::set_loader_image(li);
  return out;
}

void place_tree(uint64_t at, const Placed_image &img, const std::vector<uint8_t> &tree) {
  if (tree.empty() || at + tree.size() < at || !sim::is_ram(at, tree.size()))
    throw bimg::Input_error("--dtb-addr: the tree (" + std::to_string(tree.size()) +
                                " bytes) does not fit into the simulated RAM there",
                            "--dtb-addr");
  if (at < img.load + img.size && img.load < at + tree.size())
    throw bimg::Input_error("--dtb-addr: the tree overlaps the loader image", "--dtb-addr");
  write_phys(at, tree.data(), tree.size());
}

void set_up_machine(const Options &o) {
  sim::reset();
  for (auto &b : o.ram) {
    try {
      sim::add_ram(b.first, b.second);
    } catch (const bimg::Input_error &e) {
      throw bimg::Input_error("--ram " + hex(b.first) + ":" + hex(b.second) + ": " + e.what(), "--ram");
    }
  }
  install_devices();
  sim::set_exception_level(o.el);
  for (auto &s : o.sysregs)
    if (!set_sysreg_by_name(s.first, s.second))
      throw bimg::Input_error("--sysreg: unknown register '" + s.first + "' (known: " + sysreg_names() + ")",
                              "--sysreg");
}

void set_up_firmware(const Options &o, const Placed_image &img, const std::vector<uint8_t> &tree_file) {
  // The messages name the firmware as it was given.
  const std::string firmware = "--firmware " + o.firmware + ": ";
  sim::Firmware &fw = sim::firmware();
  const sim::Firmware_profile *profile = sim::find_firmware_profile(o.firmware);
  if (!profile)
    throw bimg::Input_error(firmware + "--firmware '" + o.firmware + "': known are " + sim::firmware_profile_names(),
                            "--firmware");
  if (o.acpi == "2" || o.acpi == "both")
    fw.configuration.push_back({port::fw::acpi_20_guid, &rsdp_20, sizeof rsdp_20});
  if (o.acpi == "1" || o.acpi == "both")
    fw.configuration.push_back({port::fw::acpi_10_guid, &rsdp_10, sizeof rsdp_10});
  for (unsigned char c : o.keys) fw.keys.push_back({0, uint16_t(c)});
  if (!o.keys.empty()) sim::queue_serial_input(o.keys);
  fw.runtime_reset = firmware_has_runtime_reset();
  fw.tcg2.offered = o.tpm;
  fw.tcg2.active_banks = tcg2::bank_sha1 | tcg2::bank_sha256 | tcg2::bank_sha384;
  fw.memory_map = sim::profile_memory_map(*profile, sim::ram_banks(), img.load, img.code_end, img.load + img.size);
  if (!profile->device_tree && tree_file.empty()) return;
  // The firmware's tree lies where the profile keeps it (a firmware
  // without one of its own keeps the given file in the same place).
  const sim::Firmware_profile &keeper = profile->device_tree ? *profile : *sim::find_firmware_profile("uboot");
  uint64_t at = sim::ram_banks().front().base + keeper.tree_offset;
  std::vector<uint8_t> tree = tree_file.empty() ? sim::firmware_tree(sim::ram_banks()) : tree_file;
  const bimg::Input_error no_room(firmware + "the firmware's device tree (" + std::to_string(tree.size()) +
                                      " bytes) does not fit at " + hex(at) + " (RAM base + " +
                                      hex(keeper.tree_offset) + ", beside the image)",
                                  "firmware device tree");
  if (at < img.load + img.size && img.load < at + tree.size()) throw no_room;
  try {
    sim::install_firmware_tree(at, tree);
  } catch (const bimg::Input_error &) {
    throw no_room;
  }
}

void inject_faults(const Options &o) {
  sim::Firmware &fw = sim::firmware();
  for (const std::string &f : o.faults) {
    if (f == "read-key-error") fw.read_key_error = true;
    else if (f == "memory-map-error") fw.memory_map_error = true;
    else if (f == "allocate-pages-error") fw.allocate_pages_error = true;
    else if (f == "no-config-table") fw.configuration.clear();
    else if (f == "reset-ignored") fw.reset_ignored = true, inject_device_fault(f);
    else if (f == "uart-never-ready") inject_device_fault(f);
    else if (f == "set-variable-error") fw.set_variable_error = true;
  }
}

} // namespace qvsim
