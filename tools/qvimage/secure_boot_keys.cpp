/*
 * Generates self-signed RSA key pairs with their EFI signature files, and fills a boot partition
 * folder with a U-Boot script that enrols them. Both public operations check their arguments
 * first, build their output in a Staging folder on the destination's side, and move it into place
 * by rename at the end. An exception on the way unwinds through Staging, whose destructor removes
 * the unfinished folder. OpenSSL makes keys and certificates in memory, while the external tools
 * work on files, so each input must be written to the staging folder before the tool that reads it
 * runs.
 */
#include "secure_boot_keys.h"

#include "file_io.h"
#include "tool_process.h"

#include "formats/format_error.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace qvimage {

namespace {

using bimg::Input_error;

constexpr int key_bits = 2048;          // what every UEFI firmware takes
// That is 7300 days; leap days are not counted, so a certificate ends about five days short of
// twenty calendar years.
constexpr long cert_days = 20 * 365;    // a board's lifetime; firmware ignores the dates

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Takes the oldest entry of OpenSSL's error queue for the message and drops the rest, so that a
// later failure does not report a stale cause. With an empty queue the message ends after what.
[[noreturn]] void openssl_failed(const std::string &what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "";
  if (e)
    ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  throw Signing_error("cannot " + what + (e ? std::string(": ") + buf : std::string()));
}

// The bytes belong to the BIO and carry no terminating zero, so they are copied by length while
// the BIO is still alive.
std::string bio_text(BIO *b) {
  char *p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, size_t(n));
}

// A new file with these bytes and mode, on the disk when this returns.
void write_new(const std::string &path, const std::string &data, mode_t mode) {
  // O_EXCL makes an existing name an error, so a file or symbolic link already there is neither
  // overwritten nor followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0)
    throw Output_error("cannot write '" + path + "': " + std::strerror(errno));
  // write_fully hands back the error number, which is kept in e because close may change errno
  // before the message is built.
  if (int e = write_fully(fd, data.data(), data.size())) {
    ::close(fd);
    throw Output_error("cannot write '" + path + "': " + std::strerror(e));
  }
  // fchmod: the umask must not widen or narrow what is promised.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0)
    throw Output_error("cannot write '" + path + "': " + std::strerror(errno));
}

// Flushes a folder's entries, which fsync on the files inside does not cover. This is best effort:
// a folder that cannot be opened or synced raises no error.
void sync_dir(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A folder beside the final one, removed with everything in it unless
// kept; signals that would stop us wait meanwhile, so it never stays behind.
struct Staging {
  // Members are destroyed after the destructor's body, so the signals stay blocked until the
  // folder has been removed.
  Stop_signals_blocked hold;
  std::string path;
  bool kept = false;
  // A hidden name beside where: PARENT/.NAME.XXXXXX.
  explicit Staging(const std::string &where) {
    // For /a/keys the template is /a/.keys.XXXXXX. Sharing the parent keeps both names on one
    // filesystem, which the final rename needs.
    const fs::path w(where);
    std::string t = (w.parent_path() / ("." + w.filename().string() + ".XXXXXX")).string();
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with a
    // terminating zero. It creates the folder with mode 0700, which the folder keeps when it is
    // renamed into place.
    std::vector<char> n(t.begin(), t.end());
    n.push_back(0);
    if (!mkdtemp(n.data()))
      throw Output_error("cannot create a folder beside '" + where + "': " + std::strerror(errno));
    path = n.data();
  }
  ~Staging() {
    if (!kept) {
      // The error_code overload is used because an exception leaving a destructor, perhaps during
      // unwinding, would end the program.
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }
  std::string file(const std::string &name) const { return path + "/" + name; }
};

// Formats 16 random bytes as 36 characters in groups of 8-4-4-4-12 hex digits, the dashes coming
// before bytes 4, 6, 8 and 10.
std::string random_guid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1)
    openssl_failed("make a random owner GUID");
  // The high four bits are replaced and the low four stay random: 0xab becomes 0x4b.
  b[6] = uint8_t((b[6] & 0x0f) | 0x40);   // version 4 (random)
  // Here the top two bits are forced to 10, so 0xff becomes 0xbf and the digit printed first is 8,
  // 9, a or b.
  b[8] = uint8_t((b[8] & 0x3f) | 0x80);   // the RFC 4122 variant
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      s += '-';
    s += "0123456789abcdef"[b[i] >> 4];
    s += "0123456789abcdef"[b[i] & 15];
  }
  return s;
}

Pkey make_key() {
  Pkey k(EVP_RSA_gen(key_bits), EVP_PKEY_free);
  if (!k)
    openssl_failed("generate an RSA key");
  return k;
}

