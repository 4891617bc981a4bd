// A user's own UEFI Secure Boot keys: a platform key (PK), a key exchange
// key (KEK) and a signature database key (db), with what the firmware
// enrols (signature lists and signed variable updates, through efitools),
// and an ESP that enrols them under U-Boot's UEFI.
#pragma once

#include <string>

namespace qvimage {

// The names of the three keys, in the order they are made and enrolled.
constexpr const char *secure_boot_key_names[] = {"PK", "KEK", "db"};

// Writes into dir, whole or not at all: for each of PK, KEK and db a
// private key (NAME.key, PEM, mode 0600), its self-signed certificate
// (NAME.pem, NAME.cer in DER), its signature list (NAME.esl) and the
// signed update (NAME.auth: PK signed by PK, KEK by PK, db by KEK); the
// owner GUID (GUID) and a README. The certificates' subjects are
// "CN=<subject> PK" and so on. An existing dir is refused
// (bimg::Input_error) unless force, which replaces it in one step.
// Signing_error when efitools is missing or fails, Output_error when dir
// cannot be written.
void create_keys(const std::string &dir, const std::string &subject, bool force);

// Puts PK.auth, KEK.auth, db.auth (and dbx.auth if dir has one) from dir
// into the folder esp, with boot.cmd and boot.scr (mkimage, u-boot-tools):
// a script U-Boot's distro boot runs before it starts
// efi/boot/bootaa64.efi, which enrols them in that order. Files that exist
// in esp are refused unless force; nothing is written unless everything is.
void enrol_uboot(const std::string &dir, const std::string &esp, bool force);

// The text of boot.cmd for the named .auth files, enrolled in that order.
std::string uboot_enrol_script(const std::string &guid, bool with_dbx);

} // namespace qvimage
