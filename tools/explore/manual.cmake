# Writes the manual page vesk-explore(1) from `vesk-explore --help`, so that
# the page and the help cannot say different things.
#
#   cmake -DEXPLORE=path/to/vesk-explore -DVERSION=1.0.0 -DOUTPUT=vesk-explore.1
#         -P manual.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${EXPLORE} --help OUTPUT_VARIABLE help
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXPLORE} --help: status ${status}")
endif()

# Text as roff takes it: backslashes doubled, minus signs as such, and no
# line that starts with a dot or a quote.
function(roff text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(REPLACE ";" "\\;" help "${help}")
string(REPLACE "\n" ";" lines "${help}")
set(synopsis "")
set(description "")
set(options "")
set(part "head")
foreach(line IN LISTS lines)
  if(part STREQUAL "head")
    string(REGEX REPLACE "^usage: vesk-explore " "" synopsis "${line}")
    set(part "description")
  elseif(part STREQUAL "description")
    if(line STREQUAL "")
      set(part "options")
    else()
      roff("${line}" text)
      string(APPEND description "${text}\n")
    endif()
  elseif(line MATCHES "^  ([^ ].*[^ ])  +([^ ].*)$")
    # An option: its form, then the first line of its meaning.
    roff("${CMAKE_MATCH_1}" form)
    roff("${CMAKE_MATCH_2}" meaning)
    string(APPEND options ".TP\n.B ${form}\n${meaning}\n")
  elseif(line MATCHES "^  +([^ ].*)$")
    roff("${CMAKE_MATCH_1}" meaning)
    string(APPEND options "${meaning}\n")
  endif()
endforeach()
if(options STREQUAL "")
  message(FATAL_ERROR "${EXPLORE} --help lists no options")
endif()
roff("${synopsis}" synopsis)

file(WRITE ${OUTPUT} ".TH VESK\\-EXPLORE 1 \"\" \"vesk ${VERSION}\" \"User Commands\"
.SH NAME
vesk\\-explore \\- explore the thread schedules of a POSIX threads program
.SH SYNOPSIS
.B vesk\\-explore
${synopsis}
.SH DESCRIPTION
${description}.PP
README.md, installed with the tools' documentation, tells how the tool
runs, what each failure means, and its limits.
.SH OPTIONS
${options}.SH SEE ALSO
.BR vesk\\-explore\\-cc (1)
")
