// qvsim: picks the backend of the image's platform and runs it. The loader
// is built per platform (as on the target), so each platform has its own
// backend executable, qvsim-<platform>, installed next to this one.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/qvsim/pe_file.h"
#include "formats/format_error.h"
#include "tools/qvsim/sim_options.h"

using namespace qvsim;

int main(int argc, char **argv) {
  const char *prog = "qvsim";
  Options o;
  if (auto rc = parse_options(argc, argv, &o, prog)) return *rc;
  std::string platform = o.platform;
  if (platform.empty()) {
    std::vector<uint8_t> file;
    try {
      file = read_file(o.image);
    } catch (const bimg::Input_error &e) {
      fprintf(stderr, "%s: %s\n", prog, e.what());
      return 3;
    }
    auto pt = image_platform(file, o.payload);
    if (!pt) {
      fprintf(stderr, "%s: %s carries no \"qvi:PT\" image attribute; say which machine with --platform\n",
              prog, o.image.c_str());
      return 3;
    }
    platform = *pt;
  }
  if (platform != "s32g" && platform != "qemu-virt") {
    fprintf(stderr, "%s: no simulated machine for platform '%s' (known: s32g, qemu-virt)\n", prog, platform.c_str());
    return 3;
  }
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    fprintf(stderr, "%s: cannot find its own directory: %s\n", prog, strerror(errno));
    return 3;
  }
  self[n] = 0;
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/') + 1);
  std::string backend = dir + "qvsim-" + platform;
  std::vector<char *> args(argv, argv + argc);
  args[0] = const_cast<char *>(backend.c_str());
  args.push_back(nullptr);
  execv(backend.c_str(), args.data());
  fprintf(stderr, "%s: cannot run the %s backend %s: %s\n", prog, platform.c_str(), backend.c_str(), strerror(errno));
  return 3;
}
