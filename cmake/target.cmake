# The target tree: qvboot.efi for one platform, cross-compiled and linked
# with gnu-efi into a PE32+ UEFI application (layout: port/target/qvboot.lds).
#
# Also builds qvboot-smoke.efi: gnu-efi's start-up, the target port layer
# and a tiny entry that exercises it (tests/qemu/smoke), independent of the
# loader proper, so the toolchain and the port can be checked under QEMU
# on their own; and qvboot-boot-entries.efi, gnu-efi alone, which writes
# boot entries for the QEMU cases of two slots.
message(STATUS "qvboot target build for ${QV_TARGET}")

if(NOT QV_SYSROOT)
  message(FATAL_ERROR "QV_SYSROOT must name the arm64 sysroot with gnu-efi and libfdt "
                      "(scripts/install-deps.sh makes build/sysroot-arm64)")
endif()
set(QV_EFI_LIBDIR ${QV_SYSROOT}/usr/lib)
set(QV_FDT_LIBDIR ${QV_SYSROOT}/usr/lib/aarch64-linux-gnu)
foreach(f ${QV_EFI_LIBDIR}/crt0-efi-aarch64.o ${QV_EFI_LIBDIR}/libefi.a
          ${QV_EFI_LIBDIR}/libgnuefi.a ${QV_FDT_LIBDIR}/libfdt.a)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "missing ${f}: run scripts/install-deps.sh ${QV_SYSROOT}")
  endif()
endforeach()

# When on, the target tree builds only the smoke application.
option(QV_TARGET_SMOKE "build only qvboot-smoke.efi, not the loader" OFF)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE QV_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
                OUTPUT_VARIABLE QV_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(QV_LD NAMES aarch64-linux-gnu-ld REQUIRED)
find_program(QV_OBJCOPY NAMES aarch64-linux-gnu-objcopy REQUIRED)

# Freestanding: no C library header is ever seen. The compiler's own
# headers give stdint/stddef/stdarg; port/target/include maps the few C
# headers libfdt's interface includes onto the loader's C subset.
set(QV_TARGET_CXX_FLAGS
  ${QV_LOADER_CXX_FLAGS}
  -O2 -g
  -fpic -fshort-wchar -fno-stack-protector -mstrict-align
  # No FP/SIMD registers: the direct entry may run before anything has
  # enabled them, and a loader has no use for them.
  -mgeneral-regs-only
  -fvisibility=hidden -fno-plt
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -nostdinc -isystem ${QV_GCC_INCLUDE}
  -Wall -Wextra)
set(QV_TARGET_INCLUDES
  ${QV_LOADER_INCLUDES}
  ${QV_ROOT}/port/target/include
  ${QV_SYSROOT}/usr/include
  ${QV_SYSROOT}/usr/include/efi
  ${QV_SYSROOT}/usr/include/efi/aarch64)

set(QV_PORT_TARGET_SRCS caches.cpp cpu.cpp ctor_tables.cpp cxx_runtime.cpp efi_entry.cpp firmware.cpp firmware_tcg2.cpp
  image.cpp memory.cpp psci.cpp run_end.cpp)
list(TRANSFORM QV_PORT_TARGET_SRCS PREPEND ${QV_ROOT}/port/target/)

# gnu-efi's libefi brings its own memcpy and memset (for the calls the
# compiler emits); on the target the loader's C subset provides them, so
# libefi's copies are made weak instead of clashing.
set(QV_LIBEFI ${CMAKE_BINARY_DIR}/libefi-weakmem.a)
add_custom_command(OUTPUT ${QV_LIBEFI}
  COMMAND ${QV_OBJCOPY} --weaken-symbol=memcpy --weaken-symbol=memset
          ${QV_EFI_LIBDIR}/libefi.a ${QV_LIBEFI}
  DEPENDS ${QV_EFI_LIBDIR}/libefi.a
  COMMENT "libefi with weak memcpy/memset")

# The post-processing step's host tool (tools/qvstub), built with the
# build machine's compiler on the same format readers as the tools.
find_program(QV_HOST_CXX NAMES c++ g++ REQUIRED)
set(QV_STUB_TOOL ${CMAKE_BINARY_DIR}/host-tools/qvstub)
set(QV_STUB_TOOL_SRCS ${QV_ROOT}/tools/qvstub/main.cpp ${QV_ROOT}/formats/file_read.cpp
  ${QV_ROOT}/formats/format_error.cpp)
set(QV_STUB_TOOL_DEPS ${QV_STUB_TOOL_SRCS} ${QV_ROOT}/formats/pe_headers.h ${QV_ROOT}/formats/info_record.h
  ${QV_ROOT}/formats/boot_image.h ${QV_ROOT}/formats/le.h ${QV_ROOT}/formats/file_read.h
  ${QV_ROOT}/formats/format_error.h ${QV_ROOT}/formats/marker_search.h ${QV_ROOT}/formats/boot_record.h)
add_custom_command(OUTPUT ${QV_STUB_TOOL}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host-tools
  COMMAND ${QV_HOST_CXX} -std=c++17 -O2 -Wall -Wextra -I${QV_ROOT} ${QV_STUB_TOOL_SRCS}
          -o ${QV_STUB_TOOL}
  DEPENDS ${QV_STUB_TOOL_DEPS}
  COMMENT "Building the host tool qvstub")
add_custom_target(qvstub_tool DEPENDS ${QV_STUB_TOOL})

