// Following the run past the kernel entry (--follow-kernel): the test
// kernel's checks run on the workstation against the same device models,
// its verdict decides the exit status (without one, its semihosting exit
// status; other kernels' verdict lines by pattern), and the report of the
// hand-off stays what it is without the option.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/le.h"
#include "formats/stub_identity.h"
#include "tests/sim/boot_runner.h"
#include "tests/support/dts.h"
#include "tests/support/elf_writer.h"
#include "tests/support/run_tool.h"
#include "testkernel/trailer.h"

using boot::num;
using nlohmann::json;

namespace {

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

using qvtest::contains;

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// A test kernel image of one platform: the loader stub and the test kernel,
// root pager, root task and data module of that target build.
struct Platform {
  const char *name, *stub, *modules, *suffix;
};
const Platform s32g = {"s32g", QV_STUB_S32G, QV_TK_S32G, "-s32g"};
const Platform qemu_virt = {"qemu-virt", QV_STUB_QEMU_VIRT, QV_TK_QEMU_VIRT, ""};

// The test system's image; direct: with the arm64 image header the
// direct entry starts it by.
std::string tk_image(const Platform &p, const std::string &loader_cmdline, const std::string &kernel_options,
                     bool direct = false, const std::vector<std::string> &more = {}) {
  const std::string m = std::string(p.modules) + "/", k = std::string("testkernel") + p.suffix,
                    task = std::string("roottask") + p.suffix;
  std::vector<std::string> a = {"--stub", p.stub, "--platform", p.name, "--loader-cmdline", loader_cmdline,
                                "--kernel", m + k, "--cmdline", k + " " + kernel_options,
                                "--pager", m + "rootpager" + p.suffix, "--roottask", m + task,
                                "--cmdline", task + " rom/tkdata", "--module", m + "tkdata"};
  if (direct) a.insert(a.end(), boot::direct_entry_build.begin(), boot::direct_entry_build.end());
  a.insert(a.end(), more.begin(), more.end());
  return boot::qvimage_build(a);
}

bool have(const Platform &p) { return exists(p.stub) && exists(std::string(p.modules) + "/tkdata"); }

// The report without its kernel_run, as text: what the hand-off shows.
std::string handoff(json report) {
  report.erase("kernel_run");
  return report.dump(2);
}

struct Follow_case {
  const char *what;
  const Platform *platform;
  const char *loader, *kernel;   // command lines
  bool direct;                   // the direct entry with the example board's tree
  const char *end;               // kernel_run.end
  unsigned reset_stores;         // the kernel's stores to the reset registers
};

const Follow_case passing[] = {
    {"S32G under UEFI, reset at the end", &s32g, "bootstrap -mem=2G@0x80000000",
     "-tk_ram=0x80000000:0x80000000 -tk_mods=4 -tk_reset", false, "reset", 5},
    {"S32G direct entry, spin at the end", &s32g, "bootstrap",
     "-tk_ram=0x80000000:0x80000000 -tk_mods=4 -tk_release=0x80100ff8", true, "spin", 0},
    {"qemu-virt under UEFI, semihosting exit", &qemu_virt, "bootstrap -modaddr 0x01100000 -mem=1G@0x40000000",
     "-serial_esc -tk_ram=0x40000000:0x40000000 -tk_mods=4", false, "exit", 0},
};

std::vector<std::string> boot_args(const Follow_case &c, std::vector<std::string> more = {}) {
  std::vector<std::string> a = {tk_image(*c.platform, c.loader, c.kernel, c.direct)};
  if (c.direct) a.insert(a.end(), {"--dtb", boot::board_dtb(), "--dtb-addr", boot::dtb_addr});
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

} // namespace

TEST(FollowKernel, TestKernelChecksPassOnTheWorkstation) {
  for (const Follow_case &c : passing) {
    SCOPED_TRACE(c.what);
    if (!have(*c.platform)) GTEST_SKIP() << "no target build of " << c.platform->name << " (make targets)";
    boot::Result r = boot::qvsim(boot_args(c, {"--follow-kernel"}));
    ASSERT_EQ(r.status, 0) << r.errors;
    ASSERT_TRUE(r.report.contains("kernel_run")) << r.errors;
    const json &k = r.report["kernel_run"];
    EXPECT_EQ(r.report["end"], "kernel");
    EXPECT_EQ(k["end"], c.end) << k["reason"];
    EXPECT_EQ(k["passed"], true);
    EXPECT_TRUE(k["failed_checks"].empty()) << k["failed_checks"].dump();

    // Every check line says ok, and the verdict counts them all.
    const std::string console = k["console"].get<std::string>();
    unsigned checks = 0;
    for (const std::string &l : lines(console)) {
      if (l.rfind("testkernel: FAIL", 0) == 0) ADD_FAILURE() << l;
      if (l.rfind("testkernel: ok   [", 0) == 0) ++checks;
    }
    EXPECT_GT(checks, 40u) << console;
    EXPECT_EQ(k["verdict"], "testkernel: PASS (" + std::to_string(checks) + " checks)") << console;
    EXPECT_TRUE(contains(console, "testkernel: ok   [kip_platform] info page: platform name \"" +
                                      std::string(c.platform->name) + "\""))
        << console;
    // The kernel's lines reached the console model: the whole transcript
    // ends with them, the hand-off's transcript does not hold them.
    EXPECT_FALSE(contains(r.console, "testkernel:"));
    EXPECT_TRUE(contains(r.errors, "qvsim: kernel run: " + std::string(c.end) + ": ")) << r.errors;

    // The kernel's own stores: on the S32G with -tk_reset the five reset
    // stores, none of which the hand-off's list holds.
    const json &w = k["mmio_writes"];
    ASSERT_EQ(w.size(), c.reset_stores) << w.dump();
    if (c.reset_stores) {
      EXPECT_EQ(num(w[0]["address"]), 0x40078018u);
      EXPECT_EQ(num(w[4]["address"]), 0x40088000u);
      EXPECT_EQ(num(w[4]["value"]), 0xa50fu);
    }
    EXPECT_EQ(k["exit_status"], std::string(c.end) == "exit" ? json(0) : json(nullptr));

    // The hand-off itself is the report of a run without the option.
    boot::Result plain = boot::qvsim(boot_args(c));
    ASSERT_EQ(plain.status, 0) << plain.errors;
    EXPECT_EQ(handoff(r.report), handoff(plain.report));
  }
}

// A module may hold any bytes, the loader's marker texts among them: here a
// loader file carried along (its image-info record and direct-entry
// marker) and the placeholder stub's marker behind it, as a test module.
// Only the stub's own part is the loader: each passing system with this
// module boots on its own code through to the kernel's verdict.
TEST(FollowKernel, AModuleHoldingTheLoadersMarkersBoots) {
  for (const Follow_case &c : passing) {
    SCOPED_TRACE(c.what);
    if (!have(*c.platform)) GTEST_SKIP() << "no target build of " << c.platform->name << " (make targets)";
    std::vector<uint8_t> m = qvtest::read_bytes(c.platform->stub);
    m.insert(m.end(), stubid::placeholder_marker,
             stubid::placeholder_marker + stubid::placeholder_marker_size);
    uint8_t t[TK_TRAILER_SIZE] = {};
    const char name[] = "rom/loader.efi";
    memcpy(t + TK_TRAILER_OFF_MAGIC, TK_TRAILER_MAGIC, 8);
    fmt::wr32(t + TK_TRAILER_OFF_LENGTH, uint32_t(m.size()));
    fmt::wr32(t + TK_TRAILER_OFF_CRC, tk_crc32(m.data(), m.size()));
    memcpy(t + TK_TRAILER_OFF_NAME, name, sizeof name);
    m.insert(m.end(), t, t + sizeof t);
    const std::string module = boot::scratch("loader-module");
    qvtest::write_bytes(module, m);

    std::string kernel = c.kernel;
    kernel.replace(kernel.find("-tk_mods=4"), 10, "-tk_mods=5");
    std::vector<std::string> a = {
        tk_image(*c.platform, c.loader, kernel, c.direct, {"--module", module, "--name", name}),
        "--follow-kernel"};
    if (c.direct) a.insert(a.end(), {"--dtb", boot::board_dtb(), "--dtb-addr", boot::dtb_addr});
    boot::Result r = boot::qvsim(a);
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.report["engine"], "exec");
    EXPECT_EQ(r.report["stub_executed"], true);
    const json &k = r.report["kernel_run"];
    EXPECT_EQ(k["passed"], true) << k["console"];
    EXPECT_TRUE(contains(k["console"].get<std::string>(),
                         std::string("testkernel: ok   [mod_4_crc] module 4 '") + name + "': "))
        << k["console"];
  }
}

