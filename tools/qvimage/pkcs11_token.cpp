// The engine interface is deprecated in OpenSSL 3, but the PKCS#11 engine
// is what Debian 12 ships (no PKCS#11 provider) and what sbsign takes.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "pkcs11_token.h"

#include "tool_process.h"

#include "formats/format_error.h"

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/ui.h>
#include <openssl/x509.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace qvimage {

namespace {

using bimg::Input_error;

// RFC 7512: a query attribute's value, percent-decoded.
std::string pct_decode(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist and be hexadecimal, so stoi cannot throw: "%2F" becomes "/", while
    // "%zz" or a "%" at the end is copied unchanged. The cast keeps a negative char away from
    // isxdigit.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(uint8_t(s[i + 1])) && std::isxdigit(uint8_t(s[i + 2]))) {
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // With the loop's own step this passes all three characters of the escape.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// What the engine prints on standard error while it works, kept for our
// message instead of mixed into the output.
class Captured_stderr {
public:
  Captured_stderr() {
    // A file in memory only: nothing is left on disk, and the descriptor is closed on exec.
    fd_ = memfd_create("qvimage-pkcs11", MFD_CLOEXEC);
    // If either call fails, saved_ stays -1: standard error is then not redirected, and text()
    // returns an empty string.
    saved_ = fd_ >= 0 ? dup(2) : -1;
    if (saved_ >= 0)
      dup2(fd_, 2);
  }
  // Restores standard error on an exception too. After an explicit text() both descriptors are -1,
  // so this second call does nothing.
  ~Captured_stderr() { text(); }
  // Restores standard error; what was printed meanwhile.
  std::string text() {
    if (saved_ >= 0) {
      // Flushed while descriptor 2 still points to the memory file, so that buffered text lands
      // there and not on the terminal after the restore.
      fflush(stderr);
      dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
      char buf[4096];
      // Reads from offset 0 explicitly, since the writes through descriptor 2 moved the offset
      // both share. At most 4096 bytes are kept, enough for the messages searched and quoted here.
      ssize_t n = pread(fd_, buf, sizeof buf, 0);
      if (n > 0)
        text_.assign(buf, size_t(n));
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return text_;
  }

private:
  int fd_ = -1, saved_ = -1;
  std::string text_;
};

// Gives a suffix that can be appended to a message as it is: "a\nb" becomes " (a)", and text that
// is empty or starts with a line break adds nothing.
std::string first_line(const std::string &t) {
  std::string l = t.substr(0, t.find('\n'));
  return l.empty() ? "" : " (" + l + ")";
}

// A reader that never reads: the engine must not ask anyone for the PIN.
int refuse_to_read(UI *, UI_STRING *) { return 0; }

// A value in double quotes for an OpenSSL configuration file.
std::string conf_quoted(const std::string &v) {
  // A quote or backslash inside the value gets a backslash in front, or it would end the string
  // early or change the next character: a"b is written as "a\"b".
  std::string q = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\')
      q += '\\';
    q += c;
  }
  return q + "\"";
}

} // namespace

// The comparison is case-sensitive; a string shorter than the prefix simply does not match.
bool is_pkcs11_uri(const std::string &s) { return s.compare(0, 7, "pkcs11:") == 0; }

// Cuts the text at the first '?'. The path keeps its prefix and its percent escapes, as the engine
// takes a URI, while module-path is decoded into a plain file name:
// "pkcs11:object=k?module-path=/a%20b" gives the path "pkcs11:object=k" and the module "/a b".
Pkcs11_uri parse_pkcs11_uri(const std::string &text) {
  if (!is_pkcs11_uri(text))
    throw Input_error("'" + text + "' is not a PKCS#11 URI (pkcs11:token=...;object=...)");
  Pkcs11_uri u;
  const size_t q = text.find('?');
  u.path = text.substr(0, q);
  // Used on path and query attributes alike. The message quotes only the part before '=', so the
  // PIN is not repeated in it.
  auto refuse_pin = [&](const std::string &part) {
    if (part.compare(0, 10, "pin-value=") == 0 || part.compare(0, 11, "pin-source=") == 0)
      throw Input_error("the PKCS#11 URI carries the PIN (" + part.substr(0, part.find('=')) +
                        "): give the PIN with --passphrase-env VAR or --passphrase-file FILE, never on the "
                        "command line (the process list shows it)");
  };
  // Starts after the 7 characters of "pkcs11:" and only checks the attributes; u.path is not
  // changed.
  for (size_t at = 7; at < u.path.size();) {
    size_t end = u.path.find(';', at);
    refuse_pin(u.path.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? u.path.size() : end + 1;
  }
  if (q == std::string::npos)
    return u;
  const std::string query = text.substr(q + 1);
  for (size_t at = 0; at < query.size();) {
    size_t end = query.find('&', at);
    const std::string part = query.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Comes before the general refusal below, so that a PIN in the query gets the message that
    // says how to pass it instead.
    refuse_pin(part);
    if (part.compare(0, 12, "module-path=") == 0)
      u.module_path = pct_decode(part.substr(12));
    else if (!part.empty())
      throw Input_error("the PKCS#11 URI's query attribute '" + part.substr(0, part.find('=')) +
                        "' is not supported (only module-path)");
    at = end == std::string::npos ? query.size() : end + 1;
  }
  return u;
}

// The order matters: find the engine, give it module and PIN, start it, then load the key. A
// destructor does not run for a constructor that throws, so each failure after the engine is found
// gives it up here.
Pkcs11_token::Pkcs11_token(const Pkcs11_uri &key_uri, const std::optional<std::string> &pin)
    : module_path_(key_uri.module_path), pin_(pin) {
  std::string said;
  {
    Captured_stderr cap;
    engine_ = ENGINE_by_id("pkcs11");
    said = cap.text();
  }
  if (!engine_) {
    ERR_clear_error();
    throw Signing_error("OpenSSL has no PKCS#11 engine (install libengine-pkcs11-openssl)" + first_line(said));
  }
  // The final 0 in both calls makes the command mandatory: an engine that does not know it counts
  // as a failure, and ENGINE_init is then skipped.
  bool ok = true;
  if (module_path_)
    ok = ENGINE_ctrl_cmd_string(engine_, "MODULE_PATH", module_path_->c_str(), 0) == 1;
  if (ok && pin_)
    ok = ENGINE_ctrl_cmd_string(engine_, "PIN", pin_->c_str(), 0) == 1;
  {
    Captured_stderr cap;
    ok = ok && ENGINE_init(engine_) == 1;
    said = cap.text();
  }
  if (!ok) {
    ERR_clear_error();
    // Only the reference from ENGINE_by_id is held here, as the engine was not started;
    // ENGINE_finish would be one release too many.
    ENGINE_free(engine_);
    engine_ = nullptr;
    throw Signing_error("cannot start OpenSSL's PKCS#11 engine" +
                        (module_path_ ? " with the module '" + *module_path_ + "'" : std::string()) +
                        first_line(said));
  }
  // The reader's 0 reports failure, so an engine that wants a PIN gets an error at once instead of
  // waiting at a terminal.
  UI_METHOD *ui = UI_create_method("qvimage: no prompt");
  UI_method_set_reader(ui, refuse_to_read);
  {
    Captured_stderr cap;
    key_ = ENGINE_load_private_key(engine_, key_uri.path.c_str(), ui, nullptr);
    said = cap.text();
  }
  UI_destroy_method(ui);
  // The engine's captured text serves for the message; errors left in OpenSSL's queue could be
  // taken for those of a later call.
  ERR_clear_error();
  if (key_)
    return;
  release_engine();
  // The cause is recognised by the engine's wording, so these strings have to match what it
  // prints. A login failure means a wrong PIN if one was given, else a missing one.
  if (said.find("Login failed") != std::string::npos || said.find("Login to token failed") != std::string::npos)
    throw Input_error(pin_ ? "cannot log in to the token of '" + key_uri.path + "': wrong PIN"
                           : "the key '" + key_uri.path + "' needs the token's PIN: give it with --passphrase-env "
                             "VAR or --passphrase-file FILE");
  // Without a login a token may hide its private objects, so a missing key and a missing PIN look
  // the same: the message names both possibilities.
  if (!pin_)
    throw Input_error("no private key at '" + key_uri.path +
                      "' without logging in: if the token needs its PIN, give it with --passphrase-env VAR or "
                      "--passphrase-file FILE");
  throw Input_error("no private key at '" + key_uri.path + "': no such token or object" + first_line(said));
}

// The engine stays loaded until the process ends: once a login failed,
// unloading it leaks what it allocated (its key methods), and a process
// signs once.
void Pkcs11_token::release_engine() {
  static ENGINE *kept = nullptr;
  if (!engine_)
    return;
  // The first engine released is kept with both its references; a later one gives back the started
  // one (finish) and the plain one (free). A null engine_ has returned above, so a repeated call
  // is harmless.
  if (kept) {
    ENGINE_finish(engine_);
    ENGINE_free(engine_);
  } else {
    kept = engine_;
  }
  engine_ = nullptr;
}

// The key goes first because it works through the engine. The PIN is overwritten last, before its
// string frees the memory.
Pkcs11_token::~Pkcs11_token() {
  EVP_PKEY_free(key_);
  release_engine();
  if (pin_)
    OPENSSL_cleanse(pin_->data(), pin_->size());
}

X509 *Pkcs11_token::load_cert(const std::string &uri) {
  const Pkcs11_uri u = parse_pkcs11_uri(uri);
  // The layout the engine's LOAD_CERT_CTRL command expects: the URI going in, then the certificate
  // coming out. The order of the fields must stay.
  struct {
    const char *id;
    X509 *cert;
  } params = {u.path.c_str(), nullptr};
  std::string said;
  {
    Captured_stderr cap;
    // The result is not looked at; cert still being null is the sign of failure. The token keeps
    // no pointer to the certificate, so releasing it falls to the caller.
    ENGINE_ctrl_cmd(engine_, "LOAD_CERT_CTRL", 0, &params, nullptr, 1);
    said = cap.text();
  }
  ERR_clear_error();
  if (!params.cert)
    throw Input_error("no certificate at '" + u.path + "' in the token" + first_line(said));
  return params.cert;
}

// Each section names the next, down to the engine's own. Its entries are carried out in order, so
// module and PIN stand before "init = 1", just as the constructor sets them before ENGINE_init.
std::string Pkcs11_token::tool_config() const {
  std::string c = "openssl_conf = qvimage_conf\n"
                  "[qvimage_conf]\n"
                  "engines = qvimage_engines\n"
                  "[qvimage_engines]\n"
                  "pkcs11 = qvimage_pkcs11\n"
                  "[qvimage_pkcs11]\n"
                  "engine_id = pkcs11\n";
  if (module_path_)
    c += "MODULE_PATH = " + conf_quoted(*module_path_) + "\n";
  if (pin_)
    c += "PIN = " + conf_quoted(*pin_) + "\n";
  return c + "init = 1\n";
}

} // namespace qvimage
