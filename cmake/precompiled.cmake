# The test build parses the same heavy third-party headers (the standard library, fmt, the JSON
# library, Boost.Asio, the test framework) in every unity batch: about half of each batch's
# compile. They are precompiled once for the program's library and once for the test programs,
# which all share one. Only the test build does this: the optimised builds compile each source on
# its own, so a source that forgets an include still fails there.
set(OSTREL_PRECOMPILED_COMMON
  <algorithm> <array> <chrono> <expected> <filesystem> <functional> <map> <memory> <optional>
  <string> <string_view> <variant> <vector>
  <fmt/format.h> <fmt/ranges.h> <nlohmann/json.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/concurrent_channel.hpp>)

# `target` precompiles the program's common headers, with TESTS the test programs' ones; with
# REUSE_FROM it takes another target's precompiled header, whose flags it must share.
function(ostrel_precompile target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TESTS" "REUSE_FROM" "")
  if(NOT OSTREL_UNITY)
    return()
  endif()
  if(arg_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${arg_REUSE_FROM})
  elseif(arg_TESTS)
    target_precompile_headers(${target} PRIVATE ${OSTREL_PRECOMPILED_COMMON} <gtest/gtest.h>
                              <boost/asio/io_context.hpp> <thread>)
  else()
    target_precompile_headers(${target} PRIVATE ${OSTREL_PRECOMPILED_COMMON})
  endif()
endfunction()
