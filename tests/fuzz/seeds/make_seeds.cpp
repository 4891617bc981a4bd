// Writes the seed corpus of the fuzz targets: small, valid (or nearly
// valid) inputs of every kind the loader and the tools read, so that the
// fuzzer starts inside the formats instead of at their magic numbers.
//   fuzz_make_seeds DIR   -> DIR/<target>/<seed>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "formats/boot_image_build.h"
#include "tests/support/elf_writer.h"
#include "tests/support/lz4_writer.h"
#include "tests/support/pe_stub.h"

namespace fs = std::filesystem;

namespace {

fs::path root;

void write(const std::string &target, const std::string &name, const std::vector<uint8_t> &bytes) {
  fs::create_directories(root / target);
  std::ofstream f(root / target / name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

void write(const std::string &target, const std::string &name, const std::string &text) {
  write(target, name, std::vector<uint8_t>(text.begin(), text.end()));
}

// ---- ELF files -------------------------------------------------------------------------

std::vector<uint8_t> kernel_default() { return elfw::Kernel{}.build(); }

std::vector<uint8_t> kernel_two_nodes() {
  elfw::Kernel k;
  k.size = 0x20000;
  elfw::Kip_page second;
  second.node = 1;
  second.strings = {"Orvane test kernel", "utest_opts=________"};
  k.pages.push_back(second);
  k.options_offset = 0x8000;
  elfw::Options_record r;
  r.node = 1;
  k.records.push_back(r);
  return k.build();
}

std::vector<uint8_t> kernel_without_headers() {
  elfw::Kernel k;
  k.kip_header = false;
  k.options_header = false;
  return k.build();
}

std::vector<uint8_t> kernel_relocatable() {
  elfw::Kernel k;
  k.base = 0x40000000;   // outside RAM: moved to free RAM
  k.entry = 0x40000000;
  k.dynamic = true;
  return k.build();
}

std::vector<uint8_t> program(uint64_t base, bool dynamic) {
  elfw::Elf e;
  e.entry = base + 0x10;
  e.load(base, elfw::counting(0x300), 0x2000);
  e.load(base + 0x4000, elfw::bytes(0x40, 0x5a), 0x1000, elfw::pf_r | elfw::pf_w);
  if (dynamic) e.dynamic();
  return e.build();
}

// ---- boot images -----------------------------------------------------------------------

bimg::Payload_spec example_spec() {
  bimg::Payload_spec s;
  s.loader_cmdline = "bootstrap -modaddr 0x01100000";
  s.image_attrs = {{"qvi:PT", "s32g"}, {"qvi:rambase", "0x80200000"}, {"qvi:uefi", "y"}};
  bimg::Module_spec k{1, "orvane", "orvane -wait", {}, kernel_default()};
  bimg::Module_spec v{2, "vigil0", "vigil0", {}, program(0x80800000, false)};
  bimg::Module_spec r{3, "roottask", "roottask rom/hello", {{"nodes", "0-3:8"}}, program(0x80900000, true)};
  bimg::Module_spec m{0, "rom/hello", "hello", {{"reloc", "1"}}, elfw::counting(0x1290)};
  s.modules = {k, v, r, m};
  return s;
}

bimg::Payload_spec small_spec() {
  bimg::Payload_spec s;
  s.loader_cmdline = "bootstrap";
  s.modules = {bimg::Module_spec{1, "k", "k", {}, kernel_default()}};
  return s;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  root = argv[1];

  // The loader command line.
  const char *const cmdlines[] = {
      "bootstrap -modaddr 0x01100000",
      "bootstrap -mem=512M@0x80000000 -mem=16K@0xa0000000",
      "bootstrap -maxmem=512 -mem=0x40000@0x80000000 -presetmem=0x1ff",
      "bootstrap -noserial -wait -modaddr=0xFFFFFFFF7FDFFFFE",
      "x-wait -waiting\t-mem=1G@0 -mem=1k@0x1000 -mem=2G",
      "-presetmem=0xa5 -mem=0x40000@0x80000000 -modaddr 0",
      "bootstrap -onfail=exit -tries=3 -slot=a -modaddr=0xFFFFFFFF7FDFFFFF",
      "bootstrap -onfail=reset -slot=b.2 -tries=0x2 -tries=1",
  };
  for (unsigned i = 0; i < sizeof cmdlines / sizeof *cmdlines; ++i)
    write("loader_options", "cmdline" + std::to_string(i), std::string(cmdlines[i]));

  // The kernel command line: the info page's string-area offset (one
  // byte, units of 16), the command line, a NUL, the page's strings.
  struct Kcmd { uint8_t area; const char *cmdline; std::string strings; };
  const Kcmd kcmds[] = {
      {0x70, "orvane -wait -kmemsize=0x100 -utest_opts=abc",
       std::string("Orvane test kernel\0utest_opts=________\0\0", 41)},
      {0x70, "orvane -serial_esc -noserial -tbuf_entries 16 -out_buf=0x20 -qmon_cmd=go -comport 1",
       std::string("Orvane\0utest_opts=\0utest_opts=xy\0\0", 34)},
      {0xff, "k -utest_opts=toolongforthis", std::string("v\0utest_opts=ab", 15)},
  };
  for (unsigned i = 0; i < sizeof kcmds / sizeof *kcmds; ++i) {
    std::string s(1, char(kcmds[i].area));
    s += kcmds[i].cmdline;
    s += '\0';
    s += kcmds[i].strings;
    write("kernel_cmdline", "kcmd" + std::to_string(i), s);
  }

  // Kernels and programs as ELF files.
  write("elf", "kernel", kernel_default());
  write("elf", "kernel_two_nodes", kernel_two_nodes());
  write("elf", "kernel_no_record_headers", kernel_without_headers());
  write("elf", "kernel_relocatable", kernel_relocatable());
  write("elf", "program", program(0x80600000, false));
  write("elf", "program_dynamic", program(0x20000000, true));

  // Boot image payloads (as the loader finds them behind its image) and
  // whole loader files for the image tool.
  std::vector<uint8_t> example = bimg::build_payload(example_spec());
  std::vector<uint8_t> small = bimg::build_payload(small_spec());
  write("boot_image", "example_payload", example);
  write("boot_image", "small_payload", small);
  qvtest::Stub stub = qvtest::make_pe_stub();
  write("qvimage", "example_image", bimg::build_image(stub.bytes, example_spec()));
  write("qvimage", "small_image", bimg::build_image(stub.bytes, small_spec()));
  write("qvimage", "example_payload", example);
  // The same system with its modules compressed where they shrink.
  bimg::Payload_spec compressed = example_spec();
  for (bimg::Module_spec &m : compressed.modules) bimg::compress_module(m, 9);
  write("boot_image", "compressed_payload", bimg::build_payload(compressed));
  write("qvimage", "compressed_image", bimg::build_image(stub.bytes, compressed));
  // Texts that are no UTF-8 (any byte but NUL is allowed): every --json
  // must still print JSON.
  bimg::Payload_spec odd = small_spec();
  odd.loader_cmdline = "bootstrap \xc3";
  odd.modules.push_back(bimg::Module_spec{0, "rom/\xff\xfe", "\x80 arg", {{"k\xe9", "v\xf0"}}, elfw::counting(64)});
  write("qvimage", "texts_not_utf8", bimg::build_image(stub.bytes, odd));

  // LZ4 frames: a settings byte (fix the descriptor's checksum, fix the
  // block and content checksums, decode a prefix too), then the frame.
  auto lz4_seed = [](const std::string &name, uint8_t settings, const lz4w::Bytes &frame) {
    lz4w::Bytes b(frame.size() + 1);
    b[0] = settings;
    std::copy(frame.begin(), frame.end(), b.begin() + 1);
    write("lz4_frame", name, b);
  };
  const std::vector<uint8_t> elf = kernel_default();
  const lz4w::Bytes text(elf.begin(), elf.end());
  lz4w::Descriptor linked, independent, sums, sized;
  independent.independent = true;
  independent.block_checksum = true;
  sums.block_checksum = true;
  sized.content_size = true;
  lz4_seed("elf_linked", 7, lz4w::compress(text, linked, 9));
  lz4_seed("elf_fast", 3, lz4w::compress(text, linked, 1));
  lz4_seed("elf_independent_sums", 7, lz4w::compress(text, independent, 9));
  lz4_seed("elf_content_size", 3, lz4w::compress(text, sized, 12));
  lz4_seed("noise_stored", 3, lz4w::compress(lz4w::noise(3000), sums, 9));
  lz4_seed("empty", 3, lz4w::compress({}, sized, 9));
  // Short offsets and long lengths (the content checksum is set by the
  // settings byte).
  lz4w::Block block;
  block.seq(lz4w::noise(20), 1, 40).seq({}, 16, 300).seq(lz4w::noise(3, 2), 7, 19).last(lz4w::noise(8, 3));
  lz4_seed("made_sequences", 3, lz4w::Frame(linked).block(block.bytes()).end({}));
  return 0;
}
