# Where the tools find what is installed with them, as paths relative to
# their own executable, so that an installation (or a build tree) works
# wherever it lies:
#   - the helpers (the qvsim backends, the TPM emulator helper) in
#     LIBEXECDIR/qvboot; the build tree keeps them at the same relative
#     place beside the tools' folders (BUILD/tools/libexec/qvboot);
#   - the loader stubs in DATADIR/qvboot/stubs/PLATFORM/qvboot.efi;
#   - in a build tree, the stubs of the target trees beside it
#     (QV_STUB_TREES, each named after its platform).
# The values reach the code through the generated header install_layout.h.
include(GNUInstallDirs)

file(RELATIVE_PATH QV_HELPER_DIR ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBEXECDIR}/qvboot)
file(RELATIVE_PATH QV_STUBS_DIR ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_DATADIR}/qvboot/stubs)

list(TRANSFORM QV_PLATFORMS PREPEND ${CMAKE_BINARY_DIR}/../ OUTPUT_VARIABLE qv_trees)
set(QV_STUB_TREES ${qv_trees} CACHE STRING
    "target build trees whose qvboot.efi is installed as share/qvboot/stubs/PLATFORM/qvboot.efi")

# The tools of this tree live in BUILD/tools/NAME/: from there, the tree's
# root (its CMakeCache.txt tells a build tree) and each stub tree.
set(qv_tool_dir ${CMAKE_BINARY_DIR}/tools/qvimage)
file(RELATIVE_PATH QV_BUILD_ROOT_DIR ${qv_tool_dir} ${CMAKE_BINARY_DIR})
set(QV_BUILD_STUB_TREES "")
foreach(tree ${QV_STUB_TREES})
  get_filename_component(platform ${tree} NAME)
  file(RELATIVE_PATH rel ${qv_tool_dir} ${tree})
  string(APPEND QV_BUILD_STUB_TREES "{\"${platform}\", \"${rel}\"}, ")
endforeach()
# The helpers' place in the build tree, for the targets that put files there.
set(QV_BUILD_HELPER_DIR ${qv_tool_dir}/${QV_HELPER_DIR})
get_filename_component(QV_BUILD_HELPER_DIR ${QV_BUILD_HELPER_DIR} ABSOLUTE)

configure_file(${CMAKE_CURRENT_LIST_DIR}/install_layout.h.in ${QV_BUILD_ID_DIR}/install_layout.h @ONLY)

# The install rules name this tree by its absolute path: a tree that was
# moved (or copied) would install the files of its old place, or fail
# half-way. The first rule refuses such a tree at once (make install
# configures a moved tree anew before installing).
install(CODE "
  get_filename_component(qv_tree_now \"\${CMAKE_CURRENT_LIST_DIR}\" REALPATH)
  get_filename_component(qv_tree_was \"${CMAKE_BINARY_DIR}\" REALPATH)
  if(NOT qv_tree_now STREQUAL qv_tree_was)
    message(FATAL_ERROR \"qvboot: this build tree was configured in ${CMAKE_BINARY_DIR} and now lies in \"
                        \"\${CMAKE_CURRENT_LIST_DIR}: configure it again here first (make install does that)\")
  endif()")
