// qvsim: picks the backend of the image's platform and runs it. The loader
// is built per platform (as on the target), so each platform has its own
// backend executable, qvsim-<platform>, installed in LIBEXECDIR/qvboot
// (found relative to this one: tools/tool_location.h).
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/qvsim/pe_file.h"
#include "formats/format_error.h"
#include "tools/qvsim/sim_options.h"
#include "tools/board_list.h"
#include "tools/printable_text.h"
#include "tools/tool_location.h"

using namespace qvsim;

namespace {

// The machine to simulate: --platform, else the image's "qvi:PT"
// attribute. Throws bimg::Input_error.
std::string platform_of(const Options &o) {
  std::string platform = o.platform;
  if (platform.empty()) {
    std::optional<std::string> pt;
    try {
      pt = image_platform(read_file(o.image), o.payload);
    } catch (const bimg::Damaged_image &e) {
      // In the backend's words: the image as given, then what is wrong.
      throw bimg::Input_error(o.image + ": " + e.what(), e.field(), e.offset());
    }
    if (!pt)
      throw bimg::Input_error(o.image + " carries no \"qvi:PT\" image attribute; say which machine with --platform",
                              "qvi:PT");
    platform = *pt;
  }
  if (!qvtool::find_board(platform))
    throw bimg::Input_error("no simulated machine for platform '" + qvtool::printable(platform) + "' (known: " +
                                qvtool::board_names(", ") + ")",
                            "qvi:PT");
  return platform;
}

} // namespace

int main(int argc, char **argv) {
  const char *prog = "qvsim";
  Options o;
  if (auto rc = parse_options(argc, argv, &o, prog)) return *rc;
  std::string platform;
  try {
    platform = platform_of(o);
  } catch (const bimg::Input_error &e) {
    fprintf(stderr, "%s: %s\n", prog, e.what());
    return exit_input;
  }
  const std::string dir = qvtool::own_directory();
  if (dir.empty()) {
    fprintf(stderr, "%s: cannot find its own directory: %s\n", prog, strerror(errno));
    return exit_input;
  }
  std::string backend = dir + QV_HELPER_DIR "/qvsim-" + platform;
  std::vector<char *> args(argv, argv + argc);
  args[0] = const_cast<char *>(backend.c_str());
  args.push_back(nullptr);
  execv(backend.c_str(), args.data());
  fprintf(stderr, "%s: cannot run the %s backend %s: %s\n", prog, platform.c_str(), backend.c_str(), strerror(errno));
  return exit_input;
}
