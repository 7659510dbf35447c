// Answers the command line gives without running a command: the version line, the help
// text, a usage error and an unknown command. Each is a value (what to log, what to print on
// which stream, the exit code), so the entry decides only how to deliver it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brand.hpp"
#include "cli/grammar.hpp"

namespace ostrel::cli {

enum class Stream : std::uint8_t { Out, Err };

struct Answer {
    std::optional<std::string> warning;  // a WARN event, logged before the text is printed
    Stream stream;
    std::string text;                    // printed as it stands
    std::uint8_t exit_code;

    friend bool operator==(const Answer&, const Answer&) = default;
};

// What happens before the application context exists, in this order: a version request
// ("--version", "-V", "version" at index 1) or a help request ("help", "--help", "-h" at
// index 1) is answered, whatever follows it; otherwise the command line is checked against
// its grammar entry and either refused with a usage error (exit 64) or handed on.
std::variant<Answer, CommandLine> read_command_line(std::vector<std::string> args,
                                                    const brand::Brand& brand = brand::current());

// WARN "{command}: {error}", the help text on standard error, exit 64.
Answer usage_error(std::string_view command, const CliUsageError& error,
                   const brand::Brand& brand = brand::current());

// WARN "unknown command: {word}", the help text on standard error, exit 64.
Answer unknown_command(std::string_view word, const brand::Brand& brand = brand::current());

// Emits the answer's warning, if any, as a WARN event of this module.
void log_warning(const Answer& answer);

// Logs the warning, then prints the text on its stream.
void deliver(const Answer& answer);

}  // namespace ostrel::cli
