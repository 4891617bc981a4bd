// qvimage map: the memory map SVG of a saved qvsim report.
#include "commands.h"
#include "exit_codes.h"
#include "file_io.h"
#include "write_errors.h"

#include "formats/format_error.h"
#include "tools/memory_map/memory_map_svg.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace qvimage {

int run_map(const std::string &report, const std::string &out) {
  return exit_code_of([&] {
    const std::vector<uint8_t> bytes = read_file(report);
    // With exceptions turned off, a syntax error gives a discarded value, so the check below can
    // report it as bad input with the file's name.
    nlohmann::json j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (j.is_discarded())
      throw bimg::Input_error("'" + report + "' is no JSON document (give the file of qvsim --report)");
    std::string svg;
    // Whatever the drawing throws becomes an Input_error that names the report. The output is
    // written only afterwards, so a failure here leaves it untouched.
    try {
      svg = qvmap::memory_map_svg(j);
    } catch (const std::exception &e) {
      throw bimg::Input_error("'" + report + "': " + e.what());
    }
    write_file_atomic(out, reinterpret_cast<const uint8_t *>(svg.data()), svg.size());
    return exit_ok;
  });
}

} // namespace qvimage
