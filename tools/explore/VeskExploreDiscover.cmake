# vesk_explore_discover_tests()'s discovery (VeskExplore.cmake): lists the
# program's GoogleTest cases and writes VESK_EXPLORE_TESTS_FILE, the CTest
# tests that explore them. Run with -D VESK_EXPLORE_SETTINGS=<file of the
# settings>, or included where they are set.
if(DEFINED VESK_EXPLORE_SETTINGS)
  include(${VESK_EXPLORE_SETTINGS})
endif()

set(listing ${VESK_EXPLORE_PROGRAM} ${VESK_EXPLORE_EXTRA_ARGS} --gtest_list_tests)
if(NOT VESK_EXPLORE_FILTER STREQUAL "")
  list(APPEND listing --gtest_filter=${VESK_EXPLORE_FILTER})
endif()
execute_process(COMMAND ${listing}
  WORKING_DIRECTORY ${VESK_EXPLORE_WORKING_DIRECTORY}
  TIMEOUT ${VESK_EXPLORE_DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "vesk_explore_discover_tests: ${VESK_EXPLORE_PROGRAM} --gtest_list_tests: ${result}\n${output}")
endif()

# A bracket argument of any text.
function(vesk_explore_quoted variable text)
  set(equals "=")
  while(text MATCHES "]${equals}]")
    string(APPEND equals "=")
  endwhile()
  set(${variable} "[${equals}[${text}]${equals}]" PARENT_SCOPE)
endfunction()

set(tests "")
set(suite "")
string(REPLACE ";" "\\;" output "${output}")
string(REPLACE "\n" ";" lines "${output}")
foreach(line IN LISTS lines)
  if(line MATCHES "^  ([^ ]+)")
    if(suite STREQUAL "")
      continue()
    endif()
    set(case ${suite}.${CMAKE_MATCH_1})
    vesk_explore_quoted(name "${VESK_EXPLORE_PREFIX}${case}${VESK_EXPLORE_SUFFIX}")
    set(command "")
    foreach(word IN LISTS VESK_EXPLORE_EXPLORE VESK_EXPLORE_OPTIONS ITEMS --
                 ${VESK_EXPLORE_PROGRAM} ${VESK_EXPLORE_EXTRA_ARGS}
                 --gtest_filter=${case})
      vesk_explore_quoted(word "${word}")
      string(APPEND command " ${word}")
    endforeach()
    vesk_explore_quoted(folder "${VESK_EXPLORE_WORKING_DIRECTORY}")
    string(APPEND tests "add_test(${name}${command})\n"
      "set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${folder}")
    foreach(word IN LISTS VESK_EXPLORE_PROPERTIES)
      vesk_explore_quoted(word "${word}")
      string(APPEND tests " ${word}")
    endforeach()
    if(case MATCHES "(^|[./])DISABLED_")
      string(APPEND tests " DISABLED TRUE")
    endif()
    string(APPEND tests ")\n")
  elseif(line MATCHES "^([^ ]+)[.]( |$)")
    set(suite ${CMAKE_MATCH_1})
  else()
    set(suite "")
  endif()
endforeach()
file(WRITE ${VESK_EXPLORE_TESTS_FILE} "${tests}")
