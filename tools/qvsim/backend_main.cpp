// A qvsim backend: the loader of one platform (chosen at build time, as on
// the target) booted on the simulated machine of that platform.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/qvsim/engine.h"
#include "tools/qvsim/exec_engine.h"
#include "tools/qvsim/kernel_run.h"
#include "tools/qvsim/machine.h"
#include "tools/qvsim/pe_file.h"
#include "formats/format_error.h"
#include "tools/qvsim/report.h"
#include "tools/qvsim/sim_options.h"
#include "tools/panic_hints.h"
#include "tools/printable_text.h"
#include "tools/qvsim/twin_engine.h"
#include "tools/qvsim/variable_store.h"
#include "tools/memory_map/memory_map_svg.h"
#include "port/host/sim.h"

using namespace qvsim;

namespace {

// Bytes of the RAM bank holding addr from addr to the bank's end.
std::optional<uint64_t> ram_behind(const Options &o, uint64_t addr) {
  for (const auto &[base, size] : o.ram)
    if (addr >= base && addr - base < size) return size - (addr - base);
  return std::nullopt;
}

// The watchdog outside the simulated run (reading the input, writing the
// report): the whole of qvsim ends as a hang once --timeout has passed.
time_t deadline = 0;

void on_late_alarm(int) {
  static const char msg[] = "qvsim: hang: timeout (while writing the report)\n";
  ssize_t n = write(2, msg, sizeof msg - 1);
  (void)n;
  _exit(4);   // a hang, as the run would report it
}

// The seconds left until the deadline (at least 1).
unsigned seconds_left() {
  time_t left = deadline - time(nullptr);
  return left > 0 ? unsigned(left) : 1;
}

// Arms the process watchdog for what is left until the deadline.
void arm_watchdog() {
  signal(SIGALRM, on_late_alarm);
  alarm(seconds_left());
}

using bimg::Input_error;

// The loader does not check module checksums: each module whose recorded
// MD5 does not match its bytes gets a warning. Their number.
unsigned warn_about_checksums(const std::vector<Image_module> &mods, const std::vector<Module_checksum> &sums) {
  unsigned n = 0;
  for (size_t i = 0; i < sums.size() && i < mods.size(); ++i) {
    if (sums[i].matches() != false) continue;
    fprintf(stderr, "qvsim: warning: module %u '%s': its recorded MD5 %s does not match its bytes (%s)\n",
            mods[i].index, qvtool::printable(mods[i].name).c_str(), qvtool::printable(*sums[i].recorded).c_str(),
            sums[i].stored->c_str());
    ++n;
  }
  return n;
}

// The files the options name, read. Before reading the image: a file
// larger than the RAM behind the load address cannot be placed, however
// long reading it would take.
struct Inputs {
  std::vector<uint8_t> image, tree, firmware_tree;
};
Inputs read_inputs(const Options &o) {
  if (auto room = ram_behind(o, *o.load_addr)) {
    struct stat st;
    if (stat(o.image.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > *room)
      throw Input_error((o.payload ? "--payload " : "") + o.image + ": the file (" +
                            std::to_string(uint64_t(st.st_size)) + " bytes) does not fit into the " +
                            std::to_string(*room) + " bytes of simulated RAM behind --load-addr " +
                            hex(*o.load_addr),
                        "--load-addr");
  }
  Inputs in;
  in.image = read_file(o.image);
  if (!o.dtb.empty()) in.tree = read_file(o.dtb);
  if (!o.firmware_dtb.empty()) in.firmware_tree = read_file(o.firmware_dtb);
  return in;
}

// The engine: the image's own AArch64 code, whatever it holds; the loader
// built for the host only where asked for or where there is no code to run
// (a payload, a placeholder stub).
std::unique_ptr<Engine> choose_engine(const Options &o, const Placed_image &img) {
  const bool placeholder = !o.payload && img.placeholder;
  const bool exec = o.engine.empty() ? !o.payload && !placeholder : o.engine == "exec";
  if (exec && (o.payload || placeholder))
    throw Input_error("--engine exec: " + o.image + " carries no AArch64 loader stub to run (use --engine host)",
                      "--engine");
  if (o.follow_kernel && !exec)
    throw Input_error("--follow-kernel: " + o.image +
                          " carries no AArch64 loader stub to run, and the loader built for the host cannot run "
                          "kernel code",
                      "--follow-kernel");
  if (placeholder && o.engine.empty())
    fprintf(stderr, "qvsim: note: %s is built on a placeholder stub: the loader built for the host runs, not the "
                    "stub's code\n",
            o.image.c_str());
  if (!exec) return make_twin_engine([&o] { return o.timeout ? seconds_left() : 0u; });
  Exec_settings s;
  s.el = o.el;
  s.watchdog_seconds = o.timeout;
  s.kernel_budget = o.kernel_budget;
  s.count_instructions = o.stats;
  return make_exec_engine(s);
}

// The entry: with --dtb the direct entry, the tree copied into RAM at
// --dtb-addr; else the UEFI entry.
Entry tree_entry(const Options &o, const Placed_image &img, const std::vector<uint8_t> &tree) {
  if (o.dtb.empty()) return Entry{};
  place_tree(*o.dtb_addr, img, tree);
  return Entry{*o.dtb_addr};
}

bool dump_readable(const Options::Dump &d) { return d.base + d.size >= d.base && sim::is_ram(d.base, d.size ? d.size : 1); }

// What the report and the dumps show of the hand-off. With --follow-kernel
// it is read at the kernel entry, before the kernel's first instruction, so
// that it is the same as without the option.
struct Handoff {
  nlohmann::json report;
  bool dumps_copied = false;
  std::vector<std::vector<uint8_t>> dumps;   // the dumps' bytes then (--follow-kernel)
};
Handoff take_handoff(const Options &o, const Placed_image &img, const std::vector<Module_checksum> &checksums,
                     const Outcome &at, const Engine &engine, bool copy_dumps) {
  Handoff h;
  if (!o.map.empty() || !o.report.empty()) {
    h.report = make_report(at, img, machine.platform, engine.loader_lists(), checksums);
    // Whether the image's own code ran, or the loader built for the host.
    h.report["engine"] = engine.name();
    h.report["stub_executed"] = engine.runs_image_code();
  }
  h.dumps_copied = copy_dumps;
  for (const Options::Dump &d : copy_dumps ? o.dumps : std::vector<Options::Dump>{}) {
    const uint8_t *p = dump_readable(d) ? port::phys_bytes(d.base) : nullptr;
    h.dumps.push_back(p ? std::vector<uint8_t>(p, p + d.size) : std::vector<uint8_t>());
  }
  return h;
}

void write_file(const std::string &path, const void *bytes, size_t size, const std::string &what,
                const char *option) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char *>(bytes), std::streamsize(size));
  if (!f) throw Input_error("cannot write the " + what + " to '" + path + "'", option);
}

