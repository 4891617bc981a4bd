# The banner's build-identification line: build number, date and time,
# compiler. The date comes from one SOURCE_DATE_EPOCH, printed in UTC, so
# that the host tree (the twin) and the target trees (the board's binary)
# print the same line and a build reproduces. Where the epoch comes from:
#   - the file "source-date-epoch" in the build tree, which the Makefile
#     writes into every tree it configures (one value per make run; see the
#     Makefile). The file is a configure dependency: when its value changes,
#     the next build of the tree re-configures it, so no tree keeps a stale
#     date;
#   - else $SOURCE_DATE_EPOCH at configure time (a tree configured by hand);
#   - else the time of configuring, in local time (not reproducible).
# QV_BUILD_EPOCH is the same date in seconds (the man pages' date). The
# values reach the code through one generated header, build_id.h, which
# is rewritten only when its text changes: a new date recompiles the files
# that print it, not everything that links the loader.
set(QV_BUILD_NUMBER "1" CACHE STRING "build number shown in the banner")

set(qv_epoch_file ${CMAKE_BINARY_DIR}/source-date-epoch)
set(qv_epoch "")
if(EXISTS ${qv_epoch_file})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qv_epoch_file})
  file(READ ${qv_epoch_file} qv_epoch)
  string(STRIP "${qv_epoch}" qv_epoch)
  set(qv_epoch_from "${qv_epoch_file}")
elseif(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(qv_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(qv_epoch_from "SOURCE_DATE_EPOCH")
endif()

if(qv_epoch_from)
  # A value string(TIMESTAMP) cannot read would silently give the time of
  # configuring.
  if(NOT qv_epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${qv_epoch_from}: '${qv_epoch}' is not a number of seconds since 1970")
  endif()
  # string(TIMESTAMP) takes the epoch only from the environment: lend it
  # the value for this one call.
  set(qv_env_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${qv_epoch}")
  string(TIMESTAMP QV_BUILD_DATE "%Y-%m-%d %H:%M:%S" UTC)
  if(qv_env_epoch STREQUAL "")
    unset(ENV{SOURCE_DATE_EPOCH})
  else()
    set(ENV{SOURCE_DATE_EPOCH} "${qv_env_epoch}")
  endif()
  set(QV_BUILD_EPOCH "${qv_epoch}")
else()
  string(TIMESTAMP QV_BUILD_DATE "%Y-%m-%d %H:%M:%S")
  string(TIMESTAMP QV_BUILD_EPOCH "%s")
endif()

set(QV_BUILD_ID_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_id.h.in ${QV_BUILD_ID_DIR}/build_id.h @ONLY)
