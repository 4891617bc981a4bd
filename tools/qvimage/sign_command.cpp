#include "commands.h"
#include "exit_codes.h"
#include "file_io.h"
#include "signing.h"

#include "formats/format_error.h"

#include <cstdio>

namespace qvimage {

int run_sign(const std::string &image, const std::optional<std::string> &out, const Sign_options &o) {
  // Without -o the image is replaced by its signed form (atomically).
  const std::string &dest = out ? *out : image;
  try {
    std::string subject = sign_to_file(read_file(image), dest, o);
    std::printf("%s: signed by %s\n", dest.c_str(), subject.c_str());
    return exit_ok;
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
