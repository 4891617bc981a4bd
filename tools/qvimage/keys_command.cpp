#include "commands.h"
#include "exit_codes.h"
#include "secure_boot_keys.h"
#include "write_errors.h"

#include <cstdio>

namespace qvimage {

int run_keys_create(const std::string &dir, const std::string &subject, bool force) {
  return exit_code_of([&] {
    create_keys(dir, subject, force);
    std::printf("%s: PK, KEK and db keys \"%s\" (see %s/README)\n", dir.c_str(), subject.c_str(), dir.c_str());
    return exit_ok;
  });
}

int run_keys_enrol_uboot(const std::string &dir, const std::string &esp, bool force) {
  return exit_code_of([&] {
    enrol_uboot(dir, esp, force);
    std::printf("%s: boot.scr enrols the keys of %s at U-Boot's next boot\n", esp.c_str(), dir.c_str());
    return exit_ok;
  });
}

} // namespace qvimage
