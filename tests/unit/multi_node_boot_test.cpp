// Whole boots on a machine with more than one node: the per-node steps of
// the boot sequence (kernel info page, root pager and root task, kernel
// options record) driven through startup on the simulated machine, with
// the results read back from simulated memory and the console.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/elf_writer.h"
#include "tests/support/boot_image_rig.h"

#include "formats/kernel_options.h"
#include "formats/kip.h"
#include "formats/mbi.h"
#include "loader/arch-arm64/platform_arm.h"
#include "loader/boot_modules.h"
#include "loader/globals.h"

namespace {

using qvtest::module_spec;

constexpr uint64_t ram_base = 0x80000000;
constexpr uint64_t ram_size = 0x4000000;   // 64 MiB
constexpr uint64_t loader_load = 0x80200000;
constexpr uint64_t kernel_base = 0x80400000;
constexpr uint64_t kip_offset = 0x1000;
constexpr uint64_t options_offset = 0x5000;
constexpr uint32_t loader_flags = 0x700000;   // what the S32G bring-up sets
// The kernel command line used throughout: bit 1 and bit 17 with 0x1000.
constexpr char kernel_cmdline[] = "orvane -serial_esc -kmemsize=0x1000";
constexpr uint32_t cmdline_flags = 0x2 | 0x20000;

// Where node n's root pager and root task are linked.
uint64_t vigil0_addr(unsigned n) { return 0x80800000 + 0x10000ull * n; }
uint64_t roottask_addr(unsigned n) { return 0x80c00000 + 0x10000ull * n; }
uint64_t vigil0_entry(unsigned n) { return vigil0_addr(n) + 0x40; }
uint64_t roottask_entry(unsigned n) { return roottask_addr(n) + 0x80; }

// The build's own platform object: its 64-bit ARM part does the real
// processor set-up and kernel entry for the test platform below.
Platform_arm &arm_part() {
  Platform_list l = platform_list();
  return *static_cast<Platform_arm *>(*l.begin);
}

// A 64-bit ARM platform with a configurable set of nodes; it remembers
// which pages and records the boot sequence handed it, in order. The
// loader is built without RTTI and these tests with it, so it derives from
// the test platform and hands the ARM operations to the build's
// Platform_arm.
class Nodes_platform : public qvtest::Test_platform {
public:
  std::vector<uint64_t> kips, options;

  void detect_ram() override { ram->add(Region(ram_base, ram_base + ram_size - 1, ".ram", Region::Ram)); }
  uint64_t loader_to_phys(uint64_t a) override { return arm_part().Platform_arm::loader_to_phys(a); }
  uint64_t phys_to_loader(uint64_t a) override { return arm_part().Platform_arm::phys_to_loader(a); }
  void amend_kip(qv_kernel_info_t *kip) override { kips.push_back(port::ptr_to_phys(kip)); }
  void setup_kernel_config(qv_kernel_info_t *kip) override { arm_part().Platform_arm::setup_kernel_config(kip); }
  void amend_kernel_options(Kernel_options *o) override {
    options.push_back(port::ptr_to_phys(o));
    arm_part().Platform_arm::amend_kernel_options(o);
  }
  void add_cpu_boot_region() override { arm_part().Platform_arm::add_cpu_boot_region(); }
  [[noreturn]] void start_kernel(uint64_t entry) override { arm_part().Platform_arm::start_kernel(entry); }
};

// A root pager or root task: one loadable segment with a recognisable
// pattern, zero-filled to a page.
// With relocatable set it has a dynamic segment, so that the "reloc"
// attribute can move it.
std::vector<uint8_t> program(uint64_t addr, uint64_t entry, uint8_t seed, bool relocatable = false) {
  elfw::Elf e;
  e.entry = entry;
  e.load(addr, elfw::counting(0x200, seed), 0x1000, elfw::pf_r | elfw::pf_x);
  if (relocatable) e.dynamic();
  return e.build();
}

bimg::Module_spec elf_module(unsigned kind, const std::string &name, std::vector<uint8_t> file,
                             const std::string &nodes, bool reloc = false) {
  bimg::Module_spec m = module_spec(kind, name, 1, 0);
  m.data = std::move(file);
  if (!nodes.empty()) m.attrs.push_back({"nodes", nodes});
  if (reloc) m.attrs.push_back({"reloc", "1"});
  return m;
}

// The kernel's info pages for the given nodes (in this order) and its
// options records for the given nodes (in this order).
elfw::Kernel kernel_for(const std::vector<unsigned> &page_nodes, const std::vector<unsigned> &record_nodes) {
  elfw::Kernel k;
  k.base = kernel_base;
  k.entry = kernel_base;
  k.kip_offset = kip_offset;
  k.options_offset = options_offset;
  k.pages.clear();
  for (unsigned n : page_nodes) {
    elfw::Kip_page p;
    p.node = uint8_t(n);
    k.pages.push_back(p);
  }
  k.records.clear();
  for (unsigned n : record_nodes) {
    elfw::Options_record r;
    r.node = n;
    k.records.push_back(r);
  }
  return k;
}

class Multi_node_boot : public ::testing::Test {
protected:
  qvtest::Boot_image_rig rig;
  Nodes_platform platform;
  sim::Outcome outcome;
  std::vector<uint8_t> kernel_image;   // the kernel's loadable segment as built
  uint8_t uart_pattern[kopt::uart_size];

