// `qvimage keys create` and `keys enrol-uboot`: the keys, certificates,
// signature lists and signed variable updates a firmware enrols, checked
// field by field and by their signatures; whole or nothing written.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "formats/le.h"
#include "tests/support/run_tool.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using qvtest::read_bytes;
using qvtest::sh_quote;

// GUIDs in the byte order of the firmware's memory.
Bytes guid_bytes(const std::string &s) {
  auto hx = [&](size_t at) { return uint8_t(std::stoul(s.substr(at, 2), nullptr, 16)); };
  Bytes b;
  for (size_t at : {6, 4, 2, 0, 11, 9, 16, 14})
    b.push_back(hx(at));
  for (size_t at : {19, 21, 24, 26, 28, 30, 32, 34})
    b.push_back(hx(at));
  return b;
}
const Bytes cert_x509_guid = guid_bytes("a5c059a1-94e4-4aa7-87b5-ab155c2bf072");
const Bytes cert_pkcs7_guid = guid_bytes("4aafd29d-68df-49ee-8aa9-347d375665a7");
const Bytes global_guid = guid_bytes("8be4df61-93ca-11d2-aa0d-00e098032b8c");
const Bytes image_security_guid = guid_bytes("d719b2cb-3d3a-4596-a3bc-dad00e67656f");

Bytes part(const Bytes &b, size_t at, size_t n) {
  EXPECT_LE(at + n, b.size());
  return Bytes(b.begin() + long(at), b.begin() + long(std::min(b.size(), at + n)));
}

std::string text_of(const std::string &path) {
  Bytes b = read_bytes(path);
  return std::string(b.begin(), b.end());
}

using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
Cert load_pem_cert(const std::string &path) {
  std::string t = text_of(path);
  BIO *b = BIO_new_mem_buf(t.data(), int(t.size()));
  Cert c(PEM_read_bio_X509(b, nullptr, nullptr, nullptr), X509_free);
  BIO_free(b);
  return c;
}

std::string subject(X509 *c) {
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(c), buf, sizeof buf);
  return buf;
}

// DER length octets.
Bytes der_len(size_t n) {
  if (n < 0x80)
    return {uint8_t(n)};
  Bytes l;
  for (size_t v = n; v; v >>= 8)
    l.insert(l.begin(), uint8_t(v));
  l.insert(l.begin(), uint8_t(0x80 | l.size()));
  return l;
}

