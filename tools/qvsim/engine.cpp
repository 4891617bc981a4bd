/*
 * Gives each way a run can end its printed name, and translates the host simulator's outcome into
 * the form used by qvsim's engines.
 */
#include "tools/qvsim/engine.h"

namespace qvsim {

const char *end_name(End e) {
  switch (e) {
  case End::Kernel: return "kernel";
  case End::Panic: return "panic";
  case End::Reset: return "reset";
  case End::Hang: return "hang";
  case End::Exit: return "exit";
  case End::Spin: return "spin";
  case End::Fault: return "fault";
  case End::Budget: return "budget";
  case End::Timeout: return "timeout";
  }
  // Reached only by a value outside the enumerators listed above.
  return "?";
}

Outcome outcome_of(const sim::Outcome &o) {
  Outcome out;
  switch (o.end) {
  case sim::End::Kernel: out.end = End::Kernel; break;
  case sim::End::Panic: out.end = End::Panic; break;
  case sim::End::Reset: out.end = End::Reset; break;
  case sim::End::Exit: out.end = End::Exit; break;
  // A run that recorded no end at all counts as a hang.
  case sim::End::None:
  case sim::End::Hang: out.end = End::Hang; break;
  }
  out.reason = o.reason;
  out.entry = o.entry;
  return out;
}

}   // namespace qvsim
