// Checks before the board in qvimage build: the stub's platform against
// --platform, kernel, root pager and root task as AArch64 ELF files, their
// segments inside RAM and not over each other. Errors (exit 3, nothing
// written) where the loader would certainly stop, warnings where it might.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/elf_writer.h"
#include "tests/support/pe_stub.h"
#include "tests/support/run_tool.h"

namespace {

namespace fs = std::filesystem;
using qvtest::sh_quote;
using qvtest::write_bytes;

// Runs the qvimage tool as a separate process on small stubs and ELF programs written to a
// temporary directory, then judges its exit code, its stderr and whether an image appeared.
// SetUp() writes a set of inputs that builds without complaint; a test case then replaces one file
// or changes the command line, and build() runs the tool on the result. Since the files stay
// between the cases of one test, loops that change a program call SetUp() again before the next
// change. The last test also feeds the refused kernels to qvsim, to compare the tool's prediction
// with what the loader does.
class Board_checks : public ::testing::Test {
protected:
  // googletest makes a new fixture object for each test, but the loop rounds inside one test share
  // this directory, so whatever a round writes is still there in the next one.
  qvtest::Temp_dir dir;
  std::string tool = qvtest::tool_path("qvimage");

  void SetUp() override {
    for (const char *p : {"", "s32g", "qemu-virt"}) {
      qvtest::Stub_options so;
      so.platform = p;
      // The empty platform gives the file stub-none.efi, which tests select by passing "none" as
      // the stub name.
      write_bytes(dir.file(std::string("stub-") + (*p ? p : "none") + ".efi"), qvtest::make_pe_stub(so).bytes);
    }
    // Linked where QEMU's virt machine has free RAM under AAVMF.
    kernel(0x40200000);
    program("pager", 0x40600000);
    program("task", 0x40800000);
    // The module is 300 equal bytes and no ELF file. Builds that pass with it also show that the
    // program checks leave modules alone.
    write_bytes(dir.file("data"), elfw::bytes(300, 0x33));
  }

  // An AArch64 program with one loadable segment at paddr.
  void program(const std::string &name, uint64_t paddr, bool dynamic = false) {
    elfw::Elf e;
    e.entry = paddr;
    // Only 0x200 bytes come from the file, but the segment takes 0x3000 in memory, and the checks
    // work with the memory size: a program at 0x30000000 is reported as [0x30000000, 0x30002fff],
    // with an inclusive end.
    e.load(paddr, elfw::counting(0x200), 0x3000);
    if (dynamic)
      e.dynamic();
    write_bytes(dir.file(name), e.build());
  }

  // The same as a kernel: its segment begins with an info page, which the
  // loader finds by its magic.
  void kernel(uint64_t paddr) {
    elfw::Elf e;
    e.entry = paddr;
    // It has the same memory size as the other programs, so the default kernel covers 0x40200000
    // to 0x40202fff. Cases that place a pager at 0x40201000 rely on that to get an overlap.
    e.load(paddr, kernel_bytes(), 0x3000);
    write_bytes(dir.file("kernel"), e.build());
  }
  static std::vector<uint8_t> kernel_bytes() {
    std::vector<uint8_t> page = elfw::kip_page(elfw::Kip_page{});
    // Brings the info page to the 0x200 bytes that program() also uses as file content; what the
    // segment has beyond them up to 0x3000 exists only in memory.
    page.resize(0x200);
    return page;
  }

  // The commands are single strings with the paths pasted in, so each path is quoted for the shell
  // here.
  std::string f(const std::string &n) { return sh_quote(dir.file(n)); }

