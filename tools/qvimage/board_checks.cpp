#include "board_checks.h"

#include "elf_programs.h"
#include "file_io.h"
#include "kernel_info_page_check.h"
#include "loaded_kernel.h"
#include "module_compression.h"

#include "boards/boards.h"
#include "formats/boot_limits.h"
#include "formats/boot_tries.h"
#include "formats/format_error.h"
#include "formats/stub_identity.h"
#include "tools/board_list.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvimage {

namespace {

// With an inclusive end a range can reach 0xffffffffffffffff, where an exclusive end would wrap to
// 0. An empty range cannot be expressed, so a size must be known to be nonzero before it becomes a
// Range.
struct Range {
  uint64_t begin, last;   // inclusive
};

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
  return b;
}

std::string text(const Range &r) { return "[" + hex(r.begin) + ", " + hex(r.last) + "]"; }

// The range must fit into one bank. That is why mem_options merges touching banks: with [0x0,
// 0xfff] and [0x1000, 0x1fff] kept apart, [0x800, 0x17ff] would count as outside.
bool inside(const Range &r, const std::vector<Range> &banks) {
  return std::any_of(banks.begin(), banks.end(), [&](const Range &b) { return r.begin >= b.begin && r.last <= b.last; });
}

bool overlap(const Range &a, const Range &b) { return a.begin <= b.last && b.begin <= a.last; }

// The loader jumps to the kernel's entry point: it must lie in the loaded
// kernel (else the loader stops) and be an instruction's address (else the
// processor faults at the jump, before the kernel's first instruction).
void check_kernel_entry(const std::string &label, const Elf_program &elf, const uint8_t *file, Findings *f) {
  const uint64_t e = elf.entry;
  if (!Loaded_kernel(elf, file).holds(e, 4))
    f->errors.push_back(label + ": its entry point " + hex(e) +
                        " lies outside its loadable segments; the loader stops with \"kernel entry at " +
                        hex(e).substr(2) + " lies outside the loaded kernel\"");
  else if (e % 4)
    f->errors.push_back(label + ": its entry point " + hex(e) +
                        " is not 4-byte aligned: the processor faults at the loader's jump there, before the "
                        "kernel's first instruction");
}

// A number as the loader reads it in "-mem=": C syntax, K/k/M/G suffix;
// no digits at all read as 0, the overflow result fails.
bool parse_size(const char *s, uint64_t *v, const char **end) {
  char *stop;
  errno = 0;
  unsigned long long n = std::strtoull(s, &stop, 0);
  if (errno || n == ~0ull)
    return false;
  unsigned shift = *stop == 'G' ? 30 : *stop == 'M' ? 20 : (*stop == 'K' || *stop == 'k') ? 10 : 0;
  if (shift) {
    if (n > (~0ull >> shift))
      return false;
    n <<= shift;
    ++stop;
  }
  *v = n;
  *end = stop;
  return true;
}

// The RAM of the loader command line's "-mem=SIZE@BASE" options, merged
// where banks touch (the loader's RAM list does the same). An option with
// nothing that reads as a number behind the at sign is noted in warnings:
// the loader takes its base as 0.
std::vector<Range> mem_options(const std::string &cmdline, Findings *f) {
  std::vector<std::string> *warnings = &f->warnings;
  std::vector<Range> banks;
  const char *c = cmdline.c_str();
  for (const char *p = std::strstr(c, "-mem="); p; p = std::strstr(p + 1, "-mem=")) {
    if (p != c && !std::isspace((unsigned char)p[-1]))
      continue;
    uint64_t size, base;
    const char *end;
    if (!parse_size(p + 5, &size, &end) || size == 0 || *end != '@')
      continue;
    const char *at = end + 1;
    if (!parse_size(at, &base, &end) || size - 1 > ~0ull - base)
      continue;
    if (end == at)
      warnings->push_back("'" + std::string(p, std::strcspn(p, " \t")) +
                          "' has no address behind '@': the loader places that RAM at address 0");
    banks.push_back({base, base + size - 1});
  }
  std::sort(banks.begin(), banks.end(), [](const Range &a, const Range &b) { return a.begin < b.begin; });
  // The loader adds each range to its RAM list, which refuses an overlap.
  // It ignores a range past the processor's physical addresses, which end
  // at 4 GiB at the least: above that, only a warning.
  const Range *reach = nullptr;   // of the ranges so far, the one that ends last
  for (const Range &b : banks) {
    if (reach && b.begin <= reach->last) {
      const std::string m = "the loader command line's -mem= ranges " + text(*reach) + " and " + text(b) +
          " overlap; the loader stops with \"region overlap\"";
      if (std::max(reach->last, b.last) <= 0xffffffffull)
        f->errors.push_back(m);
      else
        warnings->push_back(m + " unless the processor's physical addresses end below one of them");
      break;
    }
    if (!reach || b.last > reach->last) reach = &b;
  }
  std::vector<Range> merged;
  for (const Range &b : banks)
    if (!merged.empty() && b.begin <= merged.back().last + 1)
      merged.back().last = std::max(merged.back().last, b.last);
    else
      merged.push_back(b);
  return merged;
}

