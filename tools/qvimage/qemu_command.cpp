/*
 * Turns the options of a run into a filled work directory and the argument list that starts QEMU
 * on it. The options are meant to pass check_run_options first, because prepare_qemu relies on the
 * combinations it refuses. firmware_files decides which firmware is needed, and prepare_qemu uses
 * that one list both to check that the files exist and to place them, by position. Usage mistakes
 * come back as text, while missing files and failed copies are thrown as bimg::Input_error.
 */
#include "qemu_command.h"
#include "tpm_emulator.h"

#include "formats/format_error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace qvimage {

namespace {

// Where the firmware is looked for unless firmware_dir names another folder.
constexpr const char aavmf_dir[] = "/usr/share/AAVMF";
constexpr const char uboot_dir[] = "/usr/lib/u-boot/qemu_arm64";
constexpr uintmax_t flash_size = 64ull << 20;   // each pflash device of virt

// Growing the file fills it with zeros after the firmware's own bytes. The resize is skipped after
// a failed copy, so the message carries the first error.
void copy_padded(const std::string &from, const std::string &to, uintmax_t size) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (!ec)
    fs::resize_file(to, size, ec);
  if (ec)
    throw bimg::Input_error("cannot copy '" + from + "' to '" + to + "': " + ec.message());
}

} // namespace

// Returns the first problem found, so the order decides which message a user with several mistakes
// sees.
std::string check_run_options(const Run_options &o) {
  if (o.firmware != "aavmf" && o.firmware != "uboot")
    return "--firmware takes aavmf or uboot";
  if (o.el != 1 && o.el != 2)
    return "--el takes 1 or 2";
  // firmware has a default, so its value alone cannot tell whether the user asked for it;
  // firmware_given can.
  if (o.direct && (o.firmware_given || o.secure_boot))
    return "--direct starts the image without firmware: no --firmware, no --secure-boot";
  if (o.esp && o.direct)
    return "--esp goes with firmware (--direct has no FAT drive)";
  if (o.dtb && !o.direct)
    return "--dtb goes with --direct (under firmware the loader gets no tree from QEMU)";
  if (o.secure_boot && o.firmware != "aavmf")
    return "--secure-boot needs --firmware aavmf (the firmware with Debian's test keys enrolled)";
  if (o.print_command && !o.work_dir)
    return "--print-command needs --work-dir DIR: the command refers to the files prepared there";
  if (o.timeout && *o.timeout == 0)
    return "--timeout takes a number of seconds above 0";
  return "";
}

// The order is part of the contract: prepare_qemu takes element 0 as the code (or U-Boot's only
// file) and element 1 as the variable store.
std::vector<Needed_file> firmware_files(const Run_options &o) {
  if (o.direct)
    return {};
  if (o.firmware == "uboot")
    return {{o.firmware_dir.value_or(uboot_dir) + "/u-boot.bin", "u-boot-qemu"}};
  const std::string d = o.firmware_dir.value_or(aavmf_dir);
  // With secure_boot and the default folder the first file is
  // /usr/share/AAVMF/AAVMF_CODE.snakeoil.fd. Code and variables take the same variant.
  const std::string variant = o.secure_boot ? ".snakeoil" : "";
  return {{d + "/AAVMF_CODE" + variant + ".fd", "qemu-efi-aarch64"},
          {d + "/AAVMF_VARS" + variant + ".fd", "qemu-efi-aarch64"}};
}

std::string find_program(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t at = 0;
  // The test includes p.size() so that an empty last entry counts: "/bin:" is searched as /bin and
  // then, as an empty entry means the current folder, as ".".
  while (at <= p.size()) {
    size_t end = p.find(':', at);
    if (end == std::string::npos)
      end = p.size();
    std::string dir = p.substr(at, end - at);
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (access(cand.c_str(), X_OK) == 0)
      return cand;
    at = end + 1;
  }
  return "";
}

