/*
 * Recomputes the digest that a PE file's Authenticode signature covers, compares it with the
 * digests stored in the certificate table, and reports bytes that the signature or the loader
 * would miss. Each public function starts from the raw file bytes and parses the headers again, so
 * no state is kept between calls. The digest and the layout check share one sorted list of file
 * ranges, headers first. Reading signatures walks the certificate table, decodes each PKCS#7 blob,
 * takes the digest out of it and hashes the file with the algorithm named there.
 */
#include "formats/pe_signature.h"

#include "formats/format_error.h"
#include "formats/le.h"
#include "formats/pe_image.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace pe {

namespace {

using bimg::Damaged_image;
using bimg::hex;

constexpr unsigned wincert_header = 8;            // dwLength u32, wRevision u16, wCertificateType u16
constexpr uint16_t wincert_revision_2 = 0x0200;
constexpr uint16_t wincert_type_pkcs_signed = 0x0002;
constexpr const char spc_indirect_data_oid[] = "1.3.6.1.4.1.311.2.1.4";

// Half-open [begin, end) in file offsets; what is the label used in layout messages.
struct Range {
  uint64_t begin, end;
  std::string what;
};

// Headers, then each section's raw data, in file order.
std::vector<Range> hashed_ranges(const std::vector<uint8_t> &f, const Image &img) {
  std::vector<Range> r;
  r.push_back({0, img.size_of_headers, "headers"});
  // Sections without raw data occupy no file bytes and are left out. The end is computed in 64
  // bits, so a large pointer plus size cannot wrap.
  for (const Section &s : img.sections)
    if (s.raw_size)
      r.push_back({s.raw_ptr, uint64_t(s.raw_ptr) + s.raw_size, "section '" + s.name + "'"});
  // Sorting starts at the second element: callers rely on the headers staying at index 0. Sections
  // with equal starts keep their section table order.
  std::stable_sort(r.begin() + 1, r.end(), [](const Range &a, const Range &b) { return a.begin < b.begin; });
  if (img.size_of_headers > f.size())
    throw Damaged_image("PE file: SizeOfHeaders " + hex(img.size_of_headers) + " is larger than the file (" +
                        hex(f.size()) + ")");
  return r;
}

// Renders a name on one line; a null name gives an empty string. The text lives in the BIO's
// buffer, so it is copied into the string before the BIO is freed.
std::string name_text(X509_NAME *n) {
  if (!n)
    return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(b.get(), n, 0, XN_FLAG_ONELINE);
  char *p = nullptr;
  long len = BIO_get_mem_data(b.get(), &p);
  return std::string(p, size_t(len));
}

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative values other than EOF, which a
  // plain char may hold.
  for (char &c : s)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The digest inside SpcIndirectDataContent ::= SEQUENCE { data
// SpcAttributeTypeAndOptionalValue, messageDigest DigestInfo }.
void signed_digest(PKCS7 *p7, Signature &s) {
  PKCS7 *c = p7->d.sign->contents;
  char oid[64] = "";
  if (c && c->type)
    OBJ_obj2txt(oid, sizeof oid, c->type, 1);
  // The V_ASN1_SEQUENCE test has to come before value.sequence is used, because value is a union
  // selected by type.
  if (std::string(oid) != spc_indirect_data_oid || !c->d.other || c->d.other->type != V_ASN1_SEQUENCE) {
    s.error = std::string("the signed content is not Authenticode indirect data (type ") + (*oid ? oid : "none") + ")";
    return;
  }
  const ASN1_STRING *seq = c->d.other->value.sequence;
  const unsigned char *p = seq->data, *end = seq->data + seq->length;
  long len = 0;
  int tag = 0, cls = 0;
  // ASN1_get_object moves p past the tag and length to the contents; bit 0x80 in its result marks
  // a malformed header.
  int r = ASN1_get_object(&p, &len, &tag, &cls, end - p);
  if ((r & 0x80) || tag != V_ASN1_SEQUENCE || len > end - p) {
    s.error = "the Authenticode indirect data is not a well-formed sequence";
    return;
  }
  // The first element's type is not needed, only its length, so that p can step over it to
  // messageDigest.
  r = ASN1_get_object(&p, &len, &tag, &cls, end - p);
  if ((r & 0x80) || len > end - p) {
    s.error = "the Authenticode indirect data's first element is malformed";
    return;
  }
  p += len;
  // X509_SIG has the same shape as DigestInfo, an algorithm identifier followed by an octet
  // string, so its decoder fits here.
  std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig(d2i_X509_SIG(nullptr, &p, end - p), X509_SIG_free);
  if (!sig) {
    s.error = "the Authenticode indirect data holds no readable digest";
    return;
  }
  const X509_ALGOR *alg = nullptr;
  const ASN1_OCTET_STRING *dig = nullptr;
  // alg and dig point into sig, so the digest bytes are copied out before sig is released.
  X509_SIG_get0(sig.get(), &alg, &dig);
  int nid = OBJ_obj2nid(alg->algorithm);
  // OpenSSL's short name "SHA256" becomes "sha256". The text "unknown" also tells read_signatures
  // not to compute a file digest.
  s.digest_name = nid == NID_undef ? "unknown" : lower(OBJ_nid2sn(nid));
  s.signed_digest.assign(dig->data, dig->data + dig->length);
}

} // namespace

Cert_table cert_table(const std::vector<uint8_t> &f) {
  Image img = parse(f);
  Cert_table t;
  // Each directory entry is 8 bytes, a u32 offset and a u32 size. The entry exists only if the
  // optional header is long enough to hold it and the directory count includes it; otherwise the
  // result stays all zero.
  const uint64_t entry = img.opt_off + opt_off_dirs + dir_certificates * 8;
  if (opt_off_dirs + (dir_certificates + 1) * 8 > img.opt_size ||
      fmt::rd32(&f[img.opt_off + opt_off_num_dirs]) <= dir_certificates)
    return t;
  t.entry_off = entry;
  t.offset = fmt::rd32(&f[entry]);
  t.size = fmt::rd32(&f[entry + 4]);
  return t;
}

// Hashes in a fixed order: headers with their holes, sections by file offset, then trailing data.
// Changing the order changes the digest.
std::vector<uint8_t> authenticode_digest(const std::vector<uint8_t> &f, const std::string &digest) {
  Image img = parse(f);
  Cert_table ct = cert_table(f);
  std::vector<Range> ranges = hashed_ranges(f, img);
  const EVP_MD *md = EVP_get_digestbyname(digest.c_str());
  // Thrown as Damaged_image so that read_signatures can record it as the error of the one entry
  // that named the algorithm.
  if (!md)
    throw Damaged_image("unknown digest algorithm '" + digest + "'");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  auto hash = [&](uint64_t b, uint64_t e) {
    if (e > b)
      EVP_DigestUpdate(ctx.get(), f.data() + b, e - b);
  };
  // The 4 checksum bytes are skipped, and so are the 8 bytes of the directory entry if there is
  // one, even when its size is zero. Both change when a signature is added, so hashing them would
  // invalidate it.
  const uint64_t ck = img.opt_off + opt_off_checksum;
  hash(0, ck);
  if (ct.entry_off) {
    hash(ck + 4, ct.entry_off);
    hash(ct.entry_off + 8, img.size_of_headers);
  } else {
    hash(ck + 4, img.size_of_headers);
  }
  // Counts bytes hashed by range, not a file position; the two agree when the ranges adjoin
  // without gaps or overlaps. With sum 0xc00, a file of 0x1000 bytes and a table of 0x200, the
  // tail hashed is 0xc00 to 0xe00.
  uint64_t sum = img.size_of_headers;
  // Starts at 1 because range 0, the headers, was hashed above with its holes.
  for (size_t i = 1; i < ranges.size(); ++i) {
    hash(ranges[i].begin, ranges[i].end);
    sum += ranges[i].end - ranges[i].begin;
  }
  // Data behind the sections is hashed up to the certificate table.
  if (f.size() > sum + ct.size)
    hash(sum, f.size() - ct.size);
  std::vector<uint8_t> out(EVP_MD_get_size(md));
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &n);
  out.resize(n);
  return out;
}

