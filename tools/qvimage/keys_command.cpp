/*
 * Puts the keys subcommands on the command line and runs them. The constructor of Keys_command
 * declares both, and CLI11 fills its fields during parsing; run then asks which subcommand was
 * parsed and hands the fields to run_keys_create or run_keys_enrol_uboot. The two share dir and
 * force, which cannot clash because the parser takes exactly one of them per call.
 */
#include "command_line.h"
#include "commands.h"
#include "exit_codes.h"
#include "secure_boot_keys.h"
#include "write_errors.h"

#include <cstdio>

#include <unistd.h>

namespace qvimage {

// The success line prints only after create_keys has returned; an exception leaves the lambda
// before it.
int run_keys_create(const std::string &dir, const std::string &subject, bool force) {
  return exit_code_of([&] {
    create_keys(dir, subject, force);
    std::printf("%s: PK, KEK and db keys \"%s\" (see %s/README)\n", dir.c_str(), subject.c_str(), dir.c_str());
    return exit_ok;
  });
}

int run_keys_enrol_uboot(const std::string &dir, const std::string &esp, bool force) {
  return exit_code_of([&] {
    enrol_uboot(dir, esp, force);
    std::printf("%s: boot.scr enrols the keys of %s at U-Boot's next boot\n", esp.c_str(), dir.c_str());
    return exit_ok;
  });
}

namespace {

// The certificates' common name: the host's name unless given.
std::string default_key_subject() {
  char h[256] = "";
  // The zeroed buffer and the length one short of it keep the name terminated even if gethostname
  // truncates it without a NUL. A failed call or an empty name gives the fixed fallback.
  if (gethostname(h, sizeof h - 1) != 0 || !h[0])
    return "qvboot";
  return h;
}

// A common name of at most 64 bytes with the " KEK" behind it, printable.
CLI::Validator subject_check() {
  // CLI11 takes an empty result as "accepted" and any other text as the reason for refusal.
  return CLI::Validator(
      [](std::string &s) -> std::string {
        if (s.empty())
          return "the subject is empty";
        if (s.size() > 60)
          return "the subject is longer than 60 bytes (a common name holds 64, with \" KEK\")";
        // As unsigned char, the bytes of non-ASCII UTF-8 are 0x80 and up; as a signed char they
        // would be negative and count as control characters.
        for (unsigned char c : s)
          if (c < 0x20 || c == 0x7f)
            return "the subject holds a control character";
        return "";
      },
      "CN");
}

// keys create and keys enrol-uboot.
class Keys_command : public Command {
public:
  explicit Keys_command(CLI::App &app);
  int run() override {
    if (create->parsed())
      return run_keys_create(dir, subject, force);
    if (enrol->parsed())
      return run_keys_enrol_uboot(dir, esp, force);
    // Reached only if neither was parsed, which require_subcommand(1) refuses beforehand.
    return exit_usage;
  }

private:
  // Not owned: the parent CLI::App keeps its subcommands, so it must outlive this object.
  CLI::App *create, *enrol;
  std::string dir, esp, subject = default_key_subject();
  bool force = false;
};

Keys_command::Keys_command(CLI::App &app) {
  // cli is set too, because main finds the given command through c->cli->parsed().
  CLI::App *keys = cli = app.add_subcommand("keys", "Make your own Secure Boot keys (PK, KEK, db) and enrol them");
  keys->require_subcommand(1);
  keys->footer(exit_codes_help);
  create = keys->add_subcommand(
      "create", "Write PK, KEK and db keys, certificates, signature lists and signed .auth updates into DIR");
  create->add_option("DIR", dir, "the new folder (written whole, or not at all)")->required();
  create->add_option("--subject", subject,
                     "the certificates' common name, followed by \" PK\", \" KEK\", \" db\" (default: this host's name)")
      ->check(subject_check());
  create->add_flag("--force", force, "replace DIR if it exists (its keys are lost)");
  create->footer(
      "Private keys are PEM files of mode 0600; PK.auth is signed by PK, KEK.auth by PK,\n"
      "db.auth by KEK (efitools). DIR/README says how to enrol them under U-Boot and edk2.\n\n" +
      std::string(exit_codes_help));
  enrol = keys->add_subcommand(
      "enrol-uboot", "Prepare an EFI system partition whose boot.scr enrols DIR's keys at U-Boot's next boot");
  enrol->add_option("DIR", dir, "a folder made by qvimage keys create")->required();
  enrol->add_option("ESP", esp, "the EFI system partition's folder (mounted)")->required();
  enrol->add_flag("--force", force, "replace boot.scr, boot.cmd and .auth files already there");
  enrol->footer(
      "Writes PK.auth, KEK.auth, db.auth (dbx.auth too if DIR has one), boot.cmd and boot.scr\n"
      "(mkimage, u-boot-tools). U-Boot's distro boot runs boot.scr, which enrols them in that\n"
      "order, then starts efi/boot/bootaa64.efi. U-Boot takes them only in setup mode.\n\n" +
      std::string(exit_codes_help));
}

} // namespace

// The options hold references to the object's fields, so it must not move before parsing ends;
// hence the heap.
std::unique_ptr<Command> add_keys_command(CLI::App &app) { return std::make_unique<Keys_command>(app); }

} // namespace qvimage