// Self-signed, with the extensions `openssl req -x509` gives a certificate.
Cert make_cert(EVP_PKEY *k, const std::string &cn) {
  Cert c(X509_new(), X509_free);
  BIGNUM *serial = BN_new();
  // The chain stops at the first failing call, and ok carries the result past BN_free, which
  // accepts null, so serial is freed on success and failure alike. A serial of at most 127 bits is
  // positive and fits in 16 bytes.
  bool ok = c && serial && X509_set_version(c.get(), X509_VERSION_3) &&
            BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(c.get())) &&
            X509_gmtime_adj(X509_getm_notBefore(c.get()), 0) &&
            X509_time_adj_ex(X509_getm_notAfter(c.get()), int(cert_days), 0, nullptr) &&
            X509_set_pubkey(c.get(), k);
  BN_free(serial);
  // The name is a pointer into the certificate and must not be freed. Once it has its CN it is
  // copied to the issuer, which makes the certificate self-issued.
  X509_NAME *name = ok ? X509_get_subject_name(c.get()) : nullptr;
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0) &&
       X509_set_issuer_name(c.get(), name);
  if (!ok)
    openssl_failed("make the certificate '" + cn + "'");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as both issuer and subject, so the extension values below are worked
  // out from its own public key, which must already be set.
  X509V3_set_ctx(&ctx, c.get(), c.get(), nullptr, nullptr, 0);
  // The order matters: the authority key identifier is copied from the issuer's subject key
  // identifier, and the issuer is this same certificate, so the subject's must be added first.
  const std::pair<int, const char *> exts[] = {{NID_subject_key_identifier, "hash"},
                                               {NID_authority_key_identifier, "keyid:always"},
                                               {NID_basic_constraints, "critical,CA:TRUE"}};
  for (const auto &[nid, value] : exts) {
    X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    bool added = e && X509_add_ext(c.get(), e, -1);
    // X509_add_ext stores a copy, so this one is freed whether or not it was added.
    X509_EXTENSION_free(e);
    if (!added)
      openssl_failed("add an extension to the certificate '" + cn + "'");
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above; a later change would invalidate it.
  if (!X509_sign(c.get(), k, EVP_sha256()))
    openssl_failed("sign the certificate '" + cn + "'");
  return c;
}

// The null cipher gives unencrypted PEM. The BIO uses OpenSSL's secure heap, but the returned
// string is ordinary memory, so the caller has to wipe it.
std::string key_pem(EVP_PKEY *k) {
  Bio b(BIO_new(BIO_s_secmem()), BIO_free);
  if (!b || !PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr))
    openssl_failed("write a private key");
  return bio_text(b.get());
}

std::string cert_pem(X509 *c) {
  Bio b(BIO_new(BIO_s_mem()), BIO_free);
  if (!b || !PEM_write_bio_X509(b.get(), c))
    openssl_failed("write a certificate");
  return bio_text(b.get());
}

std::string cert_der(X509 *c) {
  // With a null pointer i2d_X509 allocates the buffer itself, and it must go back through
  // OPENSSL_free.
  unsigned char *p = nullptr;
  int n = i2d_X509(c, &p);
  if (n <= 0)
    openssl_failed("write a certificate");
  std::string s(reinterpret_cast<char *>(p), size_t(n));
  OPENSSL_free(p);
  return s;
}

// Runs one efitools program. Its log lives in the staging folder and is unlinked after a good run,
// so that it does not move into the finished key folder.
void efitool(const Staging &st, std::vector<std::string> argv) {
  Tool_run r;
  r.argv = std::move(argv);
  r.package = "efitools";
  const std::string log = st.file(".log");
  run_tool(r, log);
  ::unlink(log.c_str());
}

// Only the GUID and the subject vary. The ${...} parts are plain text here, meant for U-Boot's
// shell to expand.
std::string keys_readme(const std::string &guid, const std::string &subject) {
  return "Secure Boot keys \"" + subject + "\" (owner GUID " + guid + "), made by qvimage keys create.\n"
         "\n"
         "  PK.key  KEK.key  db.key    private keys (PEM, unencrypted: keep them here, mode 0600,\n"
         "                             or better offline; db.key signs images)\n"
         "  PK.pem  KEK.pem  db.pem    their self-signed certificates (PEM)\n"
         "  PK.cer  KEK.cer  db.cer    the same in DER, for a firmware's setup menu\n"
         "  PK.esl  KEK.esl  db.esl    EFI signature lists of one certificate each\n"
         "  PK.auth KEK.auth db.auth   signed updates of the variables PK, KEK and db:\n"
         "                             PK signed by PK, KEK by PK, db by KEK\n"
         "  GUID                       the owner GUID of every list\n"
         "\n"
         "Sign an image with the db key:\n"
         "\n"
         "  qvimage sign image.efi --key db.key --cert db.pem\n"
         "\n"
         "U-Boot (UEFI): the firmware must be in setup mode (no PK). Let U-Boot enrol\n"
         "the keys from the EFI system partition at its next boot:\n"
         "\n"
         "  qvimage keys enrol-uboot . /path/to/esp     # boot.scr and the .auth files\n"
         "\n"
         "or at its prompt, for PK, KEK and db in this order:\n"
         "\n"
         "  load mmc 0:1 ${kernel_addr_r} PK.auth\n"
         "  env set -e -nv -bs -rt -at -i ${kernel_addr_r}:${filesize} PK\n"
         "\n"
         "U-Boot keeps them only where its variables persist (secure storage); for\n"
         "production build them into U-Boot's preseeded variables instead.\n"
         "\n"
         "edk2 (AAVMF): in setup mode, enrol db, then KEK, then PK (PK last: it ends\n"
         "setup mode) from a FAT drive in Device Manager > Secure Boot Configuration >\n"
         "Custom Secure Boot Options (the .cer or the .auth files), or from a running\n"
         "Linux with efitools: efi-updatevar -f db.auth db, then KEK, then PK.\n"
         "\n"
         "Test that an unsigned image is refused before relying on it.\n";
}

} // namespace

