// Only the board's bytes decide: images on the target build's loader stubs
// with their code or PE headers damaged. qvsim runs every image's own
// AArch64 code (never the host twin in its place), takes only the loader's
// own jump to the kernel's entry as the kernel entry, checks every size
// before it takes memory for it, and reads the PE headers the same way for
// both engines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "formats/arm64_image.h"
#include "formats/elf.h"
#include "formats/format_error.h"
#include "formats/le.h"
#include "formats/pe_headers.h"
#include "formats/stub_identity.h"
#include "tests/sim/boot_runner.h"
#include "tests/support/run_tool.h"

using nlohmann::json;

namespace {

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

using qvtest::contains;

using bimg::hex;

struct Platform {
  const char *name, *stub;
  std::vector<std::string> example;   // qvexample arguments
  uint64_t load;                      // qvsim's default load address
  uint64_t direct_load;               // where the direct entry's image lies: RAM base + text offset
  const char *tree_at;                // --dtb-addr: in RAM, clear of the image
};
const Platform platforms[] = {
    {"s32g",
     QV_STUB_S32G,
     {"--loader-cmdline", "bootstrap -modaddr 0x01100000 -mem=2G@0x80000000"},
     0x90000000,
     0x84000000,
     "0x8f000000"},
    {"qemu-virt",
     QV_STUB_QEMU_VIRT,
     {"--platform", "qemu-virt", "--loader-cmdline", "bootstrap -modaddr 0x01100000 -mem=1G@0x40000000"},
     0x7c000000,
     0x44000000,
     "0x48000000"},
};

// Where the fields are in one image file.
struct Pe_at {
  pe::Headers h;
  uint32_t entry;            // AddressOfEntryPoint
  pe::Section_header text;   // the first section (the loader's code)
  pe::Section_header data;   // the second (its data)
  pe::Section_header last;   // the boot image's section
  uint64_t opt(unsigned off) const { return h.opt_off + off; }
  uint64_t field(const pe::Section_header &s, unsigned off) const { return s.header_off + off; }
};

Pe_at locate(const std::vector<uint8_t> &f) {
  Pe_at at{};
  EXPECT_EQ(pe::read_headers(f.data(), f.size(), &at.h), pe::Fault::None);
  at.entry = fmt::rd32(&f[at.opt(pe::opt_off_entry)]);
  at.text = pe::section_header(f.data(), at.h, 0);
  at.data = pe::section_header(f.data(), at.h, 1);
  at.last = pe::section_header(f.data(), at.h, at.h.nsections - 1u);
  return at;
}

// Instructions.
constexpr uint32_t nop = 0xd503201f, ret = 0xd65f03c0, udf = 0, wfe = 0xd503205f, wfi = 0xd503207f;

void put(std::vector<uint8_t> &f, uint64_t off, const std::vector<uint32_t> &code) {
  for (size_t i = 0; i < code.size(); ++i) fmt::wr32(&f[off + 4 * i], code[i]);
}
void fill_text(std::vector<uint8_t> &f, const Pe_at &at, uint32_t insn) {
  for (uint64_t a = at.text.raw_ptr; a + 4 <= uint64_t(at.text.raw_ptr) + at.text.raw_size; a += 4)
    fmt::wr32(&f[a], insn);
}
// movz/movk x16 with the address, then br x16: a jump anywhere.
std::vector<uint32_t> jump_to(uint64_t address) {
  std::vector<uint32_t> c;
  for (unsigned i = 0; i < 4; ++i)
    c.push_back((i ? 0xf2800010u : 0xd2800010u) | (i << 21) |
                uint32_t(((address >> (16 * i)) & 0xffff) << 5));
  c.push_back(0xd61f0200);
  return c;
}
uint64_t file_offset_of_marker(const std::vector<uint8_t> &f) {
  return arm64img::find_direct_entry(f) - arm64img::entry_marker_size;
}

// qvimage on an image file.
qvtest::Run_result qvimage(const std::string &command, const std::string &file) {
  return qvtest::run_command(qvtest::sh_quote(qvtest::tool_path("qvimage")) + " " + command + " " +
                             qvtest::sh_quote(file));
}

struct Image_case {
  const Platform &p;
  std::string file;        // the intact image
  std::string direct;      // the same with the arm64 image header, for the direct entry
  uint64_t kernel_entry;   // where the intact image enters the kernel
};

std::vector<Image_case> intact_images() {
  std::vector<Image_case> out;
  for (const Platform &p : platforms) {
    if (!exists(p.stub)) continue;
    const std::string img = boot::image_on_stub(p.stub, p.example);
    boot::Result r = boot::qvsim({img});
    EXPECT_EQ(r.status, 0) << p.name << ": " << r.errors;
    if (r.report.is_null()) continue;
    EXPECT_EQ(r.report["engine"], "exec");
    out.push_back({p, img, boot::image_on_stub(p.stub, p.example, true, boot::direct_entry_build),
                   boot::num(r.report["entry"])});
  }
  return out;
}

std::string damaged(const Image_case &c, const std::string &what,
                    const std::function<void(std::vector<uint8_t> &, const Pe_at &)> &damage,
                    bool direct = false) {
  std::vector<uint8_t> f = qvtest::read_bytes(direct ? c.direct : c.file);
  damage(f, locate(f));
  const std::string path = boot::scratch(std::string(c.p.name) + "-" + what + ".efi");
  qvtest::write_bytes(path, f);
  return path;
}

}   // namespace

