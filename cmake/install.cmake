# Installing the tools: `cmake --install build/host --prefix PREFIX`, or
# `make install PREFIX=...` (which builds the target trees first). Puts in
# place the tools (qvsim with its backends beside it, qvimage's TPM
# emulator helper in LIBEXECDIR/qvboot), man pages made from
# their help, bash completion, the kernel hand-off page with the kernel
# template, and the loader stubs of the target trees where they are built.
include(GNUInstallDirs)

install(TARGETS qvimage qvsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The helpers, where the tools look for them (cmake/install_layout.cmake):
# qvsim's backends and qvimage run --tpm's emulator helper.
install(TARGETS qvsim-s32g qvsim-qemu-virt RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/qvboot)
install(PROGRAMS ${QV_ROOT}/scripts/swtpm.sh DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/qvboot)
foreach(t qvimage qvsim)
  install(FILES ${QV_ROOT}/tools/completion/${t}.bash RENAME ${t}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endforeach()
install(FILES ${QV_ROOT}/docs/kernel-handoff.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qvboot)
install(DIRECTORY ${QV_ROOT}/examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qvboot/examples)

# The stubs come from the target trees beside this one (QV_STUB_TREES:
# build/s32g, build/qemu-virt); a tree not built is left out.
foreach(tree ${QV_STUB_TREES})
  get_filename_component(platform ${tree} NAME)
  install(FILES ${tree}/qvboot.efi DESTINATION ${CMAKE_INSTALL_DATADIR}/qvboot/stubs/${platform} OPTIONAL)
endforeach()

# Man pages from --help and --version (help2man, installed by
# scripts/install-deps.sh).
find_program(QV_HELP2MAN help2man)
if(QV_HELP2MAN)
  set(QV_MAN_DIR ${CMAKE_BINARY_DIR}/man)
  file(MAKE_DIRECTORY ${QV_MAN_DIR})
  set(man_qvimage_name "build, sign, inspect, verify, extract and run qvboot boot images")
  set(man_qvimage_help "--help-all")
  set(man_qvsim_name "boot a qvboot image on a simulated machine and report the hand-off")
  set(man_qvsim_help "--help")
  set(pages)
  foreach(t qvimage qvsim)
    add_custom_command(OUTPUT ${QV_MAN_DIR}/${t}.1
      COMMAND ${QV_HELP2MAN} --no-info --no-discard-stderr --help-option=${man_${t}_help}
              --name=${man_${t}_name} --output=${QV_MAN_DIR}/${t}.1 $<TARGET_FILE:${t}>
      DEPENDS ${t}
      COMMENT "man page ${t}.1")
    list(APPEND pages ${QV_MAN_DIR}/${t}.1)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "no help2man: no man pages (scripts/install-deps.sh installs it)")
endif()

add_test(NAME install_tree COMMAND ${QV_ROOT}/tests/install/check-install.sh ${CMAKE_BINARY_DIR})
add_test(NAME install_moved_checkout COMMAND ${QV_ROOT}/tests/install/check-moved-checkout.sh ${QV_ROOT})
