# Read by cpack before it builds a package (CPACK_PROJECT_CONFIG_FILE). Every member of the
# package carries the time SOURCE_DATE_EPOCH names instead of the time of packaging: unless the
# caller set one, the time of the changelog's latest entry, as dpkg-buildpackage sets it. So two
# packagings of one build are the same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(COMMAND dpkg-parsechangelog -l "${CPACK_LUMARA_CHANGELOG}" -S Timestamp
                  OUTPUT_VARIABLE lumara_epoch ERROR_VARIABLE lumara_error RESULT_VARIABLE lumara_status
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT lumara_status EQUAL 0 OR NOT lumara_epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "no time from ${CPACK_LUMARA_CHANGELOG} (dpkg-parsechangelog, from dpkg-dev): "
                        "${lumara_status} ${lumara_error}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${lumara_epoch}")
endif()
