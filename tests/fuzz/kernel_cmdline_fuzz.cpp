// The kernel command line: its translation into the kernel options record
// and the "-utest_opts=" feature strings of the kernel info page.
//
// Input: one byte, the info page's string-area offset (units of 16 bytes);
// the command line up to the first NUL; the rest is the page's string area
// as the kernel image holds it. The command line ends flush against the end
// of its bank, and the info page is the last page of its bank, so a read
// past either faults.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "port/host/sim.h"
#include "tests/fuzz/harness.h"

#include "formats/kernel_options.h"
#include "formats/kip.h"
#include "formats/le.h"
#include "loader/globals.h"
#include "loader/kernel_options.h"

namespace {

constexpr uint64_t record_bank = 0x80000000;   // the options record
constexpr uint64_t kip_bank = 0x80100000;      // the info page: one page
constexpr uint64_t text_bank = 0x90000000;     // the command line

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const uint8_t area = data[0];
  const uint8_t *rest = data + 1;
  const uint8_t *end = data + size;
  const uint8_t *nul = std::find(rest, end, uint8_t(0));
  std::vector<uint8_t> text(rest, nul);
  text.push_back(0);
  const uint8_t *strings = nul == end ? end : nul + 1;

  fuzz::fresh_machine();
  fuzz::map_ram(record_bank, 0x1000);
  fuzz::map_ram(kip_bank, kip::page_size);
  const char *cmdline = reinterpret_cast<const char *>(
      port::phys_bytes(fuzz::place_at_end(text_bank, 0x1000, text.data(), text.size())));

  uint8_t *rec = port::phys_bytes(record_bank);
  fmt::wr32(rec + kopt::off_magic, kopt::magic);
  fmt::wr32(rec + kopt::off_version, kopt::version);
  uint8_t *page = port::phys_bytes(kip_bank);
  fmt::wr32(page + kip::off_magic, kip::magic);
  fmt::wr32(page + kip::off_version, kip::version_orvane);
  page[kip::off_string_area] = area;
  // The strings go where the page says they are, and as far as the page
  // goes; a kernel may put them over its own fixed fields.
  size_t at = 16 * size_t(area);
  size_t n = std::min(size_t(end - strings), size_t(kip::page_size) - at);
  std::copy(strings, strings + n, page + at);

  fuzz::run("kernel command line", [&] {
    Kernel_options *opts = reinterpret_cast<Kernel_options *>(rec);
    apply_kernel_cmdline(cmdline, opts);
    fill_feature_placeholders(cmdline, reinterpret_cast<qv_kernel_info_t *>(page));
  });
  return 0;
}
