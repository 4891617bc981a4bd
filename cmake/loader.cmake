# The loader's own code: the same sources for the host and the target
# builds; only the port layer and the platform folder differ.
set(QV_LOADER_DIRS loader loader/arch-arm64 platform drivers libc/src)

# Sources of the loader for one platform (a folder under platform/).
function(qv_loader_sources out platform)
  set(srcs)
  foreach(d ${QV_LOADER_DIRS} platform/${platform})
    file(GLOB s CONFIGURE_DEPENDS ${QV_ROOT}/${d}/*.cpp)
    list(APPEND srcs ${s})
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

set(QV_LOADER_INCLUDES ${QV_ROOT} ${QV_ROOT}/libc/include)
