// The exception level both tools run the loader at unless told otherwise
// (qvsim --el, qvimage run --el): the board's. The S32G board's U-Boot
// starts EFI applications at EL2, so the default run is the one the board
// makes, and a kernel that needs EL2 passes in both tools as on the board.
// Firmware that runs at EL1 (QEMU's virt machine without virtualization,
// where AAVMF usually runs) is one option away.
#pragma once

namespace qvtool {

constexpr unsigned default_el = 2;

// For --help: the default and why.
constexpr const char default_el_why[] =
    "default 2, as on the board: the S32G's U-Boot starts EFI applications at EL2 (qvsim and qvimage run "
    "share this default)";

}   // namespace qvtool
