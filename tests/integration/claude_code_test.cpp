/*
 * Covers the parts of the Claude Code integration that work on text and paths: the command stored
 * as the API key helper, the lookup of the config folder and settings files, the reading of
 * settings, and the merge and record of permission rules. Helper commands are checked in both
 * directions, by building one and reading it back through a real shell or a Base64 decoder, and by
 * asking whether a given command is the program's own. The tables that drive several tests hold
 * the input beside the expected result, so a new case is a new row. File tests work in a temporary
 * folder, and environments are built from explicit variables, not from the process.
 */
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base64.hpp"
#include "integration/claude_code_cli.hpp"
#include "integration/claude_code_cli/permissions.hpp"
#include "integration/enrol/claude_code.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::integration {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;
using enrol::claude_code::api_key_helper_command;
using enrol::claude_code::encoded_helper_command;
using enrol::claude_code::is_own_api_key_helper;

// What a POSIX shell makes of `command`'s words, one per line.
std::string shell_words(const std::string& command) {
    // The command goes to the shell unquoted, so the shell itself does the word splitting and
    // expansion under test. printf repeats its format for each further argument, so '/a b' x comes
    // back as the two lines "/a b" and "x".
    FILE* pipe = ::popen(("printf '%s\\n' " + command).c_str(), "r");
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    // pclose waits for the shell and returns its wait status. A command with an unclosed quote
    // makes the shell exit with an error and fails here.
    EXPECT_EQ(WEXITSTATUS(::pclose(pipe)), 0);
    return out;
}

