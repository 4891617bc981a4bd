// Every board there is a loader platform for, in the order the tools list
// them. A new board is its header (boards/NAME.h) and one entry here.
#pragma once

#include "boards/qemu_virt.h"
#include "boards/s32g.h"

namespace boards {

constexpr const Board *all[] = {&s32g::board, &qemu_virt::board};

} // namespace boards
