# The loader's own code: the same sources for the host and the target
# builds; only the port layer and the platform folder differ. Every source
# is listed: a file is in the build because it is named here.
set(QV_LIBC_SRCS
  libc/src/ctype.cpp libc/src/errno.cpp libc/src/fatal.cpp libc/src/format.cpp
  libc/src/runtime.cpp libc/src/stack_protector.cpp libc/src/stdio.cpp libc/src/string.cpp
  libc/src/strtol.cpp)
# The pair engine of the C subset, AArch64 builds only (the target, and the
# copy tests of tests/arm64).
set(QV_LIBC_ARM64_ASM libc/src/arch-arm64/copy.S libc/src/arch-arm64/fill.S libc/src/arch-arm64/xxh32.S)
set(QV_DRIVERS_SRCS
  drivers/console.cpp drivers/efi_console_uart.cpp drivers/efi_firmware.cpp
  drivers/linflexd_uart.cpp drivers/mmio_register_block.cpp drivers/pl011_uart.cpp)
set(QV_LOADER_CORE_SRCS
  loader/boot_modules.cpp loader/boot_tries.cpp loader/dt.cpp loader/dt_discovery.cpp
  loader/dt_platform.cpp loader/elf_loader.cpp loader/entry.cpp loader/firmware_claims.cpp
  loader/firmware_memory.cpp
  loader/firmware_ram.cpp loader/globals.cpp
  loader/init_kip.cpp loader/kernel_options.cpp loader/mbi.cpp loader/measured_boot.cpp
  loader/module_decode.cpp loader/module_placement.cpp
  loader/options.cpp loader/platform_select.cpp loader/region.cpp loader/restart.cpp
  loader/segment_copy.cpp loader/startup.cpp
  loader/arch-arm64/direct_caches.cpp loader/arch-arm64/identity_map.cpp
  loader/arch-arm64/kernel_config.cpp loader/arch-arm64/kernel_entry.cpp loader/arch-arm64/physical_addresses.cpp
  loader/arch-arm64/platform_arm.cpp)
# The platforms, each for the board of its name (boards/), with its
# sources: one target tree, one loader library of the host tree and one
# qvsim backend each.
set(QV_PLATFORMS s32g qemu-virt)
set(QV_PLATFORM_s32g_SRCS
  platform/s32g/config.cpp platform/s32g/platform_list.cpp platform/s32g/platform_s32g.cpp
  platform/s32g/platform_s32g_dt.cpp)
set(QV_PLATFORM_qemu-virt_SRCS
  platform/qemu-virt/config.cpp platform/qemu-virt/platform_list.cpp
  platform/qemu-virt/platform_qemu_virt.cpp)

# Sources of the loader for one platform (a folder under platform/).
function(qv_loader_sources out platform)
  if(NOT DEFINED QV_PLATFORM_${platform}_SRCS)
    message(FATAL_ERROR "no platform ${platform}")
  endif()
  set(srcs)
  foreach(f ${QV_LIBC_SRCS} ${QV_DRIVERS_SRCS} ${QV_LOADER_CORE_SRCS} ${QV_PLATFORM_${platform}_SRCS})
    list(APPEND srcs ${QV_ROOT}/${f})
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# Compile options of freestanding loader code, host and target alike.
set(QV_LOADER_CXX_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-common $<$<CXX_COMPILER_ID:GNU>:-fno-tree-loop-distribute-patterns>
  -Wall -Wextra -Werror=return-type
  -fmacro-prefix-map=${QV_ROOT}/=)

function(qv_platform_define out platform)
  string(TOUPPER "${platform}" p)
  string(REPLACE "-" "_" p "${p}")
  set(${out} QV_PLATFORM_${p}=1 PARENT_SCOPE)
endfunction()

set(QV_LOADER_INCLUDES ${QV_ROOT} ${QV_ROOT}/libc/include ${QV_BUILD_ID_DIR})
