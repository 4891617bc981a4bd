#include "commands.h"
#include "exit_codes.h"
#include "file_io.h"
#include "signing.h"
#include "write_errors.h"

#include "formats/format_error.h"

#include <cstdio>

namespace qvimage {

int run_sign(const std::string &image, const std::optional<std::string> &out, const Sign_options &o) {
  // Without -o the image is replaced by its signed form (atomically).
  const std::string &dest = out ? *out : image;
  return exit_code_of([&] {
    std::string subject = sign_to_file(read_file(image), dest, o);
    std::printf("%s: signed by %s\n", dest.c_str(), subject.c_str());
    return exit_ok;
  });
}

} // namespace qvimage