// The hostile variants, each on both platforms with the default engine: no
// run ends in "kernel entered" unless the loader's code jumped to the
// kernel's entry.
TEST(BoardBytes, DamagedStubsNeverPass) {
  const std::vector<Image_case> images = intact_images();
  if (images.empty()) GTEST_SKIP() << "no target loader stubs (make targets)";
  struct Case {
    const char *what;
    std::function<void(std::vector<uint8_t> &, const Pe_at &, const Image_case &)> damage;
    bool direct;   // through the direct entry, with the example board's tree
    int status;
    // The end line on stderr, from the entry's and the kernel's address.
    std::function<std::string(uint64_t entry, uint64_t code_end, uint64_t kernel)> says;
  };
  const Case cases[] = {
      {"zeroed text", [](auto &f, auto &at, auto &) { fill_text(f, at, udf); }, false, 1,
       [](uint64_t e, uint64_t, uint64_t) {
         return "qvsim: panic: the loader took an undefined instruction (exception 1) at " + hex(e) + "\n";
       }},
      {"zeroed text, the placeholder marker in a module",
       [](auto &f, auto &at, auto &) {
         fill_text(f, at, udf);
         // the last module's last bytes
         std::copy(stubid::placeholder_marker, stubid::placeholder_marker + stubid::placeholder_marker_size,
                   f.begin() + at.last.raw_ptr + at.last.vsize - 64);
       },
       false, 1,
       [](uint64_t e, uint64_t, uint64_t) {
         return "qvsim: panic: the loader took an undefined instruction (exception 1) at " + hex(e) + "\n";
       }},
      {"all nop", [](auto &f, auto &at, auto &) { fill_text(f, at, nop); }, false, 1,
       [](uint64_t, uint64_t end, uint64_t k) {
         return "qvsim: panic: execution left the loader at " + hex(end) + ", not at the kernel entry " +
             hex(k) + "\n";
       }},
      {"all ret", [](auto &f, auto &at, auto &) { fill_text(f, at, ret); }, false, 1,
       [](uint64_t, uint64_t, uint64_t) {
         return std::string("qvsim: panic: the loader returned to the firmware");
       }},
      {"flipped marker, udf at the entry",
       [](auto &f, auto &at, auto &) {
         f[file_offset_of_marker(f) + 3] ^= 0x20;
         put(f, at.entry, {udf});
       },
       false, 1,
       [](uint64_t e, uint64_t, uint64_t) {
         return "qvsim: panic: the loader took an undefined instruction (exception 1) at " + hex(e) + "\n";
       }},
      {"no arm64 image header, direct entry",
       [](auto &f, auto &, auto &) { fmt::wr32(&f[arm64img::off_magic], 0); }, true, 3,
       [](uint64_t, uint64_t, uint64_t) {
         return std::string("no arm64 image header (\"ARM\\x64\" at offset 0x38), which an earlier boot stage "
                            "needs to start the loader directly");
       }},
      {"udf for the header's branch, direct entry",
       [](auto &f, auto &, auto &) { fmt::wr32(&f[arm64img::off_code1], udf); }, true, 1,
       [](uint64_t e, uint64_t, uint64_t) {
         return "qvsim: panic: the loader took an undefined instruction (exception 1) at " + hex(e) + "\n";
       }},
      {"entry point past RAM",
       [](auto &f, auto &at, auto &) { fmt::wr32(&f[at.opt(pe::opt_off_entry)], 0x7fffffff); }, false, 3,
       [](uint64_t, uint64_t, uint64_t) {
         return std::string("PE AddressOfEntryPoint 0x7fffffff lies in no executable section of the image");
       }},
      {".text VirtualSize 0",
       [](auto &f, auto &at, auto &) { fmt::wr32(&f[at.field(at.text, pe::sec_off_vsize)], 0); }, false, 3,
       [](uint64_t, uint64_t, uint64_t) {
         return std::string("PE section 0 \".text\" has VirtualSize 0 but ");
       }},
      {"a branch into the kernel",
       [](auto &f, auto &at, auto &c) { put(f, at.entry, jump_to(c.kernel_entry)); }, false, 1,
       [](uint64_t, uint64_t, uint64_t k) {
         return "qvsim: panic: execution left the loader at " + hex(k) +
             ", the kernel entry, but the kernel's code is not there\n";
       }},
      {"wfe at the entry", [](auto &f, auto &at, auto &) { put(f, at.entry, {wfe}); }, false, 4,
       [](uint64_t e, uint64_t, uint64_t) { return "qvsim: hang: wfe at " + hex(e) + " never wakes\n"; }},
      {"wfi at the direct entry",
       [](auto &f, auto &, auto &) { put(f, arm64img::find_direct_entry(f), {wfi}); }, true, 4,
       [](uint64_t, uint64_t, uint64_t) { return std::string("qvsim: hang: wfi at "); }},
      {"SizeOfImage all ones",
       [](auto &f, auto &at, auto &) { fmt::wr32(&f[at.opt(pe::opt_off_size_of_image)], 0xffffffff); }, false,
       3,
       [](uint64_t, uint64_t, uint64_t) {
         return std::string("(SizeOfImage 0xffffffff) does not fit into the simulated RAM at --load-addr\n");
       }},
      {"SizeOfHeaders 0",
       [](auto &f, auto &at, auto &) { fmt::wr32(&f[at.opt(pe::opt_off_size_of_headers)], 0); }, false, 3,
       [](uint64_t, uint64_t, uint64_t) {
         return std::string("PE SizeOfHeaders 0x0 ends before the headers and the section table do");
       }},
  };
  for (const Image_case &img : images) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(img.p.name) + ": " + c.what);
      Pe_at at;
      const std::string file = damaged(
          img, c.what,
          [&](std::vector<uint8_t> &f, const Pe_at &a) {
            at = a;
            c.damage(f, a, img);
          },
          c.direct);
      std::vector<std::string> args = {file};
      if (c.direct) args.insert(args.end(), {"--dtb", boot::board_dtb(), "--dtb-addr", img.p.tree_at});
      boot::Result r = boot::qvsim(args);
      EXPECT_EQ(r.status, c.status) << r.errors;
      // The direct entry starts at the header's branch, the second word.
      const uint64_t load = c.direct ? img.p.direct_load : img.p.load,
                     entry = c.direct ? img.p.direct_load + arm64img::off_code1 : img.p.load + at.entry;
      const uint64_t code_end = (load + at.text.rva + at.text.vsize + 0xfff) & ~0xfffull;
      EXPECT_TRUE(contains(r.errors, c.says(entry, code_end, img.kernel_entry))) << r.errors;
      EXPECT_FALSE(contains(r.errors, "kernel entered")) << r.errors;
      if (c.status == 3) {
        EXPECT_TRUE(r.report.is_null());
        continue;
      }
      ASSERT_FALSE(r.report.is_null()) << r.errors;
      EXPECT_EQ(r.report["engine"], "exec");
      EXPECT_EQ(r.report["stub_executed"], true);
      EXPECT_EQ(r.report["entry"], "0x0");
    }
  }
}