void create_keys(const std::string &dir, const std::string &subject, bool force) {
  const fs::path target = fs::absolute(dir).lexically_normal();
  // A trailing slash leaves an empty file name: /a/keys/ has the parent path /a/keys, which is the
  // folder meant. Staging needs the last component to build its own name.
  const std::string where = target.has_filename() ? target.string() : target.parent_path().string();
  struct stat sst;
  // lstat does not follow links, so a symbolic link to a folder counts as not a folder and is
  // refused, even with force.
  const bool exists = ::lstat(where.c_str(), &sst) == 0;
  if (exists && !S_ISDIR(sst.st_mode))
    throw Input_error("'" + dir + "' exists and is not a folder");
  if (exists && !force)
    throw Input_error("'" + dir + "' exists: give --force to replace it (its keys are lost)");

  Staging st(where);
  // One GUID serves all three lists and their signed updates, and is also written to the GUID
  // file.
  const std::string guid = random_guid();
  for (const char *name : secure_boot_key_names) {
    const std::string n = name;
    Pkey k = make_key();
    Cert c = make_cert(k.get(), subject + " " + n);
    std::string pem = key_pem(k.get());
    write_new(st.file(n + ".key"), pem, 0600);
    // Wipes the PEM copy as soon as it is on disk; unlike a plain memset, OPENSSL_cleanse is not
    // optimised away.
    OPENSSL_cleanse(pem.data(), pem.size());
    write_new(st.file(n + ".pem"), cert_pem(c.get()), 0644);
    write_new(st.file(n + ".cer"), cert_der(c.get()), 0644);
    efitool(st, {"cert-to-efi-sig-list", "-g", guid, st.file(n + ".pem"), st.file(n + ".esl")});
  }
  // PK by itself, KEK by PK, db by KEK.
  const char *signer[] = {"PK", "PK", "KEK"};
  // Pairs each name with its signer by index, so signer must keep the order of
  // secure_boot_key_names: index 2 signs db.esl with KEK.key into db.auth.
  for (int i = 0; i < 3; ++i) {
    const std::string n = secure_boot_key_names[i], s = signer[i];
    // The variable's name is part of what is signed, so an update made for KEK does not verify as
    // one for db.
    efitool(st, {"sign-efi-sig-list", "-g", guid, "-k", st.file(s + ".key"), "-c", st.file(s + ".pem"), n,
                 st.file(n + ".esl"), st.file(n + ".auth")});
    // The tool created this file, so its mode came from the umask; write_new does the same job for
    // the files written here.
    if (::chmod(st.file(n + ".auth").c_str(), 0644) != 0)
      throw Output_error("cannot write '" + st.file(n + ".auth") + "': " + std::strerror(errno));
  }
  write_new(st.file("GUID"), guid + "\n", 0644);
  write_new(st.file("README"), keys_readme(guid, subject), 0644);
  sync_dir(st.path);

  // One step: the old folder or the whole new one, never a mix.
  if (renameat2(AT_FDCWD, st.path.c_str(), AT_FDCWD, where.c_str(), exists ? RENAME_EXCHANGE : RENAME_NOREPLACE) !=
      0) {
    // The folder can appear after the lstat above. RENAME_NOREPLACE then fails instead of
    // replacing it, and Staging removes the new keys.
    if (errno == EEXIST)
      throw Input_error("'" + dir + "' exists: give --force to replace it (its keys are lost)");
    throw Output_error("cannot write '" + dir + "': " + std::strerror(errno));
  }
  // With --force the staging name now holds the old folder, removed next.
  st.kept = !exists;
  sync_dir(target.parent_path().string());
}