// The loader's reading of a word-valued option (loader/options.cpp): only
// the first occurrence at the start of the command line or after a
// whitespace character counts; its value runs to the next whitespace.
const char *loader_option(const char *cmdline, const char *option) {
  for (const char *p = std::strstr(cmdline, option); p; p = std::strstr(p + 1, option))
    if (p == cmdline || std::isspace((unsigned char)p[-1]))
      return p;
  return nullptr;
}

std::string word_at(const char *s) {
  size_t n = 0;
  while (s[n] && !std::isspace((unsigned char)s[n]))
    ++n;
  return std::string(s, n);
}

// "-slot=" as the loader takes it for counting (loader/boot_tries.cpp).
bool usable_slot(const char *cmdline) {
  const char *p = loader_option(cmdline, "-slot=");
  if (!p)
    return false;
  const std::string name = word_at(p + 6);
  return !name.empty() && name.size() <= tries::max_slot_name &&
         std::all_of(name.begin(), name.end(), tries::slot_name_char);
}

Range range_of(const boards::Bank &b) { return {b.base, b.last()}; }

// RAM of the platform's usual machine, for when the loader takes RAM from a
// device tree or the firmware (an unknown platform: the default one's).
std::vector<Range> default_ram(const std::string &platform, std::string *what) {
  const boards::Board *b = qvtool::find_board(platform);
  if (!b)
    b = qvtool::find_board(default_platform);
  *what = b->ram_named;
  std::vector<Range> ram;
  for (unsigned i = 0; i < b->ram_banks; ++i)
    ram.push_back(range_of(b->ram[i]));
  return ram;
}

struct Program {
  const Module_input *in;
  std::string label;   // "kernel 'orvane'"
  Elf_program elf;
};

} // namespace

std::optional<std::string> stub_platform(const std::vector<uint8_t> &stub) {
  const size_t n = std::strlen(stubid::platform_marker);
  std::optional<std::string> found;
  auto at = stub.begin();
  // The name follows the marker directly and runs to the next zero byte, or to the end of the
  // stub. The search goes on after a hit because the marker may occur again; repeats of the same
  // name are accepted.
  while ((at = std::search(at, stub.end(), stubid::platform_marker, stubid::platform_marker + n)) != stub.end()) {
    auto name_end = std::find(at + long(n), stub.end(), uint8_t(0));
    std::string name(at + long(n), name_end);
    if (found && *found != name)
      throw bimg::Input_error("the stub names two platforms, " + *found + " and " + name);
    found = name;
    at += long(n);
  }
  return found;
}

std::string settle_platform(const std::optional<std::string> &given, const std::optional<std::string> &of_stub,
                            const std::string &stub_path, Findings *f) {
  if (given && of_stub && *given != *of_stub)
    f->errors.push_back("the stub '" + stub_path + "' is built for " + *of_stub + ", not for " + *given +
                        ": use the " + *given + " stub (build/" + *given + "/qvboot.efi) or --platform " + *of_stub);
  if (given)
    return *given;
  if (of_stub)
    return *of_stub;
  f->warnings.push_back(std::string("no --platform, and the stub names none: building for ") + default_platform);
  return default_platform;
}

