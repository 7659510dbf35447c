# Build facts compiled into the program: the abbreviated source revision, the UTC build date,
# the target operating system and processor, and the personal-access-token prefix the gateway
# issues. They are fixed when the build is
# configured and the header is rewritten only when a value changes, so an unchanged tree
# recompiles nothing and compiler caches keep hitting. SOURCE_DATE_EPOCH pins the date.
set(OSTREL_PAT_PREFIX "nb-prod-" CACHE STRING
    "Prefix of the personal access tokens the gateway issues (eight characters)")
string(LENGTH "${OSTREL_PAT_PREFIX}" pat_prefix_length)
if(NOT pat_prefix_length EQUAL 8 OR NOT OSTREL_PAT_PREFIX MATCHES "^[A-Za-z0-9_-]+$")
  message(FATAL_ERROR "OSTREL_PAT_PREFIX must be eight characters of [A-Za-z0-9_-], not '${OSTREL_PAT_PREFIX}'")
endif()

function(ostrel_buildinfo target)
  set(sha "unknown")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE revision RESULT_VARIABLE status
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status EQUAL 0 AND revision MATCHES "^[0-9a-f]+$")
      string(SUBSTRING "${revision}" 0 7 sha)
    endif()
  endif()
  string(TIMESTAMP date "%Y-%m-%d" UTC)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" target_os)
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" target_arch)
  if(target_arch STREQUAL "amd64")
    set(target_arch "x86_64")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  file(CONFIGURE OUTPUT ${dir}/buildinfo_values.hpp CONTENT [[
#pragma once
#define OSTREL_GIT_SHA_SHORT "@sha@"
#define OSTREL_BUILD_DATE "@date@"
#define OSTREL_TARGET_OS "@target_os@"
#define OSTREL_TARGET_ARCH "@target_arch@"
#define OSTREL_PAT_PREFIX "@OSTREL_PAT_PREFIX@"
]] @ONLY)
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