// A kernel with a dynamic segment and "reloc" is moved by the loader: the
// exec engine knows it by its code where it went.
TEST(BoardBytes, AMovedKernelIsEnteredWhereItWent) {
  if (!exists(QV_STUB_S32G)) GTEST_SKIP() << "no target loader stub at " << QV_STUB_S32G << " (make targets)";
  boot::Result r = boot::qvsim({boot::image_on_stub(QV_STUB_S32G, {"--kernel-reloc"}, true, boot::direct_entry_build),
                                "--dtb", boot::board_dtb(), "--dtb-addr", boot::dtb_addr});
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.report["engine"], "exec");
  EXPECT_EQ(boot::num(r.report["entry"]), 0x80000000u);   // 0x200000 below its link address
  EXPECT_TRUE(contains(r.errors, "qvsim: kernel: kernel entered at 0x80000000\n")) << r.errors;
}

// A movable kernel is known by its code where the loader moved it. The
// boot image holds that code too, as stored: a stub that calls it there
// has loaded nothing, and the kernel is not entered.
TEST(BoardBytes, AMovableKernelsStoredCodeIsNoEntry) {
  if (!exists(QV_STUB_S32G)) GTEST_SKIP() << "no target loader stub at " << QV_STUB_S32G << " (make targets)";
  const std::string img = boot::image_on_stub(
      QV_STUB_S32G,
      {"--kernel-reloc", "--loader-cmdline", "bootstrap -modaddr 0x01100000 -mem=2G@0x80000000"});
  boot::Result sound = boot::qvsim({img});
  ASSERT_EQ(sound.status, 0) << sound.errors;
  EXPECT_EQ(boot::num(sound.report["entry"]), 0x80000000u);
  // The kernel's first bytes at its entry, as its file stores them.
  const std::vector<uint8_t> k = qvtest::read_bytes(img.substr(0, img.rfind('/')) + "/modules/orvane");
  elf::Header h{};
  ASSERT_EQ(elf::read_header(k.data(), k.size(), &h), elf::Fault::None);
  std::vector<uint8_t> code;
  for (unsigned i = 0; i < h.phnum && code.empty(); ++i) {
    const elf::Program_header p = elf::program_header(k.data(), h, i);
    if (p.type == elf::pt_load && h.entry >= p.paddr && h.entry - p.paddr + 16 <= p.filesz)
      code.assign(k.begin() + long(p.offset + (h.entry - p.paddr)),
                  k.begin() + long(p.offset + (h.entry - p.paddr) + 16));
  }
  ASSERT_FALSE(code.empty());
  std::vector<uint8_t> f = qvtest::read_bytes(img);
  const Pe_at at = locate(f);
  const auto stored = std::search(f.begin() + at.last.raw_ptr, f.end(), code.begin(), code.end());
  ASSERT_NE(stored, f.end());
  const uint64_t off = uint64_t(stored - f.begin());   // == its RVA in what qvimage builds
  put(f, at.entry, {0x94000000u | uint32_t(((off - at.entry) / 4) & 0x3ffffff)});   // bl there
  const std::string file = boot::scratch("calls-the-stored-kernel.efi");
  qvtest::write_bytes(file, f);
  boot::Result r = boot::qvsim({file});
  EXPECT_EQ(r.status, 1) << r.errors;
  EXPECT_TRUE(contains(r.errors,
                       "qvsim: panic: execution left the loader at " + hex(platforms[0].load + off) +
                           ", not at the kernel entry " + hex(h.entry) + "\n"))
      << r.errors;
  EXPECT_FALSE(contains(r.errors, "kernel entered")) << r.errors;
}