TEST(FollowKernel, ConsoleAndDumpsAfterTheRun) {
  const Follow_case &c = passing[0];
  if (!have(*c.platform)) GTEST_SKIP() << "no target build of " << c.platform->name << " (make targets)";
  // The kernel's data and bss: written by the kernel as it runs, dumped as
  // the loader left them.
  const std::string followed = boot::scratch("followed.bin"), plain = boot::scratch("plain.bin");
  boot::Plain_run f = boot::qvsim_plain(boot_args(c, {"--follow-kernel", "--dump", "0x80208000:0x3a000:" + followed}));
  boot::Plain_run p = boot::qvsim_plain(boot_args(c, {"--dump", "0x80208000:0x3a000:" + plain}));
  ASSERT_EQ(f.status, 0) << f.err;
  ASSERT_EQ(p.status, 0) << p.err;
  const std::string a = slurp(followed), b = slurp(plain);
  ASSERT_EQ(a.size(), 0x3a000u);
  ASSERT_EQ(b.size(), 0x3a000u);
  auto differ = std::mismatch(a.begin(), a.end(), b.begin());
  EXPECT_TRUE(differ.first == a.end()) << "the dumps differ at 0x" << std::hex << 0x80208000 + (differ.first - a.begin());
  // stdout carries the whole transcript: the loader's, then the kernel's.
  EXPECT_EQ(f.out.substr(0, p.out.size()), p.out);
  const std::string tail = "testkernel: PASS (";
  EXPECT_TRUE(contains(f.out.substr(p.out.size()), "\r\ntestkernel: started\r\n")) << f.out;
  EXPECT_EQ(f.out.substr(f.out.rfind(tail), tail.size()), tail);
  EXPECT_EQ(f.out.substr(f.out.size() - 2), "\r\n");
}

