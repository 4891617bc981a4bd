# The banner's build-identification line: build number, date and time,
# compiler. The date honours SOURCE_DATE_EPOCH so that builds reproduce.
set(QV_BUILD_NUMBER "1" CACHE STRING "build number shown in the banner")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP QV_BUILD_DATE "%Y-%m-%d %H:%M:%S" UTC)
else()
  string(TIMESTAMP QV_BUILD_DATE "%Y-%m-%d %H:%M:%S")
endif()
