/*
 * Replays the loader's measurements over a parsed boot image and computes the PCR values they
 * leave, per hash bank. predict_pcrs first bounds-checks the modules and decodes the compressed
 * ones, then hands a view of the result to measure::for_each_event. Each event that comes back is
 * hashed once per bank and folded into that bank's running PCR value, so the values depend on the
 * event order. Input_error reports an unknown bank name, Damaged_image a bad module, and
 * std::runtime_error a failure in OpenSSL.
 */
#include "formats/pcr_prediction.h"

#include <openssl/evp.h>

#include <cstdio>

#include "formats/boot_image.h"
#include "formats/format_error.h"
#include "formats/tcg2.h"

namespace bimg {

namespace {

// The result borrows the string's storage, so the string must outlive it unchanged.
measure::Bytes bytes_of(const std::string &s) {
  return measure::Bytes{reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// The parsed image seen through the loader's view: the module data where
// the file holds it, a compressed module's as it decodes (the loader
// measures the modules once placed).
class Parsed_view : public measure::Image_view {
public:
  Parsed_view(const uint8_t *file, const Parsed_image &img, const std::vector<std::vector<uint8_t>> &decoded)
      : file_(file), img_(img), decoded_(decoded) {}
  unsigned records() const override { return unsigned(img_.modules.size()); }
  unsigned kind(unsigned r) const override { return img_.modules[r].kind; }
  // Does no bounds check of its own: predict_pcrs has checked data and size against the file
  // before it builds the view.
  measure::Bytes contents(unsigned r) const override {
    if (img_.modules[r].compression != Compression_none) return measure::Bytes{decoded_[r].data(), decoded_[r].size()};
    return measure::Bytes{file_ + img_.modules[r].data, img_.modules[r].size};
  }
  measure::Bytes name(unsigned r) const override { return bytes_of(img_.modules[r].name); }
  measure::Bytes cmdline(unsigned r) const override { return bytes_of(img_.modules[r].cmdline); }
  measure::Bytes loader_cmdline() const override { return bytes_of(img_.loader_cmdline); }

private:
  const uint8_t *file_;
  const Parsed_image &img_;
  // Read by position in img_.modules but filled by Parsed_module::index, so the two numberings
  // must agree.
  const std::vector<std::vector<uint8_t>> &decoded_;
};

std::vector<uint8_t> digest(const std::string &bank, const uint8_t *data, size_t size) {
  const EVP_MD *md = EVP_get_digestbyname(bank.c_str());
  if (!md) throw std::runtime_error("OpenSSL has no digest " + bank);
  std::vector<uint8_t> out(size_t(EVP_MD_size(md)));
  unsigned len = 0;
  if (EVP_Digest(data, size, out.data(), &len, md, nullptr) != 1)
    throw std::runtime_error("OpenSSL could not hash with " + bank);
  return out;
}

} // namespace

Bank pcr_bank(const std::string &name) {
  static const Bank banks[] = {{"sha1", tcg2::alg_sha1},
                               {"sha256", tcg2::alg_sha256},
                               {"sha384", tcg2::alg_sha384},
                               {"sha512", tcg2::alg_sha512}};
  for (const Bank &b : banks)
    if (b.name == name) return b;
  throw Input_error("unknown PCR bank '" + name + "' (sha1, sha256, sha384, sha512)");
}

Pcr_prediction predict_pcrs(const Parsed_image &img, const std::vector<Bank> &banks) {
  const uint8_t *file = img.bytes;
  const uint64_t size = img.size;
  std::vector<std::vector<uint8_t>> decoded(img.modules.size());
  for (const Parsed_module &m : img.modules) {
    // Testing data first keeps size - m.data from wrapping. With a 100-byte file, data 90 and size
    // 20, 20 > 10 rejects the module.
    if (m.data > size || m.size > size - m.data)
      throw Damaged_image("module " + std::to_string(m.index) + " lies outside the file");
    if (m.compression == Compression_none) continue;
    lz4::Result r;
    decoded[m.index] = module_bytes(file, size, m, &r);
    if (r)
      throw Damaged_image("module " + std::to_string(m.index) + ": damaged LZ4 frame at offset " + hex(r.at) + ": " +
                          lz4::fault_text(r.fault));
  }
  Pcr_prediction p;
  for (const Bank &b : banks) {
    // The empty input is hashed only to learn the digest length, 32 zero bytes for sha256.
    const std::vector<uint8_t> zero(digest(b.name, reinterpret_cast<const uint8_t *>(""), 0).size(), 0);
    // Without this start value, operator[] below would supply an empty vector and the first extend
    // would hash the event digest alone.
    p.pcrs[b.name][measure::pcr_contents] = zero;
    p.pcrs[b.name][measure::pcr_cmdlines] = zero;
  }
  measure::for_each_event(Parsed_view(file, img, decoded), [&](const measure::Event &e) {
    Predicted_event pe;
    pe.subject = e.subject;
    pe.pcr = e.pcr;
    pe.type = e.type;
    pe.record = e.record;
    pe.entry = e.entry;
    pe.name.assign(reinterpret_cast<const char *>(e.name.data), size_t(e.name.size));
    pe.size = e.measured.size;
    // write_event_data gets a bare pointer, so the buffer must have its full size first.
    pe.event_data.resize(size_t(e.data_size));
    measure::write_event_data(e, pe.event_data.data());
    for (const Bank &b : banks) {
      std::vector<uint8_t> d = digest(b.name, e.measured.data, size_t(e.measured.size));
      std::vector<uint8_t> &pcr = p.pcrs[b.name][e.pcr];
      // Extends the PCR: new value = H(old value || event digest), for sha256 a hash over 32 + 32
      // bytes.
      std::vector<uint8_t> cat = pcr;
      cat.insert(cat.end(), d.begin(), d.end());
      pcr = digest(b.name, cat.data(), cat.size());
      pe.digests[b.name] = std::move(d);
    }
    p.events.push_back(std::move(pe));
  });
  return p;
}

std::string event_type_name(uint32_t type) {
  if (type == tcg2::ev_event_tag) return "EV_EVENT_TAG";
  if (type == tcg2::ev_ipl) return "EV_IPL";
  char b[16];
  // At most "0x", eight digits and the NUL, 11 of the 16 bytes.
  std::snprintf(b, sizeof b, "0x%x", type);
  return b;
}

} // namespace bimg