TEST(FollowKernel, FailingCheckFailsTheRun) {
  // The kernel is told to expect one module too many.
  const Follow_case failing[] = {
      {"S32G", &s32g, passing[0].loader, "-tk_ram=0x80000000:0x80000000 -tk_mods=5", false, "spin", 0},
      {"qemu-virt", &qemu_virt, passing[2].loader, "-serial_esc -tk_ram=0x40000000:0x40000000 -tk_mods=5", false,
       "exit", 0},
  };
  for (const Follow_case &c : failing) {
    SCOPED_TRACE(c.what);
    if (!have(*c.platform)) GTEST_SKIP() << "no target build of " << c.platform->name << " (make targets)";
    boot::Result r = boot::qvsim(boot_args(c, {"--follow-kernel"}));
    EXPECT_EQ(r.status, 5) << r.errors;
    ASSERT_TRUE(r.report.contains("kernel_run")) << r.errors;
    const json &k = r.report["kernel_run"];
    EXPECT_EQ(r.report["end"], "kernel");
    EXPECT_EQ(k["end"], c.end) << k["reason"];
    EXPECT_EQ(k["passed"], false);
    EXPECT_EQ(k["failed_checks"], json::array({"mbi_entries"}));
    const std::string console = k["console"].get<std::string>();
    EXPECT_TRUE(contains(console, "\r\ntestkernel: FAIL [mbi_entries] 4 module entries of the image (5), 0 more added "
                                  "by the loader\r\n"))
        << console;
    ASSERT_TRUE(k["verdict"].is_string()) << console;
    EXPECT_EQ(k["verdict"].get<std::string>().rfind("testkernel: FAIL (1 of ", 0), 0u) << k["verdict"];
    if (std::string(c.end) == "exit") {
      EXPECT_EQ(k["exit_status"], 1);
    }
    EXPECT_TRUE(contains(r.errors, "; testkernel: FAIL (1 of ")) << r.errors;
  }
}

