// Running loader code on the simulated machine, and the ways a run ends:
// the body returns, the kernel is entered, the loader spins (after a reset
// sequence or not), input starves, an access faults outside RAM, or the
// watchdog fires.

#include <setjmp.h>
#include <signal.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>

#include "port/host/core.h"
#include "port/host/model_support.h"
#include "port/host/sim.h"

namespace sim {
namespace {

bool running = false;
sigjmp_buf run_jmp;
sigjmp_buf *end_jmp = &run_jmp;   // where end_run goes: run() or catch_end()
Outcome pending;   // how the run ends, set before the jump

// Set by the signal handlers (no allocation inside a handler).
volatile sig_atomic_t fault_kind = 0;   // 1 fault, 2 watchdog
volatile uint64_t fault_pa = 0;

bool reset_seen = false;
bool restart_path = false;
unsigned empty_polls = 0;
unsigned watchdog_seconds = 0;
size_t console_at_start = 0;   // this run's part of the transcript begins here

struct sigaction old_segv, old_bus, old_alrm;
stack_t old_stack;
alignas(16) char alt_stack[64 * 1024];

enum Jump { Ended = 1, Faulted = 2, Timed_out = 3 };

void on_fault(int sig, siginfo_t *info, void *) {
  uint64_t a = reinterpret_cast<uintptr_t>(info->si_addr);
  if (running && a >= phys_offset && a - phys_offset < phys_limit) {
    fault_pa = a - phys_offset;
    siglongjmp(run_jmp, Faulted);
  }
  // Not ours: give the fault back to whoever handled it before; returning
  // re-executes the access under the old handler.
  sigaction(sig, sig == SIGSEGV ? &old_segv : &old_bus, nullptr);
}

void on_alarm(int) {
  if (running) siglongjmp(run_jmp, Timed_out);
}

void install_handlers(unsigned timeout) {
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, &old_stack);
  struct sigaction sa{};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &old_segv);
  sigaction(SIGBUS, &sa, &old_bus);
  struct sigaction al{};
  al.sa_handler = on_alarm;
  al.sa_flags = SA_ONSTACK;
  sigemptyset(&al.sa_mask);
  sigaction(SIGALRM, &al, &old_alrm);
  if (timeout) {
    itimerval t{};
    t.it_value.tv_sec = timeout;
    setitimer(ITIMER_REAL, &t, nullptr);
  }
}

void remove_handlers() {
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGSEGV, &old_segv, nullptr);
  sigaction(SIGBUS, &old_bus, nullptr);
  sigaction(SIGALRM, &old_alrm, nullptr);
  sigaltstack(&old_stack, nullptr);
}

std::string hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

[[noreturn]] void outside_run(const char *what, const char *why) {
  std::fprintf(stderr, "sim: %s outside a run: %s\n", what, why);
  std::abort();
}

} // namespace

const char *end_name(End e) {
  switch (e) {
  case End::None: return "none";
  case End::Kernel: return "kernel";
  case End::Panic: return "panic";
  case End::Reset: return "reset";
  case End::Hang: return "hang";
  case End::Exit: return "exit";
  }
  return "?";
}

bool in_run() { return running; }

Outcome run(const std::function<void()> &body, unsigned timeout_seconds) {
  if (running) outside_run("nested run", "sim::run is not reentrant");
  pending = Outcome{};
  end_jmp = &run_jmp;
  empty_polls = 0;
  fault_kind = 0;
  console_at_start = console().size();
  watchdog_seconds = timeout_seconds;
  install_handlers(timeout_seconds);
  running = true;
  // Save the signal mask: leaving a handler by a jump must unblock it.
  int how = sigsetjmp(run_jmp, 1);
  if (how == 0) {
    body();
  } else if (how == Faulted) {
    pending = {End::Panic, "access outside simulated memory at " + hex(fault_pa), 0};
  } else if (how == Timed_out) {
    pending = {End::Hang, "timeout after " + std::to_string(watchdog_seconds) + " s", 0};
  }
  running = false;
  remove_handlers();
  return pending;
}

void end_run_text(End end, const char *reason, uint64_t entry) {
  if (!running) outside_run(end_name(end), reason);
  if (pending.end == End::None) {
    pending.end = end;
    pending.reason.assign(reason);
    pending.entry = entry;
  }
  siglongjmp(*end_jmp, Ended);
}

bool catch_end(const std::function<void()> &f) {
  if (!running) outside_run("catch_end", "only inside a run");
  sigjmp_buf here;
  sigjmp_buf *outer = end_jmp;
  end_jmp = &here;
  // Only end_run jumps here, from ordinary code: the signal mask is as it
  // was, and keeping it would cost a system call per device access of the
  // exec engine (the signal handlers jump to run() itself).
  bool ended = sigsetjmp(here, 0) != 0;
  if (!ended) f();
  end_jmp = outer;
  return ended;
}

void record_end(End end, const std::string &reason, uint64_t entry) {
  if (!running) outside_run(end_name(end), reason.c_str());
  if (pending.end != End::None) return;
  pending.end = end;
  pending.reason = reason;
  pending.entry = entry;
}

bool end_recorded() { return running && pending.end != End::None; }

void end_run(End end, const std::string &reason, uint64_t entry) { end_run_text(end, reason.c_str(), entry); }

void note_input_poll(bool got_input) {
  if (got_input) {
    empty_polls = 0;
    return;
  }
  if (++empty_polls < starvation_polls || !running) return;
  if (restart_path) {
    // Kept outside this frame: the run ends by a jump past it.
    static std::string reason;
    reason = fatal_reason(console().substr(console_at_start), "no key queued for the restart path");
    end_run_text(End::Panic, reason.c_str());
  }
  end_run_text(End::Hang, "waiting for console input, none queued");
}

void note_progress() { empty_polls = 0; }

void note_output_stall() {
  if (++empty_polls < starvation_polls || !running) return;
  end_run_text(End::Hang, "the console UART never became ready to send");
}
bool in_restart_path() { return restart_path; }
void note_reset() { reset_seen = true; }
bool reset_noted() { return reset_seen; }

void reset_run_state() {
  reset_seen = false;
  restart_path = false;
  empty_polls = 0;
}

void reset() {
  unmap_all_ram();
  reset_bus();
  reset_cpu();
  reset_firmware();
  reset_loader_image();
  reset_serial_and_transcript();
  reset_run_state();
}

} // namespace sim

namespace port {

void call_kernel(uint64_t entry) {
  sim::caches().on_at_kernel_entry = sim::caches().on;
  char reason[48];
  std::snprintf(reason, sizeof reason, "kernel entered at 0x%llx", static_cast<unsigned long long>(entry));
  sim::end_run_text(sim::End::Kernel, reason, entry);
}

void spin_forever(const char *why) {
  sim::end_run_text(sim::reset_seen ? sim::End::Reset : sim::End::Hang, why ? why : "");
}

void note_restart_path() { sim::restart_path = true; }

} // namespace port