  // Runs one build with the three programs and the data module. The default command line gives RAM
  // from 0x40000000 to 0x7fffffff, which holds the three programs SetUp() writes. The extra
  // options go last on the command line.
  qvtest::Run_result build(const std::string &stub, const std::string &extra,
                           const std::string &cmdline = "bootstrap -mem=1G@0x40000000") {
    // The image of an earlier round must be gone first, or the checks for out.efi would see that
    // one after a refused build. Removing a file that does not exist is no error here.
    fs::remove(dir.file("out.efi"));
    return qvtest::run_command(tool + " build --stub " + f("stub-" + stub + ".efi") + " -o " + f("out.efi") +
                               " --build-host h --build-name N --build-user u --loader-cmdline " + sh_quote(cmdline) +
                               " --kernel " + f("kernel") + " --pager " + f("pager") + " --roottask " + f("task") +
                               " --module " + f("data") + " " + extra);
  }

  // A build's verdict: the exit code, the message (empty: nothing on
  // stderr at all), and an image only where it succeeded.
  void expect_build(const qvtest::Run_result &r, int exit_code, const std::string &message) {
    EXPECT_EQ(r.exit_code, exit_code) << r.err;
    // An empty message demands a silent stderr, so an unexpected warning fails the case even with
    // exit code 0. A message that is given needs only to occur somewhere in the output.
    if (message.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(fs::exists(dir.file("out.efi")), exit_code == 0);
  }

  // Reads the platform back from the finished image, so call it only after a successful build.
  // Without valid JSON, or without the attribute, the JSON library throws, and googletest reports
  // that as a failure of the test.
  std::string built_platform() {
    auto r = qvtest::run_command(tool + " inspect --json " + f("out.efi"));
    return nlohmann::json::parse(r.out)["image_attributes"]["qvi:PT"];
  }
};

// With a stub that names a platform, the option may only repeat that name; with one that names
// none, the option decides, and without an option the tool warns and takes s32g. The accepted
// cases also read the platform from the image, since exit code 0 alone would not show which one
// was chosen.
TEST_F(Board_checks, ThePlatformComesFromTheStubAndMustMatchIt) {
  struct Case {
    std::string stub, option;
    int exit_code;
    std::string platform, message;
  } cases[] = {
      {"qemu-virt", "", 0, "qemu-virt", ""},
      {"qemu-virt", "--platform qemu-virt", 0, "qemu-virt", ""},
      {"s32g", "--platform qemu-virt", 3, "",
       "is built for s32g, not for qemu-virt: use the qemu-virt stub (build/qemu-virt/qvboot.efi) or --platform s32g"},
      {"qemu-virt", "--platform s32g", 3, "", "is built for qemu-virt, not for s32g"},
      {"none", "--platform qemu-virt", 0, "qemu-virt", ""},
      {"none", "", 0, "s32g", "qvimage: warning: no --platform, and the stub names none: building for s32g\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stub + " " + c.option);
    // RAM that holds the programs on either platform.
    auto r = build(c.stub, c.option, "bootstrap -mem=1G@0x40000000 -mem=2G@0x80000000");
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.message.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Only an accepted case has an image to inspect; a refused one must have left none.
    if (c.exit_code == 0)
      EXPECT_EQ(built_platform(), c.platform);
    else
      EXPECT_FALSE(fs::exists(dir.file("out.efi")));
  }
}

TEST_F(Board_checks, ProgramsMustBeAarch64ElfFiles) {
  // A well-formed program that each case copies and then spoils in one respect. Used as pager or
  // task it also lies at the kernel's address, 0x40200000, so the test looks for the wanted
  // message within stderr and does not compare the whole output.
  elfw::Elf e;
  e.load(0x40200000, elfw::counting(0x100));
  // Each change touches one header property of the copy: class 1 is 32-bit, data encoding 2 is
  // big-endian and machine 62 is x86-64 in the ELF format. The last one moves the program header
  // table to offset 0x100000, in a file whose segment has only 0x100 bytes.
  struct Case {
    std::string what;
    std::function<void(elfw::Elf &)> change;
    std::string message;
  } cases[] = {
      {"32-bit", [](elfw::Elf &x) { x.elf_class = 1; }, "wrong ELF architecture: a 32-bit ELF file"},
      {"big-endian", [](elfw::Elf &x) { x.data_encoding = 2; }, "wrong ELF architecture: big-endian"},
      {"x86-64", [](elfw::Elf &x) { x.machine = 62; }, "wrong ELF architecture: machine 62, the loader takes AArch64"},
      {"headers outside", [](elfw::Elf &x) { x.set_phoff = true; x.phoff = 0x100000; },
       "program headers lie outside the file"},
  };
  for (const char *which : {"kernel", "pager", "task"}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(which) + ": " + c.what);
      // Restores the programs spoiled in earlier rounds. Without it the broken kernel would still
      // be there while the pager is under test, and its message could satisfy the check in the
      // pager's place.
      SetUp();
      elfw::Elf bad = e;
      c.change(bad);
      write_bytes(dir.file(which), bad.build());
      auto r = build("qemu-virt", "");
      EXPECT_EQ(r.exit_code, 3);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(dir.file("out.efi")));
    }
  }
  // Not an ELF file at all: the message the loader would give.
  write_bytes(dir.file("kernel"), elfw::bytes(5000, 0x11));
  // The last loop round left its broken task in place, so two programs are bad in this build. The
  // check asks only that the kernel's message is among the output.
  auto r = build("qemu-virt", "");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("qvimage: error: kernel 'kernel' (" + dir.file("kernel") +
                       "): no ELF executable; the loader stops with \"Could not gather load section infos\""),
            std::string::npos)
      << r.err;
  // Further modules are data: anything goes.
  SetUp();
  // After SetUp() the programs are good again, and the data module, which is no ELF file, does not
  // keep the build from succeeding.
  EXPECT_EQ(build("qemu-virt", "").exit_code, 0);
}