void check_programs(const std::string &platform, const std::string &loader_cmdline,
                    const std::vector<Module_input> &modules, Findings *f) {
  static const char *const kind_label[] = {"module", "kernel", "root pager", "root task"};
  std::vector<Program> progs;
  bool kernel_seen = false;
  for (const Module_input &in : modules) {
    // The loader starts the first kernel; root pagers and root tasks per node.
    if (in.kind < 1 || in.kind > 3 || (in.kind == 1 && kernel_seen))
      continue;
    kernel_seen |= in.kind == 1;
    Program p{&in, std::string(kind_label[in.kind]) + " '" + module_meta(in).name + "'", {}};
    // A file that is an LZ4 frame already is checked as it decodes.
    Mapped_file map(in.file);
    std::vector<uint8_t> decoded;
    if (in.lz4_frame) decoded = decode_module_frame(in, map.data(), map.size());
    const uint8_t *file = in.lz4_frame ? decoded.data() : map.data();
    const size_t size = in.lz4_frame ? decoded.size() : map.size();
    std::string problem = read_elf_program(file, size, &p.elf);
    if (!problem.empty()) {
      f->errors.push_back(p.label + " (" + in.file + "): " + problem + "; the loader stops with \"Could not "
                          "gather load section infos\"");
      continue;
    }
    if (p.elf.loads.empty()) {
      (in.kind == 1 ? f->errors : f->warnings)
          .push_back(p.label + ": no loadable segment" +
                     (in.kind == 1 ? std::string("; the loader finds no kernel info page in it") : ""));
      continue;
    }
    if (in.kind == 1) {
      check_kernel_entry(p.label, p.elf, file, f);
      check_kernel_info_page(p.label, p.elf, file, f);
    }
    progs.push_back(p);
  }

  const std::vector<Range> given_ram = mem_options(loader_cmdline, f);
  const bool maxmem = loader_cmdline.find("-maxmem=") != std::string::npos;
  std::string ram_what;
  const std::vector<Range> ram = given_ram.empty() ? default_ram(platform, &ram_what) : given_ram;
  if (!given_ram.empty())
    ram_what = "the RAM of the loader command line's -mem=";
  for (const Program &p : progs)
    for (const Elf_segment &s : p.elf.loads) {
      const Range r{s.paddr, s.paddr + s.memsz - 1};
      if (s.memsz - 1 > ~0ull - s.paddr) {
        f->errors.push_back(p.label + ": a segment at " + hex(s.paddr) + " passes the end of the address space");
        continue;
      }
      if (!inside(r, ram)) {
        std::string m = p.label + ": segment " + text(r) + " lies outside " + ram_what;
        if (p.elf.dynamic)
          f->warnings.push_back(m + "; the loader moves the program into free RAM (it has a dynamic segment)");
        else if (given_ram.empty() || maxmem)
          f->warnings.push_back(m + "; the loader stops with \"Binary outside memory\" unless the board's RAM "
                                    "covers it");
        else
          f->errors.push_back(m + "; the loader stops with \"Binary outside memory\"");
        continue;
      }
      if (platform == boards::qemu_virt::name)
        for (const boards::Bank &kept : boards::qemu_virt::aavmf_kept)
          if (overlap(r, range_of(kept))) {
            const Range a = range_of(kept), free = {boards::qemu_virt::ram.base, boards::qemu_virt::aavmf_kept[0].base - 1};
            f->warnings.push_back(p.label + ": segment " + text(r) + " overlaps " + text(a) +
                                  ", which AAVMF keeps for itself in QEMU (1 GiB); the loader stops there with "
                                  "\"region overlap\". Free under AAVMF: " + hex(free.begin) + "-" + hex(free.last));
            break;
          }
    }

  // One region per segment, in the loader's list as in the others: a
  // program's own segments may not overlap either (moving it moves them all).
  for (const Program &p : progs)
    for (size_t i = 0; i < p.elf.loads.size(); ++i)
      for (size_t j = i + 1; j < p.elf.loads.size(); ++j) {
        const Elf_segment &a = p.elf.loads[i], &b = p.elf.loads[j];
        const Range ra{a.paddr, a.paddr + a.memsz - 1}, rb{b.paddr, b.paddr + b.memsz - 1};
        if (ra.last < ra.begin || rb.last < rb.begin || !overlap(ra, rb)) continue;
        f->errors.push_back(p.label + ": its segments " + text(ra) + " and " + text(rb) +
                            " overlap; the loader stops with \"region overlap\"");
      }
  for (size_t i = 0; i < progs.size(); ++i)
    for (size_t j = i + 1; j < progs.size(); ++j)
      for (const Elf_segment &a : progs[i].elf.loads)
        for (const Elf_segment &b : progs[j].elf.loads) {
          const Range ra{a.paddr, a.paddr + a.memsz - 1}, rb{b.paddr, b.paddr + b.memsz - 1};
          if (ra.last < ra.begin || rb.last < rb.begin || !overlap(ra, rb))
            continue;
          std::string m = progs[j].label + " segment " + text(rb) + " overlaps " + progs[i].label + " segment " +
                          text(ra);
          // The program scanned later is the one that collides.
          if (progs[j].elf.dynamic)
            f->warnings.push_back(m + "; the loader moves " + progs[j].label + " (it has a dynamic segment)");
          else
            f->errors.push_back(m + "; the loader stops with \"region overlap\"");
        }
}

