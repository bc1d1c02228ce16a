include(GoogleTest)

# narvo_test(NAME SOURCES... LIBS libs... [LABELS label] [MAIN gtest|none])
# One gtest executable; its cases are registered with CTest one by one.
function(narvo_test name)
  cmake_parse_arguments(T "" "MAIN" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # Under the sanitizers a test's own code is compiled without optimisation (it is most of
  # what the sanitizer trees compile, and little of what their tests run); the code under
  # test, in the libraries, keeps the build type's -O1.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Asan,Tsan>:-O0>)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(NOT T_MAIN STREQUAL "none")
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()

# narvo_fuzzer(NAME SOURCE LIBS...): a libFuzzer target, built only with NARVO_FUZZ under clang.
function(narvo_fuzzer name source)
  if(NOT NARVO_FUZZ)
    return()
  endif()
  # The libraries a fuzzer reaches carry libFuzzer's coverage instrumentation (see
  # narvo_fuzz_instrument); only the fuzzers themselves link libFuzzer's main.
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARGN})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
endfunction()

# narvo_package_tests(PREFIX LIBS... [LABEL label]): one test executable per tests/*_test.cc
# (plain gtest main) and per tests/*_nettest.cc (run inside a private network namespace),
# and one fuzzer per tests/fuzz/*_fuzz.cc.
# The target `<label>_tests` builds every test executable of the package, so that a tree
# can build just the tests it runs (`cmake --build B --target engine_tests sync_tests`).
function(narvo_package_tests prefix)
  cmake_parse_arguments(P "" "LABEL" "LIBS" ${ARGN})
  add_custom_target(${P_LABEL}_tests)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cc)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    narvo_test(${prefix}_${n} SOURCES ${t} LIBS ${P_LIBS} LABELS ${P_LABEL})
    add_dependencies(${P_LABEL}_tests ${prefix}_${n})
  endforeach()
  file(GLOB nettests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_nettest.cc)
  foreach(t ${nettests})
    get_filename_component(n ${t} NAME_WE)
    # One label (a test's label list would keep only its first): ctest's -L is a regular
    # expression, so `-L sync` selects these too and `-L net` every network test.
    narvo_test(${prefix}_${n} SOURCES ${t} LIBS ${P_LIBS} narvo_netns_main MAIN none LABELS ${P_LABEL}-net)
    add_dependencies(${P_LABEL}_tests ${prefix}_${n})
  endforeach()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/*_fuzz.cc)
  foreach(f ${fuzzers})
    get_filename_component(n ${f} NAME_WE)
    narvo_fuzzer(${prefix}_${n} ${f} ${P_LIBS})
  endforeach()
endfunction()

# narvo_fuzz_instrument(LIB): with NARVO_FUZZ, LIB is compiled with libFuzzer's coverage
# instrumentation, for the fuzzers that link it. The tests of the same tree link it too: the
# sanitizer runtime answers the instrumentation's calls when no fuzzer is linked.
function(narvo_fuzz_instrument lib)
  if(NARVO_FUZZ)
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()
