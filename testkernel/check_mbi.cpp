// The module information block: header, entries, kinds, command lines, and
// every module's bytes against the trailer it carries.
#include "check.h"
#include "context.h"
#include "trailer.h"

namespace tk {
namespace {

// A flattened device tree starts with this word in big-endian order, so it is compared with what
// fmt::rd32be returns, not fmt::rd32.
constexpr uint32_t fdt_magic = 0xd00dfeed;

bool zero_bytes(const uint8_t *p, uint64_t n)
{
  for (uint64_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// The command line copy must lie inside the block, behind the entries,
// 8-byte aligned and NUL-terminated there.
bool cmdline_sane(const Context &c, uint64_t p, const Md *block)
{
  // The first address behind the entry table, worked out from c.n_mods; check_mbi must therefore
  // have set the count before it calls this.
  uint64_t first = c.mbi + mbi::header_size + uint64_t(c.n_mods) * mbi::entry_size;
  // With no descriptor around the block there is no upper bound to scan to, so a null block fails
  // at once. block->last is inclusive, hence "p > block->last" here and "<=" in the loop.
  if (!block || p < first || p > block->last || (p & 7)) return false;
  for (uint64_t a = p; a <= block->last; ++a)
    if (*phys<const char>(a) == 0) return true;
  return false;
}

// The first word of the command line equals the name, or ends in "/name".
bool names_module(const char *cmdline, const char *name)
{
  // A longer first word is cut to 127 characters by first_word, and the name is then compared with
  // the end of the cut text.
  char word[128];
  first_word(cmdline, word, sizeof word);
  uint64_t wl = strlen(word), nl = strlen(name);
  if (wl < nl) return false;
  // Compares the tail of the word: for "boot/abc" and "abc" it starts at index 5, and the
  // character at index 4 must then be '/'. "xabc" has the same tail but is refused. Equal lengths
  // are accepted before word[wl - nl - 1] is evaluated, which would otherwise index in front of
  // the array.
  if (!streq(word + wl - nl, name)) return false;
  return wl == nl || word[wl - nl - 1] == '/';
}

// Under "-presetmem=" a program's file is free RAM once loaded: from its
// start to the end of its last page it holds the preset byte.
void check_released_file(const Context &c, unsigned i)
{
  const Mod &m = c.mods[i];
  char word[48];
  first_word(phys<const char>(m.cmdline), word, sizeof word);
  // Rounds up to a 4 KiB boundary: 0x1234 becomes 0x2000, while 0x2000 stays. The RAM test below
  // uses this rounded end because the loop reads that far, beyond the file itself.
  uint64_t end = (m.end + 0xfff) & ~0xfffull;
  if (m.end <= m.start || !in_ram(c, m.start, end - m.start)) {
    check(false, Id("mod_%u_in_ram", i), "module %u '%s': [%lx, %lx) in RAM", i, word, m.start, m.end);
    return;
  }
  uint64_t bad = 0;
  for (uint64_t a = m.start; a < end && !bad; ++a)
    if (*phys<const uint8_t>(a) != uint8_t(c.exp.preset)) bad = a;
  check(!bad, Id("mod_%u_preset", i),
        "module %u '%s': released file [%lx, %lx) preset with %02x", i, word, m.start, end, unsigned(c.exp.preset));
  if (bad) info("module %u '%s': first byte not preset at %lx", i, word, bad);
  // Only the first byte of the file is looked up: no descriptor other than RAM may hold it.
  check(!typed_overlap(c, m.start, m.start), Id("mod_%u_released", i),
        "module %u '%s': file released after loading", i, word);
}

void check_image_module(const Context &c, unsigned i)
{
  const Mod &m = c.mods[i];
  // A preset run overwrites the files of the loaded programs, trailer included, so there is
  // nothing left to take a CRC of. Kind 0 modules keep their bytes and go through the trailer
  // checks below in either case.
  if (m.kind != 0 && c.exp.preset >= 0) {
    check_released_file(c, i);
    return;
  }
  const char *cmd = phys<const char>(m.cmdline);
  uint64_t size = m.end - m.start;
  char word[48];
  first_word(cmd, word, sizeof word);
  // The size test keeps the trailer pointer, computed back from the end of the module, from
  // landing in front of its first byte.
  if (!in_ram(c, m.start, size) || size < TK_TRAILER_SIZE) {
    check(false, Id("mod_%u_in_ram", i),
          "module %u '%s': [%lx, %lx) in RAM and large enough for a trailer", i, word, m.start, m.end);
    return;
  }
  const uint8_t *data = phys<const uint8_t>(m.start);
  const uint8_t *t = data + size - TK_TRAILER_SIZE;
  bool magic = true;
  for (unsigned k = 0; k < 8; ++k)
    if (t[TK_TRAILER_OFF_MAGIC + k] != uint8_t(TK_TRAILER_MAGIC[k])) magic = false;
  if (!magic) {
    check(false, Id("mod_%u_trailer", i), "module %u '%s' carries a test-module trailer", i, word);
    return;
  }
  char name[TK_TRAILER_NAME_SIZE];
  for (unsigned k = 0; k < TK_TRAILER_NAME_SIZE; ++k) name[k] = char(t[TK_TRAILER_OFF_NAME + k]);
  // The name field may be filled to its last byte; forcing a NUL there bounds the string functions
  // and the %s output that follow.
  name[TK_TRAILER_NAME_SIZE - 1] = 0;
  uint32_t len = fmt::rd32(t + TK_TRAILER_OFF_LENGTH), want = fmt::rd32(t + TK_TRAILER_OFF_CRC);
  // The CRC is taken only if the length field matches the module's real size, since a wrong length
  // could lead the read past the module. The 0 used otherwise cannot pass, because the check tests
  // the length again.
  uint32_t got = len == size - TK_TRAILER_SIZE ? tk_crc32(data, len) : 0;
  check(len == size - TK_TRAILER_SIZE && got == want, Id("mod_%u_crc", i),
        "module %u '%s': %lu bytes at %lx, crc32 %08x (%08x)", i, name, size - TK_TRAILER_SIZE, m.start, got, want);
  check(names_module(cmd, name), Id("mod_%u_cmdline", i), "module %u: command line \"%s\" names '%s'", i, cmd, name);
  // Distance from the end of the module to the next page boundary: for an end of 0x1234 it is
  // 0xdcc, which leads to 0x2000. An end already on a boundary gives 0, and the tail checks then
  // pass without reading anything.
  uint64_t tail = (0 - m.end) & 0xfff;
  if (c.exp.preset < 0) {
    check(zero_bytes(phys<const uint8_t>(m.end), tail), Id("mod_%u_tail", i),
          "module %u '%s': %lu bytes behind it up to the page end zero", i, name, tail);
  } else {
    // The tail is free RAM: presetting reaches it.
    bool preset = true;
    for (uint64_t k = 0; k < tail; ++k)
      if (*phys<const uint8_t>(m.end + k) != uint8_t(c.exp.preset)) preset = false;
    check(preset, Id("mod_%u_tail", i),
          "module %u '%s': %lu bytes behind it up to the page end preset with %02x", i, name, tail,
          unsigned(c.exp.preset));
  }
  if (m.kind == 0) {
    const Md *d = covering(c, kip::Md_root, 7, m.start, m.end - 1);
    check(d && !d->flag, Id("mod_%u_described", i), "module %u '%s' described as root/7", i, name);
  } else {
    // The ELF file of a loaded program is released after loading.
    check(!typed_overlap(c, m.start, m.start), Id("mod_%u_released", i),
          "module %u '%s': file released after loading", i, name);
  }
}

void check_fdt_module(const Context &c, unsigned i)
{
  const Mod &m = c.mods[i];
  // The tree is read only after this test; otherwise both words stay 0 and the check fails through
  // ok. The word at offset 4 is the tree's total size, which must equal the module's length
  // exactly.
  bool ok = m.kind == 0 && in_ram(c, m.start, 40);
  uint32_t magic = ok ? fmt::rd32be(phys<const uint8_t>(m.start)) : 0;
  uint32_t total = ok ? fmt::rd32be(phys<const uint8_t>(m.start) + 4) : 0;
  check(ok && magic == fdt_magic && m.end - m.start == total, Id("mod_%u_fdt", i),
        "module %u .fdt: tree at %lx, %u bytes", i, m.start, total);
}

} // namespace

// The whole command line has to match, so ".fdt" followed by an argument counts as an image
// module. The pointer is followed unchecked; check_mbi validates the command lines before it calls
// anything that relies on them.
bool is_internal_module(const Mod &m)
{
  const char *cmd = phys<const char>(m.cmdline);
  return streq(cmd, ".fdt") || streq(cmd, ".tcg_log");
}

unsigned image_module_count(const Context &c)
{
  unsigned n = 0;
  for (unsigned i = 0; i < c.n_mods; ++i)
    if (!is_internal_module(c.mods[i])) ++n;
  return n;
}

// Stops at a space, at the NUL or when out is full: a size of 48 keeps at most 47 characters. An
// empty line or a leading space gives an empty word. size must be at least 1, as the NUL is
// written in any case.
void first_word(const char *cmdline, char *out, unsigned size)
{
  unsigned n = 0;
  while (cmdline[n] && cmdline[n] != ' ' && n + 1 < size) { out[n] = cmdline[n]; ++n; }
  out[n] = 0;
}

// Decodes the block into c.mods, c.n_mods and c.first_of_kind, then parses the kernel's command
// line into c.exp. It has to run before check_programs, check_options and check_preset, which take
// their expectations from there. Clearing c.mbi makes check_programs return early.
void check_mbi(Context &c)
{
  if (!c.mbi || !in_ram(c, c.mbi, 4096)) {
    check(false, "mbi_in_ram", "module information block at %lx lies in RAM", c.mbi);
    c.mbi = 0;
    return;
  }
  const uint8_t *b = phys<const uint8_t>(c.mbi);
  const Md *block = covering(c, kip::Md_root, 7, c.mbi, c.mbi + 4095);
  check(block && !block->flag, "mbi_described", "module information block described as root/7");
  uint64_t mods = fmt::rd64(b + mbi::off_mods);
  uint32_t count = fmt::rd32(b + mbi::off_mods_count);
  check(mods == c.mbi + mbi::header_size && zero_bytes(b, 16) && zero_bytes(b + 0x1c, 20) && count >= 3 &&
            count <= Context::max_mods,
        "mbi_header", "module information block header: %u entries at %lx", count, mods);
  // Looser than the check above: one or two entries are reported as a failure but still decoded.
  // Only a table that is misplaced, empty, too large for c.mods or outside RAM ends the work here.
  if (mods != c.mbi + mbi::header_size || count < 1 || count > Context::max_mods ||
      !in_ram(c, mods, uint64_t(count) * mbi::entry_size)) {
    c.mbi = 0;
    return;
  }
  c.n_mods = count;
  for (unsigned i = 0; i < count; ++i) {
    const uint8_t *e = b + mbi::header_size + i * mbi::entry_size;
    Mod &m = c.mods[i];
    m = Mod{fmt::rd64(e + mbi::ent_off_kind), fmt::rd64(e + mbi::ent_off_start), fmt::rd64(e + mbi::ent_off_end),
            fmt::rd64(e + mbi::ent_off_cmdline)};
    // The first entry of a kind wins, and later duplicates leave the index alone. The test against
    // 4 also keeps an unexpected kind from indexing outside the array.
    if (m.kind < 4 && c.first_of_kind[m.kind] < 0) c.first_of_kind[m.kind] = int(i);
  }

  // Kernel, root pager, root task first, then the other modules.
  bool order = c.mods[0].kind == 1 && count >= 3 && c.mods[1].kind == 2 && c.mods[2].kind == 3;
  for (unsigned i = 3; i < count; ++i)
    if (c.mods[i].kind != 0) order = false;
  // A 9 is printed in place of the kind of an entry that does not exist.
  check(order, "mbi_kinds", "entry kinds: kernel, root pager, root task, then kind 0 (%lu %lu %lu ...)", c.mods[0].kind,
        count > 1 ? c.mods[1].kind : 9, count > 2 ? c.mods[2].kind : 9);

  bool sane = true;
  for (unsigned i = 0; i < count; ++i)
    if (!cmdline_sane(c, c.mods[i].cmdline, block)) sane = false;
  check(sane, "mbi_cmdlines", "every command line is a NUL-terminated copy inside the block");
  // Everything below follows the command line pointers, so one bad pointer ends the function and
  // leaves c.cmdline and c.exp as they were.
  if (!sane) return;

  c.cmdline = phys<const char>(c.mods[0].cmdline);
  // Must precede the loop over the modules, because check_image_module chooses between zero and
  // preset bytes by c.exp.preset.
  c.exp = parse_cmdline(c.cmdline);
  info("kernel command line: \"%s\"", c.cmdline);
  unsigned event_logs = 0;
  for (unsigned i = 0; i < count; ++i) {
    const char *cmd = phys<const char>(c.mods[i].cmdline);
    if (streq(cmd, ".fdt")) check_fdt_module(c, i);
    else if (streq(cmd, ".tcg_log")) { check_event_log_module(c, i); ++event_logs; }
    else check_image_module(c, i);
  }
  // Without -tk_tcglog the number of logs is not judged, though each one found has been checked
  // above.
  if (c.exp.tcglog) check(event_logs == 1, Id("tcglog_module"), "one .tcg_log module (%u)", event_logs);
}

} // namespace tk
