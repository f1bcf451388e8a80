# --model rc11 on a program whose atomics are not seen is refused.
vesk_explore_test(usage.rc11-not-instrumented 30 --ran
  --message "--model rc11 would see none of its atomics"
  2 usage -- ${explore} --model rc11 -- ${testTread})

# --model rc11: the litmus table (litmus/outcomes.txt), each row a test of its own.
set(litmusSource ${CMAKE_CURRENT_SOURCE_DIR}/litmus/litmus.c)
set(litmusTable ${CMAKE_CURRENT_SOURCE_DIR}/litmus/outcomes.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${litmusTable})
file(STRINGS ${litmusTable} litmusRows REGEX "^[^#]")
foreach(row IN LISTS litmusRows)
  string(REGEX MATCH "^([^ ]+) ([^ ]+) ([^ ]+) \\|([^|]*)\\|([^|]*)\\|"
    matched "${row}")
  if(NOT matched)
    message(FATAL_ERROR "litmus/outcomes.txt: a malformed row: ${row}")
  endif()
  set(shape ${CMAKE_MATCH_1})
  set(form ${CMAKE_MATCH_2})
  set(bound ${CMAKE_MATCH_3})
  string(STRIP "${CMAKE_MATCH_4}" allowed)
  string(STRIP "${CMAKE_MATCH_5}" missing)
  string(TOUPPER "${shape}" shapeMacro)
  string(REPLACE "+" "P" shapeMacro "${shapeMacro}")
  string(TOUPPER "${form}" formMacro)
  set(same 0)
  if(form STREQUAL "sc")
    set(same 1)
  endif()
  set(program ${CMAKE_CURRENT_BINARY_DIR}/litmus/${shape}.${form})
  string(REPLACE "+" "p" target "vesk_explore_litmus_${shape}_${form}")
  vesk_explore_instrumented(${target} ${program} vesk-explore-cc
    -DSHAPE_${shapeMacro} -DFORM_${formMacro} ${litmusSource})
  add_test(NAME explore.litmus.${shape}.${form} COMMAND bash
    ${CMAKE_CURRENT_SOURCE_DIR}/litmus/litmus.sh ${explore} ${program}
    ${bound} "${allowed}" "${missing}" ${same})
  set_tests_properties(explore.litmus.${shape}.${form} PROPERTIES
    LABELS explore TIMEOUT 300)
endforeach()

# Programs of the memory corpus whose atomic operations are all seq_cst, broken
# and twin, explored as their own tests explore them: --model rc11 runs the
# schedules --model sc runs, with the same outcomes.
foreach(entry publish two_locks clear_pointer "steal|--preemptions 3"
    "stack|--preemptions 1" spin_wait library_copy pipe_buffer stream_buffer)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 name)
  set(options "")
  list(LENGTH entry fields)
  if(fields EQUAL 2)
    list(GET entry 1 line)
    separate_arguments(options UNIX_COMMAND "${line}")
  endif()
  foreach(broken 0 1)
    add_test(NAME explore.memory.${name}.${broken}.models_agree COMMAND bash
      ${CMAKE_CURRENT_SOURCE_DIR}/model_agree.sh ${explore} --races explore
      ${options} -- ${CMAKE_CURRENT_BINARY_DIR}/memory/${name}.${broken})
    set_tests_properties(explore.memory.${name}.${broken}.models_agree
      PROPERTIES LABELS explore TIMEOUT 120)
  endforeach()
endforeach()

# Lock-free programs, broken and as their twin: under --model rc11 each
# broken one fails, found by dfs and replayed, though every sequentially
# consistent run passes; each twin explores completely.
foreach(entry "memory/weak_flag.c|--preemptions all"
    "memory/peterson.c|--preemptions 2" "memory/spin_unlock.c|--preemptions 2"
    "memory/two_orders.c|--preemptions all")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 source)
  get_filename_component(name ${source} NAME_WE)
  list(GET entry 1 line)
  separate_arguments(options UNIX_COMMAND "${line}")
  set(program ${CMAKE_CURRENT_BINARY_DIR}/memory/${name})
  foreach(broken 0 1)
    vesk_explore_instrumented(vesk_explore_memory_${name}_${broken}
      ${program}.${broken} vesk-explore-cc -DVESK_FIXTURE_BROKEN=${broken}
      ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  endforeach()
  vesk_explore_test(memory.${name}.rc11 60 --replays 3 --detail SIGABRT
    --detail "not the latest: step" 1 signal -- ${explore} --memory atomics
    --model rc11 ${options} -- ${program}.1)
  vesk_explore_test(memory.${name}.sc 60 0 complete -- ${explore}
    --memory atomics ${options} -- ${program}.1)
  vesk_explore_test(memory.${name}.twin.rc11 60 0 complete -- ${explore}
    --memory atomics --model rc11 ${options} -- ${program}.0)
endforeach()
# pct and random draw the store a load reads (weak_flag) and where a store
# goes in modification order (two_orders).
foreach(strategy pct random)
  foreach(name weak_flag two_orders)
    vesk_explore_test(memory.${name}.rc11.${strategy} 60 --replays 1
      --detail SIGABRT 1 signal -- ${explore} --memory atomics --model rc11
      --strategy ${strategy} --runs 1000 -- ${CMAKE_CURRENT_BINARY_DIR}/memory/${name}.1)
  endforeach()
endforeach()
add_test(NAME explore.memory.weak_flag.rc11_trace COMMAND bash
  ${CMAKE_CURRENT_SOURCE_DIR}/rc11_trace.sh ${explore} --memory atomics
  --preemptions all -- ${CMAKE_CURRENT_BINARY_DIR}/memory/weak_flag.1)
set_tests_properties(explore.memory.weak_flag.rc11_trace PROPERTIES
  LABELS explore TIMEOUT 60)
add_test(NAME explore.memory.two_orders.rc11_trace COMMAND bash
  ${CMAKE_CURRENT_SOURCE_DIR}/rc11_trace.sh ${explore} --memory atomics
  --preemptions all -- ${CMAKE_CURRENT_BINARY_DIR}/memory/two_orders.1)
set_tests_properties(explore.memory.two_orders.rc11_trace PROPERTIES
  LABELS explore TIMEOUT 60)

# Each store keeps the clock it carries: a load that reads an older store
# is ordered by that one's release, not by the latest's.
set(olderStore ${CMAKE_CURRENT_BINARY_DIR}/memory/older_store)
vesk_explore_instrumented(vesk_explore_memory_older_store ${olderStore}
  vesk-explore-cc ${CMAKE_CURRENT_SOURCE_DIR}/memory/older_store.c)
vesk_explore_test(memory.older_store.rc11 60 0 complete
  -- ${explore} --model rc11 --preemptions all -- ${olderStore})