// The PowerShell form around any script: Base64 of its UTF-16LE text.
std::string encoded_helper(std::u16string_view script) {
    std::string bytes;
    for (const char16_t c : script) {
        // UTF-16LE puts the low byte first: the letter A, U+0041, becomes the bytes 41 00.
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return "powershell.exe -NoProfile -NonInteractive -EncodedCommand " + base64::encode_standard(bytes);
}

// The script inside an encoded command, as UTF-16 code units.
std::u16string decoded_script(std::string_view command) {
    // 17 is the length of " -EncodedCommand " with both spaces, so the Base64 text starts right
    // behind it.
    const auto b64 = command.substr(command.find(" -EncodedCommand ") + 17);
    const auto bytes = base64::decode_standard(b64).value();
    std::u16string script;
    // Stepping by pairs with i + 1 in the condition keeps the last read inside the text; an odd
    // final byte would be ignored. The casts to unsigned char stop a byte of 0x80 or more from
    // being sign-extended, which would spoil the high half of the unit.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        script.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                               (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return script;
}

TEST(ApiKeyHelper, ShellReadsThePathBackWhole) {
    // The second and third paths hold what a shell would act on: spaces, both kinds of quote, a
    // variable, backticks and a backslash. Any of it left unprotected would change the words that
    // come back.
    for (const char* exe : {"/opt/ostrel/bin/ostrel", "/home/a b/it's \"here\"/ostrel", "/x/'''/$HOME `id`/o\\s"}) {
        const auto command = api_key_helper_command(exe);
        // The path must be the first word in one piece, with the three fixed arguments after it.
        EXPECT_EQ(shell_words(command), std::string(exe) + "\ncredential-helper\n--host\nclaude-code\n") << command;
        EXPECT_TRUE(is_own_api_key_helper(command)) << command;
    }
    // A single-quoted shell string cannot hold an apostrophe. The quoting is closed, an escaped
    // apostrophe is added and the quoting is opened again, so /a'b turns into '/a'\''b'.
    EXPECT_EQ(api_key_helper_command("/a'b"), R"('/a'\''b' credential-helper --host claude-code)");
}

TEST(ApiKeyHelper, RecognisesOnlyItsOwnForms) {
    // The refused rows show that the whole command has to fit, not just a part of it. A relative
    // path, missing quotes, another host, a doubled space or more words after claude-code are each
    // enough to make it foreign. For the PowerShell form the decoded script is held to the same
    // standard: one that lacks credential-helper, or goes on after the exit, is refused. Blank
    // space at the very end is accepted there.
    const struct {
        std::string command;
        bool own;
    } cases[] = {
        {"'/usr/bin/ostrel' credential-helper --host claude-code", true},
        {"'relative/ostrel' credential-helper --host claude-code", false},
        {"'/usr/bin/ostrel' credential-helper --host codex", false},
        {"'/usr/bin/ostrel' credential-helper --host claude-code; rm -rf ~", false},
        {"/usr/bin/ostrel credential-helper --host claude-code", false},
        {"'/usr/bin/ostrel credential-helper --host claude-code", false},
        {"my-own-helper", false},
        {"", false},
        {encoded_helper(u"$ErrorActionPreference = 'Stop'; & 'C:\\o\\ostrel.exe' credential-helper --host "
                        u"claude-code; exit $LASTEXITCODE"),
         true},
        {encoded_helper(u"& 'C:\\o\\other.exe' --host claude-code; exit $LASTEXITCODE"), false},
        {"cmd.exe" + encoded_helper(u"credential-helper --host claude-code; exit $LASTEXITCODE")
                         .substr(std::string_view("powershell.exe -NoProfile -NonInteractive").size()),
         false},
        {"powershell.exe -EncodedCommand !!!!", false},
        {"'/usr/bin/ostrel' credential-helper --host claude-code --verbose", false},
        {"'/usr/bin/ostrel' run", false},
        {"'/usr/bin/ostrel' credential-helper  --host claude-code", false},
        {encoded_helper(u"& 'C:\\o\\ostrel.exe' credential-helper --host claude-code; exit $LASTEXITCODE; rm x"),
         false},
        {encoded_helper_command("C:\\o\\ostrel.exe") + "=", false},
        // Three bytes: "AAAA" is valid Base64 of an odd byte count.
        {"powershell.exe -NoProfile -EncodedCommand AAAA", false},
        {encoded_helper_command("C:\\o\\ostrel.exe") + " \n", true},
    };
    // The command is printed with a failure, since the rows have no names.
    for (const auto& c : cases) EXPECT_EQ(is_own_api_key_helper(c.command), c.own) << c.command;
}

TEST(ApiKeyHelper, EncodedFormDoublesApostrophesAndIsRecognised) {
    const auto command = encoded_helper_command("C:\\Users\\o'brien\\ostrel.exe");
    EXPECT_TRUE(command.starts_with("powershell.exe -NoProfile -NonInteractive -EncodedCommand ")) << command;
    // Inside a single-quoted PowerShell string two apostrophes stand for one, so the doubled one
    // reads back as the path that was given. The closing exit $LASTEXITCODE hands the helper's
    // exit code on to whoever started PowerShell.
    EXPECT_EQ(decoded_script(command),
              u"$ErrorActionPreference = 'Stop'; & 'C:\\Users\\o''brien\\ostrel.exe' credential-helper --host "
              u"claude-code; exit $LASTEXITCODE");
    EXPECT_TRUE(is_own_api_key_helper(command));
    // A character outside the 16-bit range is written as a surrogate pair.
    const auto wide = encoded_helper_command("C:\\\xF0\x9F\x98\x80\\ostrel.exe");
    // The four UTF-8 bytes F0 9F 98 80 are U+1F600, which UTF-16 writes as D83D DE00. The u""
    // literal holds the same two units, so the search compares the pair as it was encoded.
    EXPECT_NE(decoded_script(wide).find(u"& 'C:\\\U0001F600\\ostrel.exe' credential-helper"), std::u16string::npos);
    EXPECT_TRUE(is_own_api_key_helper(wide));
}

TEST(ClaudeCodeCli, SettingsPath) {
    const platform::Environment home(Vars{{"HOME", "/h"}});
    EXPECT_EQ(claude_code_cli::settings_path(home), fs::path("/h/.claude/settings.json"));
    // Reports the variable alone: with just HOME set there is a config folder, but no override.
    EXPECT_EQ(claude_code_cli::config_dir_override(home), std::nullopt);
    const platform::Environment both(Vars{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "/cc"}});
    // CLAUDE_CONFIG_DIR replaces the whole .claude folder, so settings.json lies directly in /cc
    // even though HOME is set as well.
    EXPECT_EQ(claude_code_cli::settings_path(both), fs::path("/cc/settings.json"));
    // With neither variable there is no path at all, rather than one relative to the working
    // folder.
    EXPECT_EQ(claude_code_cli::settings_path(platform::Environment(Vars{})), std::nullopt);
    EXPECT_EQ(claude_code_cli::config_dir(home), fs::path("/h/.claude"));
    EXPECT_EQ(claude_code_cli::config_dir(both), fs::path("/cc"));
    EXPECT_EQ(claude_code_cli::config_dir(platform::Environment(Vars{})), std::nullopt);
}