void check_module_entries(size_t modules, Findings *f) {
  const bimg::Limits &l = bimg::limits;
  const std::string entries = std::to_string(l.mbi_entries);
  const std::string stop = "the loader stops with \"Assertion `mbi->mods_count <= " + entries + "' failed\"";
  if (modules > l.mbi_entries) {
    f->errors.push_back(std::to_string(modules) + " modules: the loader takes at most " + entries +
                        ", as its module information block for the root task has " + entries + " entries; " + stop);
    return;
  }
  if (modules + l.internal_entries <= l.mbi_entries) return;
  f->warnings.push_back(std::to_string(modules) + " modules: the loader adds \".fdt\" to its module information "
                        "block when it hands over a device tree, and \".tcg_log\" when the firmware offers a TPM; "
                        "with " + (modules == l.mbi_entries ? "either" : "both") + " of them its " + entries +
                        " entries do not suffice, and " + stop);
}

void check_unattended_options(const std::string &loader_cmdline, Findings *f) {
  const char *c = loader_cmdline.c_str();
  bool counted = false;
  if (const char *t = loader_option(c, "-tries=")) {
    const std::string opt = "'" + word_at(t) + "'";
    const char *value = t + 7;
    char *end;
    const unsigned long long n = std::strtoull(value, &end, 0);
    if (end == value || n == 0 || n > 0xffffffffull || !word_at(end).empty())
      f->warnings.push_back(opt + ": -tries= takes a number of tries from 1 on; the loader ignores it and boots "
                                  "the image uncounted");
    else if (!usable_slot(c))
      f->warnings.push_back(opt + " without a -slot=NAME the loader can use (1 to " +
                            std::to_string(tries::max_slot_name) + " of A-Z a-z 0-9 . _ -): the loader boots the "
                            "image uncounted (\"boots are not counted\") and never refuses it for tries used up");
    else
      counted = true;
  }
  if (const char *o = loader_option(c, "-onfail=")) {
    const std::string value = word_at(o + 8);
    if (value != "exit" && value != "reset")
      f->warnings.push_back("'" + word_at(o) + "': -onfail= takes exit or reset; the loader ignores it, and a stop "
                            "keeps the restart path (a wait for a key)" +
                            (counted ? "; a slot whose tries are used up returns to the firmware, as without the "
                                       "option"
                                     : ""));
  }
}

} // namespace qvimage
