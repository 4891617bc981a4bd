// Authenticode on PE32+ files (hosted): the digest the firmware computes
// before it starts an image, the parts of a file that digest leaves out,
// and the signatures in the certificate table.
//
// One signature over the loader file covers the boot image only if every
// module byte lies in a range the digest hashes and the firmware loads: the
// section table must describe the whole file.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace pe {

// The certificate table's data directory entry: file offset and size
// (zero when the file is unsigned).
struct Cert_table {
  uint64_t offset = 0, size = 0;
  uint64_t entry_off = 0;   // file offset of the directory entry itself, 0 if absent
};
// Throws bimg::Damaged_image if the headers are broken.
Cert_table cert_table(const std::vector<uint8_t> &file);

// The Authenticode digest with the named OpenSSL digest ("sha256"): the
// headers without the checksum and the certificate directory entry, each
// section's raw data in file order, then any data after the last section
// up to the certificate table. Throws bimg::Damaged_image.
std::vector<uint8_t> authenticode_digest(const std::vector<uint8_t> &file, const std::string &digest = "sha256");

// Bytes of the file that a signature would not vouch for as part of the
// loaded image: gaps that no header or section covers (not hashed), data
// after the last section (hashed, but never loaded), overlapping raw data,
// and a certificate table that is not the file's last part.
struct Layout_problem {
  uint64_t begin, end;   // [begin, end) in the file
  std::string text;
};
std::vector<Layout_problem> layout_problems(const std::vector<uint8_t> &file);

// One signature of the certificate table.
struct Signature {
  std::string subject;         // signer certificate's subject, empty if the certificate is not embedded
  std::string issuer;          // issuer of the signer (from the signer info)
  std::string digest_name;     // e.g. "sha256"
  std::vector<uint8_t> signed_digest;
  bool digest_ok = false;      // signed digest == the file's Authenticode digest
  std::string error;           // non-empty: this entry could not be read
};
struct Signatures {
  bool present = false;        // a certificate table entry with a size
  std::string error;           // non-empty: the table itself is damaged
  std::vector<Signature> list;
};
// Reads the WIN_CERTIFICATE entries and their PKCS#7 signed data. Never
// throws for a damaged table: the problem is reported in error.
Signatures read_signatures(const std::vector<uint8_t> &file);

} // namespace pe
