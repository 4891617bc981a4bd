// The simulated firmware's TCG2 protocol: a TPM with PCR banks, and the
// crypto-agile event log the firmware keeps, written into simulated
// memory so that the loader reads it as it would read the real one.

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "port/host/core.h"
#include "port/host/sim.h"

namespace sim {

namespace {

constexpr uint64_t efi_invalid_parameter = 0x8000000000000002ull;
constexpr uint64_t efi_device_error = 0x8000000000000007ull;
constexpr uint32_t pcr_count = 24;

const EVP_MD *md_of(uint16_t alg) {
  switch (alg) {
  case tcg2::alg_sha1: return EVP_sha1();
  case tcg2::alg_sha256: return EVP_sha256();
  case tcg2::alg_sha384: return EVP_sha384();
  default: return nullptr;
  }
}

// The active banks in the order the log lists them.
std::vector<uint16_t> active_algorithms(const Tcg2 &t) {
  std::vector<uint16_t> algs;
  if (t.active_banks & tcg2::bank_sha1) algs.push_back(tcg2::alg_sha1);
  if (t.active_banks & tcg2::bank_sha256) algs.push_back(tcg2::alg_sha256);
  if (t.active_banks & tcg2::bank_sha384) algs.push_back(tcg2::alg_sha384);
  return algs;
}

void put32(std::vector<uint8_t> &v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

// Appends a record to the log in simulated memory; a record that does not
// fit is dropped and the log marked truncated, as the firmware does.
void append(Tcg2 &t, const std::vector<uint8_t> &rec) {
  if (t.log_size + rec.size() > t.log_capacity) {
    t.truncated = true;
    return;
  }
  std::copy(rec.begin(), rec.end(), port::phys_bytes(tcg2_log_base + t.log_size));
  t.last_record = t.log_size;
  t.log_size += rec.size();
}

void extend(Tcg2 &t, uint16_t alg, uint32_t pcr, const std::vector<uint8_t> &digest) {
  std::vector<uint8_t> cat = tcg2_pcr(alg, pcr);
  cat.insert(cat.end(), digest.begin(), digest.end());
  t.pcrs[{alg, pcr}] = tcg2_digest(alg, cat.data(), cat.size());
}

// Extends every active bank with the digest of the data and logs the event.
void log_event(Tcg2 &t, uint32_t pcr, uint32_t type, const uint8_t *data, size_t size,
               const std::vector<uint8_t> &event_data) {
  std::vector<uint8_t> rec;
  put32(rec, pcr);
  put32(rec, type);
  const std::vector<uint16_t> algs = active_algorithms(t);
  put32(rec, uint32_t(algs.size()));
  for (uint16_t alg : algs) {
    const std::vector<uint8_t> d = tcg2_digest(alg, data, size);
    put16(rec, alg);
    rec.insert(rec.end(), d.begin(), d.end());
    extend(t, alg, pcr, d);
  }
  put32(rec, uint32_t(event_data.size()));
  rec.insert(rec.end(), event_data.begin(), event_data.end());
  append(t, rec);
}

// The log begins with the "Spec ID Event03" record and the firmware's own
// events, in a bank of simulated memory of its own.
void begin_log(Tcg2 &t) {
  if (t.log_size) return;
  if (!is_ram(tcg2_log_base, t.log_capacity)) add_ram(tcg2_log_base, t.log_capacity);
  const std::vector<uint16_t> algs = active_algorithms(t);
  std::vector<uint8_t> spec(tcg2::spec_id_signature, tcg2::spec_id_signature + 16);
  put32(spec, 0);          // platform class: client
  spec.push_back(0);       // version 2.0, errata 0
  spec.push_back(2);
  spec.push_back(0);
  spec.push_back(2);       // UINTN is 8 bytes
  put32(spec, uint32_t(algs.size()));
  for (uint16_t alg : algs) {
    put16(spec, alg);
    put16(spec, uint16_t(EVP_MD_size(md_of(alg))));
  }
  spec.push_back(0);       // no vendor data
  std::vector<uint8_t> rec;
  put32(rec, 0);
  put32(rec, tcg2::ev_no_action);
  rec.insert(rec.end(), 20, 0);
  put32(rec, uint32_t(spec.size()));
  rec.insert(rec.end(), spec.begin(), spec.end());
  append(t, rec);
  t.last_record = 0;
  const std::vector<uint8_t> separator(4, 0);
  for (unsigned i = 0; i < t.firmware_events; ++i)
    log_event(t, i % 8, tcg2::ev_separator, separator.data(), separator.size(), separator);
}

} // namespace

std::vector<uint8_t> tcg2_digest(uint16_t alg, const uint8_t *data, size_t size) {
  const EVP_MD *md = md_of(alg);
  if (!md) throw std::invalid_argument("simulated TPM: no such hash algorithm");
  std::vector<uint8_t> out(size_t(EVP_MD_size(md)));
  unsigned len = 0;
  EVP_Digest(data, size, out.data(), &len, md, nullptr);
  return out;
}

std::vector<uint8_t> tcg2_pcr(uint16_t alg, uint32_t index) {
  auto it = firmware().tcg2.pcrs.find({alg, index});
  if (it != firmware().tcg2.pcrs.end()) return it->second;
  return std::vector<uint8_t>(size_t(EVP_MD_size(md_of(alg))), 0);
}

} // namespace sim

namespace port {
namespace fw {

bool tcg2_capability(uint8_t *cap) {
  sim::Firmware &fw = sim::firmware();
  sim::Tcg2 &t = fw.tcg2;
  if (!fw.boot_services || !t.offered) return false;
  // As on the target, the seam states the size the caller has room for.
  std::fill(cap, cap + tcg2::cap_size, 0);
  cap[tcg2::cap_off_size] = tcg2::cap_size;
  if (t.tpm_present) sim::begin_log(t);
  cap[tcg2::cap_off_structure_version] = 1;
  cap[tcg2::cap_off_structure_version + 1] = 1;
  cap[tcg2::cap_off_protocol_version] = 1;
  cap[tcg2::cap_off_protocol_version + 1] = 1;
  fmt::wr32(cap + tcg2::cap_off_hash_bitmap, tcg2::bank_sha1 | tcg2::bank_sha256 | tcg2::bank_sha384);
  fmt::wr32(cap + tcg2::cap_off_event_logs, tcg2::log_format_tcg_1_2 | tcg2::log_format_tcg_2);
  cap[tcg2::cap_off_tpm_present] = t.tpm_present ? 1 : 0;
  fmt::wr16(cap + tcg2::cap_off_max_command, 4096);
  fmt::wr16(cap + tcg2::cap_off_max_response, 4096);
  fmt::wr32(cap + tcg2::cap_off_bank_count, uint32_t(sim::active_algorithms(t).size()));
  fmt::wr32(cap + tcg2::cap_off_active_banks, t.active_banks);
  return true;
}

uint64_t tcg2_hash_log_extend_event(uint64_t data, uint64_t size, const uint8_t *event) {
  sim::Firmware &fw = sim::firmware();
  sim::Tcg2 &t = fw.tcg2;
  sim::Tcg2_call call;
  const uint32_t record_size = fmt::rd32(event + tcg2::event_off_size);
  bool valid = t.offered && t.tpm_present && record_size >= tcg2::event_off_data &&
               fmt::rd32(event + tcg2::event_off_header_size) == tcg2::event_header_size &&
               fmt::rd16(event + tcg2::event_off_header_version) == tcg2::event_header_version &&
               (size == 0 || sim::is_ram(data, size));
  if (valid) {
    call.pcr = fmt::rd32(event + tcg2::event_off_pcr);
    call.type = fmt::rd32(event + tcg2::event_off_type);
    call.event_data.assign(event + tcg2::event_off_data, event + record_size);
    if (size) call.hashed.assign(phys_bytes(data), phys_bytes(data) + size);
    valid = call.pcr < sim::pcr_count;
  }
  const int index = int(t.calls.size());
  call.status = !valid ? sim::efi_invalid_parameter : index == t.fail_call ? t.fail_status : 0;
  if (call.status == 0) {
    sim::begin_log(t);
    sim::log_event(t, call.pcr, call.type, call.hashed.data(), call.hashed.size(), call.event_data);
  }
  t.calls.push_back(call);
  return call.status;
}

uint64_t tcg2_get_event_log(uint64_t *location, uint64_t *last_entry, bool *truncated) {
  sim::Tcg2 &t = sim::firmware().tcg2;
  if (!t.offered || t.get_log_fails) return sim::efi_device_error;
  sim::begin_log(t);
  *location = sim::tcg2_log_base;
  *last_entry = sim::tcg2_log_base + t.last_record;
  *truncated = t.truncated;
  return 0;
}

} // namespace fw
} // namespace port
