include(CTest)
include(GoogleTest)

# kemvo_add_gtest(<target> SOURCES <src...> [LIBS <lib...>] [LABELS <label...>])
#
# Native: one ctest entry per test case, discovered when the tests run.
# Windows: one ctest entry per test program, run under Wine through the
# cross-compiling emulator, labelled "wine" in addition to its labels.
# Default label: unit.
function(kemvo_add_gtest target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} kemvo::gtest)
  if(KEMVO_WINDOWS)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES LABELS "wine;${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  else()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()
