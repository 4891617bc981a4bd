/*
 * Turns the kernel command line into an Expected record that the checks compare with what the
 * loader passed on. parse_cmdline looks up each option on its own with a substring search, so the
 * order of options on the line does not matter. Numbers go through parse_digits, wrapped by
 * parse_long for signed values and parse_ulong for unsigned ones; both report missing digits with
 * a null end pointer. Options that take ranges may be repeated and fill fixed-size arrays, with a
 * syntax flag cleared for what does not parse or fit.
 */
#include "cmdline.h"

namespace tk {
namespace {

struct Flag { const char *text; uint32_t bit; };
// The leading blank means that an option at the very start of the line is not found. What follows
// the text is not looked at, so " -waitfoo" sets 0x1 too.
constexpr Flag flag_options[] = {
  {" -wait", 0x1},         {" -serial_esc", 0x2}, {" -noserial", 0x4},   {" -noscreen", 0x8},
  {" -esc", 0x10},         {" -noqmon", 0x20},    {" -nohlt", 0x80},     {" -apic", 0x100},
  {" -loadcnt", 0x200},    {" -watchdog", 0x400}, {" -irq0", 0x2000},    {" -nosfn", 0x8000},
  {" -qmon_never_stop", 0x10000},
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

unsigned digit(char c)
{
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'a' && c <= 'z') return unsigned(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return unsigned(c - 'A' + 10);
  // Larger than any base, so it ends the digit loop; a letter such as 'g' yields 16 and ends it as
  // well.
  return 99;
}

// Digits in base 0 form; saturates at all ones.
uint64_t parse_digits(const char *s, const char **end, bool *overflow)
{
  unsigned base = 10;
  // The prefix counts only with a hex digit behind it: "0x1f" is 31, but "0xg" is read as octal 0
  // and stops at the 'x'.
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit(s[2]) < 16) { base = 16; s += 2; }
  else if (s[0] == '0') base = 8;
  uint64_t v = 0;
  *overflow = false;
  const char *start = s;
  while (digit(*s) < base) {
    uint64_t d = digit(*s++);
    // Tested before multiplying, so v never wraps. The loop goes on after an overflow to leave
    // *end behind the last digit.
    if (v > (~0ull - d) / base) *overflow = true;
    else v = v * base + d;
  }
  *end = s;
  if (s == start) *end = nullptr;
  return *overflow ? ~0ull : v;
}

// A value option: the text must be followed by a blank or '='.
bool value_option(const char *cmdline, const char *opt, uint32_t *out)
{
  // Only the first occurrence is considered, and *out stays untouched on false. The value is cut
  // to 32 bits, so -1 becomes 0xffffffff.
  const char *p = find(cmdline, opt);
  if (!p) return false;
  p += strlen(opt);
  if (*p != ' ' && *p != '=') return false;
  *out = uint32_t(parse_long(p + 1, nullptr));
  return true;
}

// At the start of the command line or after a whitespace character.
const char *find_word(const char *cmdline, const char *opt)
{
  for (const char *p = cmdline; (p = find(p, opt)); ++p)
    if (p == cmdline || is_space(p[-1])) return p;
  return nullptr;
}

} // namespace

const char *find(const char *hay, const char *needle)
{
  for (; *hay; ++hay) {
    unsigned i = 0;
    while (needle[i] && hay[i] == needle[i]) ++i;
    if (!needle[i]) return hay;
  }
  return *needle ? nullptr : hay;
}

uint64_t strlen(const char *s)
{
  uint64_t n = 0;
  while (s[n]) ++n;
  return n;
}

bool streq(const char *a, const char *b)
{
  while (*a && *a == *b) { ++a; ++b; }
  // Equal only if both ended together: "ab" and "abc" stop at NUL against 'c'.
  return *a == *b;
}

int64_t parse_long(const char *s, const char **end)
{
  while (is_space(*s)) ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  bool overflow;
  const char *e;
  uint64_t v = parse_digits(s, &e, &overflow);
  if (end) *end = e;
  if (!e) return 0;
  // strtol's clamping: LONG_MAX, LONG_MIN.
  if (!neg) return (overflow || v > 0x7fffffffffffffffull) ? int64_t(0x7fffffffffffffffull) : int64_t(v);
  if (overflow || v > 0x8000000000000000ull) return int64_t(0x8000000000000000ull);
  // Negated as unsigned, so a magnitude of 0x8000000000000000 gives LONG_MIN without signed
  // overflow.
  return int64_t(0 - v);
}

// Accepts neither leading blanks nor a sign: "-5" gives 0 and a null *end.
uint64_t parse_ulong(const char *s, const char **end)
{
  bool overflow;
  const char *e;
  uint64_t v = parse_digits(s, &e, &overflow);
  if (end) *end = e;
  return e ? v : 0;
}

Expected parse_cmdline(const char *cmdline)
{
  Expected e;
  for (const Flag &f : flag_options)
    if (find(cmdline, f.text)) e.flags |= f.bit;
  // The flag is set even when no number follows; the value is then 0.
  if (value_option(cmdline, " -kmemsize", &e.kmemsize)) e.flags |= 0x20000;
  if (value_option(cmdline, " -tbuf_entries", &e.tbuf_entries)) e.flags |= 0x40000;
  if (value_option(cmdline, " -out_buf", &e.out_buf)) e.flags |= 0x80000;

  if (const char *q = find(cmdline, " -qmon_cmd")) {
    q += strlen(" -qmon_cmd");
    if (*q == ' ' || *q == '=') {
      e.flags |= 0x800000;
      e.qmon_cmd_given = true;
      ++q;
      unsigned n = 0;
      // The text ends at the first space, quotes have no effect, and 127 characters leave room for
      // the NUL.
      while (n < 127 && q[n] && q[n] != ' ') { e.qmon_cmd[n] = q[n]; ++n; }
      e.qmon_cmd[n] = 0;
    }
  }

  if (const char *u = find_word(cmdline, "-utest_opts=")) {
    e.utest_given = true;
    // Points into the command line rather than copying, so that text must outlive the record.
    e.utest_value = u + strlen("-utest_opts=");
    while (e.utest_value[e.utest_len] && !is_space(e.utest_value[e.utest_len])) ++e.utest_len;
  }

  // Each pass resumes behind the option just found. A malformed or surplus range is dropped and
  // clears ram_syntax_ok, while ranges already stored remain.
  for (const char *p = cmdline; (p = find(p, " -tk_ram=")); ) {
    p += strlen(" -tk_ram=");
    const char *end;
    uint64_t base = parse_ulong(p, &end);
    if (!end || *end != ':' || e.n_ram == Expected::max_ram) { e.ram_syntax_ok = false; continue; }
    uint64_t size = parse_ulong(end + 1, &end);
    if (!end) { e.ram_syntax_ok = false; continue; }
    e.ram_base[e.n_ram] = base;
    e.ram_size[e.n_ram++] = size;
  }
  if (const char *p = find(cmdline, " -tk_release=")) e.release = parse_ulong(p + strlen(" -tk_release="), nullptr);
  if (find(cmdline, " -tk_loader_noserial")) e.loader_noserial = true;
  if (const char *p = find(cmdline, " -tk_mods=")) e.mods = int(parse_ulong(p + strlen(" -tk_mods="), nullptr));
  if (const char *p = find(cmdline, " -tk_el=")) e.el = int(parse_ulong(p + strlen(" -tk_el="), nullptr));
  // The mask keeps the result in 0 to 255, so a preset that was asked for is never negative: 0x1ff
  // becomes 0xff.
  if (const char *p = find(cmdline, " -tk_preset=")) e.preset = int(parse_ulong(p + strlen(" -tk_preset="), nullptr) & 0xff);
  for (const char *p = cmdline; (p = find(p, " -tk_free=")); ) {
    p += strlen(" -tk_free=");
    const char *end;
    uint64_t base = parse_ulong(p, &end);
    if (!end || *end != ':' || e.n_free == Expected::max_free) { e.free_syntax_ok = false; continue; }
    uint64_t size = parse_ulong(end + 1, &end);
    if (!end) { e.free_syntax_ok = false; continue; }
    e.free_base[e.n_free] = base;
    e.free_size[e.n_free++] = size;
  }
  if (find(cmdline, " -tk_fdt")) e.fdt = true;
  if (find(cmdline, " -tk_tcglog")) e.tcglog = true;
  if (find(cmdline, " -tk_mmu_off")) e.mmu_off = true;
  if (find(cmdline, " -tk_reset")) e.reset = true;
  for (const char *p = cmdline; (p = find(p, " -tk_arch=")); ) {
    p += strlen(" -tk_arch=");
    const char *end;
    uint64_t base = parse_ulong(p, &end);
    if (!end || *end != ':' || e.n_arch == Expected::max_arch) { e.arch_syntax_ok = false; continue; }
    uint64_t size = parse_ulong(end + 1, &end);
    // A zero size is refused here, whereas for -tk_free it is stored and reported by check_preset.
    if (!end || size == 0) { e.arch_syntax_ok = false; continue; }
    e.arch_base[e.n_arch] = base;
    e.arch_size[e.n_arch++] = size;
  }
  return e;
}

} // namespace tk
