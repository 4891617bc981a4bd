// qvimage's exit codes, for scripts (also listed in --help and README.md).
#pragma once

namespace qvimage {

enum Exit : int {
  exit_ok = 0,
  exit_internal = 1,   // unexpected failure inside the tool
  exit_usage = 2,      // bad command line
  exit_input = 3,      // build input not acceptable: file, manifest, module rules, stub
  exit_damaged = 4,    // inspect/verify/extract: the image breaks the format
  exit_checksum = 5,   // verify: a module's checksum does not match, or its LZ4 frame is damaged
  exit_output = 6,     // the output could not be written
  exit_signing = 7,    // sign, keys: a signing tool (sbsign, efitools, mkimage) missing or failed,
                       // or its output did not check out
  // run: QEMU stopped where the boot would wait for a key or a person
  // (console_watch.h); otherwise run ends with QEMU's own status.
  exit_run_loader_stopped = 8,    // the loader's restart path: it refused the boot
  exit_run_firmware_failed = 9,   // the firmware did not start the image, or an exception hit it
};

constexpr const char exit_codes_help[] =
    "Exit codes: 0 success, 1 internal error, 2 usage error, 3 unacceptable build input\n"
    "(file, manifest, module rules, stub), 4 damaged image, 5 checksum mismatch or\n"
    "damaged LZ4 frame (verify), 6 output not writable, 7 signing failed (sbsign,\n"
    "efitools or mkimage missing or failed); run: 8 the loader refused the boot, 9 the\n"
    "firmware did not start the image, 124 timeout, else QEMU's status.";

} // namespace qvimage
