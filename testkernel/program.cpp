// Root pager and root task of the test system: small programs that need not
// run. The test kernel checks that they were loaded (text, initialised data,
// zero-filled bss) and that their entries were handed over.
#include <stdint.h>

#ifndef TK_PROGRAM_TAG
#error "TK_PROGRAM_TAG names the program"
#endif

// Recognisable initialised data and a bss the loader must clear.
__attribute__((used)) volatile uint64_t program_data[64] = {
  0x5450524f47524d31ull, TK_PROGRAM_TAG, 0x0123456789abcdefull, 0xfedcba9876543210ull,
};
__attribute__((used)) volatile uint64_t program_bss[512];

extern "C" [[noreturn]] __attribute__((section(".text.start"))) void _start()
{
  program_bss[0] = program_data[1];
  for (;;) asm volatile("wfe");
}