# qv_efi_app(<name> <sources...>): <name>.so (ELF, with map) -> <name>.efi.
function(qv_efi_app name)
  set(objlib ${name}_objs)
  add_library(${objlib} OBJECT ${ARGN})
  qv_platform_define(def ${QV_TARGET})
  target_include_directories(${objlib} PRIVATE ${QV_TARGET_INCLUDES})
  target_compile_definitions(${objlib} PRIVATE ${def})
  target_compile_options(${objlib} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${QV_TARGET_CXX_FLAGS}>")

  set(lds ${QV_ROOT}/port/target/qvboot.lds)
  set(elf ${CMAKE_BINARY_DIR}/${name}.so)
  set(efi ${CMAKE_BINARY_DIR}/${name}.efi)
  # Only relative relocations may remain (gnu-efi's _relocate refuses
  # anything else at run time, long after the build could have said so):
  # --no-undefined makes a missing symbol a link error instead of a
  # dynamic reference; the check script verifies the rest.
  add_custom_command(OUTPUT ${elf}
    COMMAND ${QV_LD} -nostdlib -shared -Bsymbolic -znocombreloc -z norelro
            --no-undefined --hash-style=sysv --no-warn-rwx-segments --defsym=EFI_SUBSYSTEM=0xa
            -T ${lds} -Map=${CMAKE_BINARY_DIR}/${name}.map
            ${QV_EFI_LIBDIR}/crt0-efi-aarch64.o $<TARGET_OBJECTS:${objlib}>
            ${QV_LIBEFI} ${QV_EFI_LIBDIR}/libgnuefi.a ${QV_FDT_LIBDIR}/libfdt.a ${QV_LIBGCC}
            -o ${elf}
    DEPENDS ${objlib} $<TARGET_OBJECTS:${objlib}> ${lds} ${QV_LIBEFI}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${name}.so")
  add_custom_command(OUTPUT ${efi}
    COMMAND ${QV_OBJCOPY} -j .text -j .dynamic -j .rela.dyn -j .rela.plt -j .data
            -O binary ${elf} ${efi}
    COMMAND ${QV_ROOT}/scripts/finish-efi-stub.sh ${elf} ${efi} ${QV_STUB_TOOL}
    DEPENDS ${elf} ${QV_ROOT}/scripts/finish-efi-stub.sh ${QV_STUB_TOOL}
    COMMENT "Making ${name}.efi")
  add_custom_target(${name} ALL DEPENDS ${efi})
endfunction()

qv_efi_app(qvboot-smoke ${QV_PORT_TARGET_SRCS} ${QV_ROOT}/tests/qemu/smoke/smoke_main.cpp)
# The QEMU tests' variable writer (tests/qemu/setvar): puts a firmware's
# variable store into a given state, under Secure Boot too.
if(QV_TARGET STREQUAL "qemu-virt")
  qv_efi_app(qvboot-setvar ${QV_PORT_TARGET_SRCS} ${QV_ROOT}/tests/qemu/setvar/setvar_main.cpp)
endif()
# The QEMU cases' helper that writes the firmware's boot entries of two
# slots (tests/qemu/boot_entries); with the port's image-info record, which
# the build's check of every EFI file asks for.
qv_efi_app(qvboot-boot-entries ${QV_ROOT}/tests/qemu/boot_entries/boot_entries_main.cpp ${QV_ROOT}/port/target/image.cpp)

if(NOT QV_TARGET_SMOKE)
  qv_loader_sources(QV_LOADER_SRCS ${QV_TARGET})
  # The direct entry's assembly (the host build has its own way in) and
  # the C subset's pair engine.
  set(asm loader/arch-arm64/direct_entry.S ${QV_LIBC_ARM64_ASM})
  list(TRANSFORM asm PREPEND ${QV_ROOT}/)
  qv_efi_app(qvboot ${QV_LOADER_SRCS} ${asm} ${QV_PORT_TARGET_SRCS})
endif()

# The test kernel, root pager, root task and data module for QEMU tests.
add_subdirectory(${QV_ROOT}/testkernel ${CMAKE_BINARY_DIR}/testkernel)

# The kernel template of docs/kernel-handoff.md, built by its own Makefile
# (the one a reader uses), so the tests boot exactly what the page shows.
set(QV_TEMPLATE_DIR ${CMAKE_BINARY_DIR}/examples/kernel-template)
file(MAKE_DIRECTORY ${QV_TEMPLATE_DIR})
find_program(QV_MAKE NAMES make gmake REQUIRED)
add_custom_command(OUTPUT ${QV_TEMPLATE_DIR}/kernel
  COMMAND ${QV_MAKE} -s -f ${QV_ROOT}/examples/kernel-template/Makefile O=${QV_TEMPLATE_DIR}
  DEPENDS ${QV_ROOT}/examples/kernel-template/Makefile ${QV_ROOT}/examples/kernel-template/kernel.S
          ${QV_ROOT}/examples/kernel-template/kernel.ld
  COMMENT "kernel template")
# The same linked at 0x44000000, where AAVMF keeps boot-services memory in
# QEMU: the loader must refuse it there, and qvsim as well.
set(QV_TEMPLATE_44_DIR ${CMAKE_BINARY_DIR}/examples/kernel-template-44000000)
file(MAKE_DIRECTORY ${QV_TEMPLATE_44_DIR})
add_custom_command(OUTPUT ${QV_TEMPLATE_44_DIR}/kernel
  COMMAND ${QV_MAKE} -s -f ${QV_ROOT}/examples/kernel-template/Makefile O=${QV_TEMPLATE_44_DIR}
          KERNEL_BASE=0x44000000
  DEPENDS ${QV_ROOT}/examples/kernel-template/Makefile ${QV_ROOT}/examples/kernel-template/kernel.S
          ${QV_ROOT}/examples/kernel-template/kernel.ld
  COMMENT "kernel template at 0x44000000")
add_custom_target(kernel_template ALL DEPENDS ${QV_TEMPLATE_DIR}/kernel ${QV_TEMPLATE_44_DIR}/kernel)
