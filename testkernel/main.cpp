// The test kernel: entered by the loader, it checks from the inside what it
// received, prints one line per check and a verdict on the platform's UART
// and ends the run (QEMU through semihosting with 0 for pass and 1 for
// fail; the S32G build spins or resets).
#include "check.h"
#include "console.h"
#include "context.h"
#include "kernel_image.h"
#include "platform.h"

namespace tk {
void decode_descriptors(Context &c);
}

extern "C" [[noreturn]] void tk_main()
{
  using namespace tk;
  Context c;
  c.kip = kip_bytes();
  c.kopt = kopt_bytes();
  console_attach(fmt::rd64(c.kopt + kopt::off_uart + kopt::uart::off_base_address));
  puts("\ntestkernel: started\n");
  check_entry(c);
  check_kip(c);
  decode_descriptors(c);
  check_mbi(c);   // also reads the kernel command line into c.exp
  check_entry_caches(c);
  check_descriptors(c);
  check_programs(c);
  check_preset(c);
  check_options(c);
  check_cpu_block(c);
  finish(c.exp.reset);
}
