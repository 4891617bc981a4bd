// The NXP S32G: a device-tree platform with the LINFlexD UART as console
// (the board: boards/s32g.h).
#pragma once

#include "loader/dt_platform.h"

class Platform_s32g : public Dt_platform {
public:
  void bring_up() override;
  void add_platform_regions() override;   // platform_s32g_dt.cpp
  bool matches_machine() override { return true; }
  void restart_machine() override;
  // With RAM from the firmware, claims what the boot placed from it first.
  [[noreturn]] void start_kernel(uint64_t entry) override;   // platform_s32g_dt.cpp
};
