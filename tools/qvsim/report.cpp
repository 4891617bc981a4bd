#include "tools/qvsim/report.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "formats/boot_image.h"
#include "formats/boot_image_view.h"
#include "formats/elf.h"
#include "formats/kernel_options.h"
#include "formats/kip.h"
#include "formats/le.h"
#include "formats/lz4_codec.h"
#include "formats/md5.h"
#include "formats/mbi.h"
#include "formats/tcg2.h"
#include "formats/boot_record.h"
#include "tools/panic_hints.h"
#include "tools/qvsim/variable_store.h"

using nlohmann::json;

namespace qvsim {


namespace {

// ---- simulated memory, read defensively: the loader may have left anything ----
bool sim_read(uint64_t pa, size_t n, void *out) {
  if (pa + n < pa || !sim::is_ram(pa, n ? n : 1)) return false;
  memcpy(out, port::phys_bytes(pa), n);
  return true;
}
std::optional<uint64_t> sim_rd64(uint64_t pa) {
  uint8_t b[8];
  if (!sim_read(pa, 8, b)) return std::nullopt;
  return fmt::rd64(b);
}
std::optional<uint32_t> sim_rd32(uint64_t pa) {
  uint8_t b[4];
  if (!sim_read(pa, 4, b)) return std::nullopt;
  return fmt::rd32(b);
}
json sim_string(uint64_t pa, size_t max = 4096) {
  std::string s;
  for (size_t i = 0; i < max; ++i) {
    char c;
    if (!sim_read(pa + i, 1, &c)) return nullptr;
    if (!c) return s;
    s += c;
  }
  return s;
}

// A text from the image or from simulated memory: as JSON it carries
// U+FFFD for bytes that are not UTF-8 (the report is dumped that way), and
// then its raw bytes in hex under key + "_hex".
bool is_utf8(const std::string &s) {
  try {
    (void)json(s).dump();
    return true;
  } catch (const json::type_error &) {
    return false;
  }
}
// Bytes as lower-case hexadecimal digits, two a byte.
std::string hex_bytes(const uint8_t *p, size_t n) {
  std::string h;
  char b[3];
  for (size_t i = 0; i < n; ++i) snprintf(b, sizeof b, "%02x", p[i]), h += b;
  return h;
}
std::string hex_bytes(const std::string &s) { return hex_bytes(reinterpret_cast<const uint8_t *>(s.data()), s.size()); }
std::string hex_bytes(const std::vector<uint8_t> &v) { return hex_bytes(v.data(), v.size()); }
void put_text(json &obj, const std::string &key, const json &text) {
  obj[key] = text;
  if (text.is_string() && !is_utf8(text.get_ref<const std::string &>()))
    obj[key + "_hex"] = hex_bytes(text.get_ref<const std::string &>());
}

// ---- the region lists ----
std::string trimmed(const char *s) {
  std::string t = s;
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}
// A region's name the way the loader's dump prints it: a leading '.'
// dropped; a module name (a command line) cut to the tail of its first
// word, at most 56 characters.
std::string printed_name(const std::string &n) {
  if (!n.empty() && n[0] == '.') return n.substr(1);
  const size_t len = std::min(n.find(' '), n.size());
  return len > 56 ? n.substr(len - 56, 56) : n.substr(0, len);
}

json region_list(const std::vector<Loader_region> &l) {
  json a = json::array();
  for (const Loader_region &r : l) {
    json e = {{"begin", hex(r.begin)}, {"end", hex(r.end)},
              {"type", trimmed(brec::region_type_name(r.type))}, {"sub_type", r.sub_type},
              {"flag", r.flag}};
    put_text(e, "name", printed_name(r.name));
    put_text(e, "raw_name", r.name);
    a.push_back(e);
  }
  return a;
}

// ---- the boot image as loaded (host copy, before the run) ----
// The header's count may be anything: records are listed while they lie in
// the image, at most max_records of them (the loader itself takes far
// fewer), and texts end at max_text bytes.
constexpr uint32_t max_records = 4096;
constexpr size_t max_text = 4096;

// A string of the image, unterminated ones to the image's end; "" where
// the offset points outside.
std::string image_string(const bimg::View &v, uint64_t from, uint64_t rel) {
  uint64_t at;
  bimg::Text t{0, 0};
  if (!v.lands_in(from, rel, 1, &at)) return "";
  v.string_at(at, &t);
  return std::string(v.chars(t), std::min<uint64_t>(t.length, max_text));
}

} // namespace

std::vector<Image_module> image_modules(const Placed_image &img) {
  std::vector<Image_module> out;
  const bimg::View v(img.bytes.data(), img.bytes.size());
  uint64_t rec = img.info_record - img.load;
  if (!v.holds(rec, bimg::info_size)) return out;
  bimg::Header h{};
  if (v.header(bimg::read_info_record(v.bytes() + rec).header, bimg::Checks::Bounds, &h)) return out;
  uint64_t first;
  if (!v.lands_in(h.at, h.records, 0, &first)) return out;
  for (uint32_t i = 0; i < h.count && i < max_records; ++i) {
    if (!v.holds(v.record_at(h, i), bimg::record_size)) break;
    const bimg::Record r = v.record(h, i);
    Image_module m;
    m.index = i;
    m.kind = r.kind;
    m.name = image_string(v, r.at, r.name);
    m.cmdline = image_string(v, r.at, r.cmdline);
    if (uint64_t t; v.lands_in(r.at, r.md5, 1, &t)) m.recorded_md5 = image_string(v, r.at, r.md5);
    m.record = img.load + r.at;
    uint64_t d;
    bool inside = v.lands_in(r.at, r.data, r.size, &d);
    m.data = inside ? v.bytes() + d : nullptr;
    m.size = inside ? r.size : 0;
    m.compression = r.compression;
    m.decoded_size = r.usize;
    if (inside && r.compressed() && r.usize <= lz4::max_decoded_size(r.size)) {
      m.decoded.resize(r.usize);
      if (bimg::lz4_decode(m.data, m.size, m.decoded.data(), m.decoded.size(), lz4::Mode::Module))
        m.decoded.clear();
    }
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

// ---- the kernel's ELF program headers (from the image's copy) ----
struct Segment { uint32_t type; uint64_t paddr, memsz; };

bool elf_segments(const uint8_t *f, size_t size, uint64_t *entry, std::vector<Segment> *out) {
  elf::Header h;
  if (!f || elf::read_header(f, size, &h) != elf::Fault::None) return false;
  *entry = h.entry;
  for (unsigned i = 0; i < h.phnum; ++i) {
    const elf::Program_header p = elf::program_header(f, h, i);
    out->push_back({p.type, p.paddr, p.memsz});
  }
  return true;
}

const Segment *segment(const std::vector<Segment> &s, uint32_t type) {
  for (const Segment &x : s)
    if (x.type == type) return &x;
  return nullptr;
}

struct Reg_off { const char *name; unsigned off; };
const Reg_off cpu_id_fields[] = {
  {"MIDR_EL1", kip::off_midr}, {"MPIDR_EL1", kip::off_mpidr}, {"REVIDR_EL1", kip::off_revidr},
  {"ID_PFR0_EL1", kip::off_id_pfr0}, {"ID_PFR1_EL1", kip::off_id_pfr1},
  {"ID_DFR0_EL1", kip::off_id_dfr0}, {"ID_AFR0_EL1", kip::off_id_afr0},
  {"ID_MMFR0_EL1", kip::off_id_mmfr0}, {"ID_MMFR1_EL1", kip::off_id_mmfr1},
  {"ID_MMFR2_EL1", kip::off_id_mmfr2}, {"ID_MMFR3_EL1", kip::off_id_mmfr3},
  {"ID_ISAR0_EL1", kip::off_id_isar0}, {"ID_ISAR1_EL1", kip::off_id_isar1},
  {"ID_ISAR2_EL1", kip::off_id_isar2}, {"ID_ISAR3_EL1", kip::off_id_isar3},
  {"ID_ISAR4_EL1", kip::off_id_isar4}, {"ID_ISAR5_EL1", kip::off_id_isar5},
  {"ID_ISAR6_EL1", kip::off_id_isar6},
  {"ID_AA64DFR0_EL1", kip::off_id_aa64dfr0}, {"ID_AA64DFR1_EL1", kip::off_id_aa64dfr1},
  {"ID_AA64ISAR0_EL1", kip::off_id_aa64isar0}, {"ID_AA64ISAR1_EL1", kip::off_id_aa64isar1},
  {"ID_AA64ISAR2_EL1", kip::off_id_aa64isar2},
  {"ID_AA64MMFR0_EL1", kip::off_id_aa64mmfr0}, {"ID_AA64MMFR1_EL1", kip::off_id_aa64mmfr1},
  {"ID_AA64PFR0_EL1", kip::off_id_aa64pfr0}, {"ID_AA64PFR1_EL1", kip::off_id_aa64pfr1},
};

json kip_page(uint64_t pa) {
  std::vector<uint8_t> p(kip::page_size);
  if (!sim_read(pa, p.size(), p.data())) return nullptr;
  const uint8_t *k = p.data();
  json j = {{"address", hex(pa)}, {"node", k[kip::off_node]},
            {"version", hex(fmt::rd32(k + kip::off_version))},
            {"vigil0_entry", hex(fmt::rd64(k + kip::off_vigil0_entry))},
            {"roottask_entry", hex(fmt::rd64(k + kip::off_roottask_entry))},
            {"mbi", hex(fmt::rd64(k + kip::off_mbi))}};
  j["platform_name"] = std::string(reinterpret_cast<const char *>(k + kip::off_platform_name),
                                   strnlen(reinterpret_cast<const char *>(k + kip::off_platform_name), kip::platform_name_size));
  // The descriptors the loader wrote: the non-zero slots from the area's
  // start, within the slots the kernel declares and the page.
  uint32_t area = fmt::rd32(k + kip::off_md_area), slots = fmt::rd32(k + kip::off_md_slots);
  json mds = json::array();
  if (area >= kip::fixed_size && area < kip::page_size) {
    uint32_t fit = (kip::page_size - area) / kip::md_size;
    for (uint32_t i = 0; i < slots && i < fit; ++i) {
      uint64_t w0 = fmt::rd64(k + area + i * kip::md_size), w1 = fmt::rd64(k + area + i * kip::md_size + 8);
      if (!w0 && !w1) break;
      mds.push_back({hex(w0), hex(w1)});
    }
  }
  j["md_slots"] = slots;
  j["descriptors"] = mds;
  json id = json::object();
  for (const Reg_off &r : cpu_id_fields) id[r.name] = hex(fmt::rd64(k + r.off));
  j["cpu_id"] = id;
  return j;
}

json options_record(uint64_t pa) {
  uint8_t r[kopt::size];
  if (!sim_read(pa, sizeof r, r)) return nullptr;
  const std::string uart = hex_bytes(r + kopt::off_uart, kopt::uart_size);
  return {{"address", hex(pa)}, {"node", fmt::rd32(r + kopt::off_node)},
          {"magic_ok", fmt::rd32(r + kopt::off_magic) == kopt::magic},
          {"version", fmt::rd32(r + kopt::off_version)},
          {"flags", hex(fmt::rd32(r + kopt::off_flags))},
          {"kmemsize", fmt::rd32(r + kopt::off_kmemsize)},
          {"tbuf_entries", fmt::rd32(r + kopt::off_tbuf_entries)},
          {"out_buf", fmt::rd32(r + kopt::off_out_buf)},
          {"qmon_cmd", std::string(reinterpret_cast<const char *>(r + kopt::off_qmon_cmd),
                                   strnlen(reinterpret_cast<const char *>(r + kopt::off_qmon_cmd), kopt::qmon_cmd_size))},
          {"cpu_release_address", hex(fmt::rd64(r + kopt::off_cpu_release_address))},
          {"uart", uart}};
}

bool has_kip_magic(uint64_t pa) {
  auto m = sim_rd32(pa);
  return m && *m == kip::magic;
}

// The kernel's info pages and options records at their final place: the
// kernel's own segments (types 0x10, 0x11) moved by the load offset
// (entry - e_entry once the kernel was entered; otherwise where it was
// linked), else the magic scan of the Kern regions the loader uses itself
// for the info page; without an options segment the options follow each
// info page. Pages and records are listed while they lie in simulated RAM
// (and pages while they carry the magic), at most max_records of each.
void kernel_pages(const std::vector<Image_module> &mods, const Outcome &out,
                  const std::vector<Loader_region> &regions,
                  json *kips, json *opts) {
  const Image_module *kernel = nullptr;
  for (const Image_module &m : mods)
    if (m.kind == bimg::Kind_kernel) { kernel = &m; break; }
  if (!kernel) return;
  uint64_t entry = 0;
  std::vector<Segment> segs;
  if (!elf_segments(kernel->program(), kernel->program_size(), &entry, &segs)) return;
  const Segment *ks = segment(segs, elf::pt_kip), *os = segment(segs, elf::pt_kernel_options);
  std::vector<uint64_t> offsets;
  if (out.end == End::Kernel) offsets.push_back(out.entry - entry);
  offsets.push_back(0);

  std::vector<uint64_t> pages;
  std::optional<uint64_t> kip_off;   // where the info-page segment was found
  if (ks) {
    for (uint64_t off : offsets) {
      if (!has_kip_magic(ks->paddr + off)) continue;
      kip_off = off;
      for (uint64_t p = 0; ks->memsz >= kip::fixed_size && p <= ks->memsz - kip::fixed_size &&
                           pages.size() < max_records && has_kip_magic(ks->paddr + off + p);
           p += kip::page_size)
        pages.push_back(ks->paddr + off + p);
      break;
    }
  } else {
    for (const Loader_region &r : regions) {
      if (!pages.empty()) break;
      if (r.type != brec::Kern) continue;
      for (uint64_t a = (r.begin + 0xfff) & ~0xfffull; a >= r.begin && a < r.end; a += 0x1000)
        if (has_kip_magic(a)) { pages.push_back(a); break; }
    }
  }
  for (uint64_t p : pages) {
    json k = kip_page(p);
    if (!k.is_null()) kips->push_back(k);
    if (!os) {
      json r = options_record((p + kip::fixed_size + 0xfff) & ~0xfffull);
      if (!r.is_null()) opts->push_back(r);
    }
  }
  if (!os) return;
  // The options segment at the info pages' offset; with the info page
  // found by the scan, at the offset whose first record carries the magic.
  if (kip_off) offsets = {*kip_off};
  else if (ks) return;
  for (uint64_t off : offsets) {
    json first = options_record(os->paddr + off);
    if (first.is_null() || (!kip_off && !first["magic_ok"].get<bool>())) continue;
    for (uint64_t p = 0; os->memsz >= kopt::size && p <= os->memsz - kopt::size && opts->size() < max_records;
         p += kopt::size) {
      json r = options_record(os->paddr + off + p);
      if (r.is_null()) break;
      opts->push_back(r);
    }
    break;
  }
}

json mbi_block(uint64_t pa) {
  auto mods = sim_rd64(pa + mbi::off_mods);
  auto count = sim_rd32(pa + mbi::off_mods_count);
  if (!mods || !count) return nullptr;
  json entries = json::array();
  for (uint32_t i = 0; i < *count && i < 4096; ++i) {
    uint8_t e[mbi::entry_size];
    if (!sim_read(*mods + uint64_t(i) * mbi::entry_size, sizeof e, e)) break;
    json x = {{"kind", fmt::rd64(e + mbi::ent_off_kind)},
              {"start", hex(fmt::rd64(e + mbi::ent_off_start))},
              {"end", hex(fmt::rd64(e + mbi::ent_off_end))}};
    put_text(x, "cmdline", sim_string(fmt::rd64(e + mbi::ent_off_cmdline)));
    entries.push_back(x);
  }
  return {{"address", hex(pa)}, {"mods", hex(*mods)}, {"mods_count", *count}, {"entries", entries}};
}

} // namespace

int exit_status(const Outcome &o) {
  switch (o.end) {
  case End::Kernel: return 0;
  case End::Hang: return 4;   // 2 and 3 are usage and input errors
  case End::Exit: return 6;   // 5 is a followed kernel that did not pass
  default: return 1;
  }
}

json mmio_writes_json(size_t from) {
  json w = json::array();
  const std::vector<sim::Mmio_write> &all = sim::mmio_writes();
  for (size_t i = from; i < all.size(); ++i)
    w.push_back({{"address", hex(all[i].addr)}, {"width", all[i].width * 8}, {"value", hex(all[i].value)}});
  return w;
}

std::vector<Module_checksum> module_checksums(const Placed_image &img, const std::vector<Image_module> &mods) {
  std::vector<Module_checksum> out;
  uint64_t budget = img.bytes.size();
  for (const Image_module &m : mods) {
    Module_checksum c;
    c.recorded = m.recorded_md5;
    if (m.data && m.size <= budget) {
      budget -= m.size;
      c.stored = bimg::md5_hex(m.data, m.size);
    }
    out.push_back(std::move(c));
  }
  return out;
}

json make_report(const Outcome &outcome, const Placed_image &img, const char *platform,
                 const Loader_lists &lists, const std::vector<Module_checksum> &checksums) {
  json j;
  j["platform"] = platform;
  j["end"] = end_name(outcome.end);
  j["reason"] = outcome.reason;
  // What a person needs next, for a stop the tools recognise.
  if (outcome.end == End::Panic)
    if (const char *hint = panic_hints::hint_for(outcome.reason)) j["hint"] = hint;
  j["entry"] = hex(outcome.entry);
  j["console"] = sim::console();
  j["loader_image"] = {{"load_address", hex(img.load)}, {"size", hex(img.size)},
                       {"image_start", hex(img.image_start)}, {"data_end", hex(img.data_end)},
                       {"info_record", hex(img.info_record)}};
  j["ram"] = region_list(lists.ram);
  j["regions"] = region_list(lists.regions);
  // Only runs whose direct entry turned the MMU and caches on have this
  // key; the tables are the loader's zero data (inside ".bootstrap").
  const sim::Caches &c = sim::caches();
  if (c.turned_on)
    j["caches"] = {{"turned_on", c.turned_on}, {"turned_off", c.turned_off},
                   {"on_at_kernel_entry", c.on_at_kernel_entry}, {"mair", hex(c.mair)}};

  std::vector<Image_module> mods = image_modules(img);
  json kips = json::array(), opts = json::array();
  kernel_pages(mods, outcome, lists.regions, &kips, &opts);
  j["kip"] = kips;
  j["kernel_options"] = opts;

  // The block's address from the first info page; without one, the region
  // the block was placed in.
  std::optional<uint64_t> mbi_pa;
  if (!kips.empty()) {
    uint64_t a = std::stoull(kips[0]["mbi"].get<std::string>(), nullptr, 16);
    if (a) mbi_pa = a;
  }
  if (!mbi_pa)
    for (const Loader_region &r : lists.regions)
      if (r.name == ".mbi_rt") { mbi_pa = r.begin; break; }
  j["mbi"] = mbi_pa ? mbi_block(*mbi_pa) : json(nullptr);

  // Modules where the loader's records say they lie after the run. The
  // bytes hashed stay within what a sound image can hold (each module's
  // bytes once after the run, as once before it in checksums, and what
  // its compressed modules decode to); past that budget, or outside
  // simulated RAM, an md5 is null.
  json ma = json::array();
  uint64_t budget = img.bytes.size();
  for (const Image_module &m : mods) budget += m.decoded.size();
  auto hashed = [&budget](const uint8_t *p, uint64_t n) -> json {
    if (!p || n > budget) return nullptr;
    budget -= n;
    return bimg::md5_hex(p, size_t(n));
  };
  for (size_t k = 0; k < mods.size(); ++k) {
    const Image_module &m = mods[k];
    uint8_t rec[bimg::record_size];
    if (!sim_read(m.record, sizeof rec, rec)) continue;
    const bimg::Record r = bimg::read_record(rec, m.record);
    // A compressed module is its decoded bytes once the loader has placed
    // it: its record then points elsewhere than into the image (the block
    // is found outside every frame).
    const uint64_t start = m.record + r.data;
    const bool placed = r.compressed() && m.data && start != img.load + uint64_t(m.data - img.bytes.data());
    const uint64_t size = placed ? r.usize : r.size, end = start + size;
    json e = {{"index", m.index}, {"kind", m.kind}};
    put_text(e, "name", m.name);
    put_text(e, "cmdline", m.cmdline);
    e["start"] = hex(start);
    e["end"] = hex(end);
    if (r.compressed()) {
      e["compression"] = bimg::compression_name(r.compression);
      e["stored_size"] = r.size;
      e["decoded_size"] = r.usize;
      e["decoded"] = placed;
    }
    bool in_ram = end >= start && sim::is_ram(start, size ? size : 1);
    e["md5"] = in_ram ? hashed(port::phys_bytes(start), size) : json(nullptr);
    // The recorded MD5 and whether the image's bytes still match it.
    const Module_checksum c = k < checksums.size() ? checksums[k] : Module_checksum{};
    e["md5_as_stored"] = c.stored ? json(*c.stored) : json(nullptr);
    put_text(e, "md5_recorded", c.recorded ? json(*c.recorded) : json(nullptr));
    e["md5_matches"] = c.matches() ? json(*c.matches()) : json(nullptr);
    ma.push_back(e);
  }
  j["modules"] = ma;

  j["mmio_writes"] = mmio_writes_json();

  const sim::Exit_call &x = sim::firmware().exit;
  if (x.called) {
    std::string data;
    for (char16_t c : x.data) data += c < 0x80 ? char(c) : '?';
    json e = {{"status", hex(x.status)}};
    put_text(e, "exit_data", data);
    j["exit"] = e;
  }
  json counts = try_counts();
  if (!counts.empty()) j["tries"] = counts;

  const sim::Tcg2 &t = sim::firmware().tcg2;
  if (t.offered) {
    json tpm, pcrs, calls = json::array();
    const std::pair<const char *, uint16_t> banks[] = {
        {"sha1", tcg2::alg_sha1}, {"sha256", tcg2::alg_sha256}, {"sha384", tcg2::alg_sha384}};
    for (const auto &b : banks)
      for (uint32_t pcr : {9u, 12u}) pcrs[b.first][std::to_string(pcr)] = hex_bytes(sim::tcg2_pcr(b.second, pcr));
    for (const sim::Tcg2_call &c : t.calls)
      calls.push_back({{"pcr", c.pcr}, {"type", c.type}, {"size", c.hashed.size()},
                       {"event_data", hex_bytes(c.event_data)}, {"status", hex(c.status)}});
    tpm["pcrs"] = pcrs;
    tpm["events"] = calls;
    tpm["log_size"] = t.log_size;
    j["tpm"] = tpm;
  }
  return j;
}

} // namespace qvsim
