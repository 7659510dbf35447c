// The command grammar: one fixed entry per command word naming its flags, its value options
// and how many positional arguments it takes. The argument entry checks a command line
// against its entry once, before anything else runs; command bodies then read their options
// with the lookups below over the raw argument list. The grammar gives no option a meaning,
// a default or a requirement, and accepts repeats.
//
// Argument lists always hold the program at index 0 and the command word at index 1; the
// command's own arguments start at index 2.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::cli {

using Args = std::span<const std::string>;

struct CommandSpec {
    std::span<const std::string_view> flags;          // options that stand alone
    std::span<const std::string_view> value_options;  // options that take the next argument
    std::size_t max_positionals;                      // arguments not starting with "-"
    bool allow_inline_value;                          // "--option=value" in one argument
};

// The entry of a command word; none for no word and for words the grammar does not know
// (those pass unchecked and the dispatcher answers them).
std::optional<CommandSpec> command_spec(std::optional<std::string_view> word);

// A refused command line; arguments are kept exactly as typed.
struct CliUsageError {
    // "unknown flag `{arg}`"
    struct UnknownFlag {
        std::string arg;
        friend bool operator==(const UnknownFlag&, const UnknownFlag&) = default;
    };
    // "`{flag}` needs a value"
    struct MissingValue {
        std::string flag;
        friend bool operator==(const MissingValue&, const MissingValue&) = default;
    };
    // "`{flag}` needs a value but was followed by the flag `{next}`"
    struct ValueIsFlag {
        std::string flag;
        std::string next;
        friend bool operator==(const ValueIsFlag&, const ValueIsFlag&) = default;
    };
    // "unexpected argument `{arg}`"
    struct UnexpectedArgument {
        std::string arg;
        friend bool operator==(const UnexpectedArgument&, const UnexpectedArgument&) = default;
    };

    std::variant<UnknownFlag, MissingValue, ValueIsFlag, UnexpectedArgument> kind;

    std::string text() const;
    friend bool operator==(const CliUsageError&, const CliUsageError&) = default;
};

// Walks the arguments from index 2 against `spec`; the first error ends the walk. A value
// option takes the next argument unless it begins with "--" (so "-5" is a value); the inline
// form needs `allow_inline_value`, a known value option before the first "=" and a non-empty
// value; a lone "-" is a positional.
std::expected<void, CliUsageError> check_args(Args args, const CommandSpec& spec);

// A command line that passed its grammar check, in the shape the dispatcher routes on.
struct CommandLine {
    struct Option {
        std::string name;   // as in the grammar, e.g. "--host"
        std::string value;  // the next argument, or the text after "=" of the inline form
        friend bool operator==(const Option&, const Option&) = default;
    };

    std::vector<std::string> args;        // the whole list, program at index 0
    std::optional<std::string> command;   // index 1; none when started without arguments
    bool checked = false;                 // false when the word has no grammar entry
    // Filled only for checked command lines, in the order given, repeats kept.
    std::vector<std::string> flags;
    std::vector<Option> options;
    std::vector<std::string> positionals;

    friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

// Looks up the word at index 1 and checks the rest against its entry. A word without an
// entry (or no word) passes unchecked with empty flags, options and positionals.
std::expected<CommandLine, CliUsageError> parse_command_line(std::vector<std::string> args);

// Lookups for command bodies, over the raw arguments from index 2. Value options match the
// argument exactly, so the inline form reaches only `host_option`.

// The argument after the first occurrence of `option` that has one; none otherwise.
std::optional<std::string> option_value(Args args, std::string_view option);

// Every value of a repeatable option: each split at ",", pieces trimmed of white space,
// empty pieces and repeats dropped, in order of first appearance.
std::vector<std::string> option_values(Args args, std::string_view option);

// True when any argument equals `flag` exactly.
bool has_flag(Args args, std::string_view flag);

// The credential helper's `--host`: the first argument that is "--host" (value: the next
// argument, none at the end) or begins with "--host=" (value: the rest, possibly empty).
std::optional<std::string> host_option(Args args);

}  // namespace ostrel::cli
