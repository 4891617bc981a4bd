// The platforms of the qemu-virt build: the one qemu-virt object.
#include "platform/qemu-virt/platform_qemu_virt.h"

namespace {
Platform_qemu_virt qemu_virt_platform;
Platform *const platforms[] = {&qemu_virt_platform};
} // namespace

Platform_list platform_list() { return {platforms, platforms + sizeof(platforms) / sizeof(platforms[0])}; }
