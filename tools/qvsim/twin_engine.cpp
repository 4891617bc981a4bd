#include "tools/qvsim/twin_engine.h"

#include <stdexcept>
#include <string>

#include "port/entry.h"
#include "port/host/sim.h"

namespace qvsim {

namespace {

Outcome ended(End end, const std::string &reason) {
  Outcome o;
  o.end = end;
  o.reason = reason;
  return o;
}

class Twin_engine final : public Engine {
public:
  explicit Twin_engine(std::function<unsigned()> timeout) : _timeout(std::move(timeout)) {}
  const char *name() const override { return "host"; }
  bool runs_image_code() const override { return false; }
  // A second run in this process starts from the loader's boot state as
  // the first one found it.
  void load(const Placed_image &) override {
    if (_loaded) reset_boot_state();
    _loaded = true;
  }
  Outcome run_loader(const Entry &entry) override;
  bool runs_kernels() const override { return false; }
  Outcome run_kernel() override {
    throw std::logic_error("the loader built for the host cannot run kernel code");
  }
  Loader_lists loader_lists() const override { return twin_loader_lists(); }
  uint64_t instructions() const override { return 0; }

private:
  std::function<unsigned()> _timeout;
  bool _loaded = false;
};

Outcome Twin_engine::run_loader(const Entry &entry) {
  const unsigned timeout = _timeout ? _timeout() : 0;
  if (entry.tree) {
    sim::set_boot_args(*entry.tree);
    const sim::Outcome o = sim::run([] { direct_main(); }, timeout);
    return o.end == sim::End::None ? ended(End::Hang, "the direct entry returned") : outcome_of(o);
  }
  unsigned long status = 0;
  const sim::Outcome o =
      sim::run([&status] { status = efi_main(sim::image_handle(), sim::system_table()); }, timeout);
  // The loader is not meant to come back to the firmware: report it as the
  // failure it is.
  if (o.end == sim::End::None)
    return ended(End::Panic, "the loader returned to the firmware (status " + std::to_string(status) + ")");
  return outcome_of(o);
}

}   // namespace

std::unique_ptr<Engine> make_twin_engine(std::function<unsigned()> timeout) {
  return std::make_unique<Twin_engine>(std::move(timeout));
}

}   // namespace qvsim
