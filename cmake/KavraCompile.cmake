# Compile settings shared by every target of the project.

# Hardening for everything we build.
add_compile_options(-fstack-protector-strong)
add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
add_link_options(-Wl,-z,relro,-z,now)

# Release binaries (the package) carry no paths of the build machine: file names in
# traces and assertions are relative to the source tree.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
endif()

# Shared libraries must resolve every symbol at link time, except under clang's
# sanitizers, whose runtime for shared objects is found in the executable at run time.
set(KAVRA_NO_UNDEFINED -Wl,--no-undefined)
if(KAVRA_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(KAVRA_NO_UNDEFINED)
endif()

if(KAVRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# LeakSanitizer's suppressions: one-time allocations of third-party libraries that Qt
# loads on a desktop (D-Bus, accessibility, fonts, X). CTest puts them into its own
# environment when it reads the tests, so every test and every program a test starts has
# them, under scripts/test and a bare ctest alike; options already in LSAN_OPTIONS win.
set(KAVRA_LSAN_SUPP ${CMAKE_SOURCE_DIR}/tests/support/lsan.supp)
if(KAVRA_SANITIZE AND KAVRA_BUILD_TESTS)
  file(WRITE ${CMAKE_BINARY_DIR}/sanitizer_environment.cmake
    "set(ENV{LSAN_OPTIONS} \"suppressions=${KAVRA_LSAN_SUPP}:print_suppressions=0:\$ENV{LSAN_OPTIONS}\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/sanitizer_environment.cmake)
endif()

# kavra_warnings(target): the project's own warning level; errors when KAVRA_WERROR is on.
function(kavra_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter
    $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> $<$<CXX_COMPILER_ID:Clang>:-Wshadow-uncaptured-local>)
  if(KAVRA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC 12's flow-based overflow checks misfire on inlined std::vector code at -O2
      # and above (for instance resize() after a size check); they stay warnings.
      # Real overflows are caught by the sanitizer build's tests.
      target_compile_options(${target} PRIVATE
        -Wno-error=stringop-overflow -Wno-error=stringop-overread -Wno-error=array-bounds
        -Wno-error=restrict)
    endif()
  endif()
endfunction()

# kavra_test(name SOURCES ... LIBS ...): a GoogleTest executable registered with CTest.
# Every test case gets its own runtime directory through the KAVRA_TEST_TMP variable
# the tests read (see tests/support).
function(kavra_test name)
  if(NOT KAVRA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(KT "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${KT_LIBS})
  kavra_warnings(${name})
  if(NOT KT_TIMEOUT)
    set(KT_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${KT_TIMEOUT} ENVIRONMENT "KAVRA_BUILD_BIN=${CMAKE_BINARY_DIR}/bin")
  # gtest_discover_tests flattens list values of PROPERTIES (two labels become a label and
  # a stray word), so labels, the environment and the resource lock are set by a script
  # CTest runs after it has read the discovered names (the list ${name}_TESTS).
  # RESOURCE_LOCK x_keyboard: the test types on the shared X display (xdotool, XTest,
  # Caps Lock), so no two such tests run at once.
  set(kt_props "LABELS [==[${KT_LABELS}]==]")
  if(KT_RESOURCE_LOCK)
    string(APPEND kt_props " RESOURCE_LOCK ${KT_RESOURCE_LOCK}")
  endif()
  set(kt_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${kt_file} "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES ${kt_props})\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${kt_file})
endfunction()

include(KavraFuzz)
