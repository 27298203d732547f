# Helpers shared by every component: warnings, tests, fuzzers, benchmarks.

add_custom_target(fuzz-targets)
add_custom_target(benchmarks)

function(vx40b_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
endfunction()

# vx40b_add_test(name SOURCES ... LIBS ... [LABELS ...] [THREADS])
# THREADS: the program's threads are checked under ThreadSanitizer too
# (make test-tsan); a thread-sanitized build runs only these (the others
# are defined there, never built).
function(vx40b_add_test name)
  if(VX40B_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "THREADS" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  vx40b_warnings(${name})
  if(VX40B_SANITIZE STREQUAL "thread" AND NOT T_THREADS)
    return()
  endif()
  add_dependencies(sanitized-tests ${name})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # One label: PROPERTIES cannot carry a list value through gtest_discover_tests.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS ${T_LABELS})
endfunction()

# vx40b_fuzz_instrument(target): the library code a fuzzer reaches, with
# coverage for the fuzzer and the same sanitizers, each report fatal (a
# report that only prints would let the run pass).
function(vx40b_fuzz_instrument target)
  if(NOT VX40B_FUZZ)
    return()
  endif()
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
endfunction()

# vx40b_add_fuzzer(name SOURCES ... LIBS ... SEEDS dir [SECONDS n])
# Builds a libFuzzer target and registers a short bounded run as a test
# (label fuzz); the test's time is SECONDS, or $VX40B_FUZZ_SECONDS when set.
function(vx40b_add_fuzzer name)
  if(NOT VX40B_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SECONDS;SEEDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  if(NOT F_SEEDS)
    message(FATAL_ERROR "vx40b_add_fuzzer(${name}): SEEDS names the committed seed corpus")
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz-targets ${name})
  # New inputs go to a corpus in the build tree; the committed seeds are read only.
  add_test(NAME ${name}-smoke
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/run-fuzzer.sh $<TARGET_FILE:${name}> ${F_SECONDS}
                   ${CMAKE_BINARY_DIR}/fuzz/crashes/${name} ${CMAKE_BINARY_DIR}/corpus/${name} ${F_SEEDS})
  # The run bounds itself (run-fuzzer.sh); a CTest limit would cut make fuzz's longer runs.
  set_tests_properties(${name}-smoke PROPERTIES LABELS fuzz TIMEOUT 0)
endfunction()

# vx40b_add_benchmark(name SOURCES ... LIBS ...)
function(vx40b_add_benchmark name)
  if(NOT VX40B_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(benchmarks ${name})
endfunction()