TEST(ClaudeCodeCli, SettingsPathsPutTheManagedFileFirst) {
    const platform::Environment both(Vars{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "/cc"}});
    // The rows fix the order of precedence for the user's file: an explicit override, then
    // CLAUDE_CONFIG_DIR, then HOME. If none of them is there, the managed file stands alone in the
    // list.
    const struct {
        std::optional<fs::path> override;
        platform::Environment env;
        std::vector<fs::path> paths;
    } cases[] = {
        {std::nullopt, both, {"/m/managed-settings.json", "/cc/settings.json"}},
        {fs::path("/o"), both, {"/m/managed-settings.json", "/o/settings.json"}},
        {std::nullopt, platform::Environment(Vars{{"HOME", "/h"}}),
         {"/m/managed-settings.json", "/h/.claude/settings.json"}},
        {std::nullopt, platform::Environment(Vars{}), {"/m/managed-settings.json"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(claude_code_cli::settings_paths(c.override, c.env, "/m"), c.paths)
            << c.override.value_or("-") << " " << c.paths.size();
}

TEST(ClaudeCodeSettingsFile, ReadCases) {
    testing::TempDir dir;
    const auto path = dir / "settings.json";
    // A missing file is an empty object to this reader, while read_json_file below reports the
    // absence itself as nullopt.
    EXPECT_EQ(enrol::claude_code::read_settings_object(path).value(), json::Value::object());
    EXPECT_EQ(claude_code_cli::permissions::read_json_file(path).value(), std::nullopt);
    testing::write_file(path, " \n ");
    EXPECT_EQ(enrol::claude_code::read_settings_object(path).value(), json::Value::object());
    // The keys come back as b, a: the reader keeps the file's order and does not sort.
    testing::write_file(path, R"({"b": 1, "a": 2})");
    EXPECT_EQ(enrol::claude_code::read_settings_object(path).value().dump(), R"({"b":1,"a":2})");
    // Claude Code keeps the last of a repeated key, in the first one's place.
    testing::write_file(path, R"({"a": 1, "b": {"c": 1, "c": 2}, "a": 3})");
    EXPECT_EQ(enrol::claude_code::read_settings_object(path).value().dump(), R"({"a":3,"b":{"c":2}})");
    // The first text is well-formed JSON but not an object, the second is cut short, and the third
    // has a trailing comma. The three give the same kind of error, which begins with the path.
    for (const char* bad : {"[1]", "{", R"({"a": 1,})"}) {
        testing::write_file(path, bad);
        const auto read = enrol::claude_code::read_settings_object(path);
        ASSERT_FALSE(read) << bad;
        ASSERT_TRUE(read.error().as<install::InstallError::Json>()) << bad;
        EXPECT_TRUE(read.error().text().starts_with(path.string() + " is not valid JSON: ")) << read.error().text();
    }
    // The file has to go first so that a folder can take its name. Reading a folder fails before
    // any parsing, so the message begins with "read" and says nothing of JSON.
    fs::remove(path);
    fs::create_directory(path);
    const auto read = enrol::claude_code::read_settings_object(path);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().text().starts_with("read " + path.string() + ": ")) << read.error().text();
}

TEST(Permissions, MergeCases) {
    using claude_code_cli::permissions::PermissionRules;
    // One row is one call of merge_into_settings. Take the "replaced" row: mcp__old was the
    // program's and leaves the allow list, "Bash:ls" and even the number 7 are not its own and
    // stay, and mcp__new is added behind them. The deny list held nothing but mcp__d and
    // disappears.
    const struct {
        const char* name;
        const char* before;
        // What the program wrote last time. An entry named here but not in theirs is the program's
        // to remove when next no longer has it.
        PermissionRules previous;
        PermissionRules next;
        PermissionRules theirs;  // the user's rules known before
        const char* after;
        // The expected return value. False does not mean that theirs is untouched: in the row with
        // the user's copy of mcp__x the settings stay the same, but mcp__x is newly noted as the
        // user's.
        bool changed;
        // Holds the user's rules that equal a rule in next. When the organisation drops mcp__x it
        // leaves this list but stays in the settings, as there is then nothing left to confuse it
        // with.
        PermissionRules theirs_after;
    } cases[] = {
        {"added", R"({"a": 1})", {}, {{"mcp__x"}, {}}, {}, R"({"a":1,"permissions":{"allow":["mcp__x"]}})", true, {}},
        {"replaced, user's kept in place, the rebuilt list last",
         R"({"permissions": {"allow": ["Bash:ls", "mcp__old", 7], "deny": ["mcp__d"], "ask": ["x"]}})",
         {{"mcp__old"}, {"mcp__d"}}, {{"mcp__new"}, {}}, {},
         R"({"permissions":{"ask":["x"],"allow":["Bash:ls",7,"mcp__new"]}})", true, {}},
        {"same again", R"({"permissions": {"allow": ["mcp__x"]}})", {{"mcp__x"}, {}}, {{"mcp__x"}, {}}, {},
         R"({"permissions":{"allow":["mcp__x"]}})", false, {}},
        {"same rules in another key order", R"({"permissions": {"deny": ["mcp__d"], "allow": ["mcp__x"]}})",
         {{"mcp__x"}, {"mcp__d"}}, {{"mcp__x"}, {"mcp__d"}}, {},
         R"({"permissions":{"deny":["mcp__d"],"allow":["mcp__x"]}})", false, {}},
        {"a user's copy of an own rule is theirs, kept in place and not repeated",
         R"({"permissions": {"allow": ["mcp__x", "Read"], "defaultMode": "plan"}})", {}, {{"mcp__x"}, {}}, {},
         R"({"permissions":{"allow":["mcp__x","Read"],"defaultMode":"plan"}})", false, {{"mcp__x"}, {}}},
        {"the user's rule stays when the organisation drops it",
         R"({"permissions": {"allow": ["mcp__x", "mcp__y"]}})", {{"mcp__x", "mcp__y"}, {}}, {}, {{"mcp__x"}, {}},
         R"({"permissions":{"allow":["mcp__x"]}})", true, {}},
        {"a rule of theirs the user took out is the program's again", R"({"permissions": {"allow": ["Read"]}})",
         {{"mcp__x"}, {}}, {{"mcp__x"}, {}}, {{"mcp__x"}, {}}, R"({"permissions":{"allow":["Read","mcp__x"]}})", true,
         {}},
        {"taken back, emptied", R"({"permissions": {"allow": ["mcp__x"]}, "z": 0})", {{"mcp__x"}, {}}, {}, {},
         R"({"z":0})", true, {}},
        {"foreign shape stays", R"({"permissions": "mine"})", {{"mcp__x"}, {}}, {}, {}, R"({"permissions":"mine"})",
         false, {}},
        {"nothing", R"({})", {}, {}, {}, R"({})", false, {}},
    };
    for (const auto& c : cases) {
        // The merge edits both the settings and theirs in place, so each row works on its own
        // copies.
        auto settings = json::parse(c.before).value();
        auto theirs = c.theirs;
        EXPECT_EQ(claude_code_cli::permissions::merge_into_settings(settings, c.previous, c.next, theirs), c.changed)
            << c.name;
        // The dump keeps key order, so a list that moves to another place in the object is noticed
        // too.
        EXPECT_EQ(settings.dump(), c.after) << c.name;
        EXPECT_EQ(theirs, c.theirs_after) << c.name;
    }
}

TEST(Permissions, Record) {
    testing::TempDir dir;
    const platform::Environment env(Vars{{"XDG_STATE_HOME", dir.path().string()}});
    // No record file yet means no rules, not an error.
    EXPECT_TRUE(claude_code_cli::permissions::read_record(env).value().empty());
    const auto path = claude_code_cli::permissions::record_path(env).value();
    fs::create_directories(path.parent_path());
    // An unknown field such as "extra" is ignored, while a missing one is an error in the case
    // that follows.
    testing::write_file(path, R"({"allow": ["a"], "deny": ["b"], "extra": 1})");
    EXPECT_EQ(claude_code_cli::permissions::read_record(env).value(),
              (claude_code_cli::permissions::PermissionRules{{"a"}, {"b"}}));
    testing::write_file(path, R"({"allow": []})");
    EXPECT_EQ(claude_code_cli::permissions::read_record(env).error().text(),
              path.string() + " is not valid JSON: missing field `deny`");
    // With no variables set, reading still succeeds and gives no rules.
    EXPECT_TRUE(claude_code_cli::permissions::read_record(platform::Environment(Vars{})).value().empty());
}

}  // namespace
}  // namespace ostrel::integration