// An S32G board whose firmware gives RAM (no "-mem="): its device tree
// names two DDR banks, one above 4 GiB, and reserved memory as vendor trees
// have it - an on-chip SRAM pool outside DDR, a log buffer in DDR and two
// shared-memory windows of 0x80 bytes side by side. Under both firmware
// profiles the tree lies at 0x87dfd000, padded to 0x86d bytes as a
// firmware's copy may be, in a page of the firmware's memory (U-Boot's
// ACPI-reclaim memory).
const char s32g_firmware_board[] = R"(/dts-v1/;
/ { #address-cells = <2>; #size-cells = <2>; compatible = "orvane,s32g-firmware-board";
  memory@80000000 { device_type = "memory"; reg = <0x0 0x80000000 0x0 0x80000000>; };
  memory@880000000 { device_type = "memory"; reg = <0x8 0x80000000 0x0 0x80000000>; };
  reserved-memory { #address-cells = <2>; #size-cells = <2>; ranges;
    sram-pool@34000000 { reg = <0x0 0x34000000 0x0 0x100000>; no-map; };
    vigil0-log@c0000000 { reg = <0x0 0xc0000000 0x0 0x100000>; no-map; };
    shm@d0000000 { reg = <0x0 0xd0000000 0x0 0x80>; no-map; };
    shm@d0000080 { reg = <0x0 0xd0000080 0x0 0x80>; no-map; }; };
  cpus { #address-cells = <1>; #size-cells = <0>;
    cpu@0 { device_type = "cpu"; reg = <0>; enable-method = "psci"; }; };
  firmware { psci { compatible = "arm,psci-1.0"; method = "smc"; }; };
};
)";

TEST(FollowKernel, S32gWithRamFromTheFirmwaresTree) {
  if (!have(s32g)) GTEST_SKIP() << "no target build of s32g (make targets)";
  std::vector<uint8_t> tree = testsupport::compile_dts(s32g_firmware_board);
  ASSERT_FALSE(tree.empty());
  ASSERT_LE(tree.size(), 0x86du);
  tree.resize(0x86d);
  testsupport::set_fdt_header_field(tree, 4, 0x86d);   // totalsize
  const std::string dtb = boot::scratch("s32g-firmware-board.dtb");
  qvtest::write_bytes(dtb, tree);
  const std::string img = tk_image(s32g, "bootstrap",
                                   "-tk_ram=0x80000000:0x80000000 -tk_ram=0x880000000:0x80000000 -tk_mods=4 -tk_fdt "
                                   "-tk_arch=0x34000000:0x100000 -tk_arch=0xc0000000:0x100000");
  for (const char *firmware : {"uboot", "aavmf"}) {
    SCOPED_TRACE(firmware);
    boot::Result r = boot::qvsim({img, "--ram", "0x80000000:2G", "--ram", "0x880000000:2G", "--firmware", firmware,
                                  "--firmware-dtb", dtb, "--follow-kernel"});
    ASSERT_TRUE(r.report.contains("kernel_run")) << r.errors << r.console;
    EXPECT_TRUE(contains(r.console, "  RAM from the firmware's device tree at 87dfd000\r\n")) << r.console;
    const json &k = r.report["kernel_run"];
    EXPECT_EQ(r.status, 0) << r.errors << k["console"].get<std::string>();
    EXPECT_EQ(k["passed"], true);
    EXPECT_TRUE(k["failed_checks"].empty()) << k["failed_checks"].dump();
    const std::string console = k["console"].get<std::string>();
    EXPECT_TRUE(contains(console, "testkernel: ok   [md_no_overlap] no two typed descriptors overlap (0 overlaps; 1 "
                                  "KiB shared by regions smaller than a KiB)\r\n"))
        << console;
    EXPECT_TRUE(contains(console, "testkernel: ok   [arch_1_empty] nothing placed in reserved [c0000000, c00fffff]"))
        << console;

    // The hand-off: the tree's region, and under U-Boot the firmware's
    // memory around it from the next page on; the two windows share their
    // KiB.
    const json &regions = r.report["regions"];
    size_t at = 0;
    unsigned shm = 0;
    for (size_t i = 0; i < regions.size(); ++i) {
      if (regions[i]["raw_name"] == ".dtb") at = i;
      if (std::string(regions[i]["raw_name"]).rfind("shm@", 0) == 0) ++shm;
    }
    ASSERT_LT(at + 1, regions.size());
    EXPECT_EQ(regions[at]["begin"], "0x87dfd000");
    EXPECT_EQ(regions[at]["end"], "0x87dfd86c");
    if (std::string(firmware) == "uboot") {
      EXPECT_EQ(regions[at + 1]["raw_name"], ".efi_acpi");
      EXPECT_EQ(regions[at + 1]["begin"], "0x87dfe000");
    }
    EXPECT_EQ(shm, 2u);
  }
}