  // The modules: the kernel first, then the given root pagers and root tasks.
  void boot(const std::vector<uint8_t> &kernel_file, std::vector<bimg::Module_spec> programs) {
    rig.machine(ram_base, ram_size);
    plat = &platform;
    bimg::Payload_spec s;
    s.loader_cmdline = "bootstrap";
    bimg::Module_spec k = elf_module(1, "orvane", kernel_file, "");
    k.cmdline = kernel_cmdline;
    s.modules.push_back(k);
    for (bimg::Module_spec &m : programs) s.modules.push_back(std::move(m));
    rig.place(loader_load, s);

    loader_kernel_flags = loader_flags;
    for (unsigned i = 0; i < kopt::uart_size; ++i) uart_pattern[i] = uint8_t(0x40 + i);
    memcpy(kernel_uart, uart_pattern, sizeof uart_pattern);

    std::string cmdline = s.loader_cmdline;
    outcome = sim::run(
        [&] {
          init_modules_infos();
          startup(cmdline.c_str());
        },
        20);
  }
  void boot(const elfw::Kernel &k, std::vector<bimg::Module_spec> programs) {
    elfw::Elf e = k.elf();
    kernel_image = e.segments[0].data;
    boot(e.build(), std::move(programs));
  }

  // Root pager and root task for each node, each selected by a "nodes"
  // attribute naming just that node.
  static std::vector<bimg::Module_spec> programs_for(const std::vector<unsigned> &vigil0_nodes,
                                                     const std::vector<unsigned> &roottask_nodes) {
    std::vector<bimg::Module_spec> v;
    for (unsigned n : vigil0_nodes)
      v.push_back(elf_module(2, "vigil0-n" + std::to_string(n), program(vigil0_addr(n), vigil0_entry(n), uint8_t(0x10 + n)),
                             std::to_string(n)));
    for (unsigned n : roottask_nodes)
      v.push_back(elf_module(3, "rootsvc-n" + std::to_string(n),
                             program(roottask_addr(n), roottask_entry(n), uint8_t(0x20 + n)), std::to_string(n)));
    return v;
  }

  void expect_kernel_started() {
    EXPECT_EQ(outcome.end, sim::End::Kernel) << outcome.reason << "\nconsole:\n" << rig.out();
    EXPECT_EQ(outcome.entry, kernel_base);
  }

  static uint64_t page(unsigned index) { return kernel_base + kip_offset + 4096ull * index; }
  static uint64_t record(unsigned index) { return kernel_base + options_offset + 192ull * index; }
  static uint64_t rd64(uint64_t pa) { return fmt::rd64(port::phys_bytes(pa)); }
  static uint32_t rd32(uint64_t pa) { return fmt::rd32(port::phys_bytes(pa)); }
  static std::vector<uint8_t> peek(uint64_t pa, size_t n) {
    const uint8_t *p = port::phys_bytes(pa);
    return std::vector<uint8_t>(p, p + n);
  }
  // The kernel image's bytes at pa as the kernel file held them.
  std::vector<uint8_t> original(uint64_t pa, size_t n) const {
    auto at = kernel_image.begin() + long(pa - kernel_base);
    return std::vector<uint8_t>(at, at + long(n));
  }