// A kernel whose ELF names an entry that is no instruction's address: the
// loader's jump there faults (a PC alignment fault) before the kernel's
// first instruction, so it is not entered (built with --no-board-checks,
// which refuse it).
TEST(BoardBytes, AKernelEntryThatIsNoInstructionIsNotEntered) {
  if (!exists(QV_STUB_QEMU_VIRT))
    GTEST_SKIP() << "no target loader stub at " << QV_STUB_QEMU_VIRT << " (make targets)";
  const std::string m = std::string(QV_TK_QEMU_VIRT) + "/";
  std::vector<uint8_t> k = qvtest::read_bytes(m + "testkernel");
  const uint64_t entry = fmt::rd64(&k[24]) + 0x1001;   // e_entry
  fmt::wr64(&k[24], entry);
  const std::string kernel = boot::scratch("odd-entry-kernel");
  qvtest::write_bytes(kernel, k);
  boot::Result r = boot::qvsim({boot::qvimage_build(
      {"--stub", QV_STUB_QEMU_VIRT, "--platform", "qemu-virt", "--no-board-checks", "--loader-cmdline",
       "bootstrap -modaddr 0x01100000 -mem=1G@0x40000000", "--kernel", kernel, "--cmdline",
       "testkernel -serial_esc -tk_ram=0x40000000:0x40000000 -tk_mods=3", "--pager", m + "rootpager",
       "--roottask", m + "roottask"})});
  EXPECT_EQ(r.status, 1) << r.errors;
  EXPECT_TRUE(contains(r.errors,
                       "qvsim: panic: execution left the loader at " + hex(entry) +
                           ", the kernel entry, which is not 4-byte aligned: the processor faults there\n"))
      << r.errors;
  EXPECT_FALSE(contains(r.errors, "kernel entered")) << r.errors;
}