// Builds a load and an env set command for each variable. A failure prints a message and the
// script goes on to the next name. The order matters, because once PK is set U-Boot checks KEK
// against PK and db against KEK.
std::string uboot_enrol_script(const std::string &guid, bool with_dbx) {
  std::string s =
      "# Enrols Secure Boot keys (owner GUID " + guid + ") in U-Boot's UEFI variables:\n"
      "# PK (signed by PK), KEK (by PK), db (by KEK)" + (with_dbx ? ", dbx (by KEK)" : "") + ".\n"
      "# Made by qvimage keys enrol-uboot; distro boot runs it from the EFI system\n"
      "# partition, then goes on to efi/boot/bootaa64.efi. After an edit:\n"
      "#   mkimage -A arm64 -T script -C none -d boot.cmd boot.scr\n"
      "# U-Boot accepts these only in setup mode (no PK yet) or, after PK, signed by\n"
      "# the key above them.\n";
  std::vector<std::string> vars(std::begin(secure_boot_key_names), std::end(secure_boot_key_names));
  if (with_dbx)
    vars.push_back("dbx");
  // For db this loads db.auth, sets the variable db from the loaded bytes, whose count U-Boot's
  // load leaves in filesize, and echoes a failure of either step.
  for (const std::string &v : vars)
    s += "echo \"Secure Boot: enrolling " + v + "\"\n"
         "load ${devtype} ${devnum}:${distro_bootpart} ${kernel_addr_r} " + v + ".auth && "
         "env set -e -nv -bs -rt -at -i ${kernel_addr_r}:${filesize} " + v +
         " || echo \"Secure Boot: enrolling " + v + " failed\"\n";
  return s;
}

void enrol_uboot(const std::string &dir, const std::string &esp, bool force) {
  std::vector<std::string> files;
  for (const char *n : secure_boot_key_names)
    files.push_back(std::string(n) + ".auth");
  // dbx.auth is optional, but once the name exists it must be a regular file like the others, or
  // the check below refuses it.
  const bool with_dbx = fs::exists(dir + "/dbx.auth");
  if (with_dbx)
    files.push_back("dbx.auth");
  for (const std::string &f : files)
    if (!fs::is_regular_file(dir + "/" + f))
      throw Input_error("'" + dir + "' holds no " + f + " (make the keys with qvimage keys create)");
  if (!fs::is_directory(esp))
    throw Input_error("'" + esp + "' is not a folder (give the mounted EFI system partition)");
  // The GUID appears only in a comment of the script, so a folder without a GUID file can still be
  // enrolled.
  std::string guid = "unknown";
  if (fs::is_regular_file(dir + "/GUID")) {
    std::vector<uint8_t> g = read_file(dir + "/GUID");
    guid.assign(g.begin(), g.end());
    // create_keys ends the file with a newline; left in, it would break the script's comment line
    // in two.
    while (!guid.empty() && (guid.back() == '\n' || guid.back() == '\r'))
      guid.pop_back();
  }
  std::vector<std::string> out = files;
  out.push_back("boot.cmd");
  out.push_back("boot.scr");
  if (!force) {
    // Collects all the names in the way, so that one message lists them together.
    std::string there;
    for (const std::string &f : out)
      if (fs::exists(esp + "/" + f))
        there += (there.empty() ? "" : ", ") + f;
    if (!there.empty())
      throw Input_error("'" + esp + "' already holds " + there + ": give --force to replace them");
  }

  // This puts the staging folder inside esp as .qvimage-enrol.XXXXXX, on the same filesystem as
  // the targets. It is not marked kept, so it is removed once its files have moved out.
  Staging st(esp + "/qvimage-enrol");
  for (const std::string &f : files) {
    std::vector<uint8_t> b = read_file(dir + "/" + f);
    write_new(st.file(f), std::string(b.begin(), b.end()), 0644);
  }
  write_new(st.file("boot.cmd"), uboot_enrol_script(guid, with_dbx), 0644);
  Tool_run r;
  // mkimage reads boot.cmd, written just before, and wraps it as boot.scr, the form U-Boot runs.
  r.argv = {"mkimage", "-A", "arm64", "-O", "linux", "-T", "script", "-C", "none", "-n", "Secure Boot key enrolment",
            "-d", st.file("boot.cmd"), st.file("boot.scr")};
  r.package = "u-boot-tools";
  run_tool(r, st.file(".log"));
  ::unlink(st.file(".log").c_str());
  // boot.scr is last in out, so the script appears under its final name after the .auth files it
  // loads.
  for (const std::string &f : out)
    if (::rename(st.file(f).c_str(), (esp + "/" + f).c_str()) != 0)
      throw Output_error("cannot write '" + esp + "/" + f + "': " + std::strerror(errno));
  sync_dir(esp);
}

} // namespace qvimage
