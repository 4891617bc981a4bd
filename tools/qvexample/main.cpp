// qvexample: writes the example system (kernel, root pager, root task and
// fifteen further programs and libraries), a host loader stub and the
// qvimage manifest that puts them together, plus variants for the tests.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "boards/boards.h"
#include "formats/elf_writer.h"
#include "tools/qvexample/stub_pe.h"
#include "formats/kernel_options.h"
#include "formats/kip.h"
#include "formats/le.h"
#include "tools/board_list.h"

using namespace qvexample;

namespace {

struct Layout {
  uint64_t kernel, kernel_data, vigil0, roottask;
};
// Link addresses low in RAM (from its start, or from base), 2 MiB aligned
// for the kernel, clear of the default module address and of the loader
// image qvsim loads high.
Layout layout_from(uint64_t base) { return {base + 0x200000, base + 0x210000, base + 0x800000, base + 0xa00000}; }

// Reproducible filler: each module's bytes differ, so a misplaced module
// shows up in its checksum.
std::vector<uint8_t> filler(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // The multiplier is odd, so different seeds give different starting states; unsigned arithmetic
  // wraps modulo 2^32 by definition.
  uint32_t x = seed * 2654435761u + 1;
  // The output is taken from bits 16 to 23 because the low bits of such a generator repeat after
  // short periods.
  for (auto &b : v) x = x * 1103515245u + 12345u, b = uint8_t(x >> 16);
  return v;
}

// The example's programs: segment bytes on page boundaries, a section
// header entry size of 64 although there are no section headers.
elfw::Elf example_elf(uint64_t entry) {
  elfw::Elf e;
  e.entry = entry;
  e.shentsize = 64;
  e.data_align = 0x1000;
  return e;
}

// Virtual and physical address are the same. memsz may exceed the contents, for zero-filled
// memory, and contents may be empty for a header that only describes memory another segment loads.
void add_segment(elfw::Elf &e, uint32_t type, uint32_t flags, uint64_t paddr, std::vector<uint8_t> bytes,
                 uint64_t memsz) {
  elfw::Segment s;
  s.type = type;
  s.flags = flags;
  s.paddr = s.vaddr = paddr;
  s.memsz = memsz;
  s.align = type == elf::pt_load ? 0x1000 : 8;
  s.data = std::move(bytes);
  e.segments.push_back(std::move(s));
}

// Makes a kernel of two loadable segments, text and data. The info page, options record and
// dynamic headers carry no bytes of their own: they name addresses inside the data segment, so
// their offsets must follow the layout of the data buffer.
std::vector<uint8_t> kernel_elf(const Layout &l, bool hyp, bool dynamic) {
  // Info page (one node) followed by the options record's page.
  std::vector<uint8_t> data(2 * kip::page_size, 0);
  uint8_t *k = data.data();
  fmt::wr32(k + kip::off_magic, kip::magic);
  fmt::wr32(k + kip::off_version, 0x87034444);
  k[kip::off_string_area] = 0x70;
  k[kip::off_node] = 0;
  fmt::wr32(k + kip::off_md_slots, 64);
  fmt::wr32(k + kip::off_md_area, 0x300);
  // A list of NUL-terminated strings closed by an empty one. The NULs are appended as characters
  // because a literal would end at the first; size() counts them, so the copy below takes the
  // whole list.
  std::string strings = std::string("Orvane example kernel 1.0") + '\0' + (hyp ? std::string("arm:hyp") + '\0' : "") +
                        "utest_opts=        " + '\0' + '\0';
  // The strings start at 0x700, sixteen times the 0x70 stored in the string area field, so the two
  // must change together.
  memcpy(k + 0x700, strings.data(), strings.size());
  uint8_t *o = k + kip::page_size;
  fmt::wr32(o + kopt::off_magic, kopt::magic);
  fmt::wr32(o + kopt::off_version, kopt::version);
  fmt::wr32(o + kopt::off_node, 0);
  elfw::Elf e = example_elf(l.kernel);
  // The file holds 0x1800 bytes and memory takes 0x4000. The segment therefore ends at kernel +
  // 0x4000, clear of kernel_data at kernel + 0x10000.
  add_segment(e, elf::pt_load, elf::pf_r | elf::pf_x, l.kernel, filler(0x1800, 1), 0x4000);
  add_segment(e, elf::pt_load, elf::pf_r | elf::pf_w, l.kernel_data, data, 2 * kip::page_size);
  // For s32g the info page header names 0x80210000 and the options header 0x80211000, the two
  // pages of the segment just added.
  add_segment(e, elf::pt_kip, elf::pf_r, l.kernel_data, {}, kip::page_size);
  add_segment(e, elf::pt_kernel_options, elf::pf_r, l.kernel_data + kip::page_size, {}, kopt::size);
  // A dynamic segment makes the kernel movable (with the "reloc" attribute).
  if (dynamic)
    add_segment(e, elf::pt_dynamic, elf::pf_r | elf::pf_w, l.kernel_data + kip::page_size + 0x800, {}, 0x100);
  return e.build();
}

// The text is filler, not code, so the entry 0x40 bytes in only has to lie inside it. bss adds
// memory without file bytes: the root pager has 0x2200 in the file and 0x5200 in memory.
std::vector<uint8_t> program_elf(uint64_t at, size_t text, size_t bss, uint32_t seed) {
  elfw::Elf e = example_elf(at + 0x40);
  add_segment(e, elf::pt_load, elf::pf_r | elf::pf_x, at, filler(text, seed), text + bss);
  return e.build();
}

// Linked at address 0. The size must exceed 0x1000 to hold the entry and the dynamic range from
// 0x800 to 0x8ff; the smallest library made here has 0x1d00 bytes.
std::vector<uint8_t> library_elf(size_t size, uint32_t seed) {
  elfw::Elf e = example_elf(0x1000);
  e.type = elf::type_dyn;
  add_segment(e, elf::pt_load, elf::pf_r | elf::pf_x, 0, filler(size, seed), size);
  add_segment(e, elf::pt_dynamic, elf::pf_r | elf::pf_w, 0x800, {}, 0x100);
  return e.build();
}

// Replaces an existing file. If the open fails, the write does nothing and the result is false.
bool write(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  return bool(f);
}

// Quotes a value as a TOML basic string, putting a backslash before quotes and backslashes so that
// they do not end the string or start an escape.
std::string toml_string(const std::string &s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o + "\"";
}

} // namespace

