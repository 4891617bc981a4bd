// qvimage: build a boot image from a loader stub and modules, and inspect,
// verify and extract the modules of one.
#include "commands.h"
#include "exit_codes.h"
#include "module_compression.h"

#include "formats/lz4_codec.h"
#include "formats/format_error.h"
#include "tools/build_identity.h"
#include "tools/usage_errors.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <map>

#include <unistd.h>

using namespace qvimage;

namespace {

// An existing file, or a key or certificate in a token.
CLI::Validator file_or_token() {
  return CLI::Validator(
      [](std::string &s) { return s.compare(0, 7, "pkcs11:") == 0 ? std::string() : CLI::ExistingFile(s); },
      "FILE|pkcs11:URI");
}

void add_sign_options(CLI::App *c, Sign_options &so) {
  c->add_option("--key", so.key,
                "private key to sign with: a PEM or DER file, or a key in a PKCS#11 token "
                "(pkcs11:token=...;object=..., RFC 7512), which never leaves the token")
      ->check(file_or_token());
  c->add_option("--cert", so.cert,
                "certificate of that key, the one enrolled in the firmware's db: a PEM or DER file, or "
                "pkcs11:... in the key's token")
      ->check(file_or_token());
  c->add_option("--passphrase-env", so.passphrase_env,
                "environment variable holding the key's passphrase (a token's PIN for a pkcs11: key)");
  c->add_option("--passphrase-file", so.passphrase_file,
                "file whose first line is the key's passphrase (a token's PIN for a pkcs11: key)");
}

// The certificates' common name: the host's name unless given.
std::string default_key_subject() {
  char h[256] = "";
  if (gethostname(h, sizeof h - 1) != 0 || !h[0])
    return "qvboot";
  return h;
}

// A common name of at most 64 bytes with the " KEK" behind it, printable.
CLI::Validator subject_check() {
  return CLI::Validator(
      [](std::string &s) -> std::string {
        if (s.empty())
          return "the subject is empty";
        if (s.size() > 60)
          return "the subject is longer than 60 bytes (a common name holds 64, with \" KEK\")";
        for (unsigned char c : s)
          if (c < 0x20 || c == 0x7f)
            return "the subject holds a control character";
        return "";
      },
      "CN");
}

// Module options and the options that refine the module given last.
struct Module_options {
  std::vector<std::string> kernel, pager, roottask, module, cmdline, name, attr;
  CLI::Option *o_kernel, *o_pager, *o_roottask, *o_module, *o_cmdline, *o_name, *o_attr;
};

// Walks the options in command-line order, so that --cmdline, --name and
// --attr attach to the module option before them.
std::vector<Module_input> collect_modules(CLI::App *build, const Module_options &mo) {
  std::vector<Module_input> out;
  std::map<const CLI::Option *, size_t> next;
  auto value = [&](const CLI::Option *o) { return o->results().at(next[o]++); };
  for (const CLI::Option *o : build->parse_order()) {
    std::string v;
    if (o == mo.o_kernel || o == mo.o_pager || o == mo.o_roottask || o == mo.o_module) {
      Module_input in;
      in.kind = o == mo.o_kernel ? 1 : o == mo.o_pager ? 2 : o == mo.o_roottask ? 3 : 0;
      in.file = value(o);
      in.origin = o->get_name() + " " + in.file;
      out.push_back(in);
    } else if (o == mo.o_cmdline || o == mo.o_name || o == mo.o_attr) {
      v = value(o);
      if (out.empty())
        throw CLI::ValidationError(o->get_name(), "must follow the module option it refines");
      Module_input &last = out.back();
      if (o == mo.o_cmdline)
        last.cmdline = v;
      else if (o == mo.o_name)
        last.name = v;
      else
        last.attrs.push_back(parse_attr(v));
    }
  }
  return out;
}

} // namespace