// The direct entry as an earlier boot stage (QEMU's -kernel, U-Boot's
// booti) starts an image: the file as it is, at RAM's first 2 MiB boundary
// plus the arm64 header's text offset (not at --load-addr's UEFI default),
// from its first byte, whose branch leads to the loader. So the marker in
// front of the loader's entry is only text, and a text offset that puts
// the loader over the kernel stops the boot as it does in QEMU.
TEST(BoardBytes, TheDirectEntryStartsTheImageAsAnEarlierStageDoes) {
  const std::vector<Image_case> images = intact_images();
  if (images.empty()) GTEST_SKIP() << "no target loader stubs (make targets)";
  for (const Image_case &img : images) {
    SCOPED_TRACE(img.p.name);
    const std::vector<std::string> tree = {"--dtb", boot::board_dtb(), "--dtb-addr", img.p.tree_at};
    auto run = [&](const std::string &file, std::vector<std::string> more = {}) {
      std::vector<std::string> a = {file};
      a.insert(a.end(), tree.begin(), tree.end());
      a.insert(a.end(), more.begin(), more.end());
      return boot::qvsim(a);
    };
    boot::Result r = run(img.direct);
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(boot::num(r.report["loader_image"]["load_address"]), img.p.direct_load);
    boot::Result marker = run(damaged(img, "flipped marker", [](auto &f, auto &) {
      f[file_offset_of_marker(f) + 3] ^= 0x20;
    }, true));
    EXPECT_EQ(marker.status, 0) << marker.errors;
    EXPECT_EQ(marker.report["entry"], r.report["entry"]);
    boot::Result given = run(img.direct, {"--load-addr", hex(img.p.load)});
    EXPECT_EQ(given.status, 0) << given.errors;
    EXPECT_NE(given.report["loader_image"]["load_address"], r.report["loader_image"]["load_address"]);
    // 2 MiB into RAM: where the example kernel lies.
    std::vector<std::string> low = boot::direct_entry_build;
    low.insert(low.end(), {"--text-offset", "0x200000"});
    boot::Result over = run(boot::image_on_stub(img.p.stub, img.p.example, true, low));
    EXPECT_EQ(over.status, 1) << over.errors;
    EXPECT_EQ(boot::num(over.report["loader_image"]["load_address"]), img.p.direct_load - 0x04000000 + 0x200000);
    EXPECT_TRUE(contains(over.errors, "qvsim: panic: region overlap\n")) << over.errors;
    // A header without an image size (an old one): QEMU and U-Boot take its
    // text offset to be 0x80000, whatever the field says.
    std::vector<uint8_t> unsized =
        qvtest::read_bytes(boot::image_on_stub(img.p.stub, img.p.example, true, low));
    fmt::wr64(&unsized[arm64img::off_image_size], 0);
    const std::string unsized_file = boot::scratch(std::string(img.p.name) + "-unsized.img");
    qvtest::write_bytes(unsized_file, unsized);
    boot::Result old = run(unsized_file);
    EXPECT_EQ(old.status, 0) << old.errors;
    EXPECT_EQ(boot::num(old.report["loader_image"]["load_address"]),
              img.p.direct_load - 0x04000000 + 0x80000);
    // Loaded at RAM base + 0x80000, U-Boot's booti moves the image to the
    // next 2 MiB boundary above that less the text offset, plus the text
    // offset: 2 MiB into RAM, over the kernel (QEMU's -kernel puts it where
    // --load-addr says).
    const uint64_t ram = img.p.direct_load - 0x04000000;
    boot::Result booti = run(img.direct, {"--load-addr", hex(ram + 0x80000)});
    const bool uboot = std::string(img.p.name) == "s32g";
    EXPECT_EQ(boot::num(booti.report["loader_image"]["load_address"]), ram + (uboot ? 0x200000 : 0x80000));
    if (uboot) {
      EXPECT_EQ(booti.status, 1) << booti.errors;
      EXPECT_TRUE(contains(booti.errors, "qvsim: panic: region overlap\n")) << booti.errors;
      boot::Result below = run(img.direct, {"--ram", "0:4G", "--load-addr", "0x1000"});
      EXPECT_EQ(below.status, 3);
      EXPECT_TRUE(contains(below.errors,
                           "--load-addr 0x1000 lies below the arm64 image header's text offset "
                           "0x4000000: U-Boot's booti finds no 2 MiB boundary below it"))
          << below.errors;
    }
    // Text offset 0: QEMU's -kernel keeps its own boot code at the start of
    // RAM and puts such an image 2 MiB further, over the kernel too (as
    // QEMU 7.2 does); U-Boot's booti puts it at the start of RAM.
    std::vector<std::string> zero = boot::direct_entry_build;
    zero.insert(zero.end(), {"--text-offset", "0"});
    boot::Result at0 = run(boot::image_on_stub(img.p.stub, img.p.example, true, zero));
    const bool qemu = std::string(img.p.name) == "qemu-virt";
    EXPECT_EQ(boot::num(at0.report["loader_image"]["load_address"]),
              img.p.direct_load - 0x04000000 + (qemu ? 0x200000 : 0));
    if (qemu) {
      EXPECT_EQ(at0.status, 1) << at0.errors;
      EXPECT_TRUE(contains(at0.errors, "qvsim: panic: region overlap\n")) << at0.errors;
    }
  }
}

