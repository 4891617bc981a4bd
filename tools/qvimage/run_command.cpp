// qvimage run: boots an image in QEMU (qemu_command.h builds the command)
// and ends with QEMU's exit status.
#include "commands.h"
#include "exit_codes.h"
#include "file_io.h"
#include "qemu_command.h"
#include "tpm_emulator.h"

#include "formats/arm64_image.h"
#include "formats/boot_image_parse.h"
#include "formats/format_error.h"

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

// Set by the handler, read and cleared by the wait loop in run_run. It holds one signal, so a
// later one replaces an earlier one the loop has not seen yet.
volatile sig_atomic_t pending_signal = 0;
void note_signal(int s) { pending_signal = s; }

// The image must be one QEMU's virt machine can run.
void check_image(const Run_options &o) {
  Mapped_file map(o.image);
  // The size test comes first, so a file of 0 or 1 bytes is not read past its end.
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
  // An image without this attribute passes; a PE file that failed to parse gets here with img
  // still as constructed.
  for (const bimg::Attr &a : img.image_attrs)
    if (a.key == "qvi:PT" && a.value != "qemu-virt")
      throw bimg::Input_error("'" + o.image + "' is built for " + a.value +
                              ", which does not run on QEMU's virt machine: build it with "
                              "--platform qemu-virt (and the qemu-virt stub), or try it in qvsim");
  if (o.direct) {
    std::vector<uint8_t> head(map.data(), map.data() + std::min<size_t>(map.size(), 4096));
    if (!arm64img::has_header(head))
      throw bimg::Input_error("'" + o.image + "' has no arm64 image header, which --direct needs: "
                              "build it with --format arm64-image");
  }
}

// Quotes one argument for a POSIX shell, leaving it bare if it has only harmless characters. A
// quote inside closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An
// empty argument becomes '', else it would vanish from the printed line.
std::string shell_quoted(const std::string &s) {
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789_-+=/.,:@%") == std::string::npos)
    return s;
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Starts argv; its process id, or -1 if it could not be started.
pid_t start_program(const std::vector<std::string> &argv) {
  // Built before the fork, leaving the child only execv to do. The pointers borrow from argv, and
  // execv needs the null at the end.
  std::vector<char *> v;
  for (const std::string &s : argv)
    v.push_back(const_cast<char *>(s.c_str()));
  v.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(v[0], v.data());
    // A failed execv thus shows up as exit status 127, not as -1. _exit keeps the child from
    // flushing its copy of the parent's stdio buffers.
    _exit(127);
  }
  return pid;
}

void sleep_ms(long ms) {
  // 1500 ms gives 1 s and 500000000 ns. A signal cuts the sleep short, so the wait loop sees it
  // sooner.
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&t, nullptr);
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
  auto cleanup = [&] {
    // The emulator goes first, since its state lies in the directory removed next. Errors are
    // dropped here so that they don't replace the result or the error being reported.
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
      // A directory the user named is kept after the run: temporary stays false.
      work = fs::absolute(*o.work_dir).string();
      std::error_code ec;
      fs::create_directories(work, ec);
      if (ec)
        throw bimg::Input_error("cannot make the work directory '" + work + "': " + ec.message());
    } else {
      std::string t = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/qvimage-run.XXXXXX");
      if (!mkdtemp(t.data()))
        throw bimg::Input_error("cannot make a temporary directory: " + std::string(std::strerror(errno)));
      work = t;
      // Set only once mkdtemp has made the directory, so cleanup removes nothing that this run did
      // not create.
      temporary = true;
    }
    std::vector<std::string> argv = prepare_qemu(o, work);
    // execv does not search PATH, so it needs the path found above.
    argv[0] = qemu;
    if (o.print_command) {
      std::string line;
      for (const std::string &a : argv)
        line += (line.empty() ? "" : " ") + shell_quoted(a);
      std::printf("%s\n", line.c_str());
      // Returns without cleanup, so what prepare_qemu put into work stays there for the printed
      // command.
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
    pid_t child = start_program(argv);
    if (child < 0)
      throw bimg::Input_error("cannot start " + qemu + ": " + std::strerror(errno));
    std::fflush(stdout);
    const long limit_ms = o.timeout ? long(*o.timeout) * 1000 : -1;
    long waited = 0;
    bool timed_out = false;
    int st = 0;
    for (;;) {
      // WNOHANG returns 0 while QEMU runs, which lets the loop look at signals and the time limit
      // every 20 ms.
      pid_t r = waitpid(child, &st, WNOHANG);
      if (r == child)
        break;
      if (r < 0 && errno != EINTR)
        break;
      if (pending_signal) {
        // SIGINT is passed on as it is; SIGTERM and SIGHUP both reach QEMU as SIGTERM.
        kill(child, pending_signal == SIGINT ? SIGINT : SIGTERM);
        pending_signal = 0;
      }
      // A timeout of 2 gives 2000 ms, reached after 100 rounds. timed_out makes this SIGTERM go
      // out once; the loop then still waits for QEMU to end.
      if (limit_ms >= 0 && waited >= limit_ms && !timed_out) {
        timed_out = true;
        kill(child, SIGTERM);
      }
      sleep_ms(20);
      waited += 20;
    }
    cleanup();
    if (timed_out) {
      std::fprintf(stderr, "qvimage: run: QEMU stopped after the timeout of %u s\n", *o.timeout);
      return 124;
    }
    // A QEMU ended by SIGKILL (9) gives 137, as in a shell.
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

} // namespace qvimage
