# Registers a GoogleTest program with ctest as groups of test cases, each
# group one process, instead of one process per case.
#
# A test process pays for its start once: loading the Firebird engine and
# its ICU, the test cache, the program-folder template, a Firebird server's
# security template. Running the cases of one suite together pays it once
# per group; a suite with more cases than `CASES_PER_PROCESS` is split, so
# that slow suites still run side by side. Each group is named
# "<prefix><Suite>", when split "<prefix><Suite>#<n>", and with one case per
# process "<prefix><Suite>.<Case>"; `ctest -R` picks programs, suites and
# groups as before.
#
#   ostrel_discover_test_groups(<target> PREFIX <prefix> CASES_PER_PROCESS <n>)
#
# A program whose cases are slow enough to be split below the default of 8
# cases per process has its groups started first (a high ctest COST), so
# that a run without earlier timings does not end waiting for them.
#
# The cases are listed after every build of the target (as
# gtest_discover_tests does), so a new case needs no CMake run.

function(ostrel_discover_test_groups target)
  cmake_parse_arguments(G "" "PREFIX;CASES_PER_PROCESS" "" ${ARGN})
  if(NOT G_CASES_PER_PROCESS)
    set(G_CASES_PER_PROCESS 8)
  endif()
  set(cost 0)
  if(G_CASES_PER_PROCESS LESS 8)
    set(cost 1000)
  endif()
  set(groups_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -D "OSTREL_GROUPS_EXE=$<TARGET_FILE:${target}>"
            -D "OSTREL_GROUPS_PREFIX=${G_PREFIX}" -D "OSTREL_GROUPS_PER=${G_CASES_PER_PROCESS}"
            -D "OSTREL_GROUPS_COST=${cost}" -D "OSTREL_GROUPS_OUT=${groups_file}" -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    BYPRODUCTS "${groups_file}"
    VERBATIM)
  file(WRITE "${include_file}"
       "if(EXISTS \"${groups_file}\")\n"
       "  include(\"${groups_file}\")\n"
       "else()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Script mode: list the cases of OSTREL_GROUPS_EXE and write the groups.
if(CMAKE_SCRIPT_MODE_FILE AND OSTREL_GROUPS_EXE)
  execute_process(COMMAND "${OSTREL_GROUPS_EXE}" --gtest_list_tests
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OSTREL_GROUPS_EXE} --gtest_list_tests failed (${status}):\n${listing}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")

  set(script "")
  set(suite "")
  set(cases "")
  # Writes the current suite's cases as groups of OSTREL_GROUPS_PER.
  macro(flush_suite)
    list(LENGTH cases count)
    if(count GREATER 0)
      math(EXPR parts "(${count} + ${OSTREL_GROUPS_PER} - 1) / ${OSTREL_GROUPS_PER}")
      set(index 0)
      set(part 1)
      set(filter "")
      foreach(case IN LISTS cases)
        string(APPEND filter "${suite}.${case}:")
        math(EXPR index "${index} + 1")
        math(EXPR inPart "${index} % ${OSTREL_GROUPS_PER}")
        if(inPart EQUAL 0 OR index EQUAL count)
          string(REGEX REPLACE ":$" "" filter "${filter}")
          if(OSTREL_GROUPS_PER EQUAL 1)
            set(name "${OSTREL_GROUPS_PREFIX}${suite}.${case}")
          elseif(parts GREATER 1)
            set(name "${OSTREL_GROUPS_PREFIX}${suite}#${part}")
          else()
            set(name "${OSTREL_GROUPS_PREFIX}${suite}")
          endif()
          string(APPEND script
                 "add_test([==[${name}]==] [==[${OSTREL_GROUPS_EXE}]==] [==[--gtest_filter=${filter}]==])\n"
                 "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT 600 COST ${OSTREL_GROUPS_COST})\n")
          set(filter "")
          math(EXPR part "${part} + 1")
        endif()
      endforeach()
    endif()
    set(cases "")
  endmacro()

  foreach(line IN LISTS lines)
    # Drop the "# GetParam() = ..." and "# TypeParam = ..." notes.
    string(REGEX REPLACE " *#.*$" "" line "${line}")
    if(line MATCHES "^  (.+)$")
      list(APPEND cases "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^([^ ].*)\\.$")
      set(next "${CMAKE_MATCH_1}")
      flush_suite()
      set(suite "${next}")
    endif()
  endforeach()
  flush_suite()
  file(WRITE "${OSTREL_GROUPS_OUT}" "${script}")
endif()