// SizeOfImage all ones is refused before any memory is taken for it: under
// an address-space limit far below 4 GiB the refusal is the same.
TEST(BoardBytes, SizeOfImageIsCheckedBeforeMemoryIsTaken) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address space than the limit";
#else
  const std::vector<Image_case> images = intact_images();
  if (images.empty()) GTEST_SKIP() << "no target loader stubs (make targets)";
  for (const Image_case &img : images) {
    SCOPED_TRACE(img.p.name);
    const std::string file = damaged(img, "size-of-image", [](std::vector<uint8_t> &f, const Pe_at &at) {
      fmt::wr32(&f[at.opt(pe::opt_off_size_of_image)], 0xffffffff);
    });
    // 256 MiB of simulated RAM at the load address, 1 GiB of address space.
    const std::string ram = hex(img.p.load) + ":256M";
    qvtest::Run_result r =
        qvtest::run_command("ulimit -v 1048576; " + qvtest::sh_quote(qvtest::tool_path("qvsim")) + " " +
                            qvtest::sh_quote(file) + " --quiet --ram " + ram);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_TRUE(
        contains(r.err, "(SizeOfImage 0xffffffff) does not fit into the simulated RAM at --load-addr\n"))
        << r.err;
  }
#endif
}

// Each field of the PE headers that the firmware model and the loader
// read, damaged: both engines give the same end, a refusal naming the
// field, or the same boot.
TEST(BoardBytes, BothEnginesReadThePeHeadersAlike) {
  const std::vector<Image_case> images = intact_images();
  if (images.empty()) GTEST_SKIP() << "no target loader stubs (make targets)";
  struct Case {
    const char *field;
    std::function<void(std::vector<uint8_t> &, const Pe_at &)> damage;
    int status;
    const char *says;   // for a refusal
    // The file's structure is broken: qvimage's inspect cannot read what
    // it holds either (else it shows the fault beside it).
    bool structure = false;
  };
  const Case cases[] = {
      {"e_lfanew", [](auto &f, auto &) { fmt::wr32(&f[pe::dos_off_lfanew], 0xfffff0); }, 3,
       "no \"PE\" signature", true},
      {"signature", [](auto &f, auto &at) { f[at.h.pe_off + 1] = 'X'; }, 3, "no \"PE\" signature", true},
      {"Machine", [](auto &f, auto &at) { fmt::wr16(&f[at.h.coff_off + pe::coff_off_machine], 0x8664); }, 3,
       "is not AArch64 (0xaa64)"},
      {"NumberOfSections 0",
       [](auto &f, auto &at) { fmt::wr16(&f[at.h.coff_off + pe::coff_off_nsections], 0); }, 3,
       "PE file has no sections"},
      {"NumberOfSections past the file",
       [](auto &f, auto &at) { fmt::wr16(&f[at.h.coff_off + pe::coff_off_nsections], 0xffff); }, 3,
       "sections) runs past the end of the file", true},
      {"SizeOfOptionalHeader",
       [](auto &f, auto &at) { fmt::wr16(&f[at.h.coff_off + pe::coff_off_opt_size], 0x10); }, 3,
       "is truncated", true},
      {"optional header magic", [](auto &f, auto &at) { fmt::wr16(&f[at.opt(pe::opt_off_magic)], 0x10b); }, 3,
       "is not PE32+ (0x20b)", true},
      {"AddressOfEntryPoint in the data",
       [](auto &f, auto &at) { fmt::wr32(&f[at.opt(pe::opt_off_entry)], at.data.rva); }, 3,
       "lies in no executable section"},
      {"SizeOfImage short of the sections",
       [](auto &f, auto &at) { fmt::wr32(&f[at.opt(pe::opt_off_size_of_image)], at.last.rva); }, 3,
       "lies outside SizeOfImage"},
      {"SizeOfImage with room behind the sections",
       [](auto &f, auto &at) {
         const uint64_t o = at.opt(pe::opt_off_size_of_image);
         fmt::wr32(&f[o], fmt::rd32(&f[o]) + 0x100000);
       },
       0, ""},
      {"SizeOfHeaders 0", [](auto &f, auto &at) { fmt::wr32(&f[at.opt(pe::opt_off_size_of_headers)], 0); }, 3,
       "ends before the headers and the section table do"},
      {"SizeOfHeaders past the file",
       [](auto &f, auto &at) {
         fmt::wr32(&f[at.opt(pe::opt_off_size_of_headers)], uint32_t(f.size() + 0x1000));
       },
       3, "is larger than the file (size"},
      {"VirtualAddress",
       [](auto &f, auto &at) { fmt::wr32(&f[at.field(at.last, pe::sec_off_rva)], 0x7ffff000); }, 3,
       "lies outside SizeOfImage"},
      {"VirtualSize 0", [](auto &f, auto &at) { fmt::wr32(&f[at.field(at.data, pe::sec_off_vsize)], 0); }, 3,
       "has VirtualSize 0 but"},
      {"SizeOfRawData",
       [](auto &f, auto &at) { fmt::wr32(&f[at.field(at.last, pe::sec_off_raw_size)], uint32_t(f.size())); },
       3, "runs past the end of the file", true},
      {"PointerToRawData",
       [](auto &f, auto &at) { fmt::wr32(&f[at.field(at.last, pe::sec_off_raw_ptr)], uint32_t(f.size())); },
       3, "runs past the end of the file", true},
      {"Characteristics of the code",
       [](auto &f, auto &at) {
         fmt::wr32(&f[at.field(at.text, pe::sec_off_flags)], pe::scn_read | pe::scn_code);
       },
       3, "lies in no executable section"},
      // What AAVMF refuses (in QEMU: its shell, or an exception once the
      // loader writes what it mapped read-only) though the headers hold.
      {"Subsystem 11", [](auto &f, auto &at) { fmt::wr16(&f[at.opt(pe::opt_off_subsystem)], 11); }, 3,
       "is not 10 (an EFI application): AAVMF does not start it"},
      {"relocations stripped",
       [](auto &f, auto &at) {
         const uint64_t o = at.h.coff_off + pe::coff_off_characteristics;
         fmt::wr16(&f[o], fmt::rd16(&f[o]) | pe::file_relocs_stripped);
       },
       3, "say the relocations are stripped (0x1)"},
      {"NumberOfRvaAndSizes short of the header",
       [](auto &f, auto &at) { fmt::wr32(&f[at.opt(pe::opt_off_num_dirs)], 5); }, 3,
       "does not fill SizeOfOptionalHeader"},
      {"a resource directory",
       [](auto &f, auto &at) { fmt::wr32(&f[at.opt(pe::opt_off_dirs) + 8 * pe::dir_resources + 4], 1); }, 3,
       "resource directory at offset"},
      {"base relocations",
       [](auto &f, auto &at) { fmt::wr32(&f[at.opt(pe::opt_off_dirs) + 8 * pe::dir_base_relocations + 4], 8); }, 3,
       "base relocation directory at offset"},
      {"a certificate table past the file",
       [](auto &f, auto &at) {
         fmt::wr32(&f[at.opt(pe::opt_off_dirs) + 8 * pe::dir_certificates], uint32_t(f.size()));
         fmt::wr32(&f[at.opt(pe::opt_off_dirs) + 8 * pe::dir_certificates + 4], 8);
       },
       3, "runs past the end of the file"},
      {"SectionAlignment over the sections' RVAs",
       [](auto &f, auto &at) { fmt::wr32(&f[at.opt(pe::opt_off_section_align)], 0x10000); }, 3,
       "is not aligned to SectionAlignment 0x10000"},
      {"SizeOfHeaders into the code",
       [](auto &f, auto &at) { fmt::wr32(&f[at.opt(pe::opt_off_size_of_headers)], at.text.rva + 1); }, 3,
       "lies inside the headers"},
      {"code's VirtualSize over the data",
       [](auto &f, auto &at) { fmt::wr32(&f[at.field(at.text, pe::sec_off_vsize)], at.text.vsize + 0x1000); }, 3,
       "overlap in memory"},
      {"code's raw data a little longer",
       [](auto &f, auto &at) { fmt::wr32(&f[at.field(at.text, pe::sec_off_raw_size)], at.text.raw_size + 0x200); },
       3, "AAVMF maps it read-only up to"},
      {"the data executable, not writable",
       [](auto &f, auto &at) {
         fmt::wr32(&f[at.field(at.data, pe::sec_off_flags)], pe::scn_read | pe::scn_exec | pe::scn_idata);
       },
       3, "holds the image-info record (the loader's own data), which the loader writes"},
      // A field no firmware reads: AAVMF and U-Boot start such files.
      {"FileAlignment 0", [](auto &f, auto &at) { fmt::wr32(&f[at.opt(pe::opt_off_file_align)], 0); }, 0, ""},
      {"FileAlignment 0x300", [](auto &f, auto &at) { fmt::wr32(&f[at.opt(pe::opt_off_file_align)], 0x300); }, 0,
       ""},
      {"the data executable and writable",
       [](auto &f, auto &at) {
         fmt::wr32(&f[at.field(at.data, pe::sec_off_flags)], pe::scn_read | pe::scn_write | pe::scn_exec | pe::scn_idata);
       },
       0, ""},
  };
  for (const Image_case &img : images) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(img.p.name) + ": " + c.field);
      const std::string file = damaged(img, c.field, c.damage);
      boot::Result exec = boot::qvsim({file, "--engine", "exec"}),
                   host = boot::qvsim({file, "--engine", "host"});
      EXPECT_EQ(exec.status, c.status) << exec.errors;
      EXPECT_EQ(host.status, exec.status) << host.errors;
      // qvimage's verdict on the same bytes: a damaged image (4) where
      // qvsim refuses it, in qvsim's words; inspect shows a fault of what
      // a firmware checks beside what the image holds.
      const qvtest::Run_result verify = qvimage("verify", file), inspect = qvimage("inspect", file);
      EXPECT_EQ(verify.exit_code, c.status == 3 ? 4 : 0) << verify.err;
      if (c.status == 3) {
        const size_t said = verify.err.find("': ");
        ASSERT_NE(said, std::string::npos) << verify.err;
        const std::string message = verify.err.substr(said + 3);
        EXPECT_TRUE(contains(message, c.says)) << verify.err;
        EXPECT_TRUE(contains(exec.errors, message)) << verify.err << exec.errors;
      }
      if (c.status == 3 && !c.structure) {
        EXPECT_EQ(inspect.exit_code, 0) << inspect.err;
        EXPECT_TRUE(contains(inspect.out, std::string("  firmware:  NOT LOADABLE: PE "))) << inspect.out;
        EXPECT_TRUE(contains(inspect.out, c.says)) << inspect.out;
      }
      if (c.structure) {
        EXPECT_EQ(inspect.exit_code, 4) << inspect.out;
      }
      if (c.status == 3) {
        EXPECT_TRUE(contains(exec.errors, c.says)) << exec.errors;
        EXPECT_EQ(host.errors, exec.errors);
        continue;
      }
      ASSERT_FALSE(exec.report.is_null()) << exec.errors;
      ASSERT_FALSE(host.report.is_null()) << host.errors;
      // The loader's region of its own image ends where both read it.
      EXPECT_EQ(exec.report["regions"], host.report["regions"]);
      EXPECT_EQ(exec.report["loader_image"], host.report["loader_image"]);
    }
  }
}