std::vector<Layout_problem> layout_problems(const std::vector<uint8_t> &f) {
  Image img = parse(f);
  Cert_table ct = cert_table(f);
  std::vector<Range> ranges = hashed_ranges(f, img);
  std::vector<Layout_problem> out;
  // The sweep keeps pos at the furthest end seen so far and prev as the range that reached it.
  // With pos 0x800, a range 0x600 to 0xa00 reports an overlap of 0x600 to 0x800 and moves pos to
  // 0xa00.
  uint64_t pos = 0;
  std::string prev = "the start of the file";
  for (const Range &r : ranges) {
    if (r.begin > pos)
      out.push_back({pos, r.begin,
                     "gap between " + prev + " and " + r.what +
                         ": in no section, so neither signed nor loaded"});
    else if (r.begin < pos)
      out.push_back({r.begin, std::min(pos, r.end), r.what + " overlaps " + prev});
    // A range lying wholly inside earlier ones must not pull pos back, or the next range would
    // show a false gap.
    if (r.end > pos) {
      pos = r.end;
      prev = r.what;
    }
  }
  // Raw data past a section's loaded size is signed but never reaches RAM;
  // zero padding up to the file alignment is harmless.
  for (const Section &s : img.sections) {
    if (!s.raw_size || s.vsize >= s.raw_size || !s.vsize)
      continue;
    // With raw_ptr 0x400, vsize 0x1f0 and raw_size 0x200, the bytes checked are 0x5f0 to 0x600.
    uint64_t b = uint64_t(s.raw_ptr) + s.vsize, e = uint64_t(s.raw_ptr) + s.raw_size;
    if (std::any_of(f.begin() + long(b), f.begin() + long(e), [](uint8_t c) { return c != 0; }))
      out.push_back({b, e, "raw data of section '" + s.name + "' past its loaded size (" + hex(s.vsize) +
                               ") is not zero: signed, but not loaded"});
  }
  uint64_t data_end = f.size();
  if (ct.size) {
    // Comparing the offset first keeps the unsigned subtraction from wrapping.
    if (ct.offset > f.size() || ct.size > f.size() - ct.offset)
      out.push_back({ct.offset, ct.offset + ct.size, "certificate table lies outside the file"});
    else if (ct.offset + ct.size != f.size())
      out.push_back({ct.offset + ct.size, f.size(), "data after the certificate table"});
    if (ct.offset < pos)
      out.push_back({ct.offset, pos, "certificate table overlaps " + prev});
    // Clamped, since a table reported above as outside the file may start past its end.
    data_end = std::min<uint64_t>(ct.offset, f.size());
  }
  if (pos < data_end)
    out.push_back({pos, data_end, "data after the last section: signed, but not loaded by the firmware"});
  return out;
}

