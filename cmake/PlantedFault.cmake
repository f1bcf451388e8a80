# vesk_add_planted_fault(<target> <what>
#                        REPLACE <text> WITH <text> [REPLACE <text> WITH <text>]...)
#
# Builds the executable <target> from a copy of app/testTread.cpp in which
# each REPLACE text, which must occur exactly once, is replaced by its WITH
# text. <what> says in a line what the change plants; it heads the copy.
# The copy is made at configure time and made again whenever testTread.cpp
# changes; configuring fails when a text to replace is no longer there, so
# the fault cannot silently drift away from the program it is planted in.
#
# Texts may hold semicolons (bracket arguments keep C++ readable): they are
# read through ARGV<n>, which keeps each argument whole.
function(vesk_add_planted_fault target what)
  set(source "${PROJECT_SOURCE_DIR}/app/testTread.cpp")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  file(READ "${source}" text)

  math(EXPR last "${ARGC} - 1")
  if(last LESS 5)
    message(FATAL_ERROR "vesk_add_planted_fault(${target}): no REPLACE ... WITH ...")
  endif()
  foreach(i RANGE 2 ${last} 4)
    math(EXPR withAt "${i} + 2")
    math(EXPR fromAt "${i} + 1")
    math(EXPR toAt "${i} + 3")
    if(NOT "${ARGV${i}}" STREQUAL "REPLACE" OR toAt GREATER last
       OR NOT "${ARGV${withAt}}" STREQUAL "WITH")
      message(FATAL_ERROR "vesk_add_planted_fault(${target}): expected REPLACE <text> WITH <text>")
    endif()
    set(from "${ARGV${fromAt}}")
    set(to "${ARGV${toAt}}")
    string(FIND "${text}" "${from}" first)
    string(FIND "${text}" "${from}" final REVERSE)
    if(first EQUAL -1)
      message(FATAL_ERROR "vesk_add_planted_fault(${target}): app/testTread.cpp "
        "no longer holds the text this fault replaces:\n${from}\n"
        "Plant the fault anew in ${CMAKE_CURRENT_LIST_FILE}.")
    endif()
    if(NOT first EQUAL final)
      message(FATAL_ERROR "vesk_add_planted_fault(${target}): app/testTread.cpp "
        "holds the text this fault replaces more than once:\n${from}")
    endif()
    string(REPLACE "${from}" "${to}" text "${text}")
  endforeach()

  set(copy "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  set(draft "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp.new")
  file(WRITE "${draft}" "// Made by the build from app/testTread.cpp: ${what}\n${text}")
  # Rewritten only when it changed, so that configuring again rebuilds nothing.
  file(COPY_FILE "${draft}" "${copy}" ONLY_IF_DIFFERENT)
  file(REMOVE "${draft}")

  add_executable(${target} "${copy}")
  target_link_libraries(${target} PRIVATE vesk::sync)
  vesk_add_warnings(${target})
endfunction()
