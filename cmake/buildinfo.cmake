# Build facts compiled into the program: the abbreviated source revision with its branch and
# commit date, the UTC build date and time, the build profile, the target operating system and
# processor, and the personal-access-token prefix the gateway issues. They are fixed when the
# build is configured and the header is rewritten only when a value changes, so an unchanged tree
# recompiles nothing and compiler caches keep hitting. SOURCE_DATE_EPOCH pins the date.
set(OSTREL_PAT_PREFIX "nb-prod-" CACHE STRING
    "Prefix of the personal access tokens the gateway issues (eight characters)")
string(LENGTH "${OSTREL_PAT_PREFIX}" pat_prefix_length)
if(NOT pat_prefix_length EQUAL 8 OR NOT OSTREL_PAT_PREFIX MATCHES "^[A-Za-z0-9_-]+$")
  message(FATAL_ERROR "OSTREL_PAT_PREFIX must be eight characters of [A-Za-z0-9_-], not '${OSTREL_PAT_PREFIX}'")
endif()

function(ostrel_buildinfo target)
  set(sha "unknown")
  set(sha_full "unknown")
  set(branch "unknown")
  set(committed "unknown")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE revision RESULT_VARIABLE status
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status EQUAL 0 AND revision MATCHES "^[0-9a-f]+$")
      string(SUBSTRING "${revision}" 0 7 sha)
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE full_revision RESULT_VARIABLE status
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status EQUAL 0 AND full_revision MATCHES "^[0-9a-f]+$")
      set(sha_full "${full_revision}")
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE name RESULT_VARIABLE status
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # Only plain ref names go into a C string literal.
    if(status EQUAL 0 AND name MATCHES "^[A-Za-z0-9._/-]+$")
      set(branch "${name}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${GIT_EXECUTABLE} show -s --format=%cd --date=format-local:%Y-%m-%d HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE day RESULT_VARIABLE status
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status EQUAL 0 AND day MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
      set(committed "${day}")
    endif()
  endif()
  string(TIMESTAMP date "%Y-%m-%d" UTC)
  string(TIMESTAMP built "%Y-%m-%dT%H:%M:%S.%fZ" UTC)
  # The CMake build type in lower case; the optimised types all say "release", the profile
  # shipped builds are made with.
  string(TOLOWER "${CMAKE_BUILD_TYPE}" profile)
  if(profile STREQUAL "relwithdebinfo" OR profile STREQUAL "minsizerel")
    set(profile "release")
  elseif(profile STREQUAL "")
    set(profile "none")
  endif()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" target_os)
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" target_arch)
  if(target_arch STREQUAL "amd64")
    set(target_arch "x86_64")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  file(CONFIGURE OUTPUT ${dir}/buildinfo_values.hpp CONTENT [[
#pragma once
#define OSTREL_GIT_SHA_SHORT "@sha@"
#define OSTREL_GIT_SHA_FULL "@sha_full@"
#define OSTREL_BUILD_DATE "@date@"
#define OSTREL_GIT_BRANCH "@branch@"
#define OSTREL_COMMIT_DATE "@committed@"
#define OSTREL_BUILD_TIME "@built@"
#define OSTREL_BUILD_PROFILE "@profile@"
#define OSTREL_TARGET_OS "@target_os@"
#define OSTREL_TARGET_ARCH "@target_arch@"
#define OSTREL_PAT_PREFIX "@OSTREL_PAT_PREFIX@"
]] @ONLY)
  target_include_directories(${target} PRIVATE ${dir})
  # The build time changes at every configure: the one source that reads it compiles on its own,
  # so the rest of its batch keeps its cache hits.
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/buildinfo.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
