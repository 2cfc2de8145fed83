# Fails when a hand-written C or C++ source differs from the house style in .clang-format,
# naming each place. The sources are found when the check runs, so a new file is covered
# without configuring again. The Unicode tables are generated, and left as generated.
#   cmake -DSOURCE_DIR=<checkout> [-DCLANG_FORMAT=<program>] -P cmake/check_format.cmake
if(NOT SOURCE_DIR)
  get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()
if(NOT CLANG_FORMAT)
  # Versions format differently; the style is kept with clang-format 14.
  find_program(CLANG_FORMAT NAMES clang-format-14 clang-format)
endif()
if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "clang-format not found (scripts/setup.sh installs clang-format-14)")
endif()

set(sources)
foreach(folder kestrix morvane bench)
  file(GLOB_RECURSE found RELATIVE "${SOURCE_DIR}"
    "${SOURCE_DIR}/${folder}/*.c" "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.h")
  list(APPEND sources ${found})
endforeach()
list(FILTER sources EXCLUDE REGEX "^kestrix/src/unicode_lower_table\\.cpp$")
list(SORT sources)

execute_process(COMMAND "${CLANG_FORMAT}" --dry-run --Werror ${sources}
  WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Sources differ from .clang-format (fix with ${CLANG_FORMAT} -i <file>)")
endif()
