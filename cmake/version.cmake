# Writes the build's version header: the 7-character commit id, or 0000000 outside a checkout,
# and the commit's date (the manual's date), or 1970-01-01.
# The file is only rewritten when the id changes, so unchanged builds stay incremental.
set(version "0000000")
set(date "1970-01-01")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE id RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND id MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${id}" 0 7 version)
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cs
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE day RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND day MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
    set(date "${day}")
  endif()
endif()
set(content "#pragma once\n#define TARVINEL_VERSION \"${version}\"\n#define TARVINEL_BUILD_DATE \"${date}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
