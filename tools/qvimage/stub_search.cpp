#include "stub_search.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include <install_layout.h>

namespace qvimage {

namespace {

bool is_file(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string normal(const std::string &path) { return std::filesystem::path(path).lexically_normal().string(); }

} // namespace

Stub_search find_stub(const std::string &platform, const std::string &tool_dir) {
  Stub_search s;
  std::vector<std::string> dirs = {normal(tool_dir + QV_STUBS_DIR "/" + platform)};
  // Only a tool inside a build tree looks beside that tree: from an
  // installation the same relative path would lead out of the prefix.
  if (is_file(tool_dir + QV_BUILD_ROOT_DIR "/CMakeCache.txt")) {
    static const std::vector<std::pair<std::string, std::string>> trees = QV_BUILD_STUB_TREES;
    for (const auto &[p, tree] : trees)
      if (platform == p)
        dirs.push_back(normal(tool_dir + tree));
  }
  for (const std::string &d : dirs) {
    s.looked_in.push_back(d);
    if (is_file(d + "/qvboot.efi")) {
      s.stub = d + "/qvboot.efi";
      break;
    }
  }
  return s;
}

} // namespace qvimage
