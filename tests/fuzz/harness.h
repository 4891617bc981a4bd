// What every fuzz target shares: a fresh simulated machine per input, a
// console that swallows output (and keeps the tail for a report), input
// bytes placed flush against the end of a RAM bank so that a read past
// them faults, and the judgement of how a run ended.
//
// A run may end normally (the body returns, the kernel is entered) or in a
// clean stop (panic, assertion, the restart path): that is how the loader
// rejects bad input. Everything else is a finding and aborts the process,
// which libFuzzer (or the replay driver) reports with the input:
//   - an access outside simulated memory or to an unmapped device address:
//     the loader read or wrote outside what it owns;
//   - a hang (the watchdog fired, or the loader waits for input outside
//     the restart path);
//   - anything the sanitizers see.
// Hosted code: include host headers first, loader headers after this one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace fuzz {

// Seconds a single input may run before it counts as a hang. libFuzzer's
// own timer must stay off (-timeout=0): its SIGALRM would land in the
// simulated run's handler.
constexpr unsigned watchdog_seconds = 10;

// sim::reset, the fuzz console as the loader's console, empty lists.
void fresh_machine();

// Maps a RAM bank and copies bytes to its very end; returns the physical
// address of the first byte. The bank is size bytes (rounded up to whole
// pages, at least the bytes' size).
uint64_t place_at_end(uint64_t bank_base, uint64_t bank_size, const uint8_t *data, size_t n);

// Maps a RAM bank (zero-filled) or aborts.
void map_ram(uint64_t base, uint64_t size);

// Runs body on the simulated machine and aborts on a finding (see above).
// what names the target in the report.
void run(const char *what, const std::function<void()> &body);

} // namespace fuzz