// The host twin runs only where asked for (--engine host, --payload) or on
// a placeholder stub, and then says that the stub's code did not run.
TEST(BoardBytes, TheTwinRunsOnlyForPlaceholdersAndSaysSo) {
  const std::string placeholder = boot::image();
  boot::Result r = boot::qvsim({placeholder, "--dtb", boot::board_dtb(), "--dtb-addr", boot::dtb_addr});
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.report["engine"], "host");
  EXPECT_EQ(r.report["stub_executed"], false);
  EXPECT_TRUE(contains(r.errors,
                       "qvsim: note: " + placeholder +
                           " is built on a placeholder stub: the loader built for the host runs, not the "
                           "stub's code\n"))
      << r.errors;
  boot::Result p = boot::qvsim({"--payload", boot::payload_of(placeholder), "--platform", "s32g", "--dtb",
                                boot::board_dtb(), "--dtb-addr", boot::dtb_addr});
  EXPECT_EQ(p.status, 0) << p.errors;
  EXPECT_EQ(p.report["stub_executed"], false);
  EXPECT_FALSE(contains(p.errors, "note:")) << p.errors;
  boot::Result x = boot::qvsim({placeholder, "--engine", "exec"});
  EXPECT_EQ(x.status, 3);
  EXPECT_TRUE(contains(x.errors, "carries no AArch64 loader stub to run (use --engine host)")) << x.errors;
}