Signatures read_signatures(const std::vector<uint8_t> &f) {
  Signatures out;
  Cert_table ct;
  try {
    ct = cert_table(f);
  } catch (const Damaged_image &e) {
    out.error = e.what();
    return out;
  }
  // An unsigned file is no error: present stays false and error empty.
  if (!ct.size)
    return out;
  out.present = true;
  if (ct.offset > f.size() || ct.size > f.size() - ct.offset) {
    out.error = "certificate table at " + hex(ct.offset) + " size " + hex(ct.size) + " lies outside the file (size " +
                hex(f.size()) + ")";
    return out;
  }
  // Entries in a row that use the same algorithm share one pass over the file.
  std::vector<uint8_t> digest_cache;
  std::string cached_name;
  uint64_t p = ct.offset, end = ct.offset + ct.size;
  // The table was checked to lie inside the file, so each 8-byte entry header read here does too.
  while (p + wincert_header <= end) {
    uint32_t len = fmt::rd32(&f[p]);
    uint16_t rev = fmt::rd16(&f[p + 4]), type = fmt::rd16(&f[p + 6]);
    // A length below 8 could stop the walk from advancing, so the table counts as damaged; entries
    // already read stay in the list.
    if (len < wincert_header || len > end - p) {
      out.error = "certificate entry at " + hex(p) + ": length " + hex(len) + " does not fit the table";
      return out;
    }
    Signature s;
    if (rev != wincert_revision_2 || type != wincert_type_pkcs_signed) {
      s.error = "certificate entry at " + hex(p) + ": revision " + hex(rev) + " type " + hex(type) +
                " is not a PKCS#7 signature";
    } else {
      const unsigned char *der = f.data() + p + wincert_header;
      std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &der, long(len - wincert_header)),
                                                     PKCS7_free);
      if (!p7 || !PKCS7_type_is_signed(p7.get())) {
        s.error = "certificate entry at " + hex(p) + ": not readable PKCS#7 signed data";
      } else {
        STACK_OF(PKCS7_SIGNER_INFO) *sis = PKCS7_get_signer_info(p7.get());
        // The issuer comes from the first signer info, so it is available even when the signer's
        // certificate is not embedded.
        if (sis && sk_PKCS7_SIGNER_INFO_num(sis) > 0) {
          PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(sis, 0);
          if (si->issuer_and_serial)
            s.issuer = name_text(si->issuer_and_serial->issuer);
        }
        STACK_OF(X509) *signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
        if (signers && sk_X509_num(signers) > 0)
          s.subject = name_text(X509_get_subject_name(sk_X509_value(signers, 0)));
        // Frees only the stack; the certificates in it still belong to p7.
        sk_X509_free(signers);
        signed_digest(p7.get(), s);
        if (s.error.empty() && s.digest_name != "unknown") {
          // The name is stored only after the digest succeeded, so a failed attempt never passes
          // for a cached result.
          if (cached_name != s.digest_name) {
            try {
              digest_cache = authenticode_digest(f, s.digest_name);
              cached_name = s.digest_name;
            } catch (const Damaged_image &e) {
              s.error = e.what();
            }
          }
          // Says only that the two digests are equal.
          s.digest_ok = s.error.empty() && digest_cache == s.signed_digest;
        }
      }
    }
    out.list.push_back(s);
    // Entries are padded to 8 bytes: a length of 0x5a1 advances by 0x5a8. The 64-bit sum keeps
    // lengths near 4 GiB from wrapping to zero.
    p += (uint64_t(len) + 7) / 8 * 8;
  }
  return out;
}

} // namespace pe
