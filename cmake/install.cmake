# Installing the tools: `cmake --install build/host --prefix PREFIX`, or
# `make install PREFIX=...` (which builds the target trees first). Puts in
# place the tools (bin/ holds qvimage and qvsim only; qvsim's backends and
# qvimage's TPM emulator helper go to LIBEXECDIR/qvboot), their man pages
# and bash completion, both made at build time, the documentation, and the
# loader stubs of the target trees where they are built.
include(GNUInstallDirs)

install(TARGETS qvimage qvsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The helpers, where the tools look for them (cmake/install_layout.cmake):
# qvsim's backends and qvimage run --tpm's emulator helper.
list(TRANSFORM QV_PLATFORMS PREPEND qvsim- OUTPUT_VARIABLE qv_backends)
install(TARGETS ${qv_backends} RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/qvboot)
install(PROGRAMS ${QV_ROOT}/scripts/swtpm.sh DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/qvboot)
# The documentation where users look, in the checkout's layout so that its
# links hold: the README, the tools' references (options, formats, report
# keys, exit statuses), the kernel hand-off page and the kernel template.
set(QV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/qvboot)
install(FILES ${QV_ROOT}/README.md DESTINATION ${QV_DOC_DIR})
install(FILES ${QV_ROOT}/docs/kernel-handoff.md DESTINATION ${QV_DOC_DIR}/docs)
foreach(t qvimage qvsim)
  install(FILES ${QV_ROOT}/tools/${t}/README.md DESTINATION ${QV_DOC_DIR}/tools/${t})
endforeach()
install(DIRECTORY ${QV_ROOT}/examples/ DESTINATION ${QV_DOC_DIR}/examples)

# The stubs come from the target trees beside this one (QV_STUB_TREES:
# build/s32g, build/qemu-virt); a tree not built is left out.
foreach(tree ${QV_STUB_TREES})
  get_filename_component(platform ${tree} NAME)
  install(FILES ${tree}/qvboot.efi DESTINATION ${CMAKE_INSTALL_DATADIR}/qvboot/stubs/${platform} OPTIONAL)
endforeach()

# Man pages from their scdoc sources (tools/*/NAME.1.scd), dated from the
# tree's SOURCE_DATE_EPOCH (cmake/man_page.cmake).
find_program(QV_SCDOC scdoc)
if(NOT QV_SCDOC)
  message(FATAL_ERROR "no scdoc, which makes the man pages: scripts/install-deps.sh installs it (Debian package scdoc)")
endif()
set(QV_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(pages)
foreach(t qvimage qvsim)
  set(src ${QV_ROOT}/tools/${t}/${t}.1.scd)
  add_custom_command(OUTPUT ${QV_MAN_DIR}/${t}.1
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${QV_SCDOC} -DSOURCE=${src} -DOUTPUT=${QV_MAN_DIR}/${t}.1
            -DEPOCH=${QV_BUILD_EPOCH} -P ${QV_ROOT}/cmake/man_page.cmake
    DEPENDS ${src} ${QV_ROOT}/cmake/man_page.cmake
    COMMENT "man page ${t}.1")
  list(APPEND pages ${QV_MAN_DIR}/${t}.1)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${pages})
install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Bash completion, generated from the tools just built (their --help):
# every command, option and option value (tools/completion/).
find_program(QV_PYTHON3 python3 REQUIRED)
set(QV_COMPLETION_DIR ${CMAKE_BINARY_DIR}/completion)
set(QV_COMPLETION_TOOL ${QV_ROOT}/tools/completion/make-completion.py)
set(completions)
foreach(t qvimage qvsim)
  add_custom_command(OUTPUT ${QV_COMPLETION_DIR}/${t}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_COMPLETION_DIR}
    COMMAND ${QV_PYTHON3} ${QV_COMPLETION_TOOL} $<TARGET_FILE:${t}> ${t} -o ${QV_COMPLETION_DIR}/${t}
    DEPENDS ${t} ${QV_COMPLETION_TOOL} ${QV_ROOT}/tools/completion/tool_help.py
    COMMENT "bash completion of ${t}")
  list(APPEND completions ${QV_COMPLETION_DIR}/${t})
endforeach()
add_custom_target(completions ALL DEPENDS ${completions})
install(FILES ${completions} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

add_test(NAME install_tree COMMAND ${QV_ROOT}/tests/install/check-install.sh ${CMAKE_BINARY_DIR} ${QV_BUILD_EPOCH})
# The completion of this tree's tools, before any install.
add_test(NAME completion_table COMMAND ${QV_ROOT}/tests/install/check-completion.sh ${QV_COMPLETION_DIR})
# Every option the tools' --help lists is in their man pages.
foreach(t qvimage qvsim)
  add_test(NAME man_page_options_${t}
    COMMAND ${QV_PYTHON3} ${QV_ROOT}/tests/install/check-man-options.py $<TARGET_FILE:${t}>
            ${QV_ROOT}/tools/${t}/${t}.1.scd)
endforeach()
add_test(NAME install_moved_checkout COMMAND ${QV_ROOT}/tests/install/check-moved-checkout.sh ${QV_ROOT})