// A signed update carries a bare SignedData; OpenSSL reads it inside a
// ContentInfo (SEQUENCE { OID signedData, [0] { SignedData } }).
Bytes content_info(const Bytes &signed_data) {
  const Bytes oid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
  Bytes tagged = {0xa0};
  Bytes l = der_len(signed_data.size());
  tagged.insert(tagged.end(), l.begin(), l.end());
  tagged.insert(tagged.end(), signed_data.begin(), signed_data.end());
  Bytes body = oid;
  body.insert(body.end(), tagged.begin(), tagged.end());
  Bytes out = {0x30};
  l = der_len(body.size());
  out.insert(out.end(), l.begin(), l.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Whether sig (a bare SignedData) is a signature by exactly signer's key
// over data.
bool signed_by(const Bytes &sig, const Bytes &data, X509 *signer) {
  Bytes ci = content_info(sig);
  const unsigned char *p = ci.data();
  PKCS7 *p7 = d2i_PKCS7(nullptr, &p, long(ci.size()));
  if (!p7)
    return false;
  STACK_OF(X509) *certs = sk_X509_new_null();
  sk_X509_push(certs, signer);
  X509_STORE *store = X509_STORE_new();
  BIO *in = BIO_new_mem_buf(data.data(), int(data.size()));
  int ok = PKCS7_verify(p7, certs, store, in, nullptr, PKCS7_NOVERIFY | PKCS7_NOINTERN | PKCS7_BINARY);
  BIO_free(in);
  X509_STORE_free(store);
  sk_X509_free(certs);
  PKCS7_free(p7);
  return ok == 1;
}

mode_t mode_of(const std::string &path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class Keys : public ::testing::Test {
protected:
  qvtest::Temp_dir tmp;
  std::string tool = qvtest::tool_path("qvimage");
  std::string keys = tmp.file("keys");

  qvtest::Run_result qv(const std::string &args, const std::string &env = "") {
    return qvtest::run_command(env + " " + tool + " " + args + " </dev/null");
  }
  void create(const std::string &extra = "") {
    qvtest::Run_result r = qv("keys create " + sh_quote(keys) + " --subject 'Test boards' " + extra);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::vector<std::string> names(const std::string &dir) {
    std::vector<std::string> n;
    for (const auto &e : fs::directory_iterator(dir))
      n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  }
};

TEST_F(Keys, CreateWritesKeysCertificatesListsAndSignedUpdates) {
  create();
  EXPECT_EQ(names(keys), (std::vector<std::string>{"GUID", "KEK.auth", "KEK.cer", "KEK.esl", "KEK.key", "KEK.pem",
                                                   "PK.auth", "PK.cer", "PK.esl", "PK.key", "PK.pem", "README",
                                                   "db.auth", "db.cer", "db.esl", "db.key", "db.pem"}));
  EXPECT_EQ(mode_of(keys), 0700u);
  std::string guid = text_of(keys + "/GUID");
  ASSERT_EQ(guid.size(), 37u);
  ASSERT_EQ(guid.back(), '\n');
  const Bytes owner = guid_bytes(guid);

  struct Want {
    std::string name, signer;
    Bytes vendor;
  };
  for (const Want &w : {Want{"PK", "PK", global_guid}, Want{"KEK", "PK", global_guid},
                        Want{"db", "KEK", image_security_guid}}) {
    SCOPED_TRACE(w.name);
    const std::string base = keys + "/" + w.name;
    EXPECT_EQ(mode_of(base + ".key"), 0600u);
    for (const char *ext : {".pem", ".cer", ".esl", ".auth"})
      EXPECT_EQ(mode_of(base + ext), 0644u) << ext;

    // The key belongs to its certificate, which names the key.
    Cert cert = load_pem_cert(base + ".pem");
    ASSERT_TRUE(cert);
    EXPECT_EQ(subject(cert.get()), "/CN=Test boards " + w.name);
    std::string kt = text_of(base + ".key");
    EXPECT_NE(kt.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    BIO *kb = BIO_new_mem_buf(kt.data(), int(kt.size()));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(cert.get(), key), 1);
    EVP_PKEY_free(key);
    unsigned char *der = nullptr;
    int dn = i2d_X509(cert.get(), &der);
    Bytes cer(der, der + dn);
    OPENSSL_free(der);
    EXPECT_EQ(read_bytes(base + ".cer"), cer);

    // The signature list: one X.509 entry, owned by GUID, the certificate.
    Bytes esl = read_bytes(base + ".esl");
    ASSERT_EQ(esl.size(), 28 + 16 + cer.size());
    EXPECT_EQ(part(esl, 0, 16), cert_x509_guid);
    EXPECT_EQ(fmt::rd32(esl.data() + 16), esl.size());      // list size
    EXPECT_EQ(fmt::rd32(esl.data() + 20), 0u);              // header size
    EXPECT_EQ(fmt::rd32(esl.data() + 24), 16 + cer.size()); // signature size
    EXPECT_EQ(part(esl, 28, 16), owner);
    EXPECT_EQ(part(esl, 44, cer.size()), cer);

    // The update: time stamp, WIN_CERTIFICATE_UEFI_GUID with the PKCS#7
    // signature, then the list. The signature covers the variable's name,
    // vendor GUID, attributes, the time stamp and the list.
    Bytes auth = read_bytes(base + ".auth");
    ASSERT_GT(auth.size(), 40u);
    const uint32_t wlen = fmt::rd32(auth.data() + 16);
    EXPECT_EQ(fmt::rd16(auth.data() + 20), 0x0200u);   // revision
    EXPECT_EQ(fmt::rd16(auth.data() + 22), 0x0ef1u);   // WIN_CERT_TYPE_EFI_GUID
    EXPECT_EQ(part(auth, 24, 16), cert_pkcs7_guid);
    ASSERT_EQ(auth.size(), 16 + wlen + esl.size());
    EXPECT_EQ(part(auth, 16 + wlen, esl.size()), esl);
    Bytes signed_data;
    for (char c : w.name) {
      signed_data.push_back(uint8_t(c));
      signed_data.push_back(0);
    }
    signed_data.insert(signed_data.end(), w.vendor.begin(), w.vendor.end());
    for (uint8_t b : {0x27, 0, 0, 0})   // NV | BS | RT | time-based authenticated write
      signed_data.push_back(b);
    signed_data.insert(signed_data.end(), auth.begin(), auth.begin() + 16);
    signed_data.insert(signed_data.end(), esl.begin(), esl.end());
    Cert signer = load_pem_cert(keys + "/" + w.signer + ".pem");
    EXPECT_TRUE(signed_by(part(auth, 40, wlen - 24), signed_data, signer.get())) << "not signed by " << w.signer;
    Cert other = load_pem_cert(keys + "/" + (w.signer == "PK" ? "db" : "PK") + ".pem");
    EXPECT_FALSE(signed_by(part(auth, 40, wlen - 24), signed_data, other.get()));
  }
  std::string readme = text_of(keys + "/README");
  EXPECT_NE(readme.find("qvimage keys enrol-uboot"), std::string::npos);
  EXPECT_NE(readme.find(guid.substr(0, 36)), std::string::npos);
}

// An existing folder stays as it is; --force replaces it in one step and
// leaves nothing else beside it.
TEST_F(Keys, CreateRefusesAnExistingFolderAndForceReplacesIt) {
  create();
  const std::string guid = text_of(keys + "/GUID");
  qvtest::Run_result r = qv("keys create " + sh_quote(keys));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("exists: give --force to replace it"), std::string::npos) << r.err;
  EXPECT_EQ(text_of(keys + "/GUID"), guid);
  create("--force");
  EXPECT_NE(text_of(keys + "/GUID"), guid);
  EXPECT_EQ(names(tmp.path), std::vector<std::string>{"keys"});

  qvtest::write_bytes(tmp.file("plain"), {1});
  r = qv("keys create " + sh_quote(tmp.file("plain")) + " --force");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("exists and is not a folder"), std::string::npos) << r.err;
}

// A failure on the way leaves nothing: efitools missing (exit 7), a parent
// folder that does not exist (exit 6), a subject that is no name (exit 2).
TEST_F(Keys, CreateFailuresLeaveNothing) {
  qvtest::Run_result r = qv("keys create " + sh_quote(keys), "PATH=/nonexistent");
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_NE(r.err.find("cert-to-efi-sig-list could not be run (install efitools)"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(tmp.path));

  r = qv("keys create " + sh_quote(tmp.file("no/keys")));
  EXPECT_EQ(r.exit_code, 6);
  EXPECT_NE(r.err.find("cannot create a folder beside"), std::string::npos) << r.err;

  for (const char *bad : {"''", "\"$(printf 'a\\tb')\"", "$(printf 'x%.0s' $(seq 61))"}) {
    r = qv("keys create " + sh_quote(keys) + " --subject " + bad);
    EXPECT_EQ(r.exit_code, 2) << bad;
  }
  EXPECT_TRUE(fs::is_empty(tmp.path));
}

// The ESP gets the updates and a U-Boot script image whose text enrols
// them in order.
TEST_F(Keys, EnrolUbootWritesTheUpdatesAndTheScript) {
  create();
  const std::string esp = tmp.file("esp");
  fs::create_directory(esp);
  qvtest::Run_result r = qv("keys enrol-uboot " + sh_quote(keys) + " " + sh_quote(esp));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(names(esp), (std::vector<std::string>{"KEK.auth", "PK.auth", "boot.cmd", "boot.scr", "db.auth"}));
  for (const char *n : {"PK.auth", "KEK.auth", "db.auth"})
    EXPECT_EQ(read_bytes(esp + "/" + n), read_bytes(keys + "/" + n)) << n;

  // A legacy image of type script for arm64: header (big-endian), one
  // length word and a zero, then the text.
  Bytes scr = read_bytes(esp + "/boot.scr");
  Bytes cmd = read_bytes(esp + "/boot.cmd");
  ASSERT_GE(scr.size(), 72u);
  auto be32 = [&](size_t at) {
    return uint32_t(scr[at]) << 24 | uint32_t(scr[at + 1]) << 16 | uint32_t(scr[at + 2]) << 8 | scr[at + 3];
  };
  EXPECT_EQ(be32(0), 0x27051956u);
  EXPECT_EQ(scr[29], 22);   // IH_ARCH_ARM64
  EXPECT_EQ(scr[30], 6);    // IH_TYPE_SCRIPT
  EXPECT_EQ(be32(64), cmd.size());
  EXPECT_EQ(be32(68), 0u);
  EXPECT_EQ(part(scr, 72, cmd.size()), cmd);
  const std::string text(cmd.begin(), cmd.end());
  size_t at = 0;
  for (const char *v : {"PK", "KEK", "db"}) {
    const std::string line = std::string("load ${devtype} ${devnum}:${distro_bootpart} ${kernel_addr_r} ") + v +
                             ".auth && env set -e -nv -bs -rt -at -i ${kernel_addr_r}:${filesize} " + v +
                             " || echo \"Secure Boot: enrolling " + v + " failed\"\n";
    size_t p = text.find(line, at);
    ASSERT_NE(p, std::string::npos) << v << " in\n" << text;
    at = p + line.size();
  }
  EXPECT_EQ(text.find("dbx"), std::string::npos);
}

// Files already on the ESP stay as they are unless --force; a dbx.auth in
// the keys' folder is enrolled last.
TEST_F(Keys, EnrolUbootRefusesFilesThereAndTakesDbx) {
  create();
  const std::string esp = tmp.file("esp");
  fs::create_directory(esp);
  qvtest::write_bytes(esp + "/boot.scr", {'o', 'l', 'd'});
  qvtest::Run_result r = qv("keys enrol-uboot " + sh_quote(keys) + " " + sh_quote(esp));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("already holds boot.scr: give --force"), std::string::npos) << r.err;
  EXPECT_EQ(names(esp), std::vector<std::string>{"boot.scr"});
  EXPECT_EQ(read_bytes(esp + "/boot.scr"), (Bytes{'o', 'l', 'd'}));

  fs::copy_file(keys + "/db.auth", keys + "/dbx.auth");
  r = qv("keys enrol-uboot " + sh_quote(keys) + " " + sh_quote(esp) + " --force");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(names(esp),
            (std::vector<std::string>{"KEK.auth", "PK.auth", "boot.cmd", "boot.scr", "db.auth", "dbx.auth"}));
  const std::string text = text_of(esp + "/boot.cmd");
  EXPECT_LT(text.find("enrolling db\""), text.find("enrolling dbx\""));
  EXPECT_NE(text.find("${kernel_addr_r} dbx.auth && env set -e -nv -bs -rt -at -i ${kernel_addr_r}:${filesize} dbx"),
            std::string::npos);

  r = qv("keys enrol-uboot " + sh_quote(keys) + " " + sh_quote(tmp.file("none")));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("is not a folder (give the mounted EFI system partition)"), std::string::npos) << r.err;
  fs::remove(keys + "/KEK.auth");
  r = qv("keys enrol-uboot " + sh_quote(keys) + " " + sh_quote(esp) + " --force");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("holds no KEK.auth (make the keys with qvimage keys create)"), std::string::npos) << r.err;
}

} // namespace
