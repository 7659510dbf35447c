/*
 * Decides whether the arguments can be answered at once or must go on as a parsed command line.
 * The functions that build an `Answer` neither log nor print; `deliver` does both, and leaves the
 * exit code for its caller to use.
 */
#include "cli/answer.hpp"

#include <initializer_list>

#include <fmt/format.h>

#include "cli/exit_code.hpp"
#include "cli/help.hpp"
#include "obs/event.hpp"
#include "stdio.hpp"

namespace ostrel::cli {

namespace {

bool is_any_of(std::string_view word, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (word == w) return true;
    return false;
}

}  // namespace

std::variant<Answer, CommandLine> read_command_line(std::vector<std::string> args, const brand::Brand& brand) {
    // Index 0 is skipped as the program's own name. With nothing after it, the arguments go
    // straight to the grammar check.
    if (args.size() > 1) {
        if (is_any_of(args[1], {"--version", "-V", "version"}))
            return Answer{std::nullopt, Stream::Out, version_line(brand), exit_code::success};
        if (is_any_of(args[1], {"help", "--help", "-h"}))
            return Answer{std::nullopt, Stream::Out, help_text(brand), exit_code::success};
    }
    // Only a command word with a grammar entry can be refused, so there is one to name.
    std::string command = args.size() > 1 ? args[1] : std::string();
    // The arguments are moved away here, which is why the command word was copied first: a usage
    // error still has to name it.
    auto line = parse_command_line(std::move(args));
    if (!line) return usage_error(command, line.error(), brand);
    return std::move(*line);
}

Answer usage_error(std::string_view command, const CliUsageError& error, const brand::Brand& brand) {
    return {fmt::format("{}: {}", command, error.text()), Stream::Err, help_text(brand), exit_code::usage};
}

Answer unknown_command(std::string_view word, const brand::Brand& brand) {
    return {fmt::format("unknown command: {}", word), Stream::Err, help_text(brand), exit_code::usage};
}

// Separate from `deliver` so that a warning can be logged without printing the text.
void log_warning(const Answer& answer) {
    if (answer.warning) LOG_WARN("nimbrel_ostrel::cli", *answer.warning);
}

void deliver(const Answer& answer) {
    log_warning(answer);
    if (answer.stream == Stream::Out) stdio::out(answer.text);
    else stdio::err(answer.text);
}

}  // namespace ostrel::cli
