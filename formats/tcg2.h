// The firmware's TPM interface (the TCG2 protocol) and the event log it
// keeps: the records passed to and returned by the protocol, and the
// crypto-agile log format. gnu-efi has no definitions of these; this is
// the one place that holds them, for the loader, the test kernel, the
// simulated firmware and the tools. Little-endian, field by field.
// Freestanding: no allocation, every length checked against the bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "formats/le.h"

namespace tcg2 {

// 607f766c-7455-42be-930b-e4d76db2720f, in the UEFI in-memory byte order.
constexpr uint8_t protocol_guid[16] = {0x6c, 0x76, 0x7f, 0x60, 0x55, 0x74, 0xbe, 0x42,
                                       0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f};

// ---- EFI_TCG2_BOOT_SERVICE_CAPABILITY ----
// Naturally aligned (the firmware answers in its old, shorter layout to a
// caller that states a packed size).
constexpr unsigned cap_size = 36;
constexpr unsigned cap_off_size = 0;               // u8, set by the caller
constexpr unsigned cap_off_structure_version = 1;  // u8 major, u8 minor
constexpr unsigned cap_off_protocol_version = 3;   // u8 major, u8 minor
constexpr unsigned cap_off_hash_bitmap = 8;        // u32, algorithms the firmware can hash
constexpr unsigned cap_off_event_logs = 12;        // u32, log formats
constexpr unsigned cap_off_tpm_present = 16;       // u8
constexpr unsigned cap_off_max_command = 18;       // u16
constexpr unsigned cap_off_max_response = 20;      // u16
constexpr unsigned cap_off_manufacturer = 24;      // u32
constexpr unsigned cap_off_bank_count = 28;        // u32
constexpr unsigned cap_off_active_banks = 32;      // u32, bitmap as cap_off_hash_bitmap

// Hash algorithm bitmap bits.
constexpr uint32_t bank_sha1 = 0x1, bank_sha256 = 0x2, bank_sha384 = 0x4, bank_sha512 = 0x8;
// Event log formats.
constexpr uint32_t log_format_tcg_1_2 = 0x1;
constexpr uint32_t log_format_tcg_2 = 0x2;   // crypto-agile

// ---- EFI_TCG2_EVENT (packed): Size, then the header, then the event data ----
constexpr unsigned event_off_size = 0;           // u32, the whole record
constexpr unsigned event_off_header_size = 4;    // u32, the header alone (14)
constexpr unsigned event_off_header_version = 8; // u16, 1
constexpr unsigned event_off_pcr = 10;           // u32
constexpr unsigned event_off_type = 14;          // u32
constexpr unsigned event_off_data = 18;
constexpr uint32_t event_header_size = 14;
constexpr uint16_t event_header_version = 1;

// Writes the record for an event with data_size bytes of event data at
// out (which must hold event_off_data + data_size bytes); the caller puts
// the data at out + event_off_data. Answers the record's size.
inline uint32_t write_event_header(uint8_t *out, uint32_t pcr, uint32_t type, uint32_t data_size) {
  const uint32_t size = event_off_data + data_size;
  fmt::wr32(out + event_off_size, size);
  fmt::wr32(out + event_off_header_size, event_header_size);
  fmt::wr16(out + event_off_header_version, event_header_version);
  fmt::wr32(out + event_off_pcr, pcr);
  fmt::wr32(out + event_off_type, type);
  return size;
}

// ---- event types ----
constexpr uint32_t ev_no_action = 0x3;
constexpr uint32_t ev_separator = 0x4;
constexpr uint32_t ev_event_tag = 0x6;      // data: a tagged event (below)
constexpr uint32_t ev_ipl = 0xd;            // data: the measured bytes

// Tagged event data: u32 tag, u32 length, then that many bytes.
constexpr unsigned tag_off_id = 0;
constexpr unsigned tag_off_size = 4;
constexpr unsigned tag_off_data = 8;

// ---- TPM algorithm identifiers ----
constexpr uint16_t alg_sha1 = 0x0004, alg_sha256 = 0x000b, alg_sha384 = 0x000c, alg_sha512 = 0x000d;

// ---- the crypto-agile event log ----
// The first record is in the old SHA-1 form and carries the "Spec ID
// Event03" structure, which lists the digest algorithms and sizes that
// every later record uses.
constexpr unsigned old_off_pcr = 0;       // u32
constexpr unsigned old_off_type = 4;      // u32
constexpr unsigned old_off_digest = 8;    // 20 bytes
constexpr unsigned old_off_data_size = 28;   // u32
constexpr unsigned old_off_data = 32;

constexpr char spec_id_signature[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ',
                                        'E', 'v', 'e', 'n', 't', '0', '3', 0};
constexpr unsigned spec_off_signature = 0;
constexpr unsigned spec_off_platform_class = 16;   // u32
constexpr unsigned spec_off_version_minor = 20;    // u8
constexpr unsigned spec_off_version_major = 21;    // u8
constexpr unsigned spec_off_errata = 22;           // u8
constexpr unsigned spec_off_uintn_size = 23;       // u8
constexpr unsigned spec_off_algorithm_count = 24;  // u32
constexpr unsigned spec_off_algorithms = 28;       // per algorithm: u16 id, u16 digest size

// Later records: u32 PCR, u32 type, u32 digest count, per digest u16
// algorithm and the digest, u32 data size, the data.
constexpr unsigned ev2_off_pcr = 0;
constexpr unsigned ev2_off_type = 4;
constexpr unsigned ev2_off_digest_count = 8;
constexpr unsigned ev2_off_digests = 12;

constexpr unsigned max_algorithms = 8;

// The digest sizes of a log, from its first record.
struct Digest_sizes {
  unsigned count = 0;
  uint16_t alg[max_algorithms] = {};
  uint16_t size[max_algorithms] = {};

