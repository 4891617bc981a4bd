#include "tests/fuzz/exec_harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "formats/format_error.h"
#include "port/host/sim.h"
#include "tools/qvsim/boot_record_reader.h"
#include "tools/qvsim/engine.h"
#include "tools/qvsim/exec_engine.h"
#include "tools/qvsim/machine.h"
#include "tools/qvsim/sim_options.h"

// libFuzzer's extra counters, and the host code's own counters (clang's
// inline 8-bit counters) by the bounds the linker gives their section;
// weak, as a build without coverage has neither.
#if defined(__clang__)
__attribute__((section("__libfuzzer_extra_counters")))
#endif
static uint8_t block_counters[1 << 17];
extern "C" __attribute__((weak)) uint8_t __start___sancov_cntrs[], __stop___sancov_cntrs[];

namespace fuzz_exec {
namespace {

using qvsim::Options;

// One counter per instruction word of the loader's code (its code lies
// at the load address).
uint64_t code_base = 0;
size_t blocks_seen = 0;
uint64_t instructions = 0;   // of the run being judged   // distinct blocks any input began (QV_FUZZ_BLOCKS)
std::vector<bool> seen;

void on_block(uint64_t address, void *) {
  const uint64_t word = (address - code_base) >> 2;
  uint8_t &c = block_counters[word % sizeof block_counters];
  if (c != 255) ++c;
  if (word < seen.size() && !seen[word]) {
    seen[word] = true;
    ++blocks_seen;
  }
}

qvsim::Engine &engine() {
  static const std::unique_ptr<qvsim::Engine> e = [] {
    qvsim::Exec_settings s;
    s.block_probe = on_block;
    s.loader_budget = budget;
    s.end_at_restart_path = true;
    s.watchdog_seconds = 60;   // the budget ends a hang long before
    return qvsim::make_exec_engine(s);
  }();
  return *e;
}

Options options(bool direct) {
  Options o;
  o.image = "fuzz input";
  o.ram = {{0x80000000, 512ull << 20}};
  // A key waits in the console for a "-wait" of the loader's command line,
  // as a person at the board would press one.
  o.keys = "\r";
  if (direct) {
    o.ram = {{0x80000000, 2ull << 30}, {0x880000000, 1ull << 30}};
    o.dtb = "fuzz tree";
    o.dtb_addr = tree_addr;
  }
  qvsim::apply_defaults(&o, qvsim::machine);
  return o;
}

void write_file(const std::string &path, const uint8_t *data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(data), std::streamsize(size));
}

// The files and the qvsim command line that show the run again.
std::string replay_line(const std::vector<uint8_t> &image, const uint8_t *tree, size_t tree_size) {
  const Options o = options(tree != nullptr);
  const char *keep = std::getenv("QV_FUZZ_IMAGE");
  const std::string base = keep ? keep : "/tmp/qvfuzz-exec-" + std::to_string(getpid());
  const std::string image_file = keep ? base : base + ".efi";
  write_file(image_file, image.data(), image.size());
  std::string line = "qvsim " + image_file;
  for (const auto &[base, size] : o.ram) line += " --ram " + bimg::hex(base) + ":" + bimg::hex(size);
  line += " --keys '\\r'";
  if (tree) {
    write_file(base + ".dtb", tree, tree_size);
    line += " --dtb " + base + ".dtb --dtb-addr " + bimg::hex(tree_addr);
  }
  return line;
}

[[noreturn]] void finding(const char *what, const qvsim::Outcome &out, const std::vector<uint8_t> &image,
                          const uint8_t *tree, size_t tree_size) {
  const std::string &c = sim::console();
  std::fprintf(stderr, "\n==== %s: %s: %s\n---- loader console (tail) ----\n%s\n----\nshown again by: %s\n", what,
               qvsim::end_name(out.end), out.reason.c_str(), c.substr(c.size() > 2000 ? c.size() - 2000 : 0).c_str(),
               replay_line(image, tree, tree_size).c_str());
  std::fflush(stderr);
  std::abort();
}

// An access outside simulated RAM where the loader was told there is RAM
// (a memory node of the tree, a "-mem=" option), or inside the extent the
// tree's header gives the tree (its total size, which the boot stage
// vouches for: the loader has nothing else to read it by): the input
// describes a board that is not there, and the loader has no way to know.
bool outside_but_told(const std::string &reason, const uint8_t *tree, size_t tree_size) {
  static const std::string prefix = "access outside simulated memory at 0x";
  if (reason.rfind(prefix, 0) != 0) return false;
  const uint64_t at = std::strtoull(reason.c_str() + prefix.size(), nullptr, 16);
  for (const qvsim::Loader_region &r : engine().loader_lists().ram)
    if (at >= r.begin && at <= r.end) return true;
  if (tree && tree_size >= 8) {
    const uint64_t total = uint64_t(tree[4]) << 24 | uint64_t(tree[5]) << 16 | uint64_t(tree[6]) << 8 | tree[7];
    if (at >= tree_addr && at - tree_addr < total) return true;
  }
  return false;
}

// The loader's jump to a kernel entry that the input's kernel names but
// the processor cannot take (not 4-byte aligned): the loader did as told.
bool unaligned_kernel_entry(const std::string &reason) {
  return reason.rfind("execution left the loader at ", 0) == 0 &&
      reason.find(", the kernel entry, which is not 4-byte aligned") != std::string::npos;
}

void judge(const char *what, const qvsim::Outcome &out, const std::vector<uint8_t> &image, const uint8_t *tree,
           size_t tree_size) {
  // Only the AArch64 code's blocks guide the fuzzer.
  uint8_t *const host_from = __start___sancov_cntrs, *const host_to = __stop___sancov_cntrs;
  if (host_from && host_to > host_from) std::memset(host_from, 0, size_t(host_to - host_from));
  static const bool show = std::getenv("QV_FUZZ_SHOW") != nullptr;
  if (show)
    std::fprintf(stderr, "---- %s: %s %s (%llu instructions; %zu blocks of the loader seen so far)\n%s\n", what,
                 qvsim::end_name(out.end), out.reason.c_str(), (unsigned long long)instructions, blocks_seen,
                 sim::console().c_str());
  switch (out.end) {
  case qvsim::End::Kernel:   // at the kernel's entry: the engine checks where it went
  case qvsim::End::Reset:    // the restart path's reset
  case qvsim::End::Exit:     // "-onfail=exit": the restart path's return to the firmware
    return;
  case qvsim::End::Hang:     // the restart path's wait for a key, or its spin without a way to reset
  case qvsim::End::Panic:    // the restart path with the loader's message
    // The engine ends the run at the restart path's first instruction, and
    // a run's first end is the one it keeps: reaching the restart path is
    // the end. Its reason is the loader's last console line, which the
    // input may word as it likes (a module name with a line break and "the
    // loader took "): the text judges nothing.
    if (sim::in_restart_path()) return;
    if (out.end == qvsim::End::Panic &&
        (outside_but_told(out.reason, tree, tree_size) || unaligned_kernel_entry(out.reason)))
      return;
    break;
  default:
    break;
  }
  finding(what, out, image, tree, tree_size);
}

} // namespace

const std::vector<uint8_t> &stub() {
  static const std::vector<uint8_t> bytes = [] {
    const char *given = std::getenv("QV_FUZZ_STUB");
    const char *path = given ? given : QV_FUZZ_S32G_STUB;
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "fuzz: no loader stub %s: build the target trees first (make targets)\n", path);
      std::abort();
    }
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

void boot(const char *what, const std::vector<uint8_t> &image, const uint8_t *tree, size_t tree_size) {
  const Options o = options(tree != nullptr);
  try {
    qvsim::set_up_machine(o);
    const qvsim::Placed_image img = qvsim::place_image(o, image);
    qvsim::set_up_firmware(o, img, {});
    qvsim::Entry entry;
    if (tree) {
      qvsim::place_tree(tree_addr, img, std::vector<uint8_t>(tree, tree + tree_size));
      entry.tree = tree_addr;
    }
    code_base = img.load;
    seen.resize((img.code_end - img.load) / 4);
    engine().load(img);
    const qvsim::Outcome out = engine().run_loader(entry);
    instructions = engine().instructions();
    judge(what, out, image, tree, tree_size);
  } catch (const bimg::Input_error &) {
    return;   // qvsim refuses it before anything runs
  }
}


} // namespace fuzz_exec
