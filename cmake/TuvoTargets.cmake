# tuvo_add_test(NAME name SOURCES ... LIBS ...)
# One GoogleTest binary; its cases are registered with CTest one by one.
function(tuvo_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT TUVO_BUILD_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  # g++ 12 at -O2 and above reports impossible overlaps inside
  # std::string concatenation (-Wrestrict), out-of-bounds copies and reads
  # inside std::vector growth (-Warray-bounds, -Wstringop-overread) and
  # "uninitialized" outputs of calls that an ASSERT returns after
  # (-Wmaybe-uninitialized): known false positives of its inliner, which the
  # tests meet freely. Optimised test builds (scripts/soak.sh) need them off;
  # production code keeps them.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${T_NAME} PRIVATE -Wno-restrict -Wno-array-bounds -Wno-maybe-uninitialized -Wno-stringop-overread)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# tuvo_add_program(NAME name SOURCES ... LIBS ...)
# A program users run: built into <build>/bin, beside the others.
function(tuvo_add_program)
  cmake_parse_arguments(P "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${P_NAME} ${P_SOURCES})
  target_link_libraries(${P_NAME} PRIVATE ${P_LIBS})
  set_target_properties(${P_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# tuvo_add_bench(NAME name SOURCES ... LIBS ...)
function(tuvo_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
