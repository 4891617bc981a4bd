// qvimage: build a boot image from a loader stub and modules, and inspect,
// verify and extract the modules of one.
#include "command_line.h"
#include "commands.h"
#include "exit_codes.h"

#include "formats/format_error.h"
#include "tools/build_identity.h"
#include "tools/usage_errors.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <vector>

using namespace qvimage;

int main(int argc, char **argv) {
  CLI::App app{"qvimage: build, inspect, verify and extract qvboot boot images"};
  app.footer(exit_codes_help);
  app.require_subcommand(1);
  app.set_version_flag("--version", qvtool::version_text("qvimage"), "print the build identity and exit");
  app.set_help_all_flag("--help-all", "print the help of every subcommand");

  std::vector<std::unique_ptr<Command>> commands;
  for (auto add : {add_build_command, add_sign_command, add_inspect_command, add_verify_command,
                   add_extract_command, add_map_command, add_pcrs_command, add_keys_command, add_run_command})
    commands.push_back(add(app));

  // Everything after "--" belongs to the command that passes it on (run:
  // to QEMU), not to the option parser.
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto &c : commands)
    if (c->rest() && !args.empty() && args[0] == c->cli->get_name()) {
      auto dashes = std::find(args.begin(), args.end(), "--");
      if (dashes != args.end()) {
        c->rest()->assign(dashes + 1, args.end());
        args.erase(dashes, args.end());
      }
    }
  std::reverse(args.begin(), args.end());   // CLI11 takes the arguments in reverse order

  Command *given = nullptr;
  try {
    app.parse(args);
    for (const auto &c : commands)
      if (c->cli->parsed())
        given = c.get();
    if (given)
      given->parsed();
  } catch (const CLI::ParseError &e) {
    return qvtool::report_parse_error(app, e, "qvimage");
  } catch (const bimg::Input_error &e) {
    report_error(e.what());
    return exit_usage;
  }

  try {
    if (given)
      return given->run();
  } catch (const std::exception &e) {
    report_error(std::string("internal error: ") + e.what());
    return exit_internal;
  }
  return exit_usage;
}
