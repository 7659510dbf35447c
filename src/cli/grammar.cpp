/*
 * Checks command lines against a table of commands and looks up option values in them.
 * `parse_command_line` finds the spec for the word at index 1 and has `walk` sort the rest into
 * flags, options and positionals; `check_args` makes the same walk and keeps just the verdict. An
 * unknown command is no error here: the line goes back without `checked` being set. The look-ups
 * at the end scan raw arguments without a spec, so they neither validate nor know whether a word
 * is another option's value.
 */
#include "cli/grammar.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "identifiers/text.hpp"

namespace ostrel::cli {

namespace {

using namespace std::string_view_literals;

constexpr std::array<std::string_view, 0> none{};
constexpr std::array device_enroll_values{"--token-file"sv};
constexpr std::array login_flags{"--stdin"sv, "--no-browser"sv, "--no-reapply"sv};
constexpr std::array login_values{"--gateway"sv, "--device-name"sv, "--code"sv};
constexpr std::array install_flags{"--apply"sv, "--apply-mobileconfig"sv, "--apply-schedule"sv};
constexpr std::array install_values{"--gateway"sv,  "--pubkey"sv,    "--egress-allowed-hosts"sv,
                                    "--host"sv,     "--hosts"sv,     "--print-mdm"sv,
                                    "--emit-schedule-template"sv};
constexpr std::array sync_flags{"--watch"sv, "--fresh"sv, "--allow-unsigned"sv, "--force-replay"sv,
                                "--allow-tofu"sv};
constexpr std::array sync_values{"--interval"sv};
constexpr std::array update_flags{"--check"sv, "--yes"sv, "-y"sv};
constexpr std::array uninstall_flags{"--purge"sv};
constexpr std::array host_value{"--host"sv};
constexpr std::array dev_web_values{"--port"sv, "--web-root"sv};

struct Entry {
    std::string_view word;
    CommandSpec spec;
};

// Each spec gives, in order, the plain flags, the options that take a value, the highest number of
// positionals and whether `--option=value` is accepted. `credential-helper` is the one row that
// accepts that inline form.
constexpr std::array entries{
    Entry{"run", {none, none, 0, false}},
    Entry{"proxy", {none, none, 0, false}},
    Entry{"device-enroll", {none, device_enroll_values, 0, false}},
    Entry{"feedback-status", {none, none, 0, false}},
    Entry{"login", {login_flags, login_values, 1, false}},
    Entry{"logout", {none, none, 0, false}},
    Entry{"clean", {none, none, 0, false}},
    Entry{"status", {none, none, 0, false}},
    Entry{"whoami", {none, none, 0, false}},
    Entry{"install", {install_flags, install_values, 0, false}},
    Entry{"__install-claude-policy", {none, none, 2, false}},
    Entry{"__apply-policy-task", {none, none, 1, false}},
    Entry{"sync", {sync_flags, sync_values, 0, false}},
    Entry{"drive", {none, none, 1, false}},
    Entry{"update", {update_flags, none, 0, false}},
    Entry{"oauth-client", {none, none, 1, false}},
    Entry{"validate", {none, none, 0, false}},
    Entry{"uninstall", {uninstall_flags, host_value, 0, false}},
    Entry{"credential-helper", {none, host_value, 0, true}},
    Entry{"comms-drain", {none, none, 0, false}},
    Entry{"diagnostics", {none, none, 0, false}},
    Entry{"doctor", {none, none, 0, false}},
    Entry{"gui", {none, none, 0, false}},
    Entry{"dev-web", {none, dev_web_values, 0, false}},
};

bool contains(std::span<const std::string_view> list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// The one walk behind `check_args` and `parse_command_line`; records what it accepts into
// `out` when given.
std::expected<void, CliUsageError> walk(Args args, const CommandSpec& spec, CommandLine* out) {
    std::size_t positionals = 0;
    // The first two entries are the program and the command word, so checking starts at index 2; a
    // shorter vector passes with nothing to check.
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (contains(spec.flags, arg)) {
            if (out) out->flags.push_back(arg);
            continue;
        }
        if (contains(spec.value_options, arg)) {
            if (i + 1 >= args.size()) return std::unexpected(CliUsageError{CliUsageError::MissingValue{arg}});
            const std::string& value = args[i + 1];
            // Catches a forgotten value: `login --gateway --stdin` is refused instead of taking
            // `--stdin` as the gateway. A single dash is let through, so `--interval -1` passes
            // this check.
            if (value.starts_with("--"))
                return std::unexpected(CliUsageError{CliUsageError::ValueIsFlag{arg, value}});
            if (out) out->options.push_back({arg, value});
            // Steps over the value, which would otherwise be judged as an argument of its own in
            // the next turn.
            ++i;
            continue;
        }
        // Known flags such as `-y` were accepted above, so a dashed word that gets here is an
        // inline option or an error. A lone `-` is too short for this branch and counts as a
        // positional.
        if (arg.size() > 1 && arg.front() == '-') {
            // The split is at the first equals sign, so later ones stay in the value. `--host=abc`
            // gives `--host` and `abc`; in `--host=` the sign is at index 6 of 7 characters,
            // nothing follows it, and the word is refused as an unknown flag.
            auto eq = arg.find('=');
            if (spec.allow_inline_value && eq != std::string::npos && eq + 1 < arg.size() &&
                contains(spec.value_options, std::string_view(arg).substr(0, eq))) {
                if (out) out->options.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
                continue;
            }
            return std::unexpected(CliUsageError{CliUsageError::UnknownFlag{arg}});
        }
        // Counted before the comparison, so a limit of 1 lets one through: `drive sync now` fails
        // at `now`.
        if (++positionals > spec.max_positionals)
            return std::unexpected(CliUsageError{CliUsageError::UnexpectedArgument{arg}});
        if (out) out->positionals.push_back(arg);
    }
    return {};
}

}  // namespace

std::optional<CommandSpec> command_spec(std::optional<std::string_view> word) {
    if (!word) return std::nullopt;
    for (const auto& entry : entries)
        if (entry.word == *word) return entry.spec;
    return std::nullopt;
}

std::string CliUsageError::text() const {
    struct Visitor {
        std::string operator()(const UnknownFlag& e) const { return fmt::format("unknown flag `{}`", e.arg); }
        std::string operator()(const MissingValue& e) const { return fmt::format("`{}` needs a value", e.flag); }
        std::string operator()(const ValueIsFlag& e) const {
            return fmt::format("`{}` needs a value but was followed by the flag `{}`", e.flag, e.next);
        }
        std::string operator()(const UnexpectedArgument& e) const {
            return fmt::format("unexpected argument `{}`", e.arg);
        }
    };
    return std::visit(Visitor{}, kind);
}

std::expected<void, CliUsageError> check_args(Args args, const CommandSpec& spec) {
    return walk(args, spec, nullptr);
}

std::expected<CommandLine, CliUsageError> parse_command_line(std::vector<std::string> args) {
    CommandLine line;
    // The command word is copied out before the vector is moved into the line; after the move,
    // `args` must not be read and the walk uses `line.args`.
    if (args.size() > 1) line.command = args[1];
    line.args = std::move(args);
    if (auto spec = command_spec(line.command)) {
        // The walk fills the line as it goes, so a failure can leave it half filled; that line is
        // dropped and just the error goes back.
        if (auto checked = walk(line.args, *spec, &line); !checked) return std::unexpected(std::move(checked.error()));
        line.checked = true;
    }
    return line;
}

std::optional<std::string> option_value(Args args, std::string_view option) {
    // The bound keeps a following word in range, so an option in last place yields nothing, and it
    // avoids subtracting from a small unsigned size. The first match wins, and the inline form is
    // not recognised.
    for (std::size_t i = 2; i + 1 < args.size(); ++i)
        if (args[i] == option) return args[i + 1];
    return std::nullopt;
}

std::vector<std::string> option_values(Args args, std::string_view option) {
    std::vector<std::string> values;
    // Repeated options add to one list, without duplicates and in order of first appearance:
    // `--hosts "a, b,,a" --hosts c` gives a, b, c.
    for (std::size_t i = 2; i + 1 < args.size(); ++i) {
        if (args[i] != option) continue;
        std::string_view rest = args[i + 1];
        while (true) {
            auto comma = rest.find(',');
            // Without a further comma the length is npos and the piece is the whole rest, so the
            // last name is handled before the loop ends.
            auto piece = identifiers::trim_unicode(rest.substr(0, comma));
            if (!piece.empty() && std::find(values.begin(), values.end(), piece) == values.end())
                values.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return values;
}

bool has_flag(Args args, std::string_view flag) {
    // The size test must come first, since stepping two past the start of a shorter list would
    // leave its range.
    return args.size() > 2 && std::find(args.begin() + 2, args.end(), flag) != args.end();
}

std::optional<std::string> host_option(Args args) {
    constexpr std::string_view inline_prefix = "--host=";
    for (std::size_t i = 2; i < args.size(); ++i) {
        // The first of the two forms decides. A bare `--host` in last place gives nothing, while
        // `--host=` gives an empty text; `--hosts` matches neither form.
        if (args[i] == "--host") return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
        if (args[i].starts_with(inline_prefix)) return args[i].substr(inline_prefix.size());
    }
    return std::nullopt;
}

}  // namespace ostrel::cli
