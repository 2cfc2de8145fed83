# cmake -DREPORTS=<folder> -DMODE=clear|check -P sanitizer_reports.cmake
# clear: empties the folder before the sanitized suite; check: fails, showing them, when
# any program of the suite wrote a report there.
if(MODE STREQUAL "clear")
  file(REMOVE_RECURSE "${REPORTS}")
  file(MAKE_DIRECTORY "${REPORTS}")
  return()
endif()
file(GLOB reports "${REPORTS}/*")
if(reports)
  foreach(report IN LISTS reports)
    file(READ "${report}" text)
    message("== ${report}\n${text}")
  endforeach()
  list(LENGTH reports count)
  message(FATAL_ERROR "${count} sanitizer report(s) in ${REPORTS}")
endif()