TEST(FollowKernel, KernelThatFaultsHasNoVerdict) {
  // The example system's kernel is no program: its first instruction is
  // undefined.
  if (!exists(QV_STUB_S32G)) GTEST_SKIP() << "no target loader stub at " << QV_STUB_S32G << " (make targets)";
  boot::Result r = boot::qvsim({boot::image_on_stub(QV_STUB_S32G, {}, true, boot::direct_entry_build), "--dtb",
                                boot::board_dtb(), "--dtb-addr", boot::dtb_addr, "--follow-kernel"});
  EXPECT_EQ(r.status, 5) << r.errors;
  const json &k = r.report["kernel_run"];
  EXPECT_EQ(r.report["end"], "kernel");
  EXPECT_EQ(k["end"], "fault");
  EXPECT_EQ(k["reason"], "the kernel took an undefined instruction (exception 1) at " +
                             r.report["entry"].get<std::string>());
  EXPECT_TRUE(k["verdict"].is_null());
  EXPECT_EQ(k["passed"], false);
  EXPECT_TRUE(contains(r.errors, "; no verdict\n")) << r.errors;
}

TEST(FollowKernel, HowAKernelWithoutVerdictEnds) {
  // Kernels of a few instructions at their entry (0x80400000), each ending
  // its run another way; none says PASS, so each run exits with 5.
  if (!have(s32g)) GTEST_SKIP() << "no target build of s32g (make targets)";
  struct Case {
    const char *what;
    std::vector<uint32_t> code;
    std::vector<std::string> options;
    const char *end, *reason;
  };
  const Case cases[] = {
      {"a busy loop, bounded by the budget", {0x91000400, 0x17ffffff},   // add x0, x0, #1; b .-4
       {"--kernel-budget", "100000"}, "budget", "100000 instructions run (--kernel-budget)"},
      {"a wait for interrupts", {0xd503207f}, {}, "spin", "a wait loop at 0x80400000"},   // wfi
      {"a load from nowhere", {0xd2820001, 0xf9400020}, {},   // mov x1, #0x1000; ldr x0, [x1]
       "fault", "the kernel accessed memory outside simulated memory at 0x1000"},
      {"a reset through PSCI", {0xd2800120, 0xf2b08000, 0xd4000002}, {},   // x0 = SYSTEM_RESET; hvc #0
       "reset", "PSCI SYSTEM_RESET via hvc"},
  };
  const std::string m = std::string(QV_TK_S32G) + "/";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    elfw::Elf e = elfw::Kernel{}.elf();
    for (size_t i = 0; i < c.code.size(); ++i)
      for (unsigned b = 0; b < 4; ++b) e.segments[0].data[4 * i + b] = uint8_t(c.code[i] >> (8 * b));
    const std::string kernel = boot::scratch("kernel");
    qvtest::write_bytes(kernel, e.build());
    std::vector<std::string> args = {
        boot::qvimage_build({"--stub", QV_STUB_S32G, "--platform", "s32g", "--loader-cmdline",
                             "bootstrap -mem=2G@0x80000000", "--kernel", kernel, "--cmdline", "orvane",
                             "--pager", m + "rootpager-s32g", "--roottask", m + "roottask-s32g"}),
        "--follow-kernel"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    boot::Result r = boot::qvsim(args);
    EXPECT_EQ(r.status, 5) << r.errors;
    ASSERT_TRUE(r.report.contains("kernel_run")) << r.errors;
    const json &k = r.report["kernel_run"];
    EXPECT_EQ(r.report["entry"], "0x80400000");
    EXPECT_EQ(k["end"], c.end);
    EXPECT_EQ(k["reason"], c.reason);
    EXPECT_TRUE(k["verdict"].is_null());
    EXPECT_EQ(k["console"], "");
  }
}

