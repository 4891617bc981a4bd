// A qvsim backend: the loader of one platform (chosen at build time, as on
// the target) booted on the simulated machine of that platform.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tools/qvsim/exec_engine.h"
#include "tools/qvsim/loader_lists.h"
#include "tools/qvsim/machine.h"
#include "tools/qvsim/pe_file.h"
#include "formats/format_error.h"
#include "tools/qvsim/report.h"
#include "tools/qvsim/sim_options.h"
#include "tools/panic_hints.h"
#include "tools/qvsim/variable_store.h"
#include "tools/memory_map/memory_map_svg.h"
#include "port/host/sim.h"
#include "port/entry.h"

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

// The loader does not check module checksums: each module whose recorded
// MD5 does not match its bytes gets a warning. Their number.
unsigned warn_about_checksums(const std::vector<Image_module> &mods, const std::vector<Module_checksum> &sums) {
  unsigned n = 0;
  for (size_t i = 0; i < sums.size() && i < mods.size(); ++i) {
    if (sums[i].matches() != false) continue;
    fprintf(stderr, "qvsim: warning: module %u '%s': its recorded MD5 %s does not match its bytes (%s)\n",
            mods[i].index, mods[i].name.c_str(), sums[i].recorded->c_str(), sums[i].stored->c_str());
    ++n;
  }
  return n;
}

