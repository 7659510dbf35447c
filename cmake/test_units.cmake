# Included by ctest (a TEST_INCLUDE_FILES script, see tests/CMakeLists.txt): turns each test
# program's cases into ctest tests of several cases each. Starting a sanitised test program costs
# about half a second before any test runs, so one process per case spent more than half of a
# two-processor run starting processes.
#
# Expects: test_programs (names), <name>_FILE (its path), test_launcher, test_e2e_programs,
# test_units_dir (where listings are kept), test_private_network (0 when the launcher can make a
# network namespace here), test_unit_cases.
#
# A unit is one or more whole suites of one program, in the order the program lists them, of at
# most test_unit_cases cases together; a suite longer than that is cut into near-equal parts.
# Its name lists what it runs: "<program>/<Suite>+<Suite>…", or "<program>/<Suite>#<part>", so
# `ctest -R <Suite>` still picks a suite. Units of an e2e program (the agent tests, which run the
# real host apps scripts/e2e-setup installs) hold one case each, are labelled "e2e" so a run can
# pick them or leave them out, and have longer to finish; each case runs for many seconds, so its
# start cost does not matter. Suites needing fixed loopback ports (named "ProxyPorts…" or
# "DeviceLinkPorts…") form units of their own: the whole process gets a network namespace of its
# own, or, where none can be made, takes turns under a lock with the other units of its range.
# Suites of real windows on a virtual display (named "GuiDisplay…", or "ProxyPortsGuiDisplay…"
# when they also serve the proxy's ports) form units of their own labelled "gui".
# A unit's COST is its time allowance, so a first run (no timings yet) starts the longer first.
#
# The cases of a unit run one after the other, so its timeout grows with them: a hung case is
# still cut, within unit_timeout_per_case × the unit's cases (at least unit_timeout_floor).

cmake_policy(VERSION 3.25)

set(unit_timeout_per_case 60)
set(unit_timeout_floor 120)
set(e2e_case_timeout 300)
# The self-update runs copy and start the whole sanitised executable several times: about half
# a minute alone, several times that on a machine busy with the rest of the suite.
set(self_update_case_timeout 400)

# Whole output of a unit whose every case skipped itself (nothing passed, nothing failed, nothing
# printed after gtest's summary): reported as skipped. Anything else is judged by the exit code.
set(unit_skip_expression
    "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]+\n)+(\n *YOU HAVE [0-9]+ DISABLED TESTS?\n\n?)?$")

# Reads "<program> --gtest_list_tests" into <out>: entries "Suite.Case", in listing order. The
# listing is kept beside the units and taken again only when the program is newer.
function(test_units_list program file out)
  set(listing "${test_units_dir}/${program}.list")
  if(NOT EXISTS "${listing}" OR "${file}" IS_NEWER_THAN "${listing}")
    execute_process(COMMAND "${file}" --gtest_list_tests
                    OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 60)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "listing the tests of ${file} failed (${status}):\n${text}${errors}")
    endif()
    file(WRITE "${listing}" "${text}")
  endif()
  file(STRINGS "${listing}" lines)
  set(cases)
  set(suite "")
  foreach(line IN LISTS lines)
    # Typed and value-parameterised tests carry "  # TypeParam = …" / "  # GetParam() = …".
    string(REGEX REPLACE "  +#.*$" "" line "${line}")
    if(line MATCHES "^  ([^ ]+)$")
      list(APPEND cases "${suite}${CMAKE_MATCH_1}")
    elseif(line MATCHES "^([^ ]+\\.)$")
      set(suite "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${cases}" PARENT_SCOPE)
endfunction()

