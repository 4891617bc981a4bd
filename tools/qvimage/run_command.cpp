// qvimage run: boots an image in QEMU (qemu_command.h builds the command)
// and ends with QEMU's exit status.
#include "command_line.h"
#include "commands.h"
#include "console_watch.h"
#include "exit_codes.h"
#include "file_io.h"
#include "qemu_command.h"
#include "tpm_emulator.h"

#include "boards/qemu_virt.h"
#include "tools/panic_hints.h"
#include "formats/arm64_image.h"
#include "formats/boot_image_parse.h"
#include "formats/format_error.h"
#include "tools/default_el.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace qvimage {

namespace {

// Written by the handler and read and cleared by the wait loop in run_run. A handler may do very
// little, so it only stores the signal's number here and the loop sends the signal on. Zero means
// none is waiting; of two signals that arrive between two passes, the later one is kept.
volatile sig_atomic_t pending_signal = 0;
void note_signal(int s) { pending_signal = s; }

// The image must be one QEMU's virt machine can run.
void check_image(const Run_options &o) {
  // The checks run from the widest to the narrowest. A file that starts with "MZ" but does not
  // parse passes with img still empty, so it has no attributes for the platform check to refuse. A
  // file that parses without "MZ" is a payload, which has no loader to start it.
  Mapped_file map(o.image);
  const bool pe = map.size() >= 2 && map.data()[0] == 'M' && map.data()[1] == 'Z';
  bimg::Parsed_image img;
  try {
    img = bimg::parse_image(map.data(), map.size());
  } catch (const bimg::Damaged_image &e) {
    // Any other EFI application runs as it is (the port layer's smoke test is one).
    if (!pe)
      throw bimg::Input_error("'" + o.image + "' is neither a boot image nor an EFI application: " + e.what());
  }
  if (!pe)
    throw bimg::Input_error("'" + o.image + "' is a bare payload: build a loader file (--stub)");
  // Only an attribute that names another platform refuses the image; one without the attribute
  // passes.
  for (const bimg::Attr &a : img.image_attrs)
    if (a.key == "qvi:PT" && a.value != boards::qemu_virt::name)
      throw bimg::Input_error("'" + o.image + "' is built for " + a.value +
                              ", which does not run on QEMU's virt machine: build it with --platform " +
                              boards::qemu_virt::name + " (and the " + boards::qemu_virt::name +
                              " stub), or try it in qvsim");
  if (o.direct) {
    // The header is looked for in a copy of at most the first 4096 bytes; a shorter file is copied
    // whole, so nothing is read past the mapping's end.
    std::vector<uint8_t> head(map.data(), map.data() + std::min<size_t>(map.size(), 4096));
    if (!arm64img::has_header(head))
      throw bimg::Input_error("'" + o.image + "' has no arm64 image header, which --direct needs: "
                              "build it with --format arm64-image");
  }
}

// Quotes one argument so that a printed command can be pasted into a shell. Words made only of the
// listed characters stay bare; an empty string becomes '' and so still counts as an argument.
std::string shell_quoted(const std::string &s) {
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789_-+=/.,:@%") == std::string::npos)
    return s;
  std::string q = "'";
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Starts argv with its standard output into console_out (the rest
// inherited); its process id, or -1 if it could not be started.
pid_t start_program(const std::vector<std::string> &argv, int console_out) {
  // The pointers borrow the strings of argv, which must stay unchanged until the exec. execv wants
  // a null pointer as the end mark and does not search PATH, so argv[0] has to be the program's
  // full path.
  std::vector<char *> v;
  for (const std::string &s : argv)
    v.push_back(const_cast<char *>(s.c_str()));
  v.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The duplicate on descriptor 1 does not inherit close-on-exec, so it survives the exec while
    // both original pipe ends close.
    dup2(console_out, 1);
    signal(SIGPIPE, SIG_DFL);   // ignored here, which a program would inherit
    execv(v[0], v.data());
    // _exit, not exit: the child must not run the parent's exit handlers or flush its stdio
    // buffers. The parent sees a failed exec as exit status 127.
    _exit(127);
  }
  return pid;
}

// Passes the console on to our standard output as it comes. A reader
// that went away (qvimage run ... | head) stops the copy, not the run.
struct Console_copy {
  // Once false it stays false: put then drops what it is given, while pass_console goes on reading
  // and watching, so QEMU does not block on a full pipe.
  bool out_open = true;
  void put(const char *p, size_t n) {
    while (out_open && n) {
      ssize_t w = ::write(1, p, n);
      if (w < 0 && errno == EINTR)
        continue;
      // A closed reader shows up here as a failed write, because run_run ignores SIGPIPE.
      if (w <= 0) {
        out_open = false;
        break;
      }
      // A write may take only part: of 4096 bytes with 1000 taken, the next turn offers the other
      // 3096.
      p += w;
      n -= size_t(w);
    }
  }
};

// Reads what the console has (up to its end: false), copies and watches it.
bool pass_console(int fd, Console_copy &copy, Console_watch &watch) {
  // The descriptor must be non-blocking, or the read after the last available byte would hold up
  // the caller's loop and with it the timeout and signals. EAGAIN means empty for now and returns
  // true; end of file and other errors return false.
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno == EAGAIN;
    if (n == 0)
      return false;
    copy.put(buf, size_t(n));
    // Stops before the pipe is empty; the caller learns the outcome from watch.verdict().
    if (watch.feed(buf, size_t(n)))
      return true;
  }
}

// What the console showed, for a script's status and a person's eyes.
int report_console_end(const Console_verdict &v, bool kernel_started) {
  // Call this only with a verdict other than running, since every end but loader_restart gets the
  // firmware's status. kernel_started changes the wording, not the status.
  const bool loader = v.end == Console_end::loader_restart;
  const int code = loader ? exit_run_loader_stopped : exit_run_firmware_failed;
  if (loader) {
    std::fprintf(stderr, "qvimage: run: the loader stopped the boot%s%s\n", v.reason.empty() ? "" : ": ",
                 v.reason.c_str());
    // What to do next, which the loader's console does not say.
    if (const char *hint = panic_hints::hint_for(v.reason)) std::fprintf(stderr, "qvimage: run: hint: %s\n", hint);
  } else
    std::fprintf(stderr, "qvimage: run: %s%s%s\n",
                 kernel_started ? "the boot failed after the loader started the kernel"
                                : "the firmware did not start the image",
                 v.reason.empty() ? "" : ": ", v.reason.c_str());
  std::fprintf(stderr, "qvimage: run: QEMU stopped at %s (exit status %d)\n", v.where.c_str(), code);
  return code;
}

} // namespace