TEST_F(Board_checks, SegmentsLieInRamAndNotOverEachOther) {
  // The setup function replaces a program after SetUp() has written the good ones. An address
  // outside RAM is an error only where -mem= fixes the RAM and the program cannot move; without
  // -mem=, with -maxmem, or with a dynamic segment it is a warning, and the image is still built.
  struct Case {
    std::string what;
    std::function<void()> setup;
    std::string cmdline;
    int exit_code;
    std::string message;
  } cases[] = {
      // gcc's build-id note as a loadable segment of its own, far below RAM.
      {"stray segment, RAM given",
       [&] {
         elfw::Elf e;
         e.load(0x40200000, kernel_bytes());
         // 0x24 bytes from 0x400000 end at 0x400023, the inclusive end in the expected message.
         // The kernel's other segment lies inside RAM, so this one alone causes the refusal.
         e.load(0x400000, elfw::bytes(0x24, 4), 0x24, elfw::pf_r);
         write_bytes(dir.file("kernel"), e.build());
       },
       "bootstrap -mem=1G@0x40000000", 3,
       "kernel 'kernel': segment [0x400000, 0x400023] lies outside the RAM of the loader command line's "
       "-mem=; "
       "the loader stops with \"Binary outside memory\""},
      {"outside the default RAM", [&] { program("task", 0x30000000); }, "bootstrap", 0,
       "qvimage: warning: root task 'task': segment [0x30000000, 0x30002fff] lies outside qemu-virt's RAM "
       "with "
       "QEMU's 1 GiB; the loader stops with \"Binary outside memory\" unless the board's RAM covers it\n"},
      {"outside, but -maxmem", [&] { program("task", 0x30000000); },
       "bootstrap -mem=1G@0x40000000 -maxmem=512", 0,
       "warning: root task 'task': segment [0x30000000, 0x30002fff] lies outside the RAM"},
      {"outside, movable", [&] { program("task", 0x30000000, true); }, "bootstrap -mem=1G@0x40000000", 0,
       "the loader moves the program into free RAM (it has a dynamic segment)"},
      {"two banks", [&] { program("task", 0x90000000); }, "bootstrap -mem=1G@0x40000000 -mem=1G@0x80000000",
       0, ""},
      {"-mem= ranges side by side", [] {}, "bootstrap -mem=512M@0x40000000 -mem=512M@0x60000000", 0, ""},
      // The loader's RAM list refuses the second.
      {"-mem= ranges that overlap", [] {}, "bootstrap -mem=1G@0x40000000 -mem=16M@0x50000000", 3,
       "qvimage: error: the loader command line's -mem= ranges [0x40000000, 0x7fffffff] and [0x50000000, "
       "0x50ffffff] overlap; the loader stops with \"region overlap\"\n"},
      {"-mem= ranges that overlap above 4 GiB", [] {},
       "bootstrap -mem=1G@0x40000000 -mem=1G@0x880000000 -mem=1G@0x8a0000000", 0,
       "qvimage: warning: the loader command line's -mem= ranges [0x880000000, 0x8bfffffff] and "
       "[0x8a0000000, "
       "0x8dfffffff] overlap; the loader stops with \"region overlap\" unless the processor's physical "
       "addresses "
       "end below one of them\n"},
      // The loader reads the missing address as 0, where qemu-virt has no RAM.
      {"-mem= without an address", [] {}, "bootstrap -mem=1G@", 3,
       "qvimage: warning: '-mem=1G@' has no address behind '@': the loader places that RAM at address 0\n"
       "qvimage: error: kernel 'kernel': segment [0x40200000, 0x40202fff] lies outside the RAM of the loader "
       "command line's -mem="},
      {"pager over the kernel", [&] { program("pager", 0x40201000); }, "bootstrap -mem=1G@0x40000000", 3,
       "root pager 'pager' segment [0x40201000, 0x40203fff] overlaps kernel 'kernel' segment [0x40200000, "
       "0x40202fff]; the loader stops with \"region overlap\""},
      {"a kernel's own segments overlap",
       [&] {
         elfw::Elf e;
         e.entry = 0x40200000;
         e.load(0x40200000, kernel_bytes(), 0x2000);
         // The first segment ends at 0x40201fff and this one starts at 0x40201000, so they share
         // one page, 0x40201000 to 0x40201fff.
         e.load(0x40201000, elfw::bytes(0x100, 5), 0x1000);
         write_bytes(dir.file("kernel"), e.build());
       },
       "bootstrap -mem=1G@0x40000000", 3,
       "qvimage: error: kernel 'kernel': its segments [0x40200000, 0x40201fff] and [0x40201000, 0x40201fff] "
       "overlap; the loader stops with \"region overlap\"\n"},
      {"a movable task's own segments overlap",
       [&] {
         elfw::Elf e;
         e.entry = 0x40800000;
         e.load(0x40800000, elfw::counting(0x200), 0x2000);
         e.load(0x40801800, elfw::bytes(0x100, 5), 0x1000);
         // The dynamic segment makes the task movable, which turns an overlap with another program
         // into a warning. An overlap between its own segments, here 0x40801800 to 0x40801fff,
         // stays an error.
         e.dynamic();
         write_bytes(dir.file("task"), e.build());
       },
       "bootstrap -mem=1G@0x40000000", 3,
       "root task 'task': its segments [0x40800000, 0x40801fff] and [0x40801800, 0x408027ff] overlap; the "
       "loader "
       "stops with \"region overlap\""},
      {"movable pager over the kernel", [&] { program("pager", 0x40201000, true); },
       "bootstrap -mem=1G@0x40000000", 0, "the loader moves root pager 'pager' (it has a dynamic segment)"},
      {"kernel where AAVMF keeps its memory", [&] { kernel(0x44000000); }, "bootstrap -mem=1G@0x40000000", 0,
       "kernel 'kernel': segment [0x44000000, 0x44002fff] overlaps [0x44000000, 0x4401ffff], which AAVMF "
       "keeps"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The order matters: SetUp() writes the same file names as the case's setup function, so
    // running it second would undo the case.
    SetUp();
    c.setup();
    expect_build(build("qemu-virt", "", c.cmdline), c.exit_code, c.message);
  }
}

// "-onfail=" and "-tries=" as the loader reads them: a value it ignores and
// a count it cannot keep are warnings, the image is built all the same.
TEST_F(Board_checks, UnattendedOptionsTheLoaderCannotActOnAreWarnings) {
  const std::string ram = "bootstrap -mem=1G@0x40000000 ";
  // Ends without a newline, unlike the two texts below, because one case continues the line with
  // what happens to a slot whose tries are used up. The other cases add the newline themselves.
  const std::string keeps_restart_path =
      ": -onfail= takes exit or reset; the loader ignores it, and a stop keeps the restart path (a wait for a key)";
  // The cases test the length limit from both sides: a name of 32 letters passes without a
  // warning, one of 33 gives this text. An empty name and one with a slash give it too.
  const std::string uncounted =
      " without a -slot=NAME the loader can use (1 to 32 of A-Z a-z 0-9 . _ -): the loader boots the image "
      "uncounted (\"boots are not counted\") and never refuses it for tries used up\n";
  // Zero, trailing letters as in 2x, and 4294967296, which is 2 to the power of 32 and one more
  // than 32 bits can hold, give this text. Hexadecimal is accepted, as the case with 0x3 shows.
  const std::string bad_number =
      ": -tries= takes a number of tries from 1 on; the loader ignores it and boots the image uncounted\n";
  struct Case {
    std::string options, err;
  } cases[] = {
      {"-onfail=exit", ""},
      {"-onfail=reset", ""},
      {"-onfail=later", "qvimage: warning: '-onfail=later'" + keeps_restart_path + "\n"},
      {"-onfail=Exit", "qvimage: warning: '-onfail=Exit'" + keeps_restart_path + "\n"},
      {"-onfail=", "qvimage: warning: '-onfail='" + keeps_restart_path + "\n"},
      // Only the first occurrence counts, and only at the start of a word.
      {"-onfail=exit -onfail=later", ""},
      {"-onfail=resets -onfail=reset", "qvimage: warning: '-onfail=resets'" + keeps_restart_path + "\n"},
      {"x-onfail=later", ""},
      {"-tries=2 -slot=a -onfail=later",
       "qvimage: warning: '-onfail=later'" + keeps_restart_path +
           "; a slot whose tries are used up returns to the firmware, as without the option\n"},
      {"-tries=2 -slot=a", ""},
      {"-slot=b.2 -tries=0x3 -onfail=exit", ""},
      {"-slot=a", ""},
      {"-tries=2", "qvimage: warning: '-tries=2'" + uncounted},
      {"-tries=2 -slot=a/b", "qvimage: warning: '-tries=2'" + uncounted},
      {"-tries=2 -slot=", "qvimage: warning: '-tries=2'" + uncounted},
      {"-tries=2 -slot=" + std::string(33, 'a'), "qvimage: warning: '-tries=2'" + uncounted},
      {"-tries=2 -slot=" + std::string(32, 'a'), ""},
      {"-tries=2 x-slot=a", "qvimage: warning: '-tries=2'" + uncounted},
      {"-tries=0 -slot=a", "qvimage: warning: '-tries=0'" + bad_number},
      {"-tries=2x -slot=a", "qvimage: warning: '-tries=2x'" + bad_number},
      {"-tries=4294967296 -slot=a", "qvimage: warning: '-tries=4294967296'" + bad_number},
      {"-tries=0 -onfail=later",
       "qvimage: warning: '-tries=0'" + bad_number + "qvimage: warning: '-onfail=later'" + keeps_restart_path +
           "\n"},
  };
  // The programs stay the same throughout, so no SetUp() is needed between rounds. Here the whole
  // stderr is compared, so a surplus warning, a missing newline or a different order of two
  // warnings fails the case.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    auto r = build("qemu-virt", "", ram + c.options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(fs::exists(dir.file("out.efi")));
  }
}

