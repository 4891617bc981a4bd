# The target tree: qvboot.efi for one platform, cross-compiled with gnu-efi.
# (Filled in by the target build; see testkernel/ and port/target/.)
message(STATUS "qvboot target build for ${QV_TARGET}")
add_subdirectory(${QV_ROOT}/testkernel ${CMAKE_BINARY_DIR}/testkernel)