  // The digest size of an algorithm of this log, 0 if it has none.
  unsigned of(uint16_t id) const {
    for (unsigned i = 0; i < count; ++i)
      if (alg[i] == id) return size[i];
    return 0;
  }
};

// Reads the first record of a log of len bytes: its size, with the
// algorithms in *sizes; 0 if it is not a crypto-agile log's first record.
inline size_t first_record(const uint8_t *log, size_t len, Digest_sizes *sizes) {
  if (len < old_off_data) return 0;
  const uint32_t data_size = fmt::rd32(log + old_off_data_size);
  if (fmt::rd32(log + old_off_type) != ev_no_action || data_size > len - old_off_data ||
      data_size < spec_off_algorithms)
    return 0;
  const uint8_t *spec = log + old_off_data;
  for (unsigned i = 0; i < sizeof spec_id_signature; ++i)
    if (spec[spec_off_signature + i] != uint8_t(spec_id_signature[i])) return 0;
  const uint32_t n = fmt::rd32(spec + spec_off_algorithm_count);
  if (n == 0 || n > max_algorithms || spec_off_algorithms + 4ull * n > data_size) return 0;
  sizes->count = n;
  for (unsigned i = 0; i < n; ++i) {
    sizes->alg[i] = fmt::rd16(spec + spec_off_algorithms + 4 * i);
    sizes->size[i] = fmt::rd16(spec + spec_off_algorithms + 4 * i + 2);
  }
  return old_off_data + data_size;
}

// One later record, decoded (pointers into the log).
struct Record {
  uint32_t pcr = 0, type = 0;
  uint32_t digest_count = 0;
  const uint8_t *digests = nullptr;   // the first algorithm id
  uint32_t data_size = 0;
  const uint8_t *data = nullptr;
};

// Reads the later record at p (avail bytes left in the log): its size, or
// 0 if it does not fit, carries no digest (as zero memory would), or names
// an algorithm the log does not list.
inline size_t read_record(const uint8_t *p, size_t avail, const Digest_sizes &sizes, Record *r) {
  if (avail < ev2_off_digests) return 0;
  r->pcr = fmt::rd32(p + ev2_off_pcr);
  r->type = fmt::rd32(p + ev2_off_type);
  r->digest_count = fmt::rd32(p + ev2_off_digest_count);
  if (r->digest_count == 0 || r->digest_count > max_algorithms) return 0;
  r->digests = p + ev2_off_digests;
  size_t at = ev2_off_digests;
  for (uint32_t i = 0; i < r->digest_count; ++i) {
    if (avail - at < 2) return 0;
    const unsigned size = sizes.of(fmt::rd16(p + at));
    if (size == 0 || avail - at - 2 < size) return 0;
    at += 2 + size;
  }
  if (avail - at < 4) return 0;
  r->data_size = fmt::rd32(p + at);
  at += 4;
  if (r->data_size > avail - at) return 0;
  r->data = p + at;
  return at + r->data_size;
}

// The size of a log whose last record starts at byte offset last (as
// GetEventLog reports it; 0 for a log of the first record alone), found by
// walking every record from the first: 0 if the walk does not land exactly
// on last, or a record does not fit in limit bytes. Reads only the bytes
// of the records themselves.
inline size_t log_size(const uint8_t *log, size_t last, size_t limit) {
  Digest_sizes sizes;
  size_t at = first_record(log, limit, &sizes);
  if (at == 0) return 0;
  if (last == 0) return at;
  Record r;
  while (at < last) {
    const size_t n = read_record(log + at, limit - at, sizes, &r);
    if (n == 0) return 0;
    at += n;
  }
  if (at != last) return 0;
  const size_t n = read_record(log + at, limit - at, sizes, &r);
  return n == 0 ? 0 : at + n;
}

} // namespace tcg2