// Looks for the firmware and the device tree before it writes anything. Any firmware other than
// "uboot" is handled as AAVMF. For AAVMF the work directory must exist already, since the flash
// copies are made before any folder is created.
std::vector<std::string> prepare_qemu(const Run_options &o, const std::string &work) {
  for (const Needed_file &f : firmware_files(o))
    if (!fs::is_regular_file(f.path))
      throw bimg::Input_error("missing " + f.path + " (Debian package " + f.package + ")");
  if (o.dtb && !fs::is_regular_file(*o.dtb))
    throw bimg::Input_error("no device tree file '" + *o.dtb + "'");

  std::vector<std::string> a = {"qemu-system-aarch64",
                                "-M", o.el == 2 ? "virt,virtualization=on" : "virt",
                                "-cpu", o.cpu, "-m", std::to_string(o.mem),
                                // The guest clock follows the instruction count: a CPU idle
                                // in the firmware wakes itself for its timer.
                                "-icount", "shift=auto",
                                "-nographic", "-net", "none", "-no-reboot", "-semihosting"};
  if (o.direct) {
    // Made absolute so that the command also works when started from another folder.
    a.insert(a.end(), {"-kernel", fs::absolute(o.image).string()});
    if (o.dtb)
      a.insert(a.end(), {"-dtb", fs::absolute(*o.dtb).string()});
  } else {
    std::vector<Needed_file> fw = firmware_files(o);
    if (o.firmware == "uboot") {
      a.insert(a.end(), {"-bios", fw[0].path});
    } else {
      // Copies: the variable store is written, and both flashes must be 64 MiB.
      copy_padded(fw[0].path, work + "/code.fd", flash_size);
      // Copied afresh on each call, so variables that a guest stored in a kept work directory do
      // not carry over.
      copy_padded(fw[1].path, work + "/vars.fd", flash_size);
      // The order of the drives matters: virt maps the first flash where the CPU starts and the
      // second as the variable store. Only the second may be written.
      a.insert(a.end(), {"-drive", "if=pflash,format=raw,readonly=on,file=" + work + "/code.fd",
                         "-drive", "if=pflash,format=raw,file=" + work + "/vars.fd"});
    }
    const std::string boot = work + "/esp/EFI/BOOT";
    std::error_code ec;
    // The user's files are copied before the image, so that the image replaces an
    // EFI/BOOT/BOOTAA64.EFI among them. Nothing is deleted first: files of an earlier run in the
    // same directory stay on the drive.
    if (o.esp) {
      if (!fs::is_directory(*o.esp))
        throw bimg::Input_error("no folder '" + *o.esp + "' (--esp)");
      fs::create_directories(work + "/esp", ec);
      if (!ec)
        fs::copy(*o.esp, work + "/esp", fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
      if (ec)
        throw bimg::Input_error("cannot copy '" + *o.esp + "' into " + work + "/esp: " + ec.message());
    }
    fs::create_directories(boot, ec);
    if (!ec)
      fs::copy_file(o.image, boot + "/BOOTAA64.EFI", fs::copy_options::overwrite_existing, ec);
    if (ec)
      throw bimg::Input_error("cannot put '" + o.image + "' into " + boot + ": " + ec.message());
    // QEMU presents the folder itself as a FAT disk; with rw, what the guest writes ends up in the
    // copy under work, not in the folder given with --esp.
    a.insert(a.end(), {"-drive", "file=fat:rw:" + work + "/esp,format=raw,if=virtio"});
  }
  // Outside the branches above, so a TPM can be had with --direct as well as with firmware.
  if (o.tpm) {
    // The emulator's helper makes its folder and says how QEMU attaches it.
    std::vector<std::string> t = tpm::qemu_args(work + "/tpm");
    a.insert(a.end(), t.begin(), t.end());
  }
  // Appended last and unchecked, after all the arguments chosen here.
  a.insert(a.end(), o.qemu_args.begin(), o.qemu_args.end());
  return a;
}

} // namespace qvimage