int run_run(const Run_options &o) {
  if (std::string e = check_run_options(o); !e.empty()) {
    report_error(e);
    return exit_usage;
  }
  std::string work;
  bool temporary = false;
  bool tpm_started = false;
  // Captures by reference, so it undoes just what has been done by the time it is called. The TPM
  // is stopped first because its directory lies inside work. A failed stop is swallowed, so that
  // it does not replace the run's own result.
  auto cleanup = [&] {
    if (tpm_started) {
      try {
        tpm::stop(work + "/tpm");
      } catch (const bimg::Input_error &) {
      }
    }
    if (temporary) {
      std::error_code ec;
      fs::remove_all(work, ec);
    }
  };
  try {
    check_image(o);
    std::string qemu = find_program("qemu-system-aarch64");
    if (qemu.empty())
      throw bimg::Input_error("qemu-system-aarch64 not found on PATH (Debian package qemu-system-arm)");
    if (o.tpm && find_program("swtpm").empty())
      throw bimg::Input_error("swtpm not found on PATH (Debian package swtpm)");
    if (o.work_dir) {
      work = fs::absolute(*o.work_dir).string();
      std::error_code ec;
      fs::create_directories(work, ec);
      if (ec)
        throw bimg::Input_error("cannot make the work directory '" + work + "': " + ec.message());
    } else {
      std::string t = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/qvimage-run.XXXXXX");
      if (!mkdtemp(t.data()))
        throw bimg::Input_error("cannot make a temporary directory: " + std::string(std::strerror(errno)));
      // temporary is set only once mkdtemp has made the directory, so cleanup does not delete one
      // given with --work-dir.
      work = t;
      temporary = true;
    }
    std::vector<std::string> argv = prepare_qemu(o, work);
    argv[0] = qemu;
    if (o.print_command) {
      std::string line;
      for (const std::string &a : argv)
        line += (line.empty() ? "" : " ") + shell_quoted(a);
      std::printf("%s\n", line.c_str());
      // Leaves without cleanup(), so the files that the printed command names are still there when
      // it is run.
      return exit_ok;
    }
    if (o.tpm) {
      tpm_started = true;   // a start that fails half-way is stopped too
      tpm::start(work + "/tpm");
    }

    // Forwarded to QEMU, so that the files are removed whatever ends the run.
    struct sigaction sa {};
    sa.sa_handler = note_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // QEMU's console comes through a pipe: it is watched for the ends
    // that would otherwise wait for a key or the timeout.
    int console[2];
    if (pipe2(console, O_CLOEXEC) != 0)
      throw bimg::Input_error("cannot start " + qemu + ": " + std::strerror(errno));
    // Console_copy writes to descriptor 1 directly, past stdio, so text still buffered here would
    // otherwise come out after QEMU's.
    std::fflush(stdout);
    pid_t child = start_program(argv, console[1]);
    // Saved at once, because the close that follows may change errno. That close is needed too:
    // while this process held a write end, the pipe would never report its end.
    const int start_error = errno;
    ::close(console[1]);
    if (child < 0) {
      ::close(console[0]);
      throw bimg::Input_error("cannot start " + qemu + ": " + std::strerror(start_error));
    }
    // Affects only the read end; QEMU's writes to the other end still block as usual.
    fcntl(console[0], F_SETFL, O_NONBLOCK);
    Console_copy copy;
    Console_watch watch;
    // In milliseconds, so 30 seconds become 30000; -1 means no limit.
    const long limit_ms = o.timeout ? long(*o.timeout) * 1000 : -1;
    timespec begun;
    clock_gettime(CLOCK_MONOTONIC, &begun);
    bool timed_out = false, stopped = false, console_open = true;
    int st = 0;
    // Each pass looks for QEMU's exit, forwards a signal, checks the time, then waits up to 20 ms
    // for console output. Sending SIGTERM does not leave the loop: it goes on until waitpid has
    // collected the child.
    for (;;) {
      pid_t r = waitpid(child, &st, WNOHANG);
      if (r == child)
        break;
      if (r < 0 && errno != EINTR)
        break;
      if (pending_signal) {
        kill(child, pending_signal == SIGINT ? SIGINT : SIGTERM);
        pending_signal = 0;
      }
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      // The nanosecond part may be negative and still adds up: from 10.9 s to 12.1 s gives 2000 -
      // 800 = 1200 ms.
      const long waited = (now.tv_sec - begun.tv_sec) * 1000 + (now.tv_nsec - begun.tv_nsec) / 1000000;
      if (limit_ms >= 0 && waited >= limit_ms && !timed_out && !stopped) {
        timed_out = true;
        kill(child, SIGTERM);
      }
      pollfd p{console[0], POLLIN, 0};
      // After the pipe's end poll gets no descriptors and merely sleeps 20 ms; a pipe at its end
      // would be ready at once on each pass.
      if (poll(&p, console_open ? 1 : 0, 20) > 0 && console_open && !stopped) {
        console_open = pass_console(console[0], copy, watch);
        if (watch.verdict().end != Console_end::running) {
          stopped = true;
          kill(child, SIGTERM);
        }
      }
    }
    // What QEMU printed last, unless it was stopped at what it printed: a
    // boot refused just before QEMU ended (a key came in time) is refused all the same.
    if (!stopped && console_open)
      pass_console(console[0], copy, watch);
    ::close(console[0]);
    cleanup();
    // A verdict goes before the timeout and QEMU's own status, which after a SIGTERM from here
    // would only tell how QEMU was stopped.
    if (watch.verdict().end != Console_end::running)
      return report_console_end(watch.verdict(), watch.kernel_started());
    if (timed_out) {
      std::fprintf(stderr, "qvimage: run: QEMU stopped after the timeout of %u s\n", *o.timeout);
      return 124;
    }
    // Death by a signal is given as shells do it: signal 9 becomes 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  } catch (const bimg::Input_error &e) {
    cleanup();
    report_error(e.what());
    return exit_input;
  } catch (...) {
    cleanup();
    throw;
  }
}

