# Makes one man page from its scdoc source (cmake/install.cmake runs it at
# build time):
#   cmake -DSCDOC=... -DSOURCE=PAGE.1.scd -DOUTPUT=PAGE.1 -DEPOCH=N -P man_page.cmake
# The page's date is EPOCH (the tree's SOURCE_DATE_EPOCH), so the same
# source gives the same page. scdoc turns hyphenation off before the title
# macro, which turns it on again: the page turns it off behind it, so that
# option names and paths are never split.
set(ENV{SOURCE_DATE_EPOCH} "${EPOCH}")
execute_process(COMMAND ${SCDOC} INPUT_FILE ${SOURCE} OUTPUT_VARIABLE roff ERROR_VARIABLE err
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scdoc ${SOURCE}: ${err}")
endif()
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.nh\n" roff "${roff}")
file(WRITE ${OUTPUT}.tmp "${roff}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
