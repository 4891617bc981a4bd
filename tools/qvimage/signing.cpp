#include "signing.h"

#include "file_io.h"
#include "pkcs11_token.h"

#include "formats/boot_image_parse.h"
#include "formats/format_error.h"
#include "formats/pe_signature.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace qvimage {

namespace {

using bimg::Input_error;

// The passphrase, wiped when it goes.
struct Secret {
  std::string text;
  // Tells an empty passphrase from none at all, which lead to different errors in load_key.
  bool given = false;
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Takes the passphrase from at most one source. With neither option set, given stays false, which
// is fine for a key that turns out not to be encrypted.
Secret passphrase(const Sign_options &o) {
  Secret s;
  if (o.passphrase_env && o.passphrase_file)
    throw Input_error("give the key's passphrase one way: --passphrase-env or --passphrase-file");
  if (o.passphrase_env) {
    const char *v = std::getenv(o.passphrase_env->c_str());
    if (!v)
      throw Input_error("environment variable '" + *o.passphrase_env + "' (--passphrase-env) is not set");
    s.text = v;
    s.given = true;
  } else if (o.passphrase_file) {
    std::vector<uint8_t> b = read_file(*o.passphrase_file);
    // The first line; a trailing newline is not part of the passphrase.
    size_t n = 0;
    // Stopping at a carriage return as well makes a file with "abc\r\n" give "abc". Later lines
    // are ignored.
    while (n < b.size() && b[n] != '\n' && b[n] != '\r')
      ++n;
    s.text.assign(b.begin(), b.begin() + long(n));
    // The file buffer holds the passphrase too, so it is wiped like the Secret.
    OPENSSL_cleanse(b.data(), b.size());
    s.given = true;
  }
  return s;
}

struct Pass_ctx {
  const Secret *secret;
  // Set when OpenSSL calls pass_cb, which it does only for an encrypted key; load_key tells its
  // cases apart by this.
  bool asked = false;
};

// Hands the passphrase to OpenSSL, returning its length; no terminating null is needed. With none
// given, or one longer than the buffer, -1 makes the decryption fail. Without a callback OpenSSL
// would prompt on the terminal.
int pass_cb(char *buf, int size, int, void *u) {
  Pass_ctx *c = static_cast<Pass_ctx *>(u);
  c->asked = true;
  if (!c->secret->given || c->secret->text.size() > size_t(size))
    return -1;
  std::memcpy(buf, c->secret->text.data(), c->secret->text.size());
  return int(c->secret->text.size());
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads straight from b without copying, so b must outlive it.
Bio mem_bio(const std::vector<uint8_t> &b) { return Bio(BIO_new_mem_buf(b.data(), int(b.size())), BIO_free); }

// PEM (encrypted or not) or DER. was_plain_pem: sbsign can read the file
// as it is.
Pkey load_key(const std::string &path, const Secret &pass, bool *was_plain_pem) {
  std::vector<uint8_t> b = read_file(path);
  Pass_ctx ctx{&pass};
  Bio bio = mem_bio(b);
  Pkey k(PEM_read_bio_PrivateKey(bio.get(), nullptr, pass_cb, &ctx), EVP_PKEY_free);
  *was_plain_pem = k && !ctx.asked;
  // DER is tried only if no passphrase was asked for. Once it was, the file is an encrypted PEM
  // key, and the failure is about the passphrase.
  if (!k && !ctx.asked) {
    // d2i_AutoPrivateKey moves the pointer it is given, so it gets a copy.
    const unsigned char *p = b.data();
    k.reset(d2i_AutoPrivateKey(nullptr, &p, long(b.size())));
  }
  OPENSSL_cleanse(b.data(), b.size());
  // A failed PEM attempt leaves entries in OpenSSL's error queue even when DER then works; they
  // must not show up in later calls.
  ERR_clear_error();
  if (k)
    return k;
  if (ctx.asked && !pass.given)
    throw Input_error("the private key '" + path +
                      "' is encrypted: give its passphrase with --passphrase-env VAR or --passphrase-file FILE");
  if (ctx.asked)
    throw Input_error("cannot decrypt the private key '" + path + "': wrong passphrase");
  throw Input_error("cannot read the private key '" + path + "': not a PEM or DER private key");
}

// PEM first, then DER, as in load_key but without a passphrase. *was_pem tells sign_to_file
// whether sbsign can take the file as it is.
Cert load_cert(const std::string &path, bool *was_pem) {
  std::vector<uint8_t> b = read_file(path);
  Bio bio = mem_bio(b);
  Cert c(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  *was_pem = bool(c);
  if (!c) {
    const unsigned char *p = b.data();
    c.reset(d2i_X509(nullptr, &p, long(b.size())));
  }
  ERR_clear_error();
  if (!c)
    throw Input_error("cannot read the certificate '" + path + "': not a PEM or DER X.509 certificate");
  return c;
}

// The subject on one line. sign_to_file compares this text with the subject read back from the
// signature, so both must keep the same format.
std::string subject_of(X509 *c) {
  Bio b(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(b.get(), X509_get_subject_name(c), 0, XN_FLAG_ONELINE);
  char *p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  // The bytes belong to the BIO, which is freed on return, hence the copy.
  return std::string(p, size_t(n));
}

// A directory only we can enter, for the plain key and sbsign's files;
// removed with everything in it, the key overwritten first.
struct Private_dir {
  std::string path;
  std::vector<std::string> files;
  Private_dir() {
    const char *t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/qvimage-sign.XXXXXX";
    std::vector<char> n(tmpl.begin(), tmpl.end());
    n.push_back(0);
    if (!mkdtemp(n.data()))
      throw Signing_error("cannot create a private temporary directory: " + std::string(std::strerror(errno)));
    path = n.data();
  }
  ~Private_dir() {
    for (const std::string &f : files) {
      struct stat st;
      int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0 && fstat(fd, &st) == 0) {
        std::vector<char> z(size_t(st.st_size), 0);
        if (::write(fd, z.data(), z.size()) < 0) {
        }
      }
      if (fd >= 0)
        ::close(fd);
      ::unlink(f.c_str());
    }
    ::rmdir(path.c_str());
  }
  // A new file with mode 0600 holding data.
  std::string write(const std::string &name, const void *data, size_t size) {
    std::string f = path + "/" + name;
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      throw Signing_error("cannot create '" + f + "': " + std::strerror(errno));
    files.push_back(f);
    if (int e = write_fully(fd, data, size)) {
      ::close(fd);
      throw Signing_error("cannot write '" + f + "': " + std::strerror(e));
    }
    ::close(fd);
    return f;
  }
  std::string reserve(const std::string &name) {
    files.push_back(path + "/" + name);
    return files.back();
  }
};

std::string pem_of(bool is_key, EVP_PKEY *k, X509 *c) {
  Bio b(BIO_new(BIO_s_secmem()), BIO_free);
  // The null cipher writes the key unencrypted, so sbsign needs no passphrase. The caller has to
  // wipe the returned string when it holds a key.
  int ok = is_key ? PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr)
                  : PEM_write_bio_X509(b.get(), c);
  if (!ok)
    throw Signing_error("cannot convert the key or certificate to PEM");
  char *p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, size_t(n));
}

// sbsign (or $QVIMAGE_SBSIGN), its output in log. With engine_conf (an
// OpenSSL configuration file) the key is a PKCS#11 URI, used through the
// engine that file sets up; sbsign then runs without a terminal, so the
// engine cannot ask for a PIN there either.
void run_sbsign(const std::string &key, const std::string &cert, const std::string &in, const std::string &out,
                const std::string &log, const std::string &engine_conf) {
  const char *prog = std::getenv("QVIMAGE_SBSIGN");
  Tool_run r;
  r.argv = {prog && *prog ? prog : "sbsign"};
  if (!engine_conf.empty()) {
    r.argv.insert(r.argv.end(), {"--engine", "pkcs11"});
    r.env = {"OPENSSL_CONF=" + engine_conf};
    r.no_terminal = true;
  }
  r.argv.insert(r.argv.end(), {"--key", key, "--cert", cert, "--output", out, in});
  r.package = "sbsigntool";
  run_tool(r, log);
}

// The token's PIN from the terminal, when there is one to ask on.
std::optional<std::string> pin_from_terminal(const std::string &uri) {
  if (!isatty(0))
    return std::nullopt;
  char buf[256];
  const std::string prompt = "PIN for " + uri + ": ";
  if (EVP_read_pw_string(buf, sizeof buf, prompt.c_str(), 0) != 0)
    throw Input_error("no PIN was entered for '" + uri + "'");
  std::string pin = buf;
  OPENSSL_cleanse(buf, sizeof buf);
  return pin;
}

} // namespace

std::string sign_to_file(const std::vector<uint8_t> &image, const std::string &out, const Sign_options &o) {
  if (!o.key || !o.cert)
    throw Input_error("signing needs both --key and --cert");
  bimg::Parsed_image parsed;
  bool already_signed = false;
  std::vector<pe::Layout_problem> lp;
  // The PE headers the signature's ranges come from are read here too
  // (SizeOfHeaders past the end of the file, a certificate table outside it).
  try {
    parsed = bimg::parse_image(image);
    if (parsed.load_fault) throw *parsed.load_fault;   // no firmware would load it
    if (parsed.is_pe) {
      already_signed = pe::cert_table(image).size != 0;
      if (!already_signed)
        lp = pe::layout_problems(image);
    }
  } catch (const bimg::Damaged_image &e) {
    throw Input_error(std::string("cannot sign a damaged image: ") + e.what());
  }
  if (!parsed.is_pe)
    throw Input_error("cannot sign a bare payload: only a loader file (built with --stub) is started by the firmware");
  if (already_signed)
    throw Input_error("the image is already signed; sign the unsigned image (qvimage build output) instead");
  if (!lp.empty()) {
    std::string t = "the PE layout leaves bytes outside what a signature covers and the firmware loads:";
    for (const pe::Layout_problem &p : lp)
      t += "\n  " + bimg::hex(p.begin) + ".." + bimg::hex(p.end) + ": " + p.text;
    throw Input_error(t);
  }

  // No signal from outside ends us while a plain key is on disk: one that
  // comes takes effect after the clean-up.
  Stop_signals_blocked guard;
  Private_dir dir;
  std::string key_path = *o.key, cert_path = *o.cert, subject, engine_conf;
  if (is_pkcs11_uri(*o.cert) && !is_pkcs11_uri(*o.key))
    throw Input_error("the certificate '" + *o.cert + "' is in a token: the key must be in the same token");
  {
    Secret pass = passphrase(o);
    bool plain_key = false, pem_cert = false;
    // A key in a token stays there: only a handle on it is loaded here,
    // and sbsign reaches it through the same engine.
    std::unique_ptr<Pkcs11_token> token;
    Pkey key(nullptr, EVP_PKEY_free);
    Cert cert(nullptr, X509_free);
    if (is_pkcs11_uri(*o.key)) {
      const Pkcs11_uri uri = parse_pkcs11_uri(*o.key);
      std::optional<std::string> pin = pass.given ? std::optional<std::string>(pass.text) : pin_from_terminal(uri.path);
      token = std::make_unique<Pkcs11_token>(uri, pin);
      if (pin)
        OPENSSL_cleanse(pin->data(), pin->size());
      key_path = uri.path;
      cert.reset(is_pkcs11_uri(*o.cert) ? token->load_cert(*o.cert) : load_cert(*o.cert, &pem_cert).release());
      std::string conf = token->tool_config();
      engine_conf = dir.write("openssl.cnf", conf.data(), conf.size());
      OPENSSL_cleanse(conf.data(), conf.size());
      plain_key = true;
    } else {
      key = load_key(*o.key, pass, &plain_key);
      cert = load_cert(*o.cert, &pem_cert);
    }
    if (X509_check_private_key(cert.get(), token ? token->key() : key.get()) != 1) {
      ERR_clear_error();
      throw Input_error("the private key '" + *o.key + "' does not belong to the certificate '" + *o.cert + "'");
    }
    subject = subject_of(cert.get());
    if (!plain_key) {
      std::string pem = pem_of(true, key.get(), nullptr);
      key_path = dir.write("key.pem", pem.data(), pem.size());
      OPENSSL_cleanse(pem.data(), pem.size());
    }
    if (!pem_cert) {
      std::string pem = pem_of(false, nullptr, cert.get());
      cert_path = dir.write("cert.pem", pem.data(), pem.size());
    }
  }
  std::string in = dir.write("unsigned.efi", image.data(), image.size());
  std::string signed_path = dir.reserve("signed.efi"), log = dir.reserve("sbsign.log");
  run_sbsign(key_path, cert_path, in, signed_path, log, engine_conf);

  std::vector<uint8_t> result;
  try {
    result = read_file(signed_path);
  } catch (const Input_error &e) {
    throw Signing_error(std::string("sbsign left no output: ") + e.what());
  }
  // The result must carry exactly our signature over exactly these bytes.
  pe::Signatures sigs = pe::read_signatures(result);
  if (!sigs.error.empty() || sigs.list.size() != 1 || !sigs.list[0].error.empty() || !sigs.list[0].digest_ok ||
      sigs.list[0].subject != subject)
    throw Signing_error("sbsign's output does not carry one signature by '" + subject +
                        "' whose digest matches the image");
  // And sbsign changed nothing that the digest covers.
  if (!pe::layout_problems(result).empty() || pe::authenticode_digest(result) != pe::authenticode_digest(image))
    throw Signing_error("sbsign's output differs from the image it was given beyond the signature");
  write_file_atomic(out, result);
  return subject;
}

} // namespace qvimage