# Adds one unit of <suites> (a list; <budget> their time allowance in seconds), or of the part
# <part> of one suite given by <filter>.
function(test_units_add program file suites budget part filter)
  list(JOIN suites "+" name)
  set(name "${program}/${name}")
  if(part)
    string(APPEND name "#${part}")
  else()
    list(JOIN suites ".*:" filter)
    string(APPEND filter ".*")
  endif()
  set(properties TIMEOUT ${budget})
  if(budget LESS unit_timeout_floor)
    set(properties TIMEOUT ${unit_timeout_floor})
  endif()
  if(program IN_LIST test_e2e_programs)
    list(APPEND properties LABELS e2e)
  endif()
  if(suites MATCHES "^(ProxyPorts)?GuiDisplay")
    list(APPEND properties LABELS gui)
  endif()
  # What the toolkit libraries keep for the process's life is not a leak of ours, in a test or
  # in the programs it starts (the diagnostics load the web view runtime to read its version).
  list(APPEND properties ENVIRONMENT_MODIFICATION
       "LSAN_OPTIONS=set:suppressions=${test_units_dir}/gui-toolkit-leaks.supp")
  if(suites MATCHES "^(ProxyPorts|DeviceLinkPorts)")
    list(APPEND properties ENVIRONMENT OSTREL_TEST_PRIVATE_NETWORK=1)
    if(NOT test_private_network EQUAL 0)
      list(APPEND properties RESOURCE_LOCK "${CMAKE_MATCH_1}")
    endif()
  endif()
  add_test("${name}" "${test_launcher}" "${file}" "--gtest_filter=${filter}")
  set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${test_units_dir}" COST ${budget}
                       SKIP_REGULAR_EXPRESSION "${unit_skip_expression}" ${properties})
endfunction()

# The unit being filled: its suites, cases and time allowance.
macro(test_units_flush)
  if(open_suites)
    test_units_add(${program} "${file}" "${open_suites}" ${open_budget} "" "")
  endif()
  set(open_suites)
  set(open_count 0)
  set(open_budget 0)
endmacro()

foreach(program IN LISTS test_programs)
  set(file "${${program}_FILE}")
  if(NOT EXISTS "${file}")
    add_test("${program}_NOT_BUILT" "${program}_NOT_BUILT")
    continue()
  endif()
  test_units_list(${program} "${file}" cases)

  # Suites in listing order, each with its cases.
  set(suites)
  foreach(case IN LISTS cases)
    string(REGEX REPLACE "\\.[^.]*$" "" suite "${case}")
    string(MAKE_C_IDENTIFIER "${suite}" key)
    if(NOT suite IN_LIST suites)
      list(APPEND suites "${suite}")
      set(suite_${key})
    endif()
    list(APPEND suite_${key} "${case}")
  endforeach()

  set(unit_cases ${test_unit_cases})
  if(program IN_LIST test_e2e_programs)
    set(unit_cases 1)
  endif()

  set(open_suites)
  test_units_flush()
  foreach(suite IN LISTS suites)
    string(MAKE_C_IDENTIFIER "${suite}" key)
    list(LENGTH suite_${key} count)
    set(per_case ${unit_timeout_per_case})
    if(program IN_LIST test_e2e_programs)
      set(per_case ${e2e_case_timeout})
    elseif(suite MATCHES "^SelfUpdateProcess")
      set(per_case ${self_update_case_timeout})
    endif()
    math(EXPR budget "${count} * ${per_case}")
    math(EXPR total "${open_count} + ${count}")
    if(suite MATCHES "^(ProxyPorts|DeviceLinkPorts|GuiDisplay)" OR total GREATER unit_cases)
      test_units_flush()
    endif()
    if(count GREATER unit_cases)
      # Near-equal parts of at most unit_cases cases.
      math(EXPR parts "(${count} + ${unit_cases} - 1) / ${unit_cases}")
      set(first 0)
      foreach(part RANGE 1 ${parts})
        math(EXPR last "${count} * ${part} / ${parts}")
        math(EXPR length "${last} - ${first}")
        list(SUBLIST suite_${key} ${first} ${length} chunk)
        list(JOIN chunk ":" filter)
        math(EXPR budget "${length} * ${per_case}")
        test_units_add(${program} "${file}" "${suite}" ${budget} ${part} "${filter}")
        set(first ${last})
      endforeach()
    else()
      list(APPEND open_suites "${suite}")
      math(EXPR open_count "${open_count} + ${count}")
      math(EXPR open_budget "${open_budget} + ${budget}")
      if(suite MATCHES "^(ProxyPorts|DeviceLinkPorts|GuiDisplay)")
        test_units_flush()
      endif()
    endif()
  endforeach()
  test_units_flush()
endforeach()