// Boots the image as o says and reports the run; its exit status. Input
// that is not acceptable throws bimg::Input_error.
int boot(Options &o) {
  using bimg::Input_error;
  if (!o.platform.empty() && o.platform != machine.platform)
    throw Input_error("this backend simulates " + std::string(machine.platform) + ", not " + o.platform +
                          "; run it through the qvsim front end",
                      "--platform");
  apply_defaults(&o, machine);
  // The watchdog's deadline; the simulated run has its own timer, and the
  // process one covers what follows it.
  if (o.timeout) deadline = time(nullptr) + time_t(o.timeout);

  std::vector<uint8_t> file, dtb, firmware_dtb;
  // Before reading it: a file larger than the RAM behind the load address
  // cannot be placed, however long reading it would take.
  if (auto room = ram_behind(o, *o.load_addr)) {
    struct stat st;
    if (stat(o.image.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > *room)
      throw Input_error((o.payload ? "--payload " : "") + o.image + ": the file (" +
                            std::to_string(uint64_t(st.st_size)) + " bytes) does not fit into the " +
                            std::to_string(*room) + " bytes of simulated RAM behind --load-addr " +
                            hex(*o.load_addr),
                        "--load-addr");
  }
  file = read_file(o.image);
  if (!o.dtb.empty()) dtb = read_file(o.dtb);
  if (!o.firmware_dtb.empty()) firmware_dtb = read_file(o.firmware_dtb);

  set_up_machine(o);
  const Placed_image img = place_image(o, file);
  set_up_firmware(o, img, firmware_dtb);
  if (!o.vars.empty()) load_variable_store(o.vars);
  inject_faults(o);

  // The engine: the image's own AArch64 code, whatever it holds; the
  // loader built for the host only where asked for or where there is no
  // code to run (a payload, a placeholder stub).
  const bool placeholder = !o.payload && is_placeholder_stub(file);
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

  // The checksums as the image holds them (the loader does not check them).
  const std::vector<Image_module> mods = image_modules(img);
  const std::vector<Module_checksum> checksums = module_checksums(img, mods);
  sim::Outcome out;
  // What the report and the dumps show of the hand-off. With
  // --follow-kernel it is read at the kernel entry, before the kernel's
  // first instruction, so that it is the same as without the option.
  const bool want_report = !o.map.empty() || !o.report.empty();
  nlohmann::json report;
  bool handoff_taken = false;
  std::vector<std::vector<uint8_t>> dumped;   // the dumps' bytes at the entry (--follow-kernel)
  auto dump_readable = [](const Options::Dump &d) {
    return d.base + d.size >= d.base && sim::is_ram(d.base, d.size ? d.size : 1);
  };
  auto take_handoff = [&](const sim::Outcome &at) {
    if (want_report) {
      report = make_report(at, img, machine.platform, exec ? guest_loader_lists(img) : twin_loader_lists(), checksums);
      // Whether the image's own code ran, or the loader built for the host.
      report["engine"] = exec ? "exec" : "host";
      report["stub_executed"] = exec;
    }
    handoff_taken = true;
  };
  Kernel_follow follow;
  follow.at_entry = [&](const sim::Outcome &at) {
    take_handoff(at);
    for (const Options::Dump &d : o.dumps) {
      const uint8_t *p = dump_readable(d) ? port::phys_bytes(d.base) : nullptr;
      dumped.push_back(p ? std::vector<uint8_t>(p, p + d.size) : std::vector<uint8_t>());
    }
  };
  if (!o.dtb.empty()) {
    place_tree(*o.dtb_addr, img, dtb);
    if (!exec) out = sim::run([] { direct_main(); }, o.timeout ? seconds_left() : 0);
  }
  if (exec) {
    Exec_stats stats;
    std::optional<uint64_t> dtb_at;
    if (!o.dtb.empty()) dtb_at = *o.dtb_addr;
    out = run_exec(o, img, dtb_at, &stats, o.follow_kernel ? &follow : nullptr);
    if (o.stats) fprintf(stderr, "qvsim: %llu instructions\n", (unsigned long long)stats.instructions);
  } else if (o.dtb.empty()) {
    unsigned long status = 0;
    out = sim::run([&status] { status = efi_main(sim::image_handle(), sim::system_table()); },
                   o.timeout ? seconds_left() : 0);
    // The loader is not meant to come back to the firmware: report it as
    // the failure it is.
    if (out.end == sim::End::None) {
      out.end = sim::End::Panic;
      out.reason = "the loader returned to the firmware (status " + std::to_string(status) + ")";
    }
  }
  if (out.end == sim::End::None) {
    out.end = sim::End::Hang;
    out.reason = "the direct entry returned";
  }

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
  if (!handoff_taken) take_handoff(out);
  if (!o.map.empty()) {
    std::string svg = qvmap::memory_map_svg(report);
    std::ofstream f(o.map, std::ios::binary | std::ios::trunc);
    f << svg;
    if (!f) throw Input_error("cannot write the memory map to '" + o.map + "'", "--map");
  }
  Kernel_verdict verdict;
  if (follow.followed) {
    verdict = kernel_verdict(sim::console().substr(follow.run.console_from), {o.pass_pattern, o.fail_pattern});
    if (want_report) report["kernel_run"] = kernel_run_json(follow.run, verdict);
  }
  if (!o.report.empty()) {
    // Texts that are not UTF-8 carry replacement characters (and their
    // raw bytes beside them).
    std::string text = report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (o.report == "-") {
      fwrite(text.data(), 1, text.size(), stdout);
    } else {
      std::ofstream f(o.report, std::ios::binary | std::ios::trunc);
      f << text;
      if (!f) throw Input_error("cannot write the report to '" + o.report + "'", "--report");
    }
  }
  for (size_t i = 0; i < o.dumps.size(); ++i) {
    const Options::Dump &d = o.dumps[i];
    if (!dump_readable(d))
      throw Input_error("--dump " + hex(d.base) + ":" + hex(d.size) + ": not simulated RAM", "--dump");
    std::ofstream f(d.file, std::ios::binary | std::ios::trunc);
    const uint8_t *bytes = follow.followed ? dumped[i].data() : port::phys_bytes(d.base);
    f.write(reinterpret_cast<const char *>(bytes), std::streamsize(d.size));
    if (!f) throw Input_error("cannot write the dump to '" + d.file + "'", "--dump");
  }
  const unsigned mismatches = warn_about_checksums(mods, checksums);
  fprintf(stderr, "qvsim: %s%s%s\n", sim::end_name(out.end), out.reason.empty() ? "" : ": ", out.reason.c_str());
  if (out.end == sim::End::Panic)
    if (const char *hint = panic_hints::hint_for(out.reason)) fprintf(stderr, "qvsim: hint: %s\n", hint);
  int status = exit_status(out);
  if (follow.followed) {
    fprintf(stderr, "qvsim: kernel run: %s: %s; %s\n", follow.run.end.c_str(), follow.run.reason.c_str(),
            verdict.line             ? verdict.line->c_str()
            : follow.run.exit_status ? "no verdict line: the exit status decides"
                                     : "no verdict");
    status = kernel_passed(follow.run, verdict) ? 0 : exit_kernel_failed;
  }
  if (o.strict && mismatches) {
    fprintf(stderr, "qvsim: --strict: %u module checksum%s do%s not match\n", mismatches, mismatches == 1 ? "" : "s",
            mismatches == 1 ? "es" : "");
    status = exit_checksum;
  }
  return status;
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