  static bool has_descriptor(uint64_t kip_pa, uint64_t word0, uint64_t word1) {
    uint32_t area = rd32(kip_pa + kip::off_md_area);
    uint32_t slots = rd32(kip_pa + kip::off_md_slots);
    for (uint32_t i = 0; i < slots; ++i) {
      uint64_t md = kip_pa + area + uint64_t(i) * kip::md_size;
      if (rd64(md) == word0 && rd64(md + 8) == word1) return true;
    }
    return false;
  }

  // What init_kip leaves in a node's page: the node's own programs, the
  // module information block, the descriptors, the platform name.
  void expect_page_filled(uint64_t kip_pa, uint64_t vigil0, uint64_t roottask, uint64_t mbi_pa) {
    SCOPED_TRACE(::testing::Message() << "page at 0x" << std::hex << kip_pa);
    EXPECT_EQ(rd64(kip_pa + kip::off_vigil0_entry), vigil0);
    EXPECT_EQ(rd64(kip_pa + kip::off_roottask_entry), roottask);
    EXPECT_EQ(rd64(kip_pa + kip::off_mbi), mbi_pa);
    // The RAM bank comes first.
    uint64_t md = kip_pa + rd32(kip_pa + kip::off_md_area);
    EXPECT_EQ(rd64(md), ram_base | kip::Md_ram);
    EXPECT_EQ(rd64(md + 8), ram_base + ram_size - 1);
    // The kernel's own segment: type 2, flag clear.
    EXPECT_TRUE(has_descriptor(kip_pa, kernel_base | kip::Md_kern, (kernel_base + 0x10000 - 2) | 0x3ff));
    std::vector<uint8_t> name(16, 0);
    memcpy(name.data(), "s32g", 4);
    EXPECT_EQ(peek(kip_pa + kip::off_platform_name, 16), name);
    // setup_kernel_config ran on the page: the identification registers.
    EXPECT_EQ(rd64(kip_pa + kip::off_midr), sim::sysreg(port::Sysreg::MIDR_EL1));
  }

  // A record that went through the node steps: the command line's flags
  // with the loader's, the value option, the console description.
  void expect_record_filled(uint64_t rec, unsigned node) {
    SCOPED_TRACE(::testing::Message() << "record at 0x" << std::hex << rec);
    EXPECT_EQ(rd32(rec + kopt::off_node), node);
    EXPECT_EQ(rd32(rec + kopt::off_flags), cmdline_flags | loader_flags);
    EXPECT_EQ(rd32(rec + kopt::off_kmemsize), 0x1000u);
    EXPECT_EQ(peek(rec + kopt::off_uart, kopt::uart_size),
              std::vector<uint8_t>(uart_pattern, uart_pattern + kopt::uart_size));
  }

  uint64_t mbi_address() { return rd64(page(0) + kip::off_mbi); }

