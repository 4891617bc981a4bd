// Whole boots through the real tools: qvexample writes a system, qvimage
// builds its image, qvsim boots it. Each boot's result is the exit status,
// the JSON report and the console transcript. Hosted test code.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace boot {

struct Result {
  int status = -1;          // qvsim's exit status
  nlohmann::json report;    // null if qvsim wrote none
  std::string console;      // the transcript from the report
  std::string errors;       // qvsim's stderr
};

// The example image (qvexample with these arguments, then qvimage build);
// built once per argument list in a directory of its own. The same system
// as a bare payload lies beside it (payload_of).

// board_checks false: qvimage builds it even if it knows the loader will
// refuse it (for tests of that refusal).
std::string image(const std::vector<std::string> &qvexample_args = {}, bool board_checks = true);
// The same, built on a loader stub of the target build (its path) instead
// of qvexample's placeholder stub; build_args go to qvimage build as well
// (--compress lz4: the system compressed).
std::string image_on_stub(const std::string &stub, const std::vector<std::string> &qvexample_args = {},
                          bool board_checks = true, const std::vector<std::string> &build_args = {});
std::string payload_of(const std::string &image);
// The build options of an image on a target stub that boots through the
// direct entry: the arm64 image header that an earlier boot stage (and
// qvsim --dtb) starts it by.
inline const std::vector<std::string> direct_entry_build = {"--format", "arm64-image"};
// A copy of the example system's folder (the one image() built with these
// qvexample arguments) in a fresh folder, to change its files.
std::string example_copy(const std::vector<std::string> &qvexample_args = {});
// qvimage build of the manifest in dir with these further arguments into
// dir/out; the path of the image.
std::string build(const std::string &dir, const std::vector<std::string> &more, const std::string &out);

// An image qvimage builds from these build arguments (stub, modules, ...)
// with nothing from qvexample; "-o" is added. Built once per list.
std::string qvimage_build(const std::vector<std::string> &build_args);
// The example board's device tree.
std::string board_dtb();
// Where the tests put the tree: below the default load address.
constexpr const char *dtb_addr = "0x8f000000";

// qvsim with these arguments (--quiet and --report are added).
Result qvsim(const std::vector<std::string> &args);

// qvsim with exactly these arguments: exit status, stdout, stderr.
struct Plain_run {
  int status = -1;
  std::string out, err;
};
Plain_run qvsim_plain(const std::vector<std::string> &args);

// qvimage with these arguments; its standard output parsed as JSON (null
// if it failed).
nlohmann::json qvimage_json(const std::vector<std::string> &args);

// A fresh scratch file name.
std::string scratch(const std::string &name);

// The first field where two reports differ, as a path ("" if none), for
// the message: nothing is normalised.
std::string first_difference(const nlohmann::json &a, const nlohmann::json &b, const std::string &at = "");
// The reports of one boot by the twin and by the binary: the two keys that
// say which engine ran ("engine", "stub_executed") as each must be, then
// the first other field where they differ ("" if none).
std::string twin_binary_difference(nlohmann::json twin, nlohmann::json binary);

// Parses "0x..." from the report.
uint64_t num(const nlohmann::json &hex_text);

} // namespace boot
