// The TPM event log the loader hands over as ".tcg_log": in RAM, described
// as root/7, a crypto-agile log whose records fill it exactly and end in
// the loader's measurements (formats/boot_measurements.h): one tagged
// contents event in PCR 9 per image module, then the loader command line
// and every module's command line in PCR 12, in the order of the module
// information block. The digests are the host's to check: with -tk_tcglog
// the log is printed as "tcglog: HEX" lines, 64 bytes each.
#include "check.h"
#include "console.h"
#include "context.h"
#include "formats/boot_measurements.h"
#include "formats/tcg2.h"

namespace tk {
namespace {

constexpr unsigned max_records = 4096;

bool same_bytes(const uint8_t *a, const char *b, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    if (a[i] != uint8_t(b[i])) return false;
  return true;
}

void dump(const uint8_t *log, uint64_t size) {
  static const char hex[] = "0123456789abcdef";
  for (uint64_t at = 0; at < size; at += 64) {
    puts("tcglog: ");
    for (uint64_t i = at; i < size && i < at + 64; ++i) {
      putc(hex[log[i] >> 4]);
      putc(hex[log[i] & 15]);
    }
    putc('\n');
  }
}

// The loader's records: the last 2n + 1 of the log for n image modules.
void check_loader_records(const Context &c, const tcg2::Record *rec, unsigned count) {
  const unsigned n = image_module_count(c);
  if (!check(count >= 2 * n + 1, Id("tcglog_room"), "event log: %u records, room for the loader's %u", count, 2 * n + 1)) return;
  const tcg2::Record *r = rec + count - (2 * n + 1);
  bool contents = true;
  unsigned entry = 0;
  for (unsigned k = 0; k < n; ++k, ++r) {
    while (is_internal_module(c.mods[entry])) ++entry;
    ++entry;
    contents = contents && r->pcr == measure::pcr_contents && r->type == tcg2::ev_event_tag &&
               r->data_size > tcg2::tag_off_data && fmt::rd32(r->data + tcg2::tag_off_id) == measure::module_tag &&
               fmt::rd32(r->data + tcg2::tag_off_size) == r->data_size - tcg2::tag_off_data;
  }
  check(contents, Id("tcglog_contents"), "event log: %u module contents events in PCR %u, tagged %08x with the module's name", n,
        measure::pcr_contents, measure::module_tag);
  const bool loader = r->pcr == measure::pcr_cmdlines && r->type == tcg2::ev_ipl && r->data_size >= 9 &&
                      same_bytes(r->data, "bootstrap", 9);
  check(loader, Id("tcglog_loader_cmdline"), "event log: the loader command line in PCR %u", measure::pcr_cmdlines);
  ++r;
  bool cmdlines = true;
  entry = 0;
  for (unsigned k = 0; k < n; ++k, ++r) {
    while (is_internal_module(c.mods[entry])) ++entry;
    const char *cmd = phys<const char>(c.mods[entry++].cmdline);
    cmdlines = cmdlines && r->pcr == measure::pcr_cmdlines && r->type == tcg2::ev_ipl &&
               r->data_size == strlen(cmd) && same_bytes(r->data, cmd, r->data_size);
  }
  check(cmdlines, Id("tcglog_cmdlines"), "event log: then the %u module command lines in PCR %u, in entry order", n,
        measure::pcr_cmdlines);
}

} // namespace

// Checked whenever the firmware's TPM made the loader hand it over;
// -tk_tcglog demands it (check_mbi) and asks for the dump.
void check_event_log_module(const Context &c, unsigned i) {
  const Mod &m = c.mods[i];
  const uint64_t size = m.end - m.start;
  if (!check(m.kind == 0 && m.end > m.start && in_ram(c, m.start, size), Id("tcglog_in_ram"), "module %u .tcg_log: %lu bytes at %lx", i,
             size, m.start))
    return;
  const Md *d = covering(c, kip::Md_root, 7, m.start, m.end - 1);
  check(d && !d->flag, Id("tcglog_described"), "module %u .tcg_log described as root/7", i);
  const uint8_t *log = phys<const uint8_t>(m.start);
  tcg2::Digest_sizes sizes;
  uint64_t at = tcg2::first_record(log, size, &sizes);
  if (!check(at != 0, Id("tcglog_spec_id"), "event log begins with the Spec ID Event03 record (%u algorithms)", sizes.count)) return;
  static tcg2::Record rec[max_records];
  unsigned count = 0;
  while (at < size && count < max_records) {
    const uint64_t n = tcg2::read_record(log + at, size - at, sizes, &rec[count]);
    if (n == 0) break;
    at += n;
    ++count;
  }
  if (check(at == size, Id("tcglog_records"), "event log: %u records fill its %lu bytes", count, size))
    check_loader_records(c, rec, count);
  if (c.exp.tcglog) dump(log, size);
}

} // namespace tk