  // Lowercase hexadecimal, at least width digits (the loader's "%08lx").
  static std::string hex(uint64_t v, unsigned width = 1) {
    std::string d;
    do {
      d.insert(d.begin(), "0123456789abcdef"[v & 15]);
      v >>= 4;
    } while (v);
    while (d.size() < width) d.insert(d.begin(), '0');
    return d;
  }
  static std::string found_kip(unsigned n, uint64_t pa) {
    return "  found node " + std::to_string(n) + " kernel info page (via ELF) at 0x" + hex(pa) + "\n";
  }
  static std::string found_options(unsigned n, uint64_t pa) {
    return "  found node " + std::to_string(n) + " kernel options (via ELF) at 0x" + hex(pa) + "\n";
  }
  static std::string vigil0_line(unsigned n, uint64_t ip) {
    return "  Vigil0 config    node: " + std::to_string(n) + "   ip:" + hex(ip, 8) + "\n";
  }
  static std::string roottask_line(unsigned n, uint64_t ip) {
    return "  Roottask config  node: " + std::to_string(n) + "   ip:" + hex(ip, 8) + "\n";
  }
  // The positions of the texts in the console, each after the one before;
  // npos for the first one missing.
  static size_t in_order(const std::string &out, const std::vector<std::string> &texts) {
    size_t at = 0;
    for (const std::string &t : texts) {
      at = out.find(t, at);
      if (at == std::string::npos) return std::string::npos;
      at += t.size();
    }
    return at;
  }
};

// Three nodes, each with its own info page, root pager, root task and
// options record; the records lie in the segment in another order than the
// nodes.
TEST_F(Multi_node_boot, EveryNodeGetsItsOwnPageProgramsAndRecord) {
  platform.nodes = 3;
  boot(kernel_for({0, 1, 2}, {2, 0, 1}), programs_for({0, 1, 2}, {0, 1, 2}));
  expect_kernel_started();
  std::string out = rig.out();

  uint64_t mbi_pa = mbi_address();
  ASSERT_NE(mbi_pa, 0u);
  EXPECT_EQ(rd32(mbi_pa + mbi::off_mods_count), 7u);   // kernel, 3 root pagers, 3 root tasks
  const unsigned record_of_node[] = {1, 2, 0};
  for (unsigned n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    expect_page_filled(page(n), vigil0_entry(n), roottask_entry(n), mbi_pa);
    // The node's own programs are described in its page: root pager type 3
    // with the flag, root task type 14 with sub-type 7 and the flag.
    EXPECT_TRUE(has_descriptor(page(n), vigil0_addr(n) | 0x103, (vigil0_addr(n) + 0xfff - 1) | 0x3ff));
    EXPECT_TRUE(has_descriptor(page(n), roottask_addr(n) | 0x17e, (roottask_addr(n) + 0xfff - 1) | 0x3ff));
    expect_record_filled(record(record_of_node[n]), n);
    // The programs were copied to their link addresses.
    EXPECT_EQ(peek(vigil0_addr(n), 0x200), elfw::counting(0x200, uint8_t(0x10 + n)));
    EXPECT_EQ(peek(roottask_addr(n), 0x200), elfw::counting(0x200, uint8_t(0x20 + n)));
  }
  EXPECT_EQ(platform.kips, (std::vector<uint64_t>{page(0), page(1), page(2)}));
  EXPECT_EQ(platform.options, (std::vector<uint64_t>{record(1), record(2), record(0)}));

  // Node by node, in order, with its own page and record.
  std::vector<std::string> seq;
  for (unsigned n = 0; n < 3; ++n) {
    seq.push_back(found_kip(n, page(n)));
    seq.push_back("  Loading vigil0-n" + std::to_string(n) + "\n");
    seq.push_back("  Loading rootsvc-n" + std::to_string(n) + "\n");
    seq.push_back(found_options(n, record(record_of_node[n])));
    seq.push_back(vigil0_line(n, vigil0_entry(n)));
    seq.push_back(roottask_line(n, roottask_entry(n)));
  }
  seq.push_back("  Starting kernel orvane at 80400000\n");
  EXPECT_NE(in_order(out, seq), std::string::npos) << out;
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
}

// Another node's page gets the first page's version and feature strings at
// the first page's string area, without the empty string that ends them;
// what else the page held stays.
TEST_F(Multi_node_boot, VersionAndFeatureStringsAreCopiedToTheOtherPages) {
  platform.nodes = 3;
  elfw::Kernel k = kernel_for({0, 1, 2}, {0, 1, 2});
  k.pages[0].strings = {"Orvane test kernel 4.2", "feat:alpha", "arm:v8"};
  k.pages[1].string_area = 0xa0;
  k.pages[1].strings = {"stale node 1 text"};
  k.pages[2].string_area = 0x70;
  k.pages[2].strings = {"a longer stale version text for node 2 that runs past the copy", "x"};
  elfw::Elf e = k.elf();
  // Behind the copied strings of page 1 lies a marker that must survive.
  std::vector<uint8_t> &img = e.segments[0].data;
  memset(img.data() + kip_offset + 4096 + 0x700, 0xaa, 0x100);
  kernel_image = img;
  boot(e.build(), programs_for({0, 1, 2}, {0, 1, 2}));
  expect_kernel_started();

  const std::string strings = std::string("Orvane test kernel 4.2") + '\0' + "feat:alpha" + '\0' + "arm:v8" + '\0';
  const std::vector<uint8_t> copied(strings.begin(), strings.end());
  EXPECT_EQ(peek(page(0) + 0x700, copied.size() + 1), original(page(0) + 0x700, copied.size() + 1));
  for (unsigned n = 1; n < 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(port::phys_bytes(page(n))[kip::off_string_area], 0x70);
    EXPECT_EQ(peek(page(n) + 0x700, copied.size()), copied);
  }
  // Page 1: the ending empty string is not copied, its old strings at 0xa00 stay.
  EXPECT_EQ(port::phys_bytes(page(1))[0x700 + copied.size()], 0xaa);
  EXPECT_EQ(peek(page(1) + 0xa00, 18), original(page(1) + 0xa00, 18));
  // Page 2: the rest of the old, longer text stays behind the copy.
  EXPECT_EQ(peek(page(2) + 0x700 + copied.size(), 16), original(page(2) + 0x700 + copied.size(), 16));
}

// A node whose root task (or root pager) is missing is still set up, with
// the warning and entry 0; the nodes around it are unaffected.
TEST_F(Multi_node_boot, MissingProgramsOfANodeWarnAndLeaveZero) {
  struct Case {
    std::vector<unsigned> vigil0, roottask;
    unsigned node;   // the node that lacks something
  };
  const Case cases[] = {
      {{0, 1, 2}, {0, 2}, 1},
      {{0, 2}, {0, 1, 2}, 1},
      {{0, 1}, {0, 1}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "node " << c.node);
    platform = Nodes_platform();
    platform.nodes = 3;
    boot(kernel_for({0, 1, 2}, {0, 1, 2}), programs_for(c.vigil0, c.roottask));
    expect_kernel_started();
    std::string out = rig.out();
    uint64_t mbi_pa = mbi_address();
    auto has = [](const std::vector<unsigned> &v, unsigned n) {
      return std::find(v.begin(), v.end(), n) != v.end();
    };
    for (unsigned n = 0; n < 3; ++n) {
      SCOPED_TRACE(n);
      bool v = has(c.vigil0, n), r = has(c.roottask, n);
      expect_page_filled(page(n), v ? vigil0_entry(n) : 0, r ? roottask_entry(n) : 0, mbi_pa);
      expect_record_filled(record(n), n);
      std::string vw = "  WARNING: No vigil0 module for node " + std::to_string(n) + " -- setup might not boot!\n";
      std::string rw = "  WARNING: No roottask module for node " + std::to_string(n) + " -- setup might not boot!\n";
      EXPECT_EQ(out.find(vw) != std::string::npos, !v) << out;
      EXPECT_EQ(out.find(rw) != std::string::npos, !r) << out;
      EXPECT_NE(out.find(vigil0_line(n, v ? vigil0_entry(n) : 0)),
                std::string::npos);
      EXPECT_NE(out.find(roottask_line(n, r ? roottask_entry(n) : 0)),
                std::string::npos);
    }
    EXPECT_EQ(platform.options, (std::vector<uint64_t>{record(0), record(1), record(2)}));
  }
}

// A node without a page in the info-page segment is skipped without a
// word: nothing of its steps runs, its record stays as the image had it,
// and the node after it is done.
TEST_F(Multi_node_boot, NodeWithoutInfoPageIsSkippedSilently) {
  platform.nodes = 3;
  // Pages for nodes 0 and 2 only; a record for every node.
  boot(kernel_for({0, 2}, {0, 1, 2}), programs_for({0, 1, 2}, {0, 1, 2}));
  expect_kernel_started();
  std::string out = rig.out();

  uint64_t mbi_pa = mbi_address();
  expect_page_filled(page(0), vigil0_entry(0), roottask_entry(0), mbi_pa);
  expect_page_filled(page(1), vigil0_entry(2), roottask_entry(2), mbi_pa);   // node 2's page
  EXPECT_EQ(port::phys_bytes(page(1))[kip::off_node], 2);
  expect_record_filled(record(0), 0);
  expect_record_filled(record(2), 2);
  EXPECT_EQ(peek(record(1), kopt::size), original(record(1), kopt::size));
  EXPECT_EQ(platform.kips, (std::vector<uint64_t>{page(0), page(1)}));
  EXPECT_EQ(platform.options, (std::vector<uint64_t>{record(0), record(2)}));

  for (const char *t : {"node 1 kernel", "node: 1", "for node 1", "Loading vigil0-n1", "Loading rootsvc-n1"})
    EXPECT_EQ(out.find(t), std::string::npos) << t << "\n" << out;
  // Node 1's programs were pre-scanned (their places are recorded) but
  // never loaded.
  EXPECT_EQ(peek(vigil0_addr(1), 16), std::vector<uint8_t>(16, 0));
  EXPECT_NE(in_order(out, {found_kip(2, page(1)),
                           "  Loading vigil0-n2\n", "  Starting kernel "}),
            std::string::npos)
      << out;
}

// A kernel without info-page segment: its page is found by the magic, the
// same page for every node, and the node steps run on it once per node.
TEST_F(Multi_node_boot, MagicScannedPageServesEveryNode) {
  platform.nodes = 3;
  elfw::Kernel k = kernel_for({0}, {0, 1, 2});
  k.kip_header = false;
  boot(k, programs_for({0, 1, 2}, {0, 1, 2}));
  expect_kernel_started();
  std::string out = rig.out();

  std::string found_line = "  found kernel info page at 80401000\n";
  size_t times = 0;
  for (size_t at = out.find(found_line); at != std::string::npos; at = out.find(found_line, at + 1)) ++times;
  EXPECT_EQ(times, 3u) << out;   // the first node's search and one for each further node
  EXPECT_EQ(platform.kips, (std::vector<uint64_t>(3, page(0))));
  EXPECT_EQ(platform.options, (std::vector<uint64_t>{record(0), record(1), record(2)}));

  // The last node's steps are what the page holds in the end.
  expect_page_filled(page(0), vigil0_entry(2), roottask_entry(2), mbi_address());
  // The page's own strings are not copied onto themselves (unchanged).
  EXPECT_EQ(peek(page(0) + 0x700, 0x40), original(page(0) + 0x700, 0x40));
  std::vector<std::string> seq;
  for (unsigned n = 0; n < 3; ++n) {
    expect_record_filled(record(n), n);
    // The page's node byte (0) names it every time.
    seq.push_back(vigil0_line(0, vigil0_entry(n)));
    seq.push_back(roottask_line(0, roottask_entry(n)));
  }
  EXPECT_NE(in_order(out, seq), std::string::npos) << out;
}

// Nodes 2 and 3: modules for other nodes are passed over, the kernel (for
// every node) is found for node 0 as always.
TEST_F(Multi_node_boot, NodesNeedNotStartAtZero) {
  platform.first = 2;
  platform.nodes = 2;
  platform.current = 2;
  std::vector<bimg::Module_spec> progs;
  // A root pager and root task for nodes 0-1 first: never chosen.
  progs.push_back(elf_module(2, "vigil0-low", program(0x80a00000, 0x80a00040, 0x55), "0-1"));
  progs.push_back(elf_module(3, "rootsvc-low", program(0x80e00000, 0x80e00080, 0x66), "0-1"));
  for (bimg::Module_spec &m : programs_for({2, 3}, {2, 3})) progs.push_back(std::move(m));
  boot(kernel_for({2, 3}, {3, 2}), std::move(progs));
  expect_kernel_started();
  std::string out = rig.out();

  uint64_t mbi_pa = mbi_address();
  expect_page_filled(page(0), vigil0_entry(2), roottask_entry(2), mbi_pa);
  expect_page_filled(page(1), vigil0_entry(3), roottask_entry(3), mbi_pa);
  expect_record_filled(record(1), 2);
  expect_record_filled(record(0), 3);
  EXPECT_EQ(platform.options, (std::vector<uint64_t>{record(1), record(0)}));
  // The first node's page got the strings of nobody else; the second got its.
  EXPECT_EQ(peek(page(1) + 0x700, 0x20), peek(page(0) + 0x700, 0x20));
  // Neither scanned nor loaded.
  EXPECT_EQ(out.find("-low"), std::string::npos) << out;
  EXPECT_EQ(peek(0x80a00000, 16), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
  EXPECT_NE(in_order(out, {found_kip(2, page(0)),
                           "  Loading vigil0-n2\n",
                           found_kip(3, page(1)),
                           "  Loading vigil0-n3\n", "  Starting kernel "}),
            std::string::npos)
      << out;
}

// Root pagers and root tasks of nodes 2 and 3 all linked at one address
// and moved by the "reloc" attribute: each node's program is loaded with
// the offset its own pre-scan chose, and its page points into it.
TEST_F(Multi_node_boot, MovedProgramsKeepTheirOwnNodesOffset) {
  platform.first = 2;
  platform.nodes = 2;
  platform.current = 2;
  std::vector<bimg::Module_spec> progs;
  for (unsigned n : {2u, 3u})
    progs.push_back(elf_module(2, "vigil0-n" + std::to_string(n),
                               program(vigil0_addr(0), vigil0_entry(0), uint8_t(0x10 + n), true), std::to_string(n), true));
  for (unsigned n : {2u, 3u})
    progs.push_back(elf_module(3, "rootsvc-n" + std::to_string(n),
                               program(roottask_addr(0), roottask_entry(0), uint8_t(0x20 + n), true), std::to_string(n),
                               true));
  boot(kernel_for({2, 3}, {2, 3}), std::move(progs));
  expect_kernel_started();
  std::string out = rig.out();

  std::vector<uint64_t> entries;
  for (unsigned i = 0; i < 2; ++i) {
    unsigned n = 2 + i;
    SCOPED_TRACE(n);
    uint64_t v = rd64(page(i) + kip::off_vigil0_entry);
    uint64_t r = rd64(page(i) + kip::off_roottask_entry);
    EXPECT_EQ(peek(v - 0x40, 0x200), elfw::counting(0x200, uint8_t(0x10 + n)));
    EXPECT_EQ(peek(r - 0x80, 0x200), elfw::counting(0x200, uint8_t(0x20 + n)));
    EXPECT_NE(out.find(vigil0_line(n, v)), std::string::npos) << out;
    EXPECT_NE(out.find("  Loading vigil0-n" + std::to_string(n) + " (offset "), std::string::npos) << out;
    entries.push_back(v);
    entries.push_back(r);
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(std::unique(entries.begin(), entries.end()), entries.end());   // four places
}

// The loader must run on the first node: any other current node stops the
// boot with the assertion before anything is loaded.
TEST_F(Multi_node_boot, NotRunningOnTheFirstNodeFailsTheAssertion) {
  struct Case { unsigned first, count, current; };
  const Case cases[] = {{0, 2, 1}, {2, 2, 3}, {2, 2, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "first " << c.first << " current " << c.current);
    platform = Nodes_platform();
    platform.first = c.first;
    platform.nodes = c.count;
    platform.current = c.current;
    boot(kernel_for({c.first, c.first + 1}, {c.first, c.first + 1}),
         programs_for({c.first, c.first + 1}, {c.first, c.first + 1}));
    std::string out = rig.out();
    EXPECT_EQ(outcome.end, sim::End::Panic) << outcome.reason << "\n" << out;
    EXPECT_NE(out.find(": void startup(const char*): Assertion `plat->current_node() == first_node' failed.\n"
                       "Assertion\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("  Loading orvane"), std::string::npos) << out;
    EXPECT_TRUE(platform.kips.empty());
    EXPECT_EQ(peek(kernel_base, 0x10000), std::vector<uint8_t>(0x10000, 0));   // kernel not loaded
  }
}

} // namespace
