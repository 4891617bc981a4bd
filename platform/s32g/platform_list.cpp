// The platforms of the S32G build: the one S32G object.
#include "platform/s32g/platform_s32g.h"

namespace {
Platform_s32g s32g_platform;
Platform *const platforms[] = {&s32g_platform};
} // namespace

Platform_list platform_list() { return {platforms, platforms + sizeof(platforms) / sizeof(platforms[0])}; }
