// The TPM 2.0 emulator (swtpm) of `qvimage run --tpm`. Its command lines
// live in one place, the helper scripts/swtpm.sh, which the QEMU tests use
// as well; the tool runs the copy that sits at a fixed place relative to
// its own executable: LIBEXECDIR/qvboot/swtpm.sh when installed, the same
// relative place in the build tree.
#pragma once

#include <string>
#include <vector>

namespace qvimage::tpm {

// The helper's path; bimg::Input_error when it is not where it belongs.
std::string helper();

// Starts an emulator with its state in dir, for QEMU to attach; returns
// once its control socket is there. bimg::Input_error if it did not start.
void start(const std::string &dir);

// The QEMU options that attach the emulator of dir.
std::vector<std::string> qemu_args(const std::string &dir);

// Stops the emulator of dir, if one runs, and waits for it.
void stop(const std::string &dir);

} // namespace qvimage::tpm