TEST(FollowKernel, ExceptionsReachTheKernelsVectors) {
  // The kernel of tests/sim/exception_kernel.S installs its vectors, takes
  // an SVC and an alignment fault (an exclusive load from an address that is
  // not a multiple of 8) and returns from both; its exit status is
  // the record word a case picks: what its handler read of ESR, ELR, SPSR
  // and FAR at each entry, and the count that says it came back twice. At
  // EL1 and EL2, entered as the loader leaves them (D, A, I, F masked).
  if (!have(s32g)) GTEST_SKIP() << "no target build of s32g (make targets)";
  if (!exists(QV_EXCEPTION_KERNEL)) GTEST_SKIP() << "no " << QV_EXCEPTION_KERNEL << " (aarch64-linux-gnu binutils)";
  std::vector<uint8_t> code;
  {
    const std::string b = slurp(QV_EXCEPTION_KERNEL);
    code.assign(b.begin(), b.end());
  }
  constexpr uint32_t result_load = 0xf94022c2;   // ldr x2, [x22, #64]: record[8]
  size_t result_at = 0;
  while (result_at + 4 <= code.size() && fmt::rd32(&code[result_at]) != result_load) result_at += 4;
  ASSERT_LT(result_at, code.size());
  struct Case {
    const char *what;
    unsigned el, word;
    uint64_t value;
  };
  const Case cases[] = {
      {"SVC: ESR (class 0x15, 32-bit instruction, #0x2a)", 2, 0, 0x5600002a},
      {"SVC: ELR, the instruction after it", 2, 1, 0x80400030},
      {"SVC: SPSR, EL2h with D, A, I, F masked and Z, C from the compare", 2, 2, 0x600003c9},
      {"alignment fault: ESR (class 0x25, 32-bit instruction, alignment; an exclusive has no ISS)", 2, 4,
       0x96000021},
      {"alignment fault: ELR, the load", 2, 5, 0x80400038},
      {"alignment fault: SPSR", 2, 6, 0x600003c9},
      {"alignment fault: FAR, the address loaded from", 2, 7, 0x804000b9},
      {"returned from both", 2, 8, 2},
      {"EL1: SVC ESR", 1, 0, 0x5600002a},
      {"EL1: SVC SPSR, EL1h and N from the compare", 1, 2, 0x800003c5},
      {"EL1: alignment fault ESR", 1, 4, 0x96000021},
      {"EL1: alignment fault FAR", 1, 7, 0x804000b9},
      {"EL1: returned from both", 1, 8, 2},
  };

  const std::string m = std::string(QV_TK_S32G) + "/";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    elfw::Elf e = elfw::Kernel{}.elf();
    ASSERT_GE(e.segments[0].data.size(), code.size());
    std::copy(code.begin(), code.end(), e.segments[0].data.begin());
    fmt::wr32(&e.segments[0].data[result_at], result_load - (8u << 10) + (c.word << 10));
    const std::string kernel = boot::scratch("kernel");
    qvtest::write_bytes(kernel, e.build());
    boot::Result r = boot::qvsim({boot::qvimage_build({"--stub", QV_STUB_S32G, "--platform", "s32g",
                                                       "--loader-cmdline", "bootstrap -mem=2G@0x80000000",
                                                       "--kernel", kernel, "--cmdline", "orvane", "--pager",
                                                       m + "rootpager-s32g", "--roottask", m + "roottask-s32g"}),
                                  "--follow-kernel", "--el", std::to_string(c.el)});
    ASSERT_TRUE(r.report.contains("kernel_run")) << r.errors;
    const json &k = r.report["kernel_run"];
    EXPECT_EQ(k["end"], "exit") << k["reason"];
    EXPECT_EQ(k["exit_status"], c.value) << std::hex << "0x" << k["exit_status"].get<uint64_t>();
  }
}

