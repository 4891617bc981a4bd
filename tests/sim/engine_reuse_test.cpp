// One engine serves run after run: the machine set up anew for each image,
// one exec engine loads and runs them in turn, and each run ends, prints
// and leaves the loader's lists as the run of a fresh engine does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "port/host/sim.h"
#include "tests/sim/boot_runner.h"
#include "tests/support/run_tool.h"
#include "tools/qvsim/engine.h"
#include "tools/qvsim/exec_engine.h"
#include "tools/qvsim/machine.h"
#include "tools/qvsim/sim_options.h"
#include "tools/qvsim/twin_engine.h"

namespace qvsim {
void PrintTo(End e, std::ostream *os) { *os << end_name(e); }
}   // namespace qvsim

namespace {

using namespace qvsim;

const std::vector<std::string> too_many = {"--extra-modules", "110"};
// The same, and the loader's stops reset at once.
std::vector<std::string> too_many_resets() {
  std::vector<std::string> a = too_many;
  a.insert(a.end(), {"--loader-cmdline", "bootstrap -modaddr 0x01100000 -onfail=reset"});
  return a;
}

struct Boot {
  const char *what;
  std::vector<std::string> example;   // qvexample arguments
  bool tree;                          // the direct entry with the example board's tree
  End end;
  bool on_stub = true;   // the target build's stub, else qvexample's placeholder
};

struct Seen {
  End end;
  std::string reason, console;
  size_t ram, regions;
};

// The machine for one boot, set up as qvsim sets it up, and the boot run
// on engine.
Seen run_on(Engine &engine, const Boot &b) {
  Options o;
  o.image = b.on_stub ? boot::image_on_stub(QV_STUB_S32G, b.example, true,
                                            b.tree ? boot::direct_entry_build : std::vector<std::string>{})
                      : boot::image(b.example);
  if (b.tree) {
    o.dtb = boot::board_dtb();
    o.dtb_addr = 0x8f000000;
  }
  apply_defaults(&o, machine);
  const std::vector<uint8_t> file = qvtest::read_bytes(o.image);
  set_up_machine(o);
  const Placed_image img = place_image(o, file);
  set_up_firmware(o, img, {});
  Entry entry;
  if (b.tree) {
    const std::vector<uint8_t> tree = qvtest::read_bytes(o.dtb);
    std::copy(tree.begin(), tree.end(), port::phys_bytes(*o.dtb_addr));
    entry.tree = *o.dtb_addr;
  }
  engine.load(img);
  const Outcome out = engine.run_loader(entry);
  const Loader_lists lists = engine.loader_lists();
  return {out.end, out.reason, sim::console(), lists.ram.size(), lists.regions.size()};
}

TEST(Engine, OneExecEngineServesRunAfterRun) {
  struct stat st;
  if (stat(QV_STUB_S32G, &st) != 0)
    GTEST_SKIP() << "no target loader stub at " << QV_STUB_S32G << " (make targets)";
  const Boot boots[] = {
      {"UEFI entry", {}, false, End::Kernel},
      {"too many modules, -onfail=reset", too_many_resets(), true, End::Reset},
      {"too many modules (the restart path)", too_many, true, End::Panic},
      {"direct entry", {}, true, End::Kernel},
      {"UEFI entry again", {}, false, End::Kernel},
  };
  std::vector<Seen> fresh;
  for (const Boot &b : boots) fresh.push_back(run_on(*make_exec_engine({}), b));
  std::unique_ptr<Engine> one = make_exec_engine({});
  for (size_t i = 0; i < std::size(boots); ++i) {
    const Seen s = run_on(*one, boots[i]);
    EXPECT_EQ(fresh[i].end, boots[i].end) << boots[i].what << ": " << fresh[i].reason;
    EXPECT_EQ(s.end, fresh[i].end) << boots[i].what;
    EXPECT_EQ(s.reason, fresh[i].reason) << boots[i].what;
    EXPECT_EQ(s.console, fresh[i].console) << boots[i].what;
    EXPECT_EQ(s.ram, fresh[i].ram) << boots[i].what;
    EXPECT_EQ(s.regions, fresh[i].regions) << boots[i].what;
    EXPECT_GT(s.regions, 0u) << boots[i].what;
  }
}

// What a run of many inputs asks of the exec engine (the fuzz targets on
// the binary): the restart path ends the run at once with the loader's
// message, a budget ends a run as a hang, and a probe sees every block
// the loader's code begins.
TEST(Engine, ExecSettingsForManyInputs) {
  struct stat st;
  if (stat(QV_STUB_S32G, &st) != 0)
    GTEST_SKIP() << "no target loader stub at " << QV_STUB_S32G << " (make targets)";
  const Boot stop = {"too many modules (the restart path)", too_many, true, End::Panic};
  const Boot boot = {"direct entry", {}, true, End::Kernel};
  Exec_settings waiting;
  waiting.count_instructions = true;
  std::unique_ptr<Engine> waits = make_exec_engine(waiting);
  const Seen waited = run_on(*waits, stop);

  struct Probe {
    uint64_t blocks = 0, lowest = ~0ull;
  } probe;
  Exec_settings s = waiting;
  s.end_at_restart_path = true;
  s.block_probe = [](uint64_t address, void *ctx) {
    Probe &p = *static_cast<Probe *>(ctx);
    ++p.blocks;
    p.lowest = std::min(p.lowest, address);
  };
  s.probe_ctx = &probe;
  std::unique_ptr<Engine> ends = make_exec_engine(s);
  const Seen ended = run_on(*ends, stop);
  EXPECT_EQ(ended.end, End::Panic);
  EXPECT_EQ(ended.reason, waited.reason);   // the loader's message, as the wait for a key ends with
  // The wait for a key (100000 polls of the UART) did not run.
  EXPECT_LT(ends->instructions(), waits->instructions() / 2);
  EXPECT_GT(probe.blocks, 1000u);
  // the loader's code where the direct entry puts it, RAM base + its text offset (and the firmware's eret)
  EXPECT_GE(probe.lowest, 0x84000000u);

  s.loader_budget = 1000;
  std::unique_ptr<Engine> bounded = make_exec_engine(s);
  const Seen hung = run_on(*bounded, boot);
  EXPECT_EQ(hung.end, End::Hang);
  EXPECT_EQ(hung.reason, "1000 instructions run without an end (the budget)");
}

// The twin, which runs the loader built into this process: a run after
// others starts from the boot state the first one found (here: a stop
// that waits for a key, after a run whose "-onfail=reset" reset at once).
TEST(Engine, OneTwinServesRunAfterRun) {
  const Boot boots[] = {
      {"UEFI entry", {}, false, End::Kernel, false},
      {"too many modules, -onfail=reset", too_many_resets(), true, End::Reset, false},
      {"too many modules (the restart path)", too_many, true, End::Panic, false},
      {"direct entry", {}, true, End::Kernel, false},
  };
  std::unique_ptr<Engine> twin = make_twin_engine(nullptr);
  std::vector<Seen> first;
  for (const Boot &b : boots) first.push_back(run_on(*twin, b));
  for (size_t i = 0; i < std::size(boots); ++i) {
    const Seen s = run_on(*twin, boots[i]);
    EXPECT_EQ(first[i].end, boots[i].end) << boots[i].what << ": " << first[i].reason;
    EXPECT_EQ(s.end, first[i].end) << boots[i].what;
    EXPECT_EQ(s.reason, first[i].reason) << boots[i].what;
    EXPECT_EQ(s.console, first[i].console) << boots[i].what;
    EXPECT_EQ(s.ram, first[i].ram) << boots[i].what;
    EXPECT_EQ(s.regions, first[i].regions) << boots[i].what;
  }
}

}   // namespace
