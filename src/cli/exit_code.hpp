// Exit codes of the command line that more than one command shares.
#pragma once

#include <cstdint>

namespace ostrel::cli::exit_code {

inline constexpr std::uint8_t success = 0;
inline constexpr std::uint8_t failure = 1;
// The credential (`run`, `credential-helper`) could not be written to standard output.
inline constexpr std::uint8_t output_failed = 2;
inline constexpr std::uint8_t no_credential = 5;
inline constexpr std::uint8_t transient_auth = 10;
inline constexpr std::uint8_t doctor_failed = 11;
inline constexpr std::uint8_t usage = 64;
// What the command needs is not part of this build (`drive` without a workspace folder).
inline constexpr std::uint8_t unavailable = 69;
// The context could not be built; a command this build does not have.
inline constexpr std::uint8_t runtime = 70;

}  // namespace ostrel::cli::exit_code
