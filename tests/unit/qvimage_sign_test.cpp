// Secure Boot signing of loader files: the Authenticode digest covers every
// module byte, the section table leaves nothing outside the signed and
// loaded ranges, `qvimage sign` / `build --key` sign with the user's key
// through sbsign, and inspect/verify report who signed and whether the
// bytes still match.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "formats/boot_image_parse.h"
#include "formats/le.h"
#include "formats/pe_image.h"
#include "formats/pe_signature.h"
#include "tests/support/elf_writer.h"
#include "tests/support/pe_stub.h"
#include "tests/support/run_tool.h"

namespace {

namespace fs = std::filesystem;
using qvtest::sh_quote;
using Bytes = std::vector<uint8_t>;

using qvtest::read_bytes;
using qvtest::write_bytes;

// Bytes that depend on position, so shifted or swapped data is noticed. The step of 13 does not
// repeat within 256 bytes, and i >> 9 moves each 512-byte block by one: with seed 1 the data
// starts 1, 14, 27, and byte 512 is 1 + 6656 + 1, which is 2 modulo 256.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = uint8_t(seed + i * 13 + (i >> 9));
  return b;
}

// The reference digest, computed directly with OpenSSL over one joined buffer, so that the tool's
// own digest code is not compared with itself.
Bytes sha256(const Bytes &parts) {
  Bytes out(32);
  unsigned n = 0;
  EVP_Digest(parts.data(), parts.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// The loader stub as the target build makes it: sections end on 4 KiB
// boundaries and the file ends where the loaded image does.
qvtest::Stub_options tight_stub() {
  // The sections then touch: .text covers 0x1000 to 0x3000 and .data covers 0x3000 to 0x4000,
  // where the file ends.
  qvtest::Stub_options o;
  o.text_size = 0x2000;
  o.data_size = 0x1000;
  return o;
}

// Keys made once: two self-signed certificates, one key also encrypted.
struct Keys {
  // These are paths, not key material. The files lie in the suite's key directory.
  std::string dir, key, cert, enc_key, other_key, other_cert;
  // Contains spaces, so it has to go through sh_quote wherever a shell sees it.
  static constexpr const char *passphrase = "correct horse 42";
};

// The key directory is shared by the suite, while each test has its own directory for images.
// Tests only read the keys; a change to one would reach the tests that run later.
class Signing : public ::testing::Test {
protected:
  static qvtest::Temp_dir *keydir;
  static Keys keys;
  qvtest::Temp_dir dir;
  std::string tool = qvtest::tool_path("qvimage");

  // gtest calls this once before the first test of the suite, so the key pairs are generated once
  // and not for each test.
  static void SetUpTestSuite() {
    keydir = new qvtest::Temp_dir;
    keys.dir = keydir->path;
    keys.key = keydir->file("db.key");
    keys.cert = keydir->file("db.pem");
    keys.enc_key = keydir->file("db-enc.key");
    keys.other_key = keydir->file("other.key");
    keys.other_cert = keydir->file("other.pem");
    // -nodes leaves the private key unencrypted and -x509 makes the certificate self-signed. The
    // subject order, O before CN, is what the expected signer "O = Qv Test, CN = qvboot db" relies
    // on.
    auto req = [](const std::string &k, const std::string &c, const std::string &cn) {
      return "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj " + sh_quote("/O=Qv Test/CN=" + cn) +
             " -keyout " + sh_quote(k) + " -out " + sh_quote(c);
    };
    // The order matters: the third command encrypts the key that the first one wrote. The
    // passphrase reaches openssl through the environment variable PW.
    for (const std::string &cmd :
         {req(keys.key, keys.cert, "qvboot db"), req(keys.other_key, keys.other_cert, "someone else"),
          "PW=" + sh_quote(Keys::passphrase) + " openssl pkey -in " + sh_quote(keys.key) +
              " -aes256 -passout env:PW -out " + sh_quote(keys.enc_key)}) {
      qvtest::Run_result r = qvtest::run_command(cmd);
      ASSERT_EQ(r.exit_code, 0) << cmd << "\n" << r.err;
    }
  }
  static void TearDownTestSuite() {
    delete keydir;
    keydir = nullptr;
  }

  void SetUp() override {
    write_bytes(dir.file("stub.efi"), qvtest::make_pe_stub(tight_stub()).bytes);
    write_bytes(dir.file("gap-stub.efi"), qvtest::make_pe_stub().bytes);   // .text ends at 0x2800, .data at 0x3000
    // Programs are AArch64 ELF files linked into the S32G's RAM.
    write_bytes(dir.file("orvane"), elfw::kernel_file(0x80400000, 0x2345, pattern(0x2345, 1)));
    // The module sizes are mostly no multiples of a page, so that the image needs fill between
    // modules, which the digest test also changes.
    write_bytes(dir.file("vigil0"), elfw::program_file(0x80600000, 0x1290, pattern(0x1290, 2)));
    write_bytes(dir.file("root"), elfw::program_file(0x80800000, 4096, pattern(4096, 3)));
    // An extra module is plain data and needs no ELF headers.
    write_bytes(dir.file("libc.so"), pattern(77, 4));
    fs::create_directory(dir.file("tmp"));
  }

  // wrapper: a program the tool runs under (setsid: no terminal).
  qvtest::Run_result qv(const std::string &args, const std::string &env = "", const std::string &wrapper = "") {
    // TMPDIR: where the plain key would lie; checked to be left empty.
    return qvtest::run_command(env + " TMPDIR=" + sh_quote(dir.file("tmp")) + " SOURCE_DATE_EPOCH=1724518238 " +
                               wrapper + " " + tool + " " + args);
  }
  std::string f(const std::string &n) { return sh_quote(dir.file(n)); }
  // The order fixes the indexes tests use after parsing: 0 is the kernel, 1 the pager, 2 the root
  // task and 3 libc.so.
  std::string modules() {
    return "--kernel " + f("orvane") + " --pager " + f("vigil0") + " --roottask " + f("root") + " --module " +
           f("libc.so") + " --name rom/libc.so";
  }
  // Returns void because gtest's ASSERT macros need that. A failed ASSERT leaves only this helper
  // and marks the test as failed; the test itself goes on.
  void build(const std::string &out, const std::string &stub = "stub.efi", const std::string &extra = "") {
    qvtest::Run_result r = qv("build --stub " + f(stub) + " -o " + f(out) +
                              " --build-host h --build-name N --build-user u " + modules() + " " + extra);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Signs with the plain key and its matching certificate, the case that must succeed on a sound
  // image.
  std::string sign_args(const std::string &in, const std::string &out) {
    return "sign " + f(in) + " -o " + f(out) + " --key " + sh_quote(keys.key) + " --cert " + sh_quote(keys.cert);
  }
  // The tool's TMPDIR, so a file left here would be one that the tool created and did not remove.
  bool tmp_empty() { return fs::is_empty(dir.file("tmp")); }
  // sbverify is a separate program, so it confirms a signature independently of the tool's own
  // parser. It ends with a status other than 0 if the signature does not fit the file or the
  // certificate.
  qvtest::Run_result sbverify(const std::string &file, const std::string &cert) {
    return qvtest::run_command("sbverify --cert " + sh_quote(cert) + " " + sh_quote(file));
  }
};

qvtest::Temp_dir *Signing::keydir = nullptr;
Keys Signing::keys;

// For a file whose sections follow each other without gaps, the digest the
// firmware computes is the hash of every byte except the checksum, the
// certificate directory entry and the certificate table. Every module byte
// is therefore covered, and a change to any of them is noticed.
TEST_F(Signing, DigestCoversEveryModuleByte) {
  build("image.efi");
  Bytes img = read_bytes(dir.file("image.efi"));
  pe::Image h = pe::parse(img);
  // Offsets into the file: the optional header's start plus the field's place within it.
  const size_t ck = h.opt_off + pe::opt_off_checksum;
  // A data directory entry is 8 bytes, an address and a size, hence the factor.
  const size_t cd = h.opt_off + pe::opt_off_dirs + pe::dir_certificates * 8;
  // Joins the three ranges around the two holes: up to the checksum, from 4 bytes later up to the
  // certificate entry, and from 8 bytes later to the end. The image is not signed yet, so there is
  // no certificate table to leave out at the end.
  Bytes ref(img.begin(), img.begin() + long(ck));
  ref.insert(ref.end(), img.begin() + long(ck + 4), img.begin() + long(cd));
  ref.insert(ref.end(), img.begin() + long(cd + 8), img.end());
  EXPECT_EQ(pe::authenticode_digest(img), sha256(ref));
  EXPECT_TRUE(pe::layout_problems(img).empty());

  bimg::Parsed_image parsed = bimg::parse_image(img);
  // The offsets below index modules 0 to 3, so the count must be right before they are computed.
  ASSERT_EQ(parsed.modules.size(), 4u);
  struct Case {
    const char *what;
    size_t off;
    bool changes;
  };
  // The offsets come from the parsed image, not from constants, apart from 0x1000 where .text
  // begins. Data plus size is the first byte behind the kernel, which lies in the fill, and cd + 2
  // lies inside the 8-byte directory entry.
  std::vector<Case> cases = {
      {"first byte of the kernel", size_t(parsed.modules[0].data), true},
      {"last byte of the root task", size_t(parsed.modules[2].data + parsed.modules[2].size - 1), true},
      {"only byte of the last module", size_t(parsed.modules[3].data), true},
      {"zero fill between modules", size_t(parsed.modules[0].data + parsed.modules[0].size), true},
      {"the kernel's module record", size_t(parsed.modules[0].record + 0x30), true},
      {"the loader's code", 0x1000, true},
      {"the image-info record", size_t(parsed.info + 0x40), true},
      {"the section table", size_t(h.table_off + 8), true},
      {"the header checksum", ck, false},
      {"the certificate directory entry", cd + 2, false},
  };
  const Bytes base = pe::authenticode_digest(img);
  for (const Case &c : cases) {
    Bytes changed = img;
    // XOR with 1 changes the byte whatever its value was. at() throws for an offset outside the
    // file instead of writing there.
    changed.at(c.off) ^= 0x01;
    // Works in both directions: a covered byte must change the digest, and the two excluded fields
    // must not.
    EXPECT_EQ(pe::authenticode_digest(changed) != base, c.changes) << c.what << " at " << c.off;
  }
}

// Signed by sbsign, the signature carries exactly our digest; one changed
// module byte and sbverify (as the firmware) refuses the file.
TEST_F(Signing, SignedImageVerifiesAndAChangedModuleByteBreaksIt) {
  build("image.efi");
  qvtest::Run_result r = qv(sign_args("image.efi", "signed.efi"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, dir.file("signed.efi") + ": signed by O = Qv Test, CN = qvboot db\n");
  EXPECT_TRUE(tmp_empty());

  Bytes img = read_bytes(dir.file("image.efi")), sig = read_bytes(dir.file("signed.efi"));
  // Signing adds a certificate table and fills its directory entry, and both are outside the
  // digest, so the value stays the same.
  EXPECT_EQ(pe::authenticode_digest(sig), pe::authenticode_digest(img));
  EXPECT_TRUE(pe::layout_problems(sig).empty());
  pe::Signatures s = pe::read_signatures(sig);
  ASSERT_TRUE(s.present);
  ASSERT_EQ(s.list.size(), 1u);
  EXPECT_EQ(s.list[0].subject, "O = Qv Test, CN = qvboot db");
  EXPECT_EQ(s.list[0].digest_name, "sha256");
  // This is the digest stored inside the signature, as opposed to the one computed from the file's
  // present bytes.
  EXPECT_EQ(s.list[0].signed_digest, pe::authenticode_digest(img));
  EXPECT_TRUE(s.list[0].digest_ok);
  EXPECT_EQ(sbverify(dir.file("signed.efi"), keys.cert).exit_code, 0);
  // A valid signature must still fail against a certificate that did not make it.
  EXPECT_NE(sbverify(dir.file("signed.efi"), keys.other_cert).exit_code, 0);

  bimg::Parsed_image parsed = bimg::parse_image(sig);
  Bytes bad = sig;
  // Flips the top bit of byte 100 of the pager. The signature itself is untouched, so only the
  // comparison with the file's content can fail.
  bad.at(size_t(parsed.modules[1].data + 100)) ^= 0x80;
  write_bytes(dir.file("changed.efi"), bad);
  EXPECT_NE(sbverify(dir.file("changed.efi"), keys.cert).exit_code, 0);
  EXPECT_FALSE(pe::read_signatures(bad).list.at(0).digest_ok);
  r = qv("verify " + f("changed.efi"));
  // Status 5 stands for a file whose bytes do not fit its signature; the untouched file below
  // gives 0.
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_NE(r.err.find("the signature does not match the file"), std::string::npos) << r.err;
  r = qv("verify " + f("signed.efi"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("signature digest matches"), std::string::npos) << r.out;
}

TEST_F(Signing, InspectShowsTheSigner) {
  build("image.efi");
  ASSERT_EQ(qv(sign_args("image.efi", "signed.efi")).exit_code, 0);
  Bytes bad = read_bytes(dir.file("signed.efi"));
  // One bit in the kernel's first byte is enough to make the stored digest wrong, while the signer
  // remains readable.
  bad.at(size_t(bimg::parse_image(bad).modules[0].data)) ^= 1;
  write_bytes(dir.file("changed.efi"), bad);
  // A payload without the loader around it has no place for a signature, and inspect must still
  // accept it.
  qvtest::Run_result pl = qv("build --payload-only -o " + f("payload.bin") + " " + modules());
  ASSERT_EQ(pl.exit_code, 0) << pl.err;

  struct Case {
    const char *file;
    bool is_signed;
    const char *signer;   // null: none
    bool digest_ok;
    const char *text;     // a line of the text output
  };
  // The changed file keeps its signer and differs only in the digest result. The payload row has
  // no text line to look for, so only its exit status and JSON are checked.
  for (const Case &c : std::vector<Case>{
           {"image.efi", false, nullptr, false, "  signature: none (unsigned)\n"},
           {"signed.efi", true, "O = Qv Test, CN = qvboot db", true, "  digest:    sha256 matches the file\n"},
           {"changed.efi", true, "O = Qv Test, CN = qvboot db", false,
            "  digest:    sha256 DOES NOT MATCH the file: changed after signing\n"},
           {"payload.bin", false, nullptr, false, nullptr},
       }) {
    qvtest::Run_result r = qv("inspect --json " + f(c.file));
    ASSERT_EQ(r.exit_code, 0) << c.file << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["signed"], c.is_signed) << c.file;
    if (c.signer) {
      EXPECT_EQ(j["signer"], c.signer) << c.file;
    } else {
      EXPECT_TRUE(j["signer"].is_null()) << c.file;
    }
    // The digest result and the list of signatures are looked at only for signed files.
    if (c.is_signed) {
      EXPECT_EQ(j["signature_digest_ok"], c.digest_ok) << c.file;
      // The certificate is self-signed, so issuer and subject are the same.
      EXPECT_EQ(j["signatures"][0]["issuer"], "O = Qv Test, CN = qvboot db") << c.file;
    }
    r = qv("inspect " + f(c.file));
    ASSERT_EQ(r.exit_code, 0) << c.file;
    if (c.text) {
      EXPECT_NE(r.out.find(c.text), std::string::npos) << c.file << "\n" << r.out;
    }
    if (c.signer) {
      EXPECT_NE(r.out.find(std::string("  signed by: ") + c.signer + "\n"), std::string::npos) << r.out;
    }
  }
}

// Bytes in no section are neither signed nor loaded; bytes behind the last
// section are signed but never loaded. Either way a module there would not
// be what the signature promises, so signing refuses and inspect warns.
TEST_F(Signing, LayoutOutsideTheSignedAndLoadedRangesIsRefused) {
  qvtest::Stub_options tail = tight_stub();
  // 0x200 bytes behind .data, which ends at 0x4000, give the expected range 0x4000..0x4200.
  tail.tail = 0x200;
  struct Case {
    const char *what;
    Bytes file;
    uint64_t begin, end;
    const char *text;
  };
  build("gap.efi", "gap-stub.efi");
  Bytes tail_stub = qvtest::make_pe_stub(tail).bytes;
  Bytes ok = qvtest::make_pe_stub(tight_stub()).bytes;
  Bytes dirty_pad = ok;   // .data's raw size past its loaded size, not zero
  {
    pe::Image h = pe::parse(dirty_pad);
    // Refers to the parsed header, not to the bytes, so raw_size keeps its value while the file is
    // changed below.
    const pe::Section &d = h.sections[1];
    // Makes the loaded size 0x10 smaller than the raw size: 0x1000 - 0x10 = 0xff0, so the bytes
    // from 0x3ff0 to 0x4000 are in the file but not loaded.
    fmt::wr32(&dirty_pad[d.header_off + pe::sec_off_vsize], d.raw_size - 0x10);
    // The last raw byte, at 0x3fff, gets a value other than zero, which is the condition the
    // expected message names.
    dirty_pad[d.raw_ptr + d.raw_size - 1] = 0xee;
  }
  for (const Case &c : std::vector<Case>{
           {"gap between .text and .data", qvtest::make_pe_stub().bytes, 0x2800, 0x3000,
            "gap between section '.text' and section '.data': in no section, so neither signed nor loaded"},
           {"data after the last section", tail_stub, 0x4000, 0x4200,
            "data after the last section: signed, but not loaded by the firmware"},
           {"unloaded raw data", dirty_pad, 0x3ff0, 0x4000,
            "raw data of section '.data' past its loaded size (0xff0) is not zero: signed, but not loaded"},
       }) {
    std::vector<pe::Layout_problem> p = pe::layout_problems(c.file);
    // Exactly one problem per file, so a fault is not reported twice and p[0] exists. The end of a
    // range is exclusive.
    ASSERT_EQ(p.size(), 1u) << c.what;
    EXPECT_EQ(p[0].begin, c.begin) << c.what;
    EXPECT_EQ(p[0].end, c.end) << c.what;
    EXPECT_EQ(p[0].text, c.text) << c.what;
  }
  // The unchanged stub is the counterpart: without it, a check that complains about everything
  // would pass the cases above.
  EXPECT_TRUE(pe::layout_problems(ok).empty());

  // Building such an image succeeds; it is the signing step that refuses it, and inspect only
  // warns.
  qvtest::Run_result r = qv(sign_args("gap.efi", "signed.efi"));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("0x2800..0x3000: gap between section '.text' and section '.data'"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir.file("signed.efi")));
  r = qv("inspect " + f("gap.efi"));
  EXPECT_NE(r.out.find("  warning: 0x2800..0x3000 gap between"), std::string::npos) << r.out;
  r = qv("inspect --json " + f("gap.efi"));
  nlohmann::json j = nlohmann::json::parse(r.out);
  // The JSON gives offsets as hexadecimal strings, not numbers.
  ASSERT_GE(j["unsigned_ranges"].size(), 1u);
  EXPECT_EQ(j["unsigned_ranges"][0]["begin"], "0x2800");
}

// The key is the user's: encrypted keys take their passphrase from an
// environment variable or a file, never from the command line, and it is
// never printed; nothing is written when signing fails, and no plain copy
// of the key is left behind.
TEST_F(Signing, KeysPassphrasesAndFailures) {
  build("image.efi");
  // Without a trailing newline, unlike the next file. Both must give the same passphrase, since
  // editors usually end a file with a newline.
  write_bytes(dir.file("pass.txt"), Bytes(Keys::passphrase, Keys::passphrase + strlen(Keys::passphrase)));
  {
    std::string p = std::string(Keys::passphrase) + "\n";
    write_bytes(dir.file("pass-nl.txt"), Bytes(p.begin(), p.end()));
  }
  // Made here as input for the refusal to sign a file twice, further down.
  ASSERT_EQ(qv(sign_args("image.efi", "already.efi")).exit_code, 0);
  const std::string pw_env = "QV_TEST_PW=" + sh_quote(Keys::passphrase);
  const std::string k = sh_quote(keys.key), ek = sh_quote(keys.enc_key), c = sh_quote(keys.cert);
  struct Case {
    const char *what;
    std::string args, env;
    int exit_code;
    const char *message;   // in stderr; null: success
  };
  // The row without a passphrase option still sets the variable: it must have no effect unless the
  // command line names it. The rows "not a key" and "not a certificate" swap the two files, which
  // are both valid PEM, so the kind of content has to be checked. QVIMAGE_SBSIGN=false runs
  // false(1), which ends with 1.
  for (const Case &x : std::vector<Case>{
           {"plain key", "--key " + k + " --cert " + c, "", 0, nullptr},
           {"encrypted key, passphrase from the environment",
            "--key " + ek + " --cert " + c + " --passphrase-env QV_TEST_PW", pw_env, 0, nullptr},
           {"encrypted key, passphrase file", "--key " + ek + " --cert " + c + " --passphrase-file " + f("pass.txt"),
            "", 0, nullptr},
           {"passphrase file with a newline",
            "--key " + ek + " --cert " + c + " --passphrase-file " + f("pass-nl.txt"), "", 0, nullptr},
           {"encrypted key, no passphrase", "--key " + ek + " --cert " + c, pw_env, 3,
            "is encrypted: give its passphrase with --passphrase-env VAR or --passphrase-file FILE"},
           {"wrong passphrase", "--key " + ek + " --cert " + c + " --passphrase-env QV_TEST_PW",
            "QV_TEST_PW=wrong", 3, "wrong passphrase"},
           {"unset variable", "--key " + ek + " --cert " + c + " --passphrase-env QV_TEST_UNSET", "", 3,
            "environment variable 'QV_TEST_UNSET' (--passphrase-env) is not set"},
           {"key of another certificate", "--key " + sh_quote(keys.other_key) + " --cert " + c, "", 3,
            "does not belong to the certificate"},
           {"not a key", "--key " + c + " --cert " + c, "", 3, "not a PEM or DER private key"},
           {"not a certificate", "--key " + k + " --cert " + k, "", 3, "not a PEM or DER X.509 certificate"},
           {"sbsign missing", "--key " + k + " --cert " + c, "QVIMAGE_SBSIGN=/nonexistent/sbsign", 7,
            "could not be run (install sbsigntool)"},
           {"sbsign fails", "--key " + k + " --cert " + c, "QVIMAGE_SBSIGN=false", 7, "failed with status 1"},
       }) {
    // A file left by an earlier successful row would hide whether this one wrote anything.
    fs::remove(dir.file("out.efi"));
    qvtest::Run_result r = qv("sign " + f("image.efi") + " -o " + f("out.efi") + " " + x.args, x.env);
    EXPECT_EQ(r.exit_code, x.exit_code) << x.what << "\n" << r.err;
    // Checked in successful and failing rows alike, since an error message could quote the
    // passphrase too.
    EXPECT_TRUE(r.out.find(Keys::passphrase) == std::string::npos && r.err.find(Keys::passphrase) == std::string::npos)
        << x.what;
    EXPECT_TRUE(tmp_empty()) << x.what;
    if (x.message) {
      EXPECT_NE(r.err.find(x.message), std::string::npos) << x.what << "\n" << r.err;
      EXPECT_FALSE(fs::exists(dir.file("out.efi"))) << x.what;
    } else {
      // Exit status 0 is not taken as proof; the result must verify with the matching certificate.
      EXPECT_EQ(sbverify(dir.file("out.efi"), keys.cert).exit_code, 0) << x.what;
    }
  }

  // Headers the signature's ranges come from that point past the file.
  Bytes big_headers = read_bytes(dir.file("image.efi"));
  // Parsed before the damage and used for both damaged copies, which start from the same image and
  // so have the same header offsets.
  const pe::Image pei = pe::parse(big_headers);
  // Far larger than the file, so a digest taken over that many header bytes would read past its
  // end.
  fmt::wr32(&big_headers[pei.opt_off + pe::opt_off_size_of_headers], 0xcbffffff);
  write_bytes(dir.file("big-headers.efi"), big_headers);

  const std::string big_headers_at = bimg::hex(pei.opt_off + pe::opt_off_size_of_headers);
  // Headers no firmware here starts: another machine.
  Bytes x64 = read_bytes(dir.file("image.efi"));
  // 0x8664 is the PE machine number of x86-64. The rest of the headers stays valid, so the machine
  // field alone causes the refusal.
  fmt::wr16(&x64[pei.coff_off + pe::coff_off_machine], 0x8664);
  write_bytes(dir.file("x64.efi"), x64);
  struct Refusal {
    const char *what;
    std::string args;
    int exit_code;
    std::string message;
  };
  // Status 3 means the input image is unfit, 2 that the options contradict each other or are
  // incomplete.
  for (const Refusal &x : std::vector<Refusal>{
           {"already signed", sign_args("already.efi", "out.efi"), 3, "the image is already signed"},
           {"SizeOfHeaders past the end of the file", sign_args("big-headers.efi", "out.efi"), 3,
            "cannot sign a damaged image: PE SizeOfHeaders 0xcbffffff at offset " + big_headers_at +
                " is larger than the file"},
           {"machine no firmware here starts", sign_args("x64.efi", "out.efi"), 3,
            "cannot sign a damaged image: PE machine 0x8664 at offset " + bimg::hex(pei.coff_off) +
                " is not AArch64 (0xaa64)"},
           {"bare payload",
            "build --payload-only -o " + f("out.efi") + " --key " + k + " --cert " + c + " " + modules(), 2,
            "a bare payload (--payload-only) cannot be signed"},
           {"key without certificate",
            "build --stub " + f("stub.efi") + " -o " + f("out.efi") + " --key " + k + " " + modules(), 2,
            "signing needs both --key and --cert"},
       }) {
    fs::remove(dir.file("out.efi"));
    qvtest::Run_result r = qv(x.args);
    EXPECT_EQ(r.exit_code, x.exit_code) << x.what << "\n" << r.err;
    EXPECT_NE(r.err.find(x.message), std::string::npos) << x.what << "\n" << r.err;
    EXPECT_FALSE(fs::exists(dir.file("out.efi"))) << x.what;
  }
}

// While the decrypted key lies on disk for sbsign, no signal whose default
// action ends the program ends it there: it takes effect once the key is
// gone, and ends the program as it would have.
TEST_F(Signing, ASignalWhileTheKeyIsOnDiskWaitsForItsRemoval) {
  build("image.efi");
  // A stand-in sbsign that says when it runs and takes a moment.
  const std::string ready = dir.file("sbsign.ran");
  {
    // The touched file tells the test that the tool has reached sbsign, and the sleep leaves a
    // second in which to send the signal. The script ends with 1, so it never produces a signed
    // file.
    std::ofstream(dir.file("slow-sbsign")) << "#!/bin/sh\ntouch " << sh_quote(ready) << "\nsleep 1\nexit 1\n";
  }
  fs::permissions(dir.file("slow-sbsign"), fs::perms::owner_all);
  for (int sig : {SIGUSR1, SIGALRM, SIGPIPE, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    fs::remove(ready);
    // An earlier signal's leftovers would otherwise satisfy the check that the key is on disk.
    for (const auto &e : fs::directory_iterator(dir.file("tmp"))) fs::remove_all(e.path());
    // exec makes the shell become env, and env becomes the tool, so the process id from fork() is
    // the tool's own. Without it the signal would hit a shell in between.
    const std::string cmd = "exec env QVIMAGE_SBSIGN=" + f("slow-sbsign") + " QV_TEST_PW=" +
                            sh_quote(Keys::passphrase) + " TMPDIR=" + f("tmp") + " " + tool + " sign " +
                            f("image.efi") + " -o " + f("out.efi") + " --key " + sh_quote(keys.enc_key) +
                            " --cert " + sh_quote(keys.cert) + " --passphrase-env QV_TEST_PW 2>/dev/null";
    pid_t pid = fork();
    if (pid == 0) {
      // An ignored signal stays ignored across exec, so one that the test runner ignores, such as
      // SIGPIPE, would not end the tool. Each is put back to its default action first; the calls
      // for SIGKILL and SIGSTOP fail without effect.
      for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
      execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
      // Reached only if execl fails. _exit skips the exit handlers and buffers inherited from the
      // test process.
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Polls for at most about 10 s of sleeping, 20000 times 500 microseconds, and stops as soon as
    // the script has started.
    for (int i = 0; i < 20000 && !fs::exists(ready); ++i) usleep(500);
    ASSERT_TRUE(fs::exists(ready));
    EXPECT_FALSE(tmp_empty());   // the decrypted key, for sbsign
    kill(pid, sig);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // The tool must have died of the signal itself. Catching it and calling exit, even with a
    // status such as 128 plus the number, would not count.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << st;
    // The signal was delivered while the key was on disk, so an empty folder shows that the
    // removal came first.
    EXPECT_TRUE(tmp_empty());
    EXPECT_FALSE(fs::exists(dir.file("out.efi")));
  }
}

// build --key/--cert gives the same bytes as build followed by sign: the
// signature over the image; sign without -o replaces the file in place.
TEST_F(Signing, BuildWithKeyAndSignInPlace) {
  // The key options go through build's extra argument, so the image is made and signed by one
  // command.
  build("built-signed.efi", "stub.efi", "--key " + sh_quote(keys.key) + " --cert " + sh_quote(keys.cert));
  EXPECT_EQ(sbverify(dir.file("built-signed.efi"), keys.cert).exit_code, 0);
  build("image.efi");
  Bytes unsigned_img = read_bytes(dir.file("image.efi"));
  // The two files come from separate builds. Their digests agree only because host, name, user and
  // SOURCE_DATE_EPOCH are fixed.
  EXPECT_EQ(pe::authenticode_digest(read_bytes(dir.file("built-signed.efi"))), pe::authenticode_digest(unsigned_img));

  qvtest::Run_result r =
      qv("sign " + f("image.efi") + " --key " + sh_quote(keys.key) + " --cert " + sh_quote(keys.cert));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Bytes in_place = read_bytes(dir.file("image.efi"));
  EXPECT_GT(in_place.size(), unsigned_img.size());
  // Compared from 0x1000, where .text begins, because signing changes fields in the headers before
  // that. From there on the old content must be unchanged, with the signature appended behind it.
  EXPECT_TRUE(std::equal(unsigned_img.begin() + 0x1000, unsigned_img.end(), in_place.begin() + 0x1000));
  EXPECT_EQ(sbverify(dir.file("image.efi"), keys.cert).exit_code, 0);
}

// A key made inside a SoftHSM token (never extractable) signs through
// OpenSSL's PKCS#11 engine, with its certificate from a file or from the
// token; the PIN comes as a passphrase does, and every fault is a clear
// refusal with nothing written, never a prompt.
TEST_F(Signing, KeyInATokenSignsWithoutLeavingIt) {
  const std::string module = "/usr/lib/softhsm/libsofthsm2.so";
  // The token tests need an installed SoftHSM, so its absence skips the test instead of failing
  // it.
  if (!fs::exists(module))
    GTEST_SKIP() << "no SoftHSM (Debian package softhsm2, scripts/install-deps.sh)";
  build("image.efi");
  fs::create_directories(dir.file("token/store"));
  // Puts the token store into the test's directory, so that no token of the user's is touched.
  const std::string conf = "directories.tokendir = " + dir.file("token/store") + "\nobjectstore.backend = file\n";
  write_bytes(dir.file("token/softhsm2.conf"), Bytes(conf.begin(), conf.end()));
  // Needed in front of each command that uses the token; without it SoftHSM would look in its
  // default store.
  const std::string hsm = "SOFTHSM2_CONF=" + sh_quote(dir.file("token/softhsm2.conf"));
  // %20 is the space in the label 'qv token', since a PKCS#11 URI must percent-encode it. The
  // certificate's URI differs only in the type.
  const std::string key_uri = "pkcs11:token=qv%20token;object=signer;type=private";
  const std::string cert_uri = "pkcs11:token=qv%20token;object=signer;type=cert";
  const std::string p11 = hsm + " pkcs11-tool --module " + module + " --token-label 'qv token' --login --pin 4321 ";
  // The order is fixed: the token must exist before the key, and the key before the certificate it
  // signs. The certificate is then stored with the key's label and id 07, and last converted to
  // PEM for the rows that read it from a file.
  for (const std::string &cmd :
       {hsm + " softhsm2-util --init-token --free --label 'qv token' --pin 4321 --so-pin 87654321",
        p11 + "--keypairgen --key-type rsa:2048 --label signer --id 07",
        hsm + " openssl req -new -x509 -engine pkcs11 -keyform engine -key " +
            sh_quote(key_uri + ";pin-value=4321") + " -subj '/CN=token signer/' -days 2 -outform DER -out " +
            f("token.cer"),
        p11 + "--write-object " + f("token.cer") + " --type cert --label signer --id 07",
        "openssl x509 -inform DER -in " + f("token.cer") + " -out " + f("token.pem")}) {
    qvtest::Run_result r = qvtest::run_command(cmd);
    ASSERT_EQ(r.exit_code, 0) << cmd << "\n" << r.out << r.err;
  }
  qvtest::Run_result objs = qvtest::run_command(p11 + "--list-objects --type privkey");
  EXPECT_NE(objs.out.find("never extractable"), std::string::npos) << objs.out;
  // Ends with a newline, which must not become part of the PIN.
  write_bytes(dir.file("pin.txt"), {'4', '3', '2', '1', '\n'});

  const std::string k = sh_quote(key_uri), tc = sh_quote(cert_uri), fc = f("token.pem");
  // Carries the store's location and the PIN together, because each row sets its environment with
  // one string.
  const std::string pin = hsm + " QV_PIN=4321";
  struct Case {
    const char *what;
    std::string args, env, wrapper;
    int exit_code;
    const char *message;   // in stderr; null: success
  };
  // Rows that pass hsm instead of pin do so because the PIN comes from elsewhere, is wrong or is
  // missing. Under setsid the tool has no controlling terminal, so it must refuse rather than ask.
  for (const Case &x : std::vector<Case>{
           {"certificate from a file", "--key " + k + " --cert " + fc + " --passphrase-env QV_PIN", pin, "", 0,
            nullptr},
           {"certificate from the token, PIN from a file",
            "--key " + k + " --cert " + tc + " --passphrase-file " + f("pin.txt"), hsm, "", 0, nullptr},
           {"the module named in the URI", "--key " + sh_quote(key_uri + "?module-path=" + module) + " --cert " + fc +
                                               " --passphrase-env QV_PIN",
            pin, "", 0, nullptr},
           {"wrong PIN", "--key " + k + " --cert " + fc + " --passphrase-env QV_PIN", hsm + " QV_PIN=1111", "", 3,
            "cannot log in to the token of 'pkcs11:token=qv%20token;object=signer;type=private': wrong PIN"},
           {"no PIN and no terminal", "--key " + k + " --cert " + fc, hsm, "setsid", 3,
            "needs the token's PIN: give it with --passphrase-env VAR or --passphrase-file FILE"},
           {"PIN in the URI", "--key " + sh_quote(key_uri + ";pin-value=4321") + " --cert " + fc, hsm, "", 3,
            "the PKCS#11 URI carries the PIN (pin-value)"},
           {"unknown query attribute", "--key " + sh_quote(key_uri + "?module-name=softhsm2") + " --cert " + fc, pin,
            "", 3, "query attribute 'module-name' is not supported"},
           {"no such object", "--key 'pkcs11:token=qv%20token;object=nobody;type=private' --cert " + fc +
                                  " --passphrase-env QV_PIN",
            pin, "", 3, "no private key at 'pkcs11:token=qv%20token;object=nobody;type=private'"},
           {"certificate of another key", "--key " + k + " --cert " + sh_quote(keys.cert) + " --passphrase-env QV_PIN",
            pin, "", 3, "does not belong to the certificate"},
           {"certificate in the token, key in a file", "--key " + sh_quote(keys.key) + " --cert " + tc, pin, "", 3,
            "is in a token: the key must be in the same token"},
       }) {
    fs::remove(dir.file("out.efi"));
    // Standard input is empty, so a prompt that reads it gets the end of the file and cannot hang
    // the test.
    qvtest::Run_result r =
        qv("sign " + f("image.efi") + " -o " + f("out.efi") + " " + x.args + " </dev/null", x.env, x.wrapper);
    EXPECT_EQ(r.exit_code, x.exit_code) << x.what << "\n" << r.err;
    // Holds for the row with the PIN in the URI too, so that refusal must not repeat the URI as
    // given.
    EXPECT_EQ(r.err.find("4321"), std::string::npos) << x.what;
    EXPECT_TRUE(tmp_empty()) << x.what;
    if (x.message) {
      EXPECT_NE(r.err.find(x.message), std::string::npos) << x.what << "\n" << r.err;
      // An engine or library could ask for the PIN itself, so a correct refusal message alone is
      // not enough.
      EXPECT_EQ(r.err.find("PIN for"), std::string::npos) << x.what << ": a prompt\n" << r.err;
      EXPECT_FALSE(fs::exists(dir.file("out.efi"))) << x.what;
    } else {
      // The signer is the token's certificate in both forms, whether it was read from the file or
      // from the token.
      EXPECT_EQ(r.out, dir.file("out.efi") + ": signed by CN = token signer\n") << x.what;
      EXPECT_EQ(sbverify(dir.file("out.efi"), dir.file("token.pem")).exit_code, 0) << x.what;
      // Signing through the token must leave the signed content the same as that of the unsigned
      // image.
      EXPECT_EQ(pe::authenticode_digest(read_bytes(dir.file("out.efi"))),
                pe::authenticode_digest(read_bytes(dir.file("image.efi"))));
    }
  }
  // build signs with the token as well.
  qvtest::Run_result r = qv("build --stub " + f("stub.efi") + " -o " + f("built.efi") +
                                " --build-host h --build-name N --build-user u " + modules() + " --key " + k +
                                " --cert " + tc + " --passphrase-env QV_PIN </dev/null",
                            pin);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Verified with the PEM file although the build took the certificate from the token; the two are
  // copies of one certificate.
  EXPECT_EQ(sbverify(dir.file("built.efi"), dir.file("token.pem")).exit_code, 0);
}

} // namespace
