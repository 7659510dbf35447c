// The doctor's run: what is checked in which order, and the `doctor` command around it.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "cli/doctor/check.hpp"
#include "context.hpp"

namespace ostrel::cli::doctor {

// A configuration that does not load gives the one line "config" and nothing else. Otherwise:
// a "startup" line per start-up fault of the context, the local configuration checks, the
// gateway checks ("mint JWT", "gateway reachable", "authenticated whoami"), the local
// installation checks in their fixed order, and "hook token mint" last. Never fails: every
// error becomes a line. Neither a token nor a secret appears in any line.
boost::asio::awaitable<DoctorReport> run(context::OstrelContext& app);

// The `doctor` command: the report on standard output; 11 with a Fail line, else 0.
std::uint8_t command(context::OstrelContext& app);

}  // namespace ostrel::cli::doctor
