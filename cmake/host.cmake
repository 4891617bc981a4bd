# The host tree: the loader's code against the simulated machine, the
# tools, and the tests.
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

option(QV_SANITIZE "build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(QV_SANITIZE)
  # No vptr check: the loader's code is built without RTTI, which that check needs.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # GCC's flow analysis under ASan reports std::function inside <regex> as
  # maybe uninitialized; the plain build keeps the warning.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
endif()

# Fuzzing (clang only): every library is instrumented for coverage and the
# sanitizers; the fuzz targets link libFuzzer's driver (tests/fuzz).
option(QV_FUZZ "build the libFuzzer targets (CC=clang CXX=clang++)" OFF)
if(QV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QV_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined -Wno-ignored-optimization-argument
    -Wno-unknown-warning-option)
  add_link_options(-fsanitize=address,undefined)
  # Host code that only serves the targets on the board's binary (the exec
  # engine and their harness): the AArch64 code's blocks guide those, and
  # the instrumentation would slow the hook on every block.
  set(QV_NO_COVERAGE -fno-sanitize-coverage=inline-8bit-counters,indirect-calls,trace-cmp,pc-table)
endif()

add_compile_options(-Wall -Wextra)

# The simulated machine behind the seams (hosted code).
set(QV_PORT_HOST_SRCS bus.cpp console_transcript.cpp cpu.cpp fatal_reason.cpp firmware.cpp firmware_profile.cpp
  firmware_tcg2.cpp linflexd_model.cpp loader_image.cpp memory.cpp pl011_model.cpp psci.cpp run.cpp s32g_machine.cpp
  s32g_reset_model.cpp)
list(TRANSFORM QV_PORT_HOST_SRCS PREPEND ${QV_ROOT}/port/host/)
add_library(qvport_host STATIC ${QV_PORT_HOST_SRCS})
target_include_directories(qvport_host PUBLIC ${QV_ROOT})
# The simulated TPM hashes what the loader measures.
find_package(OpenSSL REQUIRED)
target_link_libraries(qvport_host PUBLIC OpenSSL::Crypto)
target_compile_definitions(qvport_host PUBLIC QV_HOST=1)
# The simulated firmware writes the device tree it passes on; set-up errors
# are the hosted error type of formats/.
target_link_libraries(qvport_host PUBLIC fdt qvformats)

# One loader library per platform, as each target build has one platform.
function(qv_add_loader_library name platform)
  qv_loader_sources(srcs ${platform})
  qv_platform_define(def ${platform})
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${QV_LOADER_INCLUDES})
  target_compile_definitions(${name} PUBLIC QV_HOST=1 ${def})
  target_compile_options(${name} PRIVATE ${QV_LOADER_CXX_FLAGS})
  target_link_libraries(${name} PUBLIC qvport_host fdt)
endfunction()

foreach(p ${QV_PLATFORMS})
  string(REPLACE "-" "_" lib "qvloader_${p}")
  qv_add_loader_library(${lib} ${p})
endforeach()

# Host-side format helpers shared by the tools and tests (hosted code).
set(QV_FORMATS_SRCS arm64_image.cpp boot_image_build.cpp boot_image_parse.cpp elf_writer.cpp file_read.cpp
  format_error.cpp lz4_codec.cpp md5.cpp pcr_prediction.cpp pe_image.cpp pe_signature.cpp)
list(TRANSFORM QV_FORMATS_SRCS PREPEND ${QV_ROOT}/formats/)
find_package(OpenSSL REQUIRED)
add_library(qvformats STATIC ${QV_FORMATS_SRCS})
target_include_directories(qvformats PUBLIC ${QV_ROOT})
# Compressed modules are LZ4 frames; liblz4 compresses them (the loader's
# own decoder reads them back).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
target_link_libraries(qvformats PUBLIC OpenSSL::Crypto PkgConfig::LZ4)
# Optimised whatever the build type: qvimage runs the per-byte work here
# (the PE checksum) over images of hundreds of MiB.
target_compile_options(qvformats PRIVATE -O2)

# Where the tools find their helpers and the stubs, installed and here.
include(${QV_ROOT}/cmake/install_layout.cmake)

foreach(d tools/memory_map tools/qvimage tools/qvsim tests/support tests/unit tests/arm64 tests/sim tests/qemu tests/fuzz bench)
  if(EXISTS ${QV_ROOT}/${d}/CMakeLists.txt)
    add_subdirectory(${QV_ROOT}/${d} ${CMAKE_BINARY_DIR}/${d})
  endif()
endforeach()

include(${QV_ROOT}/cmake/install.cmake)

# No include points up a layer (scripts/check_layers.py); the fixture tree
# shows that the check sees one that does.
find_program(QV_PYTHON3 python3 REQUIRED)
add_test(NAME layers COMMAND ${QV_PYTHON3} ${QV_ROOT}/scripts/check_layers.py ${QV_ROOT})
add_test(NAME layers_check_reports_upward_include
  COMMAND ${QV_PYTHON3} ${QV_ROOT}/scripts/check_layers.py ${QV_ROOT}/tests/layers/upward)
set_tests_properties(layers_check_reports_upward_include PROPERTIES PASS_REGULAR_EXPRESSION
  "libc/src/printer.cpp:2: libc/ \\(layer 0\\) includes loader/boot_state.h \\(loader/, layer 4\\)")
