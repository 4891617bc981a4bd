// qvimage run against a stand-in QEMU and swtpm on PATH (shell scripts that
// record their arguments): the command line per option set, the files it
// prepares, QEMU's status as the tool's, the timeout, the cleanup, and the
// usage and missing-package errors. The real boots are QEMU cases
// (tests/qemu/run.sh: template, template-uboot).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/elf_writer.h"
#include "tests/support/pe_stub.h"
#include "tests/support/run_tool.h"

namespace {

namespace fs = std::filesystem;
using qvtest::read_bytes;
using qvtest::sh_quote;
using qvtest::write_bytes;

// Reads through the raw stream buffer, so newlines and spaces are kept for exact comparison. A
// file that cannot be opened gives an empty string, which then fails the caller's comparison
// instead of throwing.
std::string read_text(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The ofstream is a temporary that closes at the end of its statement, so the script is complete
// on disk before it becomes executable. Linux refuses to execute a file that is still open for
// writing.
void write_script(const std::string &path, const std::string &body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
}

class Qvimage_run : public ::testing::Test {
protected:
  qvtest::Temp_dir dir;
  std::string tool = qvtest::tool_path("qvimage");

  // The folders come first because the scripts, the firmware and the tool's temporary files go
  // into them.
  void SetUp() override {
    fs::create_directories(dir.file("bin"));
    fs::create_directories(dir.file("fw"));
    fs::create_directories(dir.file("tmp"));
    // QEMU: its arguments one per line, the console it is given, then the
    // status it is told to end with.
    write_script(dir.file("bin/qemu-system-aarch64"),
                 "printf '%s\\n' \"$@\" > \"$FAKE_LOG\"\n"
                 "[ -z \"$FAKE_CONSOLE\" ] || cat \"$FAKE_CONSOLE\"\n"
                 "[ -z \"$FAKE_SLEEP\" ] || exec sleep \"$FAKE_SLEEP\"\n"
                 "exit ${FAKE_STATUS:-0}\n");
    // swtpm --daemon: binds its control socket, leaves a process behind
    // that stays until it is told to stop (and notes that), and writes
    // that process's id where --pid says.
    write_script(dir.file("bin/swtpm"), R"SH(exec python3 - "$@" <<'PY'
import os, signal, socket, sys, time
args = sys.argv[1:]
with open(os.environ["FAKE_LOG"] + ".swtpm", "w") as f:
    f.write("".join(a + "\n" for a in args))
value = lambda option, key: args[args.index(option) + 1].split(key + "=", 1)[1]
ctrl, pidfile = value("--ctrl", "path"), value("--pid", "file")
def stopped(*_):
    with open(os.environ["FAKE_LOG"] + ".stopped", "w") as f:
        f.write("stopped\n")
    os._exit(0)
signal.signal(signal.SIGTERM, stopped)
sock = socket.socket(socket.AF_UNIX)
sock.bind(ctrl)
pid = os.fork()
if pid:
    with open(pidfile, "w") as f:
        f.write("%d\n" % pid)
    sys.exit(0)
os.setsid()
null = os.open(os.devnull, os.O_RDWR)
for fd in (0, 1, 2):
    os.dup2(null, fd)
while True:
    time.sleep(1)
PY
)SH");
    // The content of each firmware file is its own name without the terminating zero, so
    // AAVMF_CODE.fd holds 13 bytes. A test can therefore tell from the bytes which source a copy
    // was made from.
    for (const char *f : {"AAVMF_CODE.fd", "AAVMF_VARS.fd", "AAVMF_CODE.snakeoil.fd", "AAVMF_VARS.snakeoil.fd",
                          "u-boot.bin"})
      write_bytes(dir.file(std::string("fw/") + f), std::vector<uint8_t>(f, f + std::strlen(f)));
    write_bytes(dir.file("stub.efi"), qvtest::make_pe_stub().bytes);
    write_bytes(dir.file("orvane"), elfw::kernel_file(0x40200000, 300, {0x11}));
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may take img.efi as
    // given.
    ASSERT_EQ(build("img.efi", "--platform qemu-virt").exit_code, 0);
  }

  // Returns the result instead of asserting, so callers choose what a failure means. The extra
  // text is not quoted and may therefore carry several options.
  qvtest::Run_result build(const std::string &out, const std::string &extra) {
    return qvtest::run_command(tool + " build --stub " + f("stub.efi") + " -o " + f(out) +
                               " --build-host h --build-name N --build-user u --kernel " + f("orvane") + " " + extra);
  }

  // Quoted for use in a shell command line. File system calls and expected messages take
  // dir.file() instead, since there the quotes would become part of the name.
  std::string f(const std::string &n) { return sh_quote(dir.file(n)); }

  // qvimage run with the stand-ins first on PATH; env: more assignments.
  qvtest::Run_result run(const std::string &args, const std::string &env = "") {
    return qvtest::run_command("PATH=" + sh_quote(dir.file("bin")) + ":/usr/bin:/bin TMPDIR=" + f("tmp") +
                               " FAKE_LOG=" + f("qemu.args") + " " + env + " " + tool + " run " + args);
  }

  std::vector<std::string> qemu_args() {
    std::vector<std::string> v;
    std::ifstream in(dir.file("qemu.args"));
    for (std::string l; std::getline(in, l);)
      v.push_back(l);
    return v;
  }
};

// Joins with single spaces and without quoting, so that a test can search for a run of
// neighbouring arguments as one string.
std::string joined(const std::vector<std::string> &v) {
  std::string s;
  for (const std::string &a : v)
    s += (s.empty() ? "" : " ") + a;
  return s;
}

// The image says how to start it: with this tool.
TEST_F(Qvimage_run, AQemuVirtImageNamesThisCommand) {
  auto r = qvtest::run_command(tool + " inspect " + f("img.efi"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The variable name must appear literally, unexpanded, because it belongs to the command shown
  // to the user.
  EXPECT_NE(r.out.find("qvi:QEMUcmd = \"qvimage run $QVIMAGE_FILE\"\n"), std::string::npos) << r.out;
}

TEST_F(Qvimage_run, TheCommandFollowsTheOptions) {
  // These paths are unquoted because they go into the expected output, while the command that runs
  // the tool uses f().
  const std::string w = dir.file("w"), fw = dir.file("fw");
  // The settings used when no option changes them. The row with --cpu and --mem spells its whole
  // line out instead of using this.
  const std::string common = "-cpu cortex-a57 -m 1024 -icount shift=auto -nographic -net none -no-reboot -semihosting";
  // EL2 unless told otherwise, as on the board (and as in qvsim).
  const std::string el2 = "-M virt,virtualization=on ";
  // The order of the two drives matters: QEMU's virt machine takes the first as the flash with the
  // code and the second as the flash with the variables. Only the code is read-only, since the
  // firmware stores its variables in the other.
  const std::string flash = "-drive if=pflash,format=raw,readonly=on,file=" + w + "/code.fd -drive "
                            "if=pflash,format=raw,file=" + w + "/vars.fd";
  // QEMU's fat:rw: driver presents a host directory as a FAT disk, so no disk image has to be
  // built.
  const std::string esp = "-drive file=fat:rw:" + w + "/esp,format=raw,if=virtio";
  // The command is what must follow the path of QEMU, up to the end of the line.
  struct Case {
    std::string options, command;
  } cases[] = {
      {"", el2 + common + " " + flash + " " + esp},
      {"--el 1", "-M virt " + common + " " + flash + " " + esp},
      {"--el 2 --mem 2048 --cpu max", "-M virt,virtualization=on -cpu max -m 2048 -icount shift=auto -nographic "
                                      "-net none -no-reboot -semihosting " + flash + " " + esp},
      {"--firmware uboot", el2 + common + " -bios " + fw + "/u-boot.bin " + esp},
      {"--tpm", el2 + common + " " + flash + " " + esp + " -chardev socket,id=chrtpm,path=" + w +
                    "/tpm/ctrl -tpmdev emulator,id=tpm0,chardev=chrtpm -device tpm-tis-device,tpmdev=tpm0"},
      {"-- -s -d int", el2 + common + " " + flash + " " + esp + " -s -d int"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    // Each case starts without the previous case's work directory. Removing a path that does not
    // exist is no error, which covers the first pass.
    fs::remove_all(w);
    // The case's options come last because everything behind a bare -- goes to QEMU: "-- -s -d
    // int" must end the printed command with " -s -d int".
    auto r = run(f("img.efi") + " --firmware-dir " + f("fw") + " --work-dir " + f("w") + " --print-command " +
                 c.options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, dir.file("bin") + "/qemu-system-aarch64 " + c.command + "\n");
    EXPECT_FALSE(fs::exists(dir.file("qemu.args"))) << "QEMU ran";
  }
}

TEST_F(Qvimage_run, TheWorkDirectoryHoldsPaddedFirmwareAndTheImage) {
  // Both passes use the same work directory names and differ only in the source files, so the
  // secure pass must pick the .snakeoil variants.
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "secure boot" : "plain");
    fs::remove_all(dir.file("w"));
    auto r = run(f("img.efi") + " --firmware-dir " + f("fw") + " --work-dir " + f("w") + " --print-command" +
                 (secure ? " --secure-boot" : ""));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string variant = secure ? ".snakeoil" : "";
    for (const char *which : {"CODE", "VARS"}) {
      // Maps the source name to the work name: CODE becomes code.fd and VARS becomes vars.fd. With
      // secure boot, w/code.fd is compared with fw/AAVMF_CODE.snakeoil.fd.
      std::vector<uint8_t> fd = read_bytes(dir.file(std::string("w/") + (which[0] == 'C' ? "code" : "vars") + ".fd"));
      std::vector<uint8_t> src = read_bytes(dir.file(std::string("fw/AAVMF_") + which + variant + ".fd"));
      // 64 << 20 is 67108864 bytes, the size of one flash bank of QEMU's virt machine. This has to
      // be an ASSERT because the next two checks step through fd by the length of the source.
      ASSERT_EQ(fd.size(), 64u << 20) << which;
      EXPECT_TRUE(std::equal(src.begin(), src.end(), fd.begin())) << which;
      // Everything behind the copied firmware must be zero fill.
      EXPECT_TRUE(std::all_of(fd.begin() + long(src.size()), fd.end(), [](uint8_t b) { return b == 0; }));
    }
    // EFI/BOOT/BOOTAA64.EFI is the path UEFI firmware tries by default on AArch64 removable media,
    // so the image starts without a boot entry.
    EXPECT_EQ(read_bytes(dir.file("w/esp/EFI/BOOT/BOOTAA64.EFI")), read_bytes(dir.file("img.efi")));
  }
}

// --esp: a folder's files beside the image on the FAT drive (the image
// wins over a BOOTAA64.EFI of the folder's).
TEST_F(Qvimage_run, TheEspFolderIsCopiedBesideTheImage) {
  fs::create_directories(dir.file("esp/EFI/BOOT"));
  fs::create_directories(dir.file("esp/keys"));
  write_bytes(dir.file("esp/boot.scr"), {1, 2, 3});
  write_bytes(dir.file("esp/keys/db.auth"), {4, 5});
  // A single byte that cannot be mistaken for the image, so the comparison below shows which of
  // the two files won.
  write_bytes(dir.file("esp/EFI/BOOT/BOOTAA64.EFI"), {6});
  auto r = run(f("img.efi") + " --firmware uboot --firmware-dir " + f("fw") + " --esp " + f("esp") + " --work-dir " +
               f("w") + " --print-command");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_bytes(dir.file("w/esp/boot.scr")), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(read_bytes(dir.file("w/esp/keys/db.auth")), (std::vector<uint8_t>{4, 5}));
  EXPECT_EQ(read_bytes(dir.file("w/esp/EFI/BOOT/BOOTAA64.EFI")), read_bytes(dir.file("img.efi")));
  // The folder given here was never created. A second work directory keeps the files of the first
  // run out of this one.
  r = run(f("img.efi") + " --firmware uboot --firmware-dir " + f("fw") + " --esp " + f("none") + " --work-dir " +
          f("w2") + " --print-command");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("no folder '" + dir.file("none") + "' (--esp)"), std::string::npos) << r.err;
}

TEST_F(Qvimage_run, QemusStatusIsTheToolsAndNothingIsLeftBehind) {
  for (int status : {0, 1, 7}) {
    SCOPED_TRACE(status);
    // Without --work-dir the tool makes a temporary directory of its own, which is what the
    // emptiness check below is about.
    auto r = run(f("img.efi") + " --firmware-dir " + f("fw") + " -- -S", "FAKE_STATUS=" + std::to_string(status));
    EXPECT_EQ(r.exit_code, status) << r.err;
    std::vector<std::string> a = qemu_args();
    // back() on an empty vector is undefined, so the test must stop here if QEMU left no record.
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.back(), "-S");
    EXPECT_TRUE(fs::is_empty(dir.file("tmp"))) << "the temporary work directory stays";
  }
}

TEST_F(Qvimage_run, TheTimeoutStopsQemu) {
  auto r = run(f("img.efi") + " --firmware-dir " + f("fw") + " --timeout 1", "FAKE_SLEEP=30");
  // The same status that timeout(1) uses for a command it had to stop.
  EXPECT_EQ(r.exit_code, 124);
  EXPECT_EQ(r.err, "qvimage: run: QEMU stopped after the timeout of 1 s\n");
  EXPECT_TRUE(fs::is_empty(dir.file("tmp")));
}

// A boot the loader or the firmware stops waits for a key or a person:
// the run ends there at once with a status of its own and says why, on
// the console's way through to the terminal. A key that came in time
// (the reset ends QEMU with 0) does not make the boot a success.
TEST_F(Qvimage_run, ARefusedBootEndsAtOnceWithItsOwnStatus) {
  // Console text as a serial line carries it, with carriage returns and escape sequences. The
  // expected messages contain neither, so the tool has to strip them before quoting a line.
  const std::string refused = "Qv Bootstrapper\r\n  Loading testkernel-hyp\r\n"
                              "Kernel requires EL2 (virtualization) but running in EL1.\r\n\r\n"
                              "\x1b[1mKey press reboots...\x1b[m\r\n";
  const std::string loader_err = "qvimage: run: the loader stopped the boot: Kernel requires EL2 (virtualization) "
                                 "but running in EL1.\nqvimage: run: QEMU stopped at the loader's restart path "
                                 "(\"Key press reboots...\") (exit status 8)\n";
  const std::string shell = "BdsDxe: failed to load Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x1,0x0): "
                            "Unsupported\r\n\x1b[2J\x1b[01;01HUEFI Interactive Shell v2.2\r\nEDK II\r\n";
  // The prompt has no newline behind it, so it must be recognised in an unfinished line; waiting
  // for the end of the line would run into the timeout.
  const std::string prompt = "Booting /efi\\boot\\bootaa64.efi\r\nLoading image failed\r\n"
                             "EFI LOAD FAILED: continuing...\r\n=> ";
  // "Starting kernel" alone is no failure. It only changes the meaning of an exception that comes
  // after it.
  const std::string passed = "  Starting kernel kernel at 40200000\r\nkernel-template: done\r\n";
  // A kernel without what the loader needs: the hint follows the panic.
  const std::string other_kernel = "Qv Bootstrapper\r\n  Loading kernel\r\n"
                                   "cannot load kernels other than Orvane\r\n\r\n\x1b[1mKey press reboots...\x1b[m\r\n";
  struct Case {
    const char *what;
    std::string console, env;
    int code;
    std::string err;
  } cases[] = {
      {"the loader's restart path", refused, "FAKE_SLEEP=30", 8, loader_err},
      {"the restart path, then a key and the reset", refused + "Rebooting.\r\n", "", 8, loader_err},
      {"-onfail=reset: the reset at once", refused.substr(0, refused.find("\x1b")) + "Rebooting.\r\n", "", 8,
       "qvimage: run: the loader stopped the boot: Kernel requires EL2 (virtualization) but running in EL1.\n"
       "qvimage: run: QEMU stopped at the loader's reset after a stop (\"Rebooting.\", -onfail=reset) (exit "
       "status 8)\n"},
      {"a kernel the loader cannot start", other_kernel, "FAKE_SLEEP=30", 8,
       "qvimage: run: the loader stopped the boot: cannot load kernels other than Orvane\nqvimage: run: "
       "hint: What "
       "a kernel must contain: docs/kernel-handoff.md in qvboot's source tree.\nqvimage: run: QEMU stopped "
       "at the "
       "loader's restart path (\"Key press reboots...\") (exit status 8)\n"},
      {"AAVMF's shell", shell, "FAKE_SLEEP=30", 9,
       "qvimage: run: the firmware did not start the image: BdsDxe: failed to load Boot0001 \"UEFI Misc "
       "Device\" "
       "from PciRoot(0x0)/Pci(0x1,0x0): Unsupported\nqvimage: run: QEMU stopped at AAVMF's shell, started in "
       "place of the image (exit status 9)\n"},
      {"U-Boot's prompt", prompt, "FAKE_SLEEP=30", 9,
       "qvimage: run: the firmware did not start the image: Loading image failed; EFI LOAD FAILED: "
       "continuing...\nqvimage: run: QEMU stopped at U-Boot's command prompt (no boot command started the "
       "image) (exit status 9)\n"},
      // The loader's jump to a kernel entry that is no instruction.
      {"an exception after the kernel started",
       "  Starting kernel kernel at 40201001\r\n\r\n\r\n"
       "Synchronous Exception at 0x0000000040201001\r\n",
       "FAKE_SLEEP=30", 9,
       "qvimage: run: the boot failed after the loader started the kernel: Synchronous Exception at "
       "0x0000000040201001\nqvimage: run: QEMU stopped at an exception in AAVMF (\"Synchronous Exception\") "
       "after \"Starting kernel\": the jump to the kernel or the kernel itself faulted (exit status 9)\n"},
      {"a boot that passes", passed, "FAKE_STATUS=0", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(dir.file("console"), std::vector<uint8_t>(c.console.begin(), c.console.end()));
    // The limits are staggered: a stop that goes unnoticed ends with 124 after 20 s, before the 30
    // s sleep could end with 0. Either way the expected 8 or 9 is missed.
    auto r = run(f("img.efi") + " --firmware-dir " + f("fw") + " --timeout 20", "FAKE_CONSOLE=" + f("console") +
                                                                                    " " + c.env);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.err, c.err);
    // The console must reach the output byte for byte, including an unfinished last line and the
    // text that made the tool stop QEMU.
    EXPECT_EQ(r.out, c.console);
    EXPECT_TRUE(fs::is_empty(dir.file("tmp")));
  }
}

TEST_F(Qvimage_run, TheTpmComesFromSwtpmAndStopsWithQemu) {
  // A named work directory makes the socket and state paths predictable and keeps them for
  // inspection after the run.
  auto r = run(f("img.efi") + " --firmware-dir " + f("fw") + " --tpm --work-dir " + f("w"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string t = dir.file("w/tpm");
  EXPECT_NE(joined(qemu_args()).find("-chardev socket,id=chrtpm,path=" + t +
                                     "/ctrl -tpmdev emulator,id=tpm0,chardev=chrtpm -device tpm-tis-device,tpmdev=tpm0"),
            std::string::npos);
  EXPECT_EQ(read_text(dir.file("qemu.args.swtpm")),
            "socket\n--tpm2\n--tpmstate\ndir=" + t + "\n--ctrl\ntype=unixio,path=" + t + "/ctrl\n--daemon\n--pid\nfile=" +
                t + "/pid\n--log\nfile=" + t + "/swtpm.log\n");
  // Stopped by its process id before the tool ended.
  EXPECT_EQ(read_text(dir.file("qemu.args.stopped")), "stopped\n");
  EXPECT_FALSE(fs::exists(t + "/pid"));
}

// The emulator's command lines are the helper's, which sits at a fixed
// place relative to the tool: a tool copied away from it says so, before
// QEMU or the emulator is started.
TEST_F(Qvimage_run, ATpmRunNeedsTheHelperBesideTheTool) {
  fs::create_directories(dir.file("alone/bin"));
  // copy_file carries the permissions over, so the copy can be executed.
  fs::copy_file(tool, dir.file("alone/bin/qvimage"));
  // run() is not used here because it starts the tool from its usual place, where the helper can
  // be found.
  auto r = qvtest::run_command("PATH=" + sh_quote(dir.file("bin")) + ":/usr/bin:/bin FAKE_LOG=" + f("qemu.args") + " " +
                               f("alone/bin/qvimage") + " run " + f("img.efi") + " --firmware-dir " + f("fw") +
                               " --tpm --work-dir " + f("w"));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("no TPM helper " + dir.file("alone/bin/")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/qvboot/swtpm.sh (it is installed with the tool: make install)"), std::string::npos) << r.err;
  // Neither record exists, so the check came before both programs were started.
  EXPECT_FALSE(fs::exists(dir.file("qemu.args")));
  EXPECT_FALSE(fs::exists(dir.file("qemu.args.swtpm")));
}

// Status 2 marks a command line that makes no sense, in contrast to 3 for missing or unfit files.
// Paths such as x.dtb do not exist, yet the wrong combination is what must be reported.
TEST_F(Qvimage_run, UsageErrorsExit2) {
  struct Case {
    std::string options, message;
  } cases[] = {
      {"--firmware ovmf", "--firmware: ovmf not in {aavmf,uboot}"},
      {"--el 3", "--el: 3 not in {1,2}"},
      {"--direct --firmware uboot", "--direct starts the image without firmware: no --firmware, no --secure-boot"},
      {"--dtb x.dtb", "--dtb goes with --direct"},
      {"--secure-boot --firmware uboot", "--secure-boot needs --firmware aavmf"},
      {"--print-command", "--print-command needs --work-dir DIR"},
      {"--direct --esp x", "--esp goes with firmware (--direct has no FAT drive)"},
      {"--timeout 0", "--timeout takes a number of seconds above 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    auto r = run(f("img.efi") + " " + c.options);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.file("qemu.args")));
  }
}

// What is missing or unfit is named, with the Debian package that brings it.
TEST_F(Qvimage_run, MissingPiecesAndUnfitImagesAreNamed) {
  ASSERT_EQ(build("s32g.efi", "--platform s32g").exit_code, 0);
  fs::create_directories(dir.file("nofw"));
  fs::create_directories(dir.file("nobin"));
  const std::string bare_path = "PATH=" + sh_quote(dir.file("nobin"));
  struct Case {
    std::string args, env, message;
  } cases[] = {
      {f("img.efi") + " --firmware-dir " + f("nofw"), "",
       "missing " + dir.file("nofw") + "/AAVMF_CODE.fd (Debian package qemu-efi-aarch64)"},
      {f("img.efi") + " --firmware-dir " + f("nofw") + " --firmware uboot", "",
       "missing " + dir.file("nofw") + "/u-boot.bin (Debian package u-boot-qemu)"},
      {f("img.efi"), bare_path, "qemu-system-aarch64 not found on PATH (Debian package qemu-system-arm)"},
      {f("s32g.efi"), "", "is built for s32g, which does not run on QEMU's virt machine"},
      {f("img.efi") + " --direct", "", "has no arm64 image header, which --direct needs"},
      {f("orvane"), "", "is neither a boot image nor an EFI application"},
      {f("absent.efi"), "", "absent.efi"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    // The env assignment given last wins over the stand-ins' PATH.
    auto r = run(c.args, c.env);
    // The refusals share one status, so the message is what tells the causes apart.
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.file("qemu.args")));
    EXPECT_TRUE(fs::is_empty(dir.file("tmp")));
  }
}

} // namespace