int main(int argc, char **argv) {
  CLI::App app{"Write the example system: modules, a host loader stub and the qvimage manifest"};
  std::string dir, platform = boards::s32g::name, loader_cmdline = "bootstrap -modaddr 0x01100000",
                   kernel_cmdline = "orvane -serial_esc";
  bool no_roottask = false, no_hyp = false, kernel_reloc = false;
  unsigned extra = 0;
  uint64_t link_base = 0;
  app.add_option("DIR", dir, "output directory (created)")->required();
  app.add_option("--platform", platform, qvtool::board_names(" or "))->check(CLI::IsMember(qvtool::board_names()));
  app.add_option("--loader-cmdline", loader_cmdline, "the loader's command line");
  app.add_option("--kernel-cmdline", kernel_cmdline, "the kernel's command line");
  app.add_flag("--no-roottask", no_roottask, "leave the root task out");
  app.add_flag("--no-hyp", no_hyp, "a kernel that does not announce \"arm:hyp\"");
  app.add_flag("--kernel-reloc", kernel_reloc, "a movable kernel (dynamic segment) with the \"reloc\" attribute");
  app.add_option("--extra-modules", extra, "this many further small modules");
  app.add_option("--link-base", link_base,
                 "link kernel, root pager and root task at the same distances from this address instead of "
                 "from the platform's RAM base (e.g. a second RAM bank)");
  CLI11_PARSE(app, argc, argv);

  const Layout l = layout_from(link_base ? link_base : qvtool::find_board(platform)->ram[0].base);
  mkdir(dir.c_str(), 0755);
  std::string mdir = dir + "/modules";
  mkdir(mdir.c_str(), 0755);

  struct Mod { const char *kind; std::string name, cmdline; std::vector<uint8_t> bytes; std::string attrs; };
  std::vector<Mod> mods;
  auto add = [&](const char *kind, std::string name, std::string cmdline, std::vector<uint8_t> bytes,
                 std::string attrs = "") {
    mods.push_back({kind, std::move(name), std::move(cmdline), std::move(bytes), std::move(attrs)});
  };
  add("kernel", "orvane", kernel_cmdline, kernel_elf(l, !no_hyp, kernel_reloc), kernel_reloc ? "reloc = \"1\"" : "");
  add("root-pager", "vigil0", "vigil0", program_elf(l.vigil0, 0x2200, 0x3000, 2));
  if (!no_roottask)
    add("root-task", "rootsvc", "rootsvc rom/runner", program_elf(l.roottask, 0x1a00, 0x1000, 3));
  add("module", "runner", "rom/runner", program_elf(0x10000, 0x3100, 0, 4));
  add("module", "hello", "rom/hello", program_elf(0x10000, 0x1290, 0, 5));
  const char *libs[] = {"libc.so", "libm.so", "libpthread.so", "libdl.so", "libcxx.so", "libcxxabi.so",
                        "libunwind.so", "libsupc.so", "libevent.so", "libipc.so", "libvfs.so", "libnet.so",
                        "libqvrt.so"};
  uint32_t seed = 6;
  for (const char *n : libs) add("module", n, std::string("rom/") + n, library_elf(0x800 + 0x380 * seed, seed)), ++seed;
  for (unsigned i = 0; i < extra; ++i) {
    std::string n = "extra" + std::to_string(i);
    add("module", n, n, filler(64 + i, 1000 + i));
  }

  std::string manifest = "# The example system; build with\n#   qvimage build --manifest manifest.toml -o IMAGE\n";
  manifest += "stub = \"stub.efi\"\n";
  manifest += "platform = " + toml_string(platform) + "\n";
  manifest += "loader_cmdline = " + toml_string(loader_cmdline) + "\n";
  for (const Mod &m : mods) {
    std::string file = "modules/" + m.name;
    if (!write(dir + "/" + file, m.bytes)) {
      fprintf(stderr, "qvexample: cannot write %s/%s\n", dir.c_str(), file.c_str());
      return 1;
    }
    manifest += "\n[[module]]\nkind = " + toml_string(m.kind) + "\nfile = " + toml_string(file) +
                "\nname = " + toml_string(m.name) + "\ncmdline = " + toml_string(m.cmdline) + "\n";
    if (!m.attrs.empty()) manifest += "attrs = { " + m.attrs + " }\n";
  }
  if (!write(dir + "/stub.efi", write_stub_pe()) ||
      !write(dir + "/manifest.toml", std::vector<uint8_t>(manifest.begin(), manifest.end()))) {
    fprintf(stderr, "qvexample: cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
