// The errors of a command that reads its inputs and writes an output file,
// turned into the exit codes scripts rely on.
#pragma once

#include "commands.h"
#include "exit_codes.h"
#include "file_io.h"
#include "signing.h"

#include "formats/format_error.h"

namespace qvimage {

template <typename Body> int exit_code_of(Body &&body) {
  try {
    return body();
  } catch (const bimg::Input_error &e) {
    report_error(e.what());
    return exit_input;
  } catch (const Output_error &e) {
    report_error(e.what());
    return exit_output;
  } catch (const Signing_error &e) {
    report_error(e.what());
    return exit_signing;
  }
}

} // namespace qvimage
