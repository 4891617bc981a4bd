#include "tests/support/dts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace testsupport {

std::vector<uint8_t> compile_dts(const std::string &source, unsigned version) {
  char dir[] = "/tmp/qvdts.XXXXXX";
  if (!mkdtemp(dir)) {
    ADD_FAILURE() << "compile_dts: no temporary directory";
    return {};
  }
  std::string in = std::string(dir) + "/in.dts", out = std::string(dir) + "/out.dtb",
              log = std::string(dir) + "/log";
  std::ofstream(in) << source;
  // -q: fixtures are odd on purpose (bad "reg" sizes, strange cells), and
  // dtc's advisory checks would only clutter the test output. -a 8: the
  // blob's size is a multiple of 8, so a blob placed to end at the end of a
  // bank still starts 8-byte aligned.
  std::string cmd = "dtc -q -a 8 -I dts -O dtb -V " + std::to_string(version) + " -o " + out + " " + in + " 2>" + log;
  int rc = std::system(cmd.c_str());
  std::vector<uint8_t> blob;
  if (rc != 0) {
    std::ifstream l(log);
    ADD_FAILURE() << "dtc failed (" << rc << "):\n"
                  << std::string(std::istreambuf_iterator<char>(l), {}) << "\nsource:\n"
                  << source;
  } else {
    std::ifstream f(out, std::ios::binary);
    blob.assign(std::istreambuf_iterator<char>(f), {});
  }
  unlink(in.c_str());
  unlink(out.c_str());
  unlink(log.c_str());
  rmdir(dir);
  return blob;
}

uint32_t fdt_header_field(const std::vector<uint8_t> &blob, unsigned offset) {
  return uint32_t(blob.at(offset)) << 24 | uint32_t(blob.at(offset + 1)) << 16 |
         uint32_t(blob.at(offset + 2)) << 8 | uint32_t(blob.at(offset + 3));
}

void set_fdt_header_field(std::vector<uint8_t> &blob, unsigned offset, uint32_t value) {
  blob.at(offset) = uint8_t(value >> 24);
  blob.at(offset + 1) = uint8_t(value >> 16);
  blob.at(offset + 2) = uint8_t(value >> 8);
  blob.at(offset + 3) = uint8_t(value);
}

} // namespace testsupport