TEST(FollowKernel, OnlyTheExecEngineFollows) {
  const std::string placeholder = boot::image();
  struct Case { std::vector<std::string> args; int status; const char *message; };
  const Case cases[] = {
      {{placeholder, "--engine", "host", "--follow-kernel"}, 2,
       "qvsim: --follow-kernel needs the exec engine: the loader built for the host (--engine host) cannot run "
       "kernel code\n"},
      {{"--payload", boot::payload_of(placeholder), "--follow-kernel"}, 2,
       "qvsim: --follow-kernel needs the exec engine: the loader built for the host (--payload) cannot run "
       "kernel code\n"},
      // An image on a placeholder stub has no AArch64 code to run.
      {{placeholder, "--follow-kernel"}, 3, "carries no AArch64 loader stub to run, and the loader built for the "
                                            "host cannot run kernel code\n"},
      {{placeholder, "--kernel-budget", "1000"}, 2, "qvsim: --kernel-budget goes with --follow-kernel\n"},
  };
  for (const Case &c : cases) {
    const std::string report = boot::scratch("report.json");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--report", report});
    boot::Plain_run r = boot::qvsim_plain(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_FALSE(exists(report));
  }
}

// Without a verdict line the kernel's own end decides: the semihosting exit
// with status 0 passes, another status fails (kernels of a few
// instructions at 0x80400000 that exit with the status at 0x80400100).
TEST(FollowKernel, WithoutAVerdictTheExitStatusDecides) {
  if (!have(s32g)) GTEST_SKIP() << "no target build of s32g (make targets)";
  const std::string m = std::string(QV_TK_S32G) + "/";
  for (const uint64_t status : {0u, 3u}) {
    SCOPED_TRACE(status);
    elfw::Elf e = elfw::Kernel{}.elf();
    // movz x1, #0x0100; movk x1, #0x8040, lsl #16; mov x0, #0x18; hlt #0xf000
    const uint32_t code[] = {0xd2802001, 0xf2b00801, 0xd2800300, 0xd45e0000};
    auto &d = e.segments[0].data;
    for (size_t i = 0; i < 4; ++i) fmt::wr32(&d[4 * i], code[i]);
    fmt::wr64(&d[0x100], 0x20026);   // ADP_Stopped_ApplicationExit
    fmt::wr64(&d[0x108], status);
    const std::string kernel = boot::scratch("exit-kernel");
    qvtest::write_bytes(kernel, e.build());
    boot::Result r = boot::qvsim(
        {boot::qvimage_build({"--stub", QV_STUB_S32G, "--platform", "s32g", "--loader-cmdline",
                              "bootstrap -mem=2G@0x80000000", "--kernel", kernel, "--cmdline", "orvane", "--pager",
                              m + "rootpager-s32g", "--roottask", m + "roottask-s32g"}),
         "--follow-kernel"});
    EXPECT_EQ(r.status, status ? 5 : 0) << r.errors;
    ASSERT_TRUE(r.report.contains("kernel_run")) << r.errors;
    const json &k = r.report["kernel_run"];
    EXPECT_EQ(k["end"], "exit");
    EXPECT_EQ(k["exit_status"], status);
    EXPECT_TRUE(k["verdict"].is_null());
    EXPECT_EQ(k["passed"], status == 0);
    EXPECT_EQ(k["decided_by"], "exit_status");
    EXPECT_TRUE(contains(r.errors, "; no verdict line: the exit status decides\n")) << r.errors;
  }
}

// The kernel template of docs/kernel-handoff.md reports on its console in
// its own words and ends through the semihosting exit with status 0: it
// passes as it is, and --pass-pattern / --fail-pattern read its lines.
TEST(FollowKernel, KernelTemplatePassesByItsExitAndByPatterns) {
  if (!exists(QV_TEMPLATE_QEMU_VIRT) || !have(qemu_virt)) GTEST_SKIP() << "no kernel template (make targets)";
  const std::string img = boot::qvimage_build(
      {"--stub", QV_STUB_QEMU_VIRT, "--platform", "qemu-virt", "--loader-cmdline", "bootstrap -mem=1G@0x40000000",
       "--kernel", QV_TEMPLATE_QEMU_VIRT, "--cmdline", "kernel -serial_esc", "--module",
       std::string(QV_TK_QEMU_VIRT) + "/tkdata"});
  struct Case {
    std::vector<std::string> patterns;
    int status;
    const char *decided_by;
    const char *verdict;   // its beginning; null: none
  };
  const Case cases[] = {
      {{}, 0, "exit_status", nullptr},
      {{"--pass-pattern", "^kernel-template: done$"}, 0, "verdict", "kernel-template: done"},
      {{"--fail-pattern", "entered at EL"}, 5, "verdict", "kernel-template: hello, entered at EL "},
      // a FAIL anywhere outweighs a PASS after it
      {{"--pass-pattern", "done", "--fail-pattern", "info page at"}, 5, "verdict", "kernel-template: info page at "},
      {{"--pass-pattern", "done", "--fail-pattern", "no such line"}, 0, "verdict", "kernel-template: done"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.patterns));
    std::vector<std::string> args = {img, "--follow-kernel"};
    args.insert(args.end(), c.patterns.begin(), c.patterns.end());
    boot::Result r = boot::qvsim(args);
    EXPECT_EQ(r.status, c.status) << r.errors;
    ASSERT_TRUE(r.report.contains("kernel_run")) << r.errors;
    const json &k = r.report["kernel_run"];
    EXPECT_EQ(k["end"], "exit") << k["reason"];
    EXPECT_EQ(k["exit_status"], 0);
    EXPECT_EQ(k["passed"], c.status == 0);
    EXPECT_EQ(k["decided_by"], c.decided_by);
    if (!c.verdict) {
      EXPECT_TRUE(k["verdict"].is_null()) << k["verdict"];
    } else {
      ASSERT_TRUE(k["verdict"].is_string()) << k["console"];
      EXPECT_EQ(k["verdict"].get<std::string>().rfind(c.verdict, 0), 0u) << k["verdict"];
    }
  }
}

TEST(FollowKernel, PatternsAreCheckedAsOptions) {
  const std::string placeholder = boot::image();
  struct Case { std::vector<std::string> args; const char *message; };
  const Case cases[] = {
      {{placeholder, "--pass-pattern", "PASS"}, "qvsim: --pass-pattern goes with --follow-kernel\n"},
      {{placeholder, "--follow-kernel", "--fail-pattern", "(unclosed"},
       "qvsim: --fail-pattern '(unclosed': not a regular expression: "},
  };
  for (const Case &c : cases) {
    boot::Plain_run r = boot::qvsim_plain(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  }
}