// --map, --report and --dump, in that order.
void write_outputs(const Options &o, const Handoff &h) {
  if (!o.map.empty()) {
    const std::string svg = qvmap::memory_map_svg(h.report);
    write_file(o.map, svg.data(), svg.size(), "memory map", "--map");
  }
  if (!o.report.empty()) {
    // Texts that are not UTF-8 carry replacement characters (and their
    // raw bytes beside them).
    const std::string text = h.report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (o.report == "-")
      fwrite(text.data(), 1, text.size(), stdout);
    else
      write_file(o.report, text.data(), text.size(), "report", "--report");
  }
  for (size_t i = 0; i < o.dumps.size(); ++i) {
    const Options::Dump &d = o.dumps[i];
    if (!dump_readable(d))
      throw Input_error("--dump " + hex(d.base) + ":" + hex(d.size) + ": not simulated RAM", "--dump");
    write_file(d.file, h.dumps_copied ? h.dumps[i].data() : port::phys_bytes(d.base), d.size, "dump", "--dump");
  }
}

// The lines on stderr that say how the runs ended, and the exit status.
int conclude(const Options &o, const Outcome &loader, const std::optional<Outcome> &kernel,
             const Kernel_verdict &verdict, unsigned mismatches) {
  fprintf(stderr, "qvsim: %s%s%s\n", end_name(loader.end), loader.reason.empty() ? "" : ": ", loader.reason.c_str());
  if (loader.end == End::Panic)
    if (const char *hint = panic_hints::hint_for(loader.reason)) fprintf(stderr, "qvsim: hint: %s\n", hint);
  int status = exit_status(loader);
  if (kernel) {
    fprintf(stderr, "qvsim: kernel run: %s: %s; %s\n", end_name(kernel->end), kernel->reason.c_str(),
            verdict.line          ? verdict.line->c_str()
            : kernel->exit_status ? "no verdict line: the exit status decides"
                                  : "no verdict");
    status = kernel_passed(*kernel, verdict) ? 0 : exit_kernel_failed;
  }
  if (o.strict && mismatches) {
    fprintf(stderr, "qvsim: --strict: %u module checksum%s do%s not match\n", mismatches, mismatches == 1 ? "" : "s",
            mismatches == 1 ? "es" : "");
    status = exit_checksum;
  }
  return status;
}

