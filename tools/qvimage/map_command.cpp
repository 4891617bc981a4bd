// qvimage map: the memory map SVG of a saved qvsim report.
#include "command_line.h"
#include "commands.h"
#include "exit_codes.h"
#include "file_io.h"
#include "write_errors.h"

#include "formats/format_error.h"
#include "tools/memory_map/memory_map_svg.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace qvimage {

// The SVG is complete in memory before the output is touched, so a report that cannot be read or
// drawn leaves an existing file as it was.
int run_map(const std::string &report, const std::string &out) {
  return exit_code_of([&] {
    const std::vector<uint8_t> bytes = read_file(report);
    // The last argument turns exceptions off: bad JSON gives a discarded value, and the message
    // can name the file and say which one is wanted.
    nlohmann::json j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (j.is_discarded())
      throw bimg::Input_error("'" + report + "' is no JSON document (give the file of qvsim --report)");
    std::string svg;
    // Whatever the drawing throws is put down to the report's content and passed on as an input
    // error with its path.
    try {
      svg = qvmap::memory_map_svg(j);
    } catch (const std::exception &e) {
      throw bimg::Input_error("'" + report + "': " + e.what());
    }
    write_file_atomic(out, reinterpret_cast<const uint8_t *>(svg.data()), svg.size());
    return exit_ok;
  });
}

namespace {

class Map_command : public Command {
public:
  // The options write to report and out by reference, so the object must stay at its address until
  // parsing is done.
  explicit Map_command(CLI::App &app) {
    cli = app.add_subcommand("map", "Draw physical memory after the hand-off as SVG, from a qvsim report");
    cli->add_option("REPORT", report, "the JSON report of qvsim --report")->required();
    cli->add_option("-o,--output", out, "the SVG file (opens in a browser)")->required();
    cli->footer("qvsim IMAGE --map FILE.svg draws the same while it runs.\n\n" + std::string(exit_codes_help));
  }
  int run() override { return run_map(report, out); }

private:
  std::string report, out;
};

} // namespace

std::unique_ptr<Command> add_map_command(CLI::App &app) { return std::make_unique<Map_command>(app); }

} // namespace qvimage
