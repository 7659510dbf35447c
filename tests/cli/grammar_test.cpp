/*
 * Checks in this process how command lines are split, accepted and refused. `command_spec` finds
 * the rules for a command word, `check_args` applies them to the arguments, and
 * `parse_command_line` returns either the sorted parts or the same error. A word without rules is
 * let through with its parts empty and marked unchecked. The option lookups take the raw argument
 * list and no rules, so they also give answers for lines the grammar would refuse.
 */
#include "cli/grammar.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrel::cli {
namespace {

using Error = CliUsageError;

// The program name takes index 0, so the first word given lands at index 1, where the command is
// expected.
std::vector<std::string> argv(std::initializer_list<std::string> words) {
    std::vector<std::string> args{"ostrel"};
    args.insert(args.end(), words);
    return args;
}

TEST(Grammar, RefusesTheFirstBadArgument) {
    struct Case {
        std::vector<std::string> args;
        Error error;
    };
    // With several faults the leftmost is reported: `login --stdin --bogus a b` names `--bogus`,
    // not the surplus `b`. The joined `=` form is refused for `--interval`, for an empty `--host=`
    // and for a longer name such as `--hostname=codex`. A lone `-` counts as an argument, not a
    // flag.
    const Case cases[] = {
        {argv({"sync", "--interval", "--watch"}), {Error::ValueIsFlag{"--interval", "--watch"}}},
        {argv({"sync", "--interval"}), {Error::MissingValue{"--interval"}}},
        {argv({"sync", "--interval=5"}), {Error::UnknownFlag{"--interval=5"}}},
        {argv({"sync", "--help"}), {Error::UnknownFlag{"--help"}}},
        {argv({"sync", "-"}), {Error::UnexpectedArgument{"-"}}},
        {argv({"credential-helper", "--host="}), {Error::UnknownFlag{"--host="}}},
        {argv({"credential-helper", "--hostname=codex"}), {Error::UnknownFlag{"--hostname=codex"}}},
        {argv({"credential-helper", "--purge=1"}), {Error::UnknownFlag{"--purge=1"}}},
        {argv({"login", "first", "second"}), {Error::UnexpectedArgument{"second"}}},
        {argv({"login", "--stdin", "--bogus", "a", "b"}), {Error::UnknownFlag{"--bogus"}}},
        {argv({"logout", "x"}), {Error::UnexpectedArgument{"x"}}},
        {argv({"drive", "sync", "now"}), {Error::UnexpectedArgument{"now"}}},
        {argv({"install", "--host", "codex", "--hosts"}), {Error::MissingValue{"--hosts"}}},
        {argv({"update", "-x"}), {Error::UnknownFlag{"-x"}}},
        {argv({"doctor", "-y"}), {Error::UnknownFlag{"-y"}}},
        {argv({"dev-web", "--port"}), {Error::MissingValue{"--port"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        auto spec = command_spec(c.args[1]);
        // Guards the dereference below, and catches a case whose command has no rules.
        ASSERT_TRUE(spec);
        auto checked = check_args(c.args, *spec);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.error);
        // The full parse must refuse with the very error the separate check gave.
        auto parsed = parse_command_line(c.args);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
}

TEST(Grammar, AcceptedLinesKeepFlagsOptionsAndPositionalsInOrder) {
    using Option = CommandLine::Option;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> flags;
        std::vector<Option> options;
        std::vector<std::string> positionals;
    };
    // `-5` is accepted as a value although it starts with a dash. `--host=codex` is split at the
    // sign, while a separate `a=b` stays whole. Repeated flags and options are all kept, and `a,b`
    // is not split at this stage.
    const Case cases[] = {
        {argv({"run"}), {}, {}, {}},
        {argv({"sync", "--interval", "-5", "--watch"}), {"--watch"}, {{"--interval", "-5"}}, {}},
        {argv({"credential-helper", "--host=codex"}), {}, {{"--host", "codex"}}, {}},
        {argv({"credential-helper", "--host", "a=b"}), {}, {{"--host", "a=b"}}, {}},
        {argv({"login", "--gateway", "https://gw.example", "pat", "--no-browser"}),
         {"--no-browser"},
         {{"--gateway", "https://gw.example"}},
         {"pat"}},
        {argv({"__install-claude-policy", "job.json", "result.json"}), {}, {}, {"job.json", "result.json"}},
        {argv({"drive", "-"}), {}, {}, {"-"}},
        {argv({"uninstall", "--purge", "--purge"}), {"--purge", "--purge"}, {}, {}},
        {argv({"update", "-y", "--check"}), {"-y", "--check"}, {}, {}},
        {argv({"install", "--host", "a,b", "--host", "c"}), {}, {{"--host", "a,b"}, {"--host", "c"}}, {}},
        {argv({"dev-web", "--port", "8080"}), {}, {{"--port", "8080"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        auto parsed = parse_command_line(c.args);
        ASSERT_TRUE(parsed) << parsed.error().text();
        EXPECT_TRUE(parsed->checked);
        EXPECT_EQ(parsed->command, c.args[1]);
        // The original words stay available unchanged beside the sorted parts.
        EXPECT_EQ(parsed->args, c.args);
        EXPECT_EQ(parsed->flags, c.flags);
        EXPECT_EQ(parsed->options, c.options);
        EXPECT_EQ(parsed->positionals, c.positionals);
    }
}

TEST(Grammar, WordsWithoutAnEntryPassUnchecked) {
    EXPECT_FALSE(command_spec(std::nullopt));
    // Command words are matched with their case, so `Sync` does not find `sync`.
    EXPECT_FALSE(command_spec("Sync"));
    EXPECT_FALSE(command_spec("help"));
    for (const auto& args : {argv({}), argv({"sytus", "--bogus", "a", "b"})}) {
        auto parsed = parse_command_line(args);
        ASSERT_TRUE(parsed);
        EXPECT_FALSE(parsed->checked);
        // With only the program name there is no command at all, which is distinct from an unknown
        // one.
        EXPECT_EQ(parsed->command, (args.size() > 1 ? std::optional(args[1]) : std::nullopt));
        EXPECT_TRUE(parsed->flags.empty() && parsed->options.empty() && parsed->positionals.empty());
    }
}

TEST(Grammar, ErrorTexts) {
    EXPECT_EQ(Error{Error::UnknownFlag{"--x"}}.text(), "unknown flag `--x`");
    EXPECT_EQ(Error{Error::MissingValue{"--gateway"}}.text(), "`--gateway` needs a value");
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ((Error{Error::ValueIsFlag{"--interval", "--watch"}}.text()),
              "`--interval` needs a value but was followed by the flag `--watch`");
    EXPECT_EQ(Error{Error::UnexpectedArgument{"extra"}}.text(), "unexpected argument `extra`");
}

TEST(Lookups, OptionValuesSplitTrimAndDropRepeats) {
    // Values from both options are joined in order of first appearance: `opencode` occurs twice
    // and is kept once.
    EXPECT_EQ(option_values(argv({"install", "--host", "codex, opencode", "--host", "opencode,hermes"}), "--host"),
              (std::vector<std::string>{"codex", "opencode", "hermes"}));
    EXPECT_TRUE(option_values(argv({"install", "--host", " , ,,"}), "--host").empty());
    EXPECT_TRUE(option_values(argv({"install", "--host"}), "--host").empty());
    // Index 1 is the command's place, so an option written there is not looked at.
    EXPECT_TRUE(option_values(argv({"--host", "codex"}), "--host").empty());
}

TEST(Lookups, OptionValueHasFlagAndHostOption) {
    // The first occurrence wins when an option is repeated.
    EXPECT_EQ(option_value(argv({"login", "--gateway", "a", "--gateway", "b"}), "--gateway"), "a");
    EXPECT_EQ(option_value(argv({"login", "tok", "--gateway"}), "--gateway"), std::nullopt);
    EXPECT_EQ(option_value(argv({"--gateway", "x"}), "--gateway"), std::nullopt);
    // This lookup knows only the separate form; `host_option` below reads the joined form as well.
    EXPECT_EQ(option_value(argv({"credential-helper", "--host=codex"}), "--host"), std::nullopt);

    EXPECT_TRUE(has_flag(argv({"uninstall", "x", "--purge"}), "--purge"));
    EXPECT_FALSE(has_flag(argv({"--purge"}), "--purge"));
    // A flag must match the whole word.
    EXPECT_FALSE(has_flag(argv({"uninstall", "--purge=1"}), "--purge"));

    // Whichever form comes first wins, as the swapped order on the next line shows.
    EXPECT_EQ(host_option(argv({"credential-helper", "--host=codex", "--host", "hermes"})), "codex");
    EXPECT_EQ(host_option(argv({"credential-helper", "--host", "hermes", "--host=codex"})), "hermes");
    // An empty joined value is returned as an empty string, not as absent, although the grammar
    // refuses this line.
    EXPECT_EQ(host_option(argv({"credential-helper", "--host="})), "");
    EXPECT_EQ(host_option(argv({"credential-helper", "--host"})), std::nullopt);
    EXPECT_EQ(host_option(argv({"credential-helper", "--hosts=all"})), std::nullopt);
}

}  // namespace
}  // namespace ostrel::cli