// Boots the image as o says and reports the run; its exit status. Input
// that is not acceptable throws bimg::Input_error.
int boot(Options &o) {
  if (!o.platform.empty() && o.platform != machine.platform)
    throw Input_error("this backend simulates " + std::string(machine.platform) + ", not " + o.platform +
                          "; run it through the qvsim front end",
                      "--platform");
  apply_defaults(&o, machine);
  // The watchdog's deadline; the simulated run has its own timer, and the
  // process one covers what follows it.
  if (o.timeout) deadline = time(nullptr) + time_t(o.timeout);
  const Inputs in = read_inputs(o);

  set_up_machine(o);
  const Placed_image img = place_image(o, in.image);
  set_up_firmware(o, img, in.firmware_tree);
  if (!o.vars.empty()) load_variable_store(o.vars);
  inject_faults(o);
  std::unique_ptr<Engine> engine = choose_engine(o, img);
  // The checksums as the image holds them (the loader does not check them).
  const std::vector<Image_module> mods = image_modules(img);
  const std::vector<Module_checksum> checksums = module_checksums(img, mods);
  const Entry entry = tree_entry(o, img, in.tree);

  engine->load(img);
  const Outcome loader = engine->run_loader(entry);
  std::optional<Handoff> handoff;
  std::optional<Outcome> kernel;
  if (o.follow_kernel && loader.end == End::Kernel) {
    handoff = take_handoff(o, img, checksums, loader, *engine, true);
    kernel = engine->run_kernel();
  }
  if (o.stats && engine->runs_image_code())
    fprintf(stderr, "qvsim: %llu instructions\n", (unsigned long long)engine->instructions());

  // sim::run leaves no timer behind: the rest runs under the process one.
  if (o.timeout) arm_watchdog();
  // What the loader wrote lasts, however the run ended (as in flash).
  if (!o.vars.empty()) save_variable_store(o.vars);
  if (!o.quiet) {
    // With the report on stdout the console goes to stderr.
    FILE *to = o.report == "-" ? stderr : stdout;
    fwrite(sim::console().data(), 1, sim::console().size(), to);
    fflush(to);
  }
  if (!handoff) handoff = take_handoff(o, img, checksums, loader, *engine, false);
  Kernel_verdict verdict;
  if (kernel) {
    verdict = kernel_verdict(sim::console().substr(kernel->console_from), {o.pass_pattern, o.fail_pattern});
    if (!handoff->report.is_null()) handoff->report["kernel_run"] = kernel_run_json(*kernel, verdict);
  }
  write_outputs(o, *handoff);
  return conclude(o, loader, kernel, verdict, warn_about_checksums(mods, checksums));
}

} // namespace

int main(int argc, char **argv) {
  const char *prog = "qvsim";
  Options o;
  if (auto rc = parse_options(argc, argv, &o, prog)) return *rc;
  try {
    return boot(o);
  } catch (const bimg::Input_error &e) {
    fprintf(stderr, "%s: %s\n", prog, e.what());
    return exit_input;
  }
}