// The loader jumps to the kernel's entry point: one outside the loaded
// kernel stops the loader, one that is no instruction's address faults at
// the jump. Both are refused; a movable kernel's entry moves with it.
TEST_F(Board_checks, TheKernelEntryIsAnInstructionOfTheKernel) {
  const uint64_t base = 0x40200000;
  // Builds a kernel that differs from the default one only in its entry and, if asked, a dynamic
  // segment. It covers 0x40200000 to 0x40202fff. An entry at offset 0x2ffe starts inside, but its
  // four bytes would run to 0x40203001, so it counts as outside. Offset 0x1001 lies beyond the
  // 0x200 file bytes yet inside the segment's memory, so only its alignment is reported.
  auto with_entry = [&](uint64_t entry, bool dynamic = false) {
    elfw::Elf e;
    e.entry = entry;
    e.load(base, kernel_bytes(), 0x3000);
    if (dynamic) e.dynamic();
    return e.build();
  };
  struct Case {
    std::string what;
    std::vector<uint8_t> kernel;
    int exit_code;
    std::string message;
  } cases[] = {
      {"at the first byte", with_entry(base), 0, ""},
      {"movable, inside", with_entry(base + 0x100, true), 0, ""},
      {"past the segment", with_entry(base + 0x100000), 3,
       "qvimage: error: kernel 'kernel': its entry point 0x40300000 lies outside its loadable segments; the "
       "loader "
       "stops with \"kernel entry at 40300000 lies outside the loaded kernel\"\n"},
      {"its last bytes past the segment", with_entry(base + 0x2ffe), 3,
       "kernel 'kernel': its entry point 0x40202ffe lies outside its loadable segments"},
      {"not 4-byte aligned", with_entry(base + 0x1001), 3,
       "qvimage: error: kernel 'kernel': its entry point 0x40201001 is not 4-byte aligned: the processor "
       "faults at "
       "the loader's jump there, before the kernel's first instruction\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    write_bytes(dir.file("kernel"), c.kernel);
    expect_build(build("qemu-virt", ""), c.exit_code, c.message);
  }
}

// The loader finds the first node's info page through the program header
// of type 0x10, or without one by the magic on a page boundary of the
// loaded kernel; a kernel where it finds none is refused, with the
// loader's own words, and the loader (qvsim on the image built all the
// same) stops with them. Where RAM between the kernel's segments decides,
// a warning.
TEST_F(Board_checks, TheLoaderFindsTheKernelsInfoPage) {
  // Being a constant with a known value, it can be used in the lambdas below although they capture
  // nothing.
  const uint64_t base = 0x40200000;
  // Applies one change to an otherwise complete kernel, with load base and entry already set, and
  // returns the file's bytes. The unchanged kernel passes, so a refusal comes from the change.
  auto with = [](std::function<void(elfw::Kernel &)> change) {
    elfw::Kernel k;
    k.base = k.entry = base;
    change(k);
    return k.build();
  };
  const std::string too_old = "kernel 'kernel': no kernel info page: no program header of type 0x10, and no page "
                              "boundary of its loadable segments holds the magic 0x4be67651; the loader stops with "
                              "\"could not find kernel info page, maybe your kernel is too old\"";
  struct Case {
    std::string what;
    std::vector<uint8_t> kernel;
    int exit_code;
    std::string message, loader;   // loader: the panic qvsim shows
  } cases[] = {
      {"through the header", with([](elfw::Kernel &) {}), 0, "", ""},
      {"the second page is node 0's", with([](elfw::Kernel &k) { k.pages = {elfw::Kip_page{}, elfw::Kip_page{}};
                                                                 k.pages[0].node = 1; }),
       0, "", ""},
      {"by the magic", with([](elfw::Kernel &k) { k.kip_header = false; }), 0, "", ""},
      {"no header, no magic", with([](elfw::Kernel &k) { k.kip_header = false; k.pages[0].magic = false; }), 3,
       too_old, "could not find kernel info page, maybe your kernel is too old"},
      {"the magic off a page boundary", with([](elfw::Kernel &k) { k.kip_header = false; k.kip_offset = 0x1800; }),
       3, too_old, "could not find kernel info page, maybe your kernel is too old"},
      {"the header's only page is node 1's", with([](elfw::Kernel &k) { k.pages[0].node = 1; }), 3,
       "kernel 'kernel': the kernel info page segment (program header of type 0x10, 0x40201000, 4096 bytes) holds "
       "no page for node 0; the loader stops with \"No KIP found!\"",
       "No KIP found!"},
      {"the header past the segment",
       [] {
         elfw::Elf e;
         e.entry = base;
         e.load(base, kernel_bytes(), 0x3000);
         // 0x40220000 is far behind the segment's end at 0x40202fff. The segment itself begins
         // with an info page that the search by magic would find, yet the kernel is refused: once
         // the header exists, it decides and the magic is not tried.
         e.header(elfw::pt_kip, base + 0x20000, 4096);
         return e.build();
       }(),
       3,
       "kernel 'kernel': kernel info page at 0x40220000 (program header of type 0x10) lies outside the kernel's "
       "loadable segments; the loader stops with \"kernel info page at 40220000 lies outside the loaded kernel\"",
       "kernel info page at 40220000 lies outside the loaded kernel"},
      // Two segments whose pages touch are one region to the loader, the
      // page between them included: what RAM held there decides.
      {"only RAM between the segments could hold it",
       [] {
         elfw::Elf e;
         e.entry = base;
         e.load(base, elfw::counting(0x100), 0x800);
         // The segments cover 0x40200000 to 0x402007ff and 0x40201800 to 0x40201fff. The page
         // boundary 0x40201000 falls into the gap between them, so the file cannot tell what the
         // loader will read there, and the tool only warns.
         e.load(base + 0x1800, elfw::counting(0x100), 0x800);
         return e.build();
       }(),
       0, "qvimage: warning: kernel 'kernel': no kernel info page: no program header of type 0x10, and no page "
          "boundary of its loadable segments holds the magic 0x4be67651 in the kernel's own bytes; the loader stops "
          "with \"could not find kernel info page\" unless the RAM between its segments holds one\n",
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    write_bytes(dir.file("kernel"), c.kernel);
    expect_build(build("qemu-virt", ""), c.exit_code, c.message);
    // Only the kernels that the tool refuses name a loader panic; for the others the verdict above
    // is the whole test.
    if (c.loader.empty())
      continue;
    // Built all the same, the loader refuses it in those words.
    auto r = qvtest::run_command(tool + " build --payload-only -o " + f("payload.bin") + " --no-board-checks " +
                            "--loader-cmdline 'bootstrap -mem=1G@0x40000000' --kernel " + f("kernel") + " --pager " +
                            f("pager") + " --roottask " + f("task"));
    // This must stop the test at once: payload.bin is not removed between rounds, so after a
    // failed build qvsim could run the payload of an earlier case.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("(built all the same: --no-board-checks)"), std::string::npos) << r.err;
    auto sim = qvtest::run_command(qvtest::tool_path("qvsim") + " --payload " + f("payload.bin") +
                                   " --platform qemu-virt");
    EXPECT_EQ(sim.exit_code, 1) << sim.err;
    // The loader's words must stand directly before the restart prompt, so the text has to be the
    // end of the panic message and the reason for the stop, not just a line printed on the way.
    EXPECT_NE(sim.out.find(c.loader + "\r\n\r\n\x1b[1mKey press reboots..."), std::string::npos) << sim.out;
  }
}

} // namespace
