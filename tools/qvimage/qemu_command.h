// The QEMU command line for booting a boot image on QEMU's virt machine, the
// way the tests boot it: firmware copies, a FAT drive holding the image as
// EFI/BOOT/BOOTAA64.EFI, no network, no reboot, semihosting. One place for
// `qvimage run` and the test scripts (which print it with --print-command).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/default_el.h"

namespace qvimage {

struct Run_options {
  std::string image;
  std::string firmware = "aavmf";           // aavmf, uboot
  bool firmware_given = false;
  unsigned el = qvtool::default_el;         // 2 (virt,virtualization=on), or 1
  bool secure_boot = false;                 // AAVMF with Debian's test keys enrolled
  bool tpm = false;                         // a TPM 2.0 from swtpm
  bool direct = false;                      // -kernel IMAGE, no firmware
  std::optional<std::string> dtb;           // with direct: -dtb FILE
  std::optional<unsigned> timeout;          // seconds
  unsigned mem = 1024;                      // MiB
  std::string cpu = "cortex-a57";
  std::optional<std::string> firmware_dir;  // where the firmware files are
  std::optional<std::string> work_dir;      // kept; default a temporary one
  std::optional<std::string> esp;           // files put on the FAT drive beside the image
  bool print_command = false;
  std::vector<std::string> qemu_args;       // after "--"
};

// The option combinations; a usage error message, or empty.
std::string check_run_options(const Run_options &o);

// A file the run needs and the Debian package that brings it.
struct Needed_file {
  std::string path, package;
};
// The firmware files of the options (none with direct).
std::vector<Needed_file> firmware_files(const Run_options &o);

// Prepares the work directory (firmware copies padded to the 64 MiB of
// virt's flash, the FAT drive's folder, the TPM state folder) and returns
// QEMU's argv. bimg::Input_error naming the missing file and its package.
std::vector<std::string> prepare_qemu(const Run_options &o, const std::string &work_dir);

// The program QEMU is started as, found on PATH; empty if it is not there.
std::string find_program(const std::string &name);

} // namespace qvimage