namespace {

class Run_command : public Command {
public:
  explicit Run_command(CLI::App &app);
  // Counts the option itself, as the value cannot tell: "--firmware aavmf" leaves the same string
  // as the default.
  void parsed() override { ro.firmware_given = cli->count("--firmware") > 0; }
  std::vector<std::string> *rest() override { return &ro.qemu_args; }
  int run() override { return run_run(ro); }

private:
  // The options registered in the constructor hold references to these fields, so the command must
  // outlive the parsing and stay at its address.
  Run_options ro;
};

Run_command::Run_command(CLI::App &app) {
  CLI::App *run = cli = app.add_subcommand(
      "run", "Boot an image in QEMU's virt machine as the tests do; QEMU's exit status is qvimage's");
  run->add_option("IMAGE", ro.image, "loader file built for qemu-virt")->required();
  run->add_option("--firmware", ro.firmware, "aavmf (default, Debian qemu-efi-aarch64) or uboot (u-boot-qemu)")
      ->check(CLI::IsMember({"aavmf", "uboot"}));
  run->add_option("--el", ro.el,
                  std::string("exception level the firmware and the loader run at: 2 (virt,virtualization=on) "
                              "or 1; ") + qvtool::default_el_why)
      ->check(CLI::IsMember({1u, 2u}));
  run->add_flag("--secure-boot", ro.secure_boot,
                "AAVMF with Debian's test keys enrolled (sign the image with them first)");
  run->add_flag("--tpm", ro.tpm, "attach a TPM 2.0 from swtpm (Debian package swtpm)");
  run->add_flag("--direct", ro.direct,
                "start the image without firmware through QEMU's -kernel (build it with --format arm64-image)");
  run->add_option("--dtb", ro.dtb, "with --direct: the device tree QEMU hands over instead of its own");
  run->add_option("--timeout", ro.timeout, "stop QEMU after this many seconds (status 124)");
  run->add_option("--mem", ro.mem, "RAM in MiB (default 1024)");
  run->add_option("--cpu", ro.cpu, "CPU model (default cortex-a57)");
  run->add_option("--firmware-dir", ro.firmware_dir,
                  "where the firmware files are (default /usr/share/AAVMF, /usr/lib/u-boot/qemu_arm64)");
  run->add_option("--esp", ro.esp,
                  "put a copy of this folder's files on the FAT drive as well (as qvimage keys enrol-uboot "
                  "prepared it)");
  run->add_option("--work-dir", ro.work_dir, "prepare the firmware copies and the FAT drive here and keep them");
  run->add_flag("--print-command", ro.print_command, "print the QEMU command instead of running it (needs --work-dir)");
  run->footer(
      "Arguments after \"--\" go to QEMU as they are. QEMU runs with -nographic: its\n"
      "console is this terminal (Ctrl-A x quits). Exit status: QEMU's (a test kernel ends\n"
      "it through semihosting with its verdict), 124 after --timeout, 2 usage error,\n"
      "3 the image, QEMU or a firmware is missing or unfit (the message names the package).\n"
      "A boot that would wait for a key or a person ends at once: 8 the loader's restart\n"
      "path (\"Key press reboots...\": it refused the boot; its panic text on stderr),\n"
      "9 the firmware did not start the image (its shell, boot manager or command prompt\n"
      "took over, or an exception reached its handler; its failure lines on stderr).");
}

} // namespace

std::unique_ptr<Command> add_run_command(CLI::App &app) { return std::make_unique<Run_command>(app); }

} // namespace qvimage
