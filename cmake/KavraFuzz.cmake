# Fuzz targets.
#
# With KAVRA_FUZZ (the `fuzz` preset, clang): every library and program of the build is
# compiled with libFuzzer's coverage instrumentation, so a target's coverage includes the
# libraries it exercises, and KAVRA_FUZZ is defined for the few fuzz-build-only shortcuts
# (see keysim/card). Each target is a libFuzzer program.
#
# Without it (every other build, when tests are built): each target's source is linked
# with a small replay main that feeds every file of its corpus directory to
# LLVMFuzzerTestOneInput once, and runs as a ctest with label "fuzz". CI thereby runs
# every target on its seeds under the sanitizers of its build.
if(KAVRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KAVRA_FUZZ needs clang (cmake --preset fuzz)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_compile_definitions(KAVRA_FUZZ=1)
endif()

set(KAVRA_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/../runtime/fuzz/replay_main.cpp)
# Helpers every target may include (fuzz_scratch.h).
set(KAVRA_FUZZ_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/../runtime/fuzz)

# kavra_fuzz_target(name SOURCES ... LIBS ... CORPUS dir)
function(kavra_fuzz_target name)
  cmake_parse_arguments(KF "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(KAVRA_FUZZ)
    add_executable(${name} ${KF_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  elseif(KAVRA_BUILD_TESTS)
    add_executable(${name} ${KF_SOURCES} ${KAVRA_FUZZ_REPLAY_MAIN})
    add_test(NAME ${name} COMMAND ${name} ${KF_CORPUS})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
  else()
    return()
  endif()
  target_link_libraries(${name} PRIVATE ${KF_LIBS})
  target_include_directories(${name} PRIVATE ${KAVRA_FUZZ_INCLUDE})
  kavra_warnings(${name})
endfunction()