int main(int argc, char **argv) {
  CLI::App app{"qvimage: build, inspect, verify and extract qvboot boot images"};
  app.footer(exit_codes_help);
  app.require_subcommand(1);
  app.set_version_flag("--version", qvtool::version_text("qvimage"), "print the build identity and exit");
  app.set_help_all_flag("--help-all", "print the help of every subcommand");

  Build_options bo;
  Module_options mo;
  CLI::App *build = app.add_subcommand(
      "build", "Build a loader file (stub + payload) or, with --payload-only, the bare payload");
  build->footer(
      "Module options (repeatable, in image order after the manifest's modules):\n"
      "  --kernel/--pager/--roottask/--module FILE, each optionally followed by\n"
      "  --name NAME, --cmdline TEXT and --attr KEY=VALUE for that module.\n"
      "The name defaults to the file's base name, the command line to the name.\n"
      "The kernel must come first among kernel, root pager and root task.\n\n" +
      std::string(exit_codes_help));
  build->add_option("--manifest", bo.manifest, "TOML manifest with stub, output, options and [[module]] tables");
  build->add_option("--stub", bo.stub,
                    "the loader stub (PE32+ EFI file); default: the stub of the platform installed with qvimage "
                    "(PREFIX/share/qvboot/stubs/PLATFORM/qvboot.efi), for qvimage in a build tree the "
                    "checkout's (build/PLATFORM/qvboot.efi)");
  build->add_option("-o,--output", bo.output, "output file (written whole, or not at all)");
  build->add_flag("--payload-only", bo.payload_only, "write only the payload, no stub needed");
  build->add_flag("--no-board-checks{false}", bo.board_checks,
                  "build even an image the loader will refuse (to test its refusal): the checks of stub, "
                  "programs and RAM only warn");
  build->add_option("--loader-cmdline", bo.loader_cmdline,
                    std::string("loader command line (default \"") + default_loader_cmdline + "\")");
  build->add_option("--platform", bo.platform,
                    "s32g or qemu-virt; default: the platform the stub names (an older stub naming none: s32g); "
                    "without a stub given, it picks the installed stub (default s32g)")
      ->type_name("TEXT:{s32g,qemu-virt}");
  build->add_option("--format", bo.format,
                    "efi (default): an EFI application; arm64-image: the same file with the arm64 image "
                    "header as well, so an earlier stage (QEMU's -kernel) can start it directly with the "
                    "device tree in x0")
      ->check(CLI::IsMember({"efi", "arm64-image"}));
  build->add_option("--text-offset", bo.text_offset,
                    "arm64-image: load offset from a 2 MiB boundary (default 0x04000000)");
  build->add_option("--qemu-cmd", bo.qemu_cmd, "value of qvi:QEMUcmd");
  build->add_option("--info-url", bo.info_url, "value of qvi:info-url");
  build->add_option("--build-host", bo.host, "creation/modification host (default: this host)");
  build->add_option("--build-name", bo.name,
                    "creation/modification name (default: $QVIMAGE_BUILDER_NAME, the account's full name)");
  build->add_option("--jobs", bo.jobs,
                    "threads for the module checksums and compression (default 0: one per processor)");
  std::optional<std::string> compress;
  build->add_option("--compress", compress,
                    "store every module as an LZ4 frame that the loader decodes as it places it: lz4 (level " +
                        std::to_string(bimg::lz4_level_default) + ") or lz4:LEVEL (1-12); a module that does "
                        "not shrink is stored as it is, and a manifest module's own 'compress' wins "
                        "(default: none)")
      ->type_name("lz4[:LEVEL]");
  build->add_option("--build-user", bo.user, "creation/modification user (default: $USER)");
  auto multi = [&](const char *flags, std::vector<std::string> &v, const char *help) {
    return build->add_option(flags, v, help)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };
  mo.o_kernel = multi("-k,--kernel", mo.kernel, "a kernel module (kind 1)");
  mo.o_pager = multi("-p,--pager,--root-pager", mo.pager, "a root pager module (kind 2)");
  mo.o_roottask = multi("-r,--roottask,--root-task", mo.roottask, "a root task module (kind 3)");
  mo.o_module = multi("-m,--module", mo.module, "a further module (kind 0)");
  mo.o_name = multi("--name", mo.name, "name of the module given last");
  mo.o_cmdline = multi("--cmdline", mo.cmdline, "command line of the module given last");
  add_sign_options(build, bo.sign);
  mo.o_attr = multi("--attr", mo.attr, "KEY=VALUE attribute of the module given last (nodes, reloc, ...)");

  std::string image;
  unsigned verify_jobs = 0;
  bool json = false;
  Sign_options so;
  std::optional<std::string> sign_out;
  CLI::App *sign = app.add_subcommand("sign", "Sign a loader file for UEFI Secure Boot (with sbsign)");
  sign->add_option("IMAGE", image, "loader file built by qvimage build")->required();
  add_sign_options(sign, so);
  sign->get_option("--key")->required();
  sign->get_option("--cert")->required();
  sign->add_option("-o,--output", sign_out, "signed file (default: replace IMAGE; written whole, or not at all)");
  sign->footer(
      "One signature covers the loader and every module: the firmware refuses the\n"
      "whole image if any byte changed. An encrypted key needs --passphrase-env or\n"
      "--passphrase-file; the passphrase is never taken on the command line. A key in\n"
      "a token (pkcs11:...) takes its PIN the same way, or from the terminal when\n"
      "standard input is one; never a prompt otherwise.\n\n" +
      std::string(exit_codes_help));
  CLI::App *inspect = app.add_subcommand("inspect", "Show image attributes, loader command line and modules");
  inspect->add_option("IMAGE", image, "loader file or payload")->required();
  inspect->add_flag("--json", json, "print JSON");
  inspect->footer(exit_codes_help);

  CLI::App *verify = app.add_subcommand("verify", "Recompute both checksums of every module");
  verify->add_option("IMAGE", image, "loader file or payload")->required();
  verify->add_flag("--json", json, "print the verdict per module and for the signature as JSON");
  verify->add_option("--jobs", verify_jobs, "threads for the module checksums (default 0: one per processor)");
  verify->footer(exit_codes_help);

  std::optional<std::string> which;
  std::string outdir;
  CLI::App *extract = app.add_subcommand("extract", "Write module bytes to files named after the modules");
  extract->add_option("IMAGE", image, "loader file or payload")->required();
  extract->add_option("--module", which, "only this module: its index or its name");
  extract->add_option("-o,--output", outdir, "output directory")->required();
  bool extract_raw = false;
  extract->add_flag("--raw", extract_raw,
                    "write a compressed module's LZ4 frame as stored, not the bytes it decodes to");
  extract->footer("Besides the module files, extract writes manifest.toml (all modules extracted):\n"
                  "qvimage build --manifest DIR/manifest.toml (with --stub for a loader file) makes\n"
                  "the same image again, compressed modules compressed again at the level that\n"
                  "makes their frames (or, with --raw, taken as the frames they are).\n\n" +
                  std::string(exit_codes_help));

  std::string map_report, map_out;
  CLI::App *map = app.add_subcommand("map", "Draw physical memory after the hand-off as SVG, from a qvsim report");
  map->add_option("REPORT", map_report, "the JSON report of qvsim --report")->required();
  map->add_option("-o,--output", map_out, "the SVG file (opens in a browser)")->required();
  map->footer("qvsim IMAGE --map FILE.svg draws the same while it runs.\n\n" + std::string(exit_codes_help));

  std::string pcr_banks = "sha256";
  CLI::App *pcrs = app.add_subcommand(
      "pcrs", "Predict the PCR 9 and PCR 12 values the loader's TPM measurements leave, and list the events");
  pcrs->add_option("IMAGE", image, "loader file or payload")->required();
  pcrs->add_option("--bank", pcr_banks, "PCR banks, comma-separated: sha1, sha256, sha384, sha512 (default sha256)");
  pcrs->add_flag("--json", json, "print JSON");
  pcrs->footer(
      "The values start from the firmware's zero values of PCR 9 and PCR 12. For a\n"
      "loader file the Authenticode digest of the file is shown as well: the event\n"
      "digest with which the firmware measures the file into PCR 4 before starting it.\n\n" +
      std::string(exit_codes_help));
  std::string keys_dir, keys_esp, keys_subject = default_key_subject();
  bool keys_force = false;
  CLI::App *keys = app.add_subcommand("keys", "Make your own Secure Boot keys (PK, KEK, db) and enrol them");
  keys->require_subcommand(1);
  keys->footer(exit_codes_help);
  CLI::App *keys_create = keys->add_subcommand(
      "create", "Write PK, KEK and db keys, certificates, signature lists and signed .auth updates into DIR");
  keys_create->add_option("DIR", keys_dir, "the new folder (written whole, or not at all)")->required();
  keys_create->add_option("--subject", keys_subject,
                          "the certificates' common name, followed by \" PK\", \" KEK\", \" db\" (default: this host's name)")
      ->check(subject_check());
  keys_create->add_flag("--force", keys_force, "replace DIR if it exists (its keys are lost)");
  keys_create->footer(
      "Private keys are PEM files of mode 0600; PK.auth is signed by PK, KEK.auth by PK,\n"
      "db.auth by KEK (efitools). DIR/README says how to enrol them under U-Boot and edk2.\n\n" +
      std::string(exit_codes_help));
  CLI::App *keys_enrol = keys->add_subcommand(
      "enrol-uboot", "Prepare an EFI system partition whose boot.scr enrols DIR's keys at U-Boot's next boot");
  keys_enrol->add_option("DIR", keys_dir, "a folder made by qvimage keys create")->required();
  keys_enrol->add_option("ESP", keys_esp, "the EFI system partition's folder (mounted)")->required();
  keys_enrol->add_flag("--force", keys_force, "replace boot.scr, boot.cmd and .auth files already there");
  keys_enrol->footer(
      "Writes PK.auth, KEK.auth, db.auth (dbx.auth too if DIR has one), boot.cmd and boot.scr\n"
      "(mkimage, u-boot-tools). U-Boot's distro boot runs boot.scr, which enrols them in that\n"
      "order, then starts efi/boot/bootaa64.efi. U-Boot takes them only in setup mode.\n\n" +
      std::string(exit_codes_help));

  Run_options ro;
  CLI::App *run = app.add_subcommand(
      "run", "Boot an image in QEMU's virt machine as the tests do; QEMU's exit status is qvimage's");
  run->add_option("IMAGE", ro.image, "loader file built for qemu-virt")->required();
  run->add_option("--firmware", ro.firmware, "aavmf (default, Debian qemu-efi-aarch64) or uboot (u-boot-qemu)")
      ->check(CLI::IsMember({"aavmf", "uboot"}));
  run->add_option("--el", ro.el, "exception level the firmware and the loader run at: 1 (default) or 2")
      ->check(CLI::IsMember({1u, 2u}));
  run->add_flag("--secure-boot", ro.secure_boot,
                "AAVMF with Debian's test keys enrolled (sign the image with them first)");
  run->add_flag("--tpm", ro.tpm, "attach a TPM 2.0 from swtpm (Debian package swtpm)");
  run->add_flag("--direct", ro.direct,
                "start the image without firmware through QEMU's -kernel (build it with --format arm64-image)");
  run->add_option("--dtb", ro.dtb, "with --direct: the device tree QEMU hands over instead of its own");
  run->add_option("--timeout", ro.timeout, "stop QEMU after this many seconds (status 124)");
  run->add_option("--mem", ro.mem, "RAM in MiB (default 1024)");
  run->add_option("--cpu", ro.cpu, "CPU model (default cortex-a57)");
  run->add_option("--firmware-dir", ro.firmware_dir,
                  "where the firmware files are (default /usr/share/AAVMF, /usr/lib/u-boot/qemu_arm64)");
  run->add_option("--esp", ro.esp,
                  "put a copy of this folder's files on the FAT drive as well (as qvimage keys enrol-uboot "
                  "prepared it)");
  run->add_option("--work-dir", ro.work_dir, "prepare the firmware copies and the FAT drive here and keep them");
  run->add_flag("--print-command", ro.print_command, "print the QEMU command instead of running it (needs --work-dir)");
  run->footer(
      "Arguments after \"--\" go to QEMU as they are. QEMU runs with -nographic: its\n"
      "console is this terminal (Ctrl-A x quits). Exit status: QEMU's (a test kernel ends\n"
      "it through semihosting with its verdict), 124 after --timeout, 2 usage error,\n"
      "3 the image, QEMU or a firmware is missing or unfit (the message names the package).\n"
      "A boot that would wait for a key or a person ends at once: 8 the loader's restart\n"
      "path (\"Key press reboots...\": it refused the boot; its panic text on stderr),\n"
      "9 the firmware did not start the image (its shell, boot manager or command prompt\n"
      "took over, or an exception reached its handler; its failure lines on stderr).");

  // Everything after "--" belongs to QEMU, not to the option parser.
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--" && !args.empty() && args[0] == "run") {
      ro.qemu_args.assign(args.begin() + long(i) + 1, args.end());
      args.resize(i);
      break;
    }
  std::reverse(args.begin(), args.end());   // CLI11 takes the arguments in reverse order

  try {
    app.parse(args);
    ro.firmware_given = run->count("--firmware") > 0;
    if (build->parsed())
      bo.modules = collect_modules(build, mo);
    if (build->parsed() && compress)
      bo.compress = parse_compression(*compress, "--compress");
  } catch (const CLI::ParseError &e) {
    return qvtool::report_parse_error(app, e, "qvimage");
  } catch (const bimg::Input_error &e) {
    report_error(e.what());
    return exit_usage;
  }

  try {
    if (build->parsed())
      return run_build(bo);
    if (sign->parsed())
      return run_sign(image, sign_out, so);
    if (inspect->parsed())
      return run_inspect(image, json);
    if (verify->parsed())
      return run_verify(image, verify_jobs, json);
    if (extract->parsed())
      return run_extract(image, which, outdir, extract_raw);
    if (pcrs->parsed())
      return run_pcrs(image, pcr_banks, json);
    if (run->parsed())
      return run_run(ro);
    if (keys_create->parsed())
      return run_keys_create(keys_dir, keys_subject, keys_force);
    if (keys_enrol->parsed())
      return run_keys_enrol_uboot(keys_dir, keys_esp, keys_force);
    if (map->parsed())
      return run_map(map_report, map_out);
  } catch (const std::exception &e) {
    report_error(std::string("internal error: ") + e.what());
    return exit_internal;
  }
  return exit_usage;
}
