// The command line of qvimage: each subcommand declares its own options on
// the parser, in the file that holds the command, and runs from what was
// parsed. main.cpp only lists the commands and reports parse errors.
#pragma once

#include "signing.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

namespace qvimage {

class Command {
public:
  virtual ~Command() = default;
  // After parsing, for this command only: what the parser cannot take by
  // itself (the order of the module options, ...). May throw
  // CLI::ParseError or bimg::Input_error, both usage errors.
  virtual void parsed() {}
  // Where the arguments after "--" go, for a command that passes them on.
  virtual std::vector<std::string> *rest() { return nullptr; }
  // An exit code (exit_codes.h).
  virtual int run() = 0;

  CLI::App *cli = nullptr;   // the subcommand, owned by the parser
};

// In the order of the help's "Subcommands:".
std::unique_ptr<Command> add_build_command(CLI::App &app);     // build_command.cpp
std::unique_ptr<Command> add_sign_command(CLI::App &app);      // sign_command.cpp
std::unique_ptr<Command> add_inspect_command(CLI::App &app);   // read_commands.cpp
std::unique_ptr<Command> add_verify_command(CLI::App &app);    // read_commands.cpp
std::unique_ptr<Command> add_extract_command(CLI::App &app);   // read_commands.cpp
std::unique_ptr<Command> add_map_command(CLI::App &app);       // map_command.cpp
std::unique_ptr<Command> add_pcrs_command(CLI::App &app);      // pcrs_command.cpp
std::unique_ptr<Command> add_keys_command(CLI::App &app);      // keys_command.cpp
std::unique_ptr<Command> add_run_command(CLI::App &app);       // run_command.cpp

// --key, --cert, --passphrase-env, --passphrase-file: build signs with
// them too (sign_command.cpp).
void add_sign_options(CLI::App *c, Sign_options &so);

} // namespace qvimage
