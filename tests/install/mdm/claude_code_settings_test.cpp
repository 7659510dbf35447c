/*
 * Exercises the choice of the settings file to write to, and the cleaner that takes the program's
 * own values back out of Claude Code's settings. Each test gets a fresh temporary home whose
 * standalone settings file is already in place, adds user, managed or record files, and compares
 * both what clean() reports and what it leaves on disk. The enrolment test runs apply_settings
 * first, so that clean() has replaced values to put back. Environment and managed folder go in as
 * arguments, which lets a test leave variables out.
 */
#include "install/mdm/claude_code_settings.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "brand.hpp"
#include "install/mdm/claude_code_settings/helper.hpp"
#include "integration/claude_code_cli/permissions.hpp"
#include "integration/enrol/claude_code.hpp"
#include "install/mdm/claude_code_home.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::install::mdm::claude_code_settings {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;
using testing::read_file;

// A variable and not a function, so unqualified calls in this namespace find it before any global
// write(). It creates parent folders first, which lets a test write to a record path before
// anything else has made its folder.
constexpr auto* write = &testing::write_with_folders;

// kHelper is the command in the fixture's standalone file. kOtherHelper names a different
// executable, with a space in its path, and the cleaner still has to recognise it as the program's
// own.
const std::string kHelper = integration::enrol::claude_code::api_key_helper_command("/opt/ostrel/bin/ostrel");
const std::string kOtherHelper = integration::enrol::claude_code::api_key_helper_command("/old place/ostrel");

// The arguments are pasted in unescaped, so they must need no JSON escaping. `extra` lands between
// two members and has to be empty or end in a comma: `"model": "opus", ` gives {"apiKeyHelper":
// ..., "model": "opus", "env": ...}. Doubled braces are literal braces to fmt.
std::string settings_text(std::string_view helper, std::string_view base_url, std::string_view extra = "") {
    return fmt::format(R"({{"apiKeyHelper": "{}", {}"env": {{"ANTHROPIC_BASE_URL": "{}", )"
                       R"("CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY": "1"}}}})",
                       helper, extra, base_url);
}

class ClaudeCodeSettings : public ::testing::Test {
protected:
    testing::ClaudeCodeHome home_;

    // The helper and URL here are the ones the cleaner cases put into the user file as the
    // program's values.
    void SetUp() override {
        write(home_.standalone(), settings_text(kHelper, "http://127.0.0.1:48217"));
    }
};

TEST_F(ClaudeCodeSettings, TargetIsTheUserFileUnlessAManagedFileCanBeWritten) {
    const auto env = home_.env();
    // No managed file: the user file, root or not; the managed file is never created.
    EXPECT_EQ(helper::settings_target(env, home_.managed), home_.user_settings());
    EXPECT_FALSE(fs::exists(home_.managed_settings()));

    const auto elsewhere = home_.dir / "cc";
    // CLAUDE_CONFIG_DIR replaces the whole .claude folder: settings.json sits directly in it.
    EXPECT_EQ(helper::settings_target(home_.env({{"CLAUDE_CONFIG_DIR", elsewhere.string()}}), home_.managed),
              elsewhere / "settings.json");
    // Neither HOME nor CLAUDE_CONFIG_DIR is set and the managed folder is still empty, so no
    // candidate is left and the result is nullopt, not a relative path.
    EXPECT_EQ(helper::settings_target(platform::Environment(Vars{}), home_.managed), std::nullopt);

    write(home_.managed_settings(), "{}");
    EXPECT_EQ(helper::settings_target(env, home_.managed), home_.managed_settings());

    // A link in the managed file's place is not written through.
    fs::remove(home_.managed_settings());
    // The link's own target is created next as an ordinary file. The fallback to the user file
    // therefore comes from the link itself and not from a dangling path.
    fs::create_symlink(home_.dir / "elsewhere.json", home_.managed_settings());
    testing::write_file(home_.dir / "elsewhere.json", "{}");
    EXPECT_EQ(helper::settings_target(env, home_.managed), home_.user_settings());
}

TEST_F(ClaudeCodeSettings, ARootOwnedManagedFileIsNotTheTargetOfAnOrdinaryUser) {
    OSTREL_REQUIRE_ROOT();
    write(home_.managed_settings(), "{}");
    ::chmod(home_.dir.path().c_str(), 0755);
    ::chmod(home_.managed_settings().c_str(), 0644);
    // The temporary folder was opened to 0755 so that the other user can reach the managed file.
    // Without that, the fallback could come from an unreachable path and would say nothing about
    // the file's 0644 mode.
    testing::run_as_nobody([&] {
        EXPECT_EQ(helper::settings_target(home_.env(), home_.managed), home_.user_settings());
    });
    // Made writable for everyone, it is the target for that user too.
    ::chmod(home_.managed_settings().c_str(), 0666);
    testing::run_as_nobody([&] {
        EXPECT_EQ(helper::settings_target(home_.env(), home_.managed), home_.managed_settings());
    });
}

TEST_F(ClaudeCodeSettings, StandalonePathIsInTheConfigurationFolder) {
    const auto path = helper::standalone_settings_path(home_.env()).value();
    EXPECT_EQ(path.filename(), "claude-code-settings.json");
    // Two steps up from the file is the configuration folder, so exactly one folder, named by the
    // brand's slug, lies between them.
    EXPECT_EQ(path.parent_path().parent_path(), home_.dir / "config");
    EXPECT_EQ(path.parent_path().filename(), std::string(brand::current().short_slug));
}

TEST_F(ClaudeCodeSettings, CleanerCases) {
    // An object left empty is dropped: with only the program's values, first env and then the
    // whole document goes, and the file is deleted. A loopback URL without a helper of the
    // program's is not enough to touch the file. A URL the user changed stays, while the helper
    // and the discovery flag around it go.
    const struct {
        const char* name;
        std::string before;
        std::string after;  // "" when the file is to be deleted
        const char* line;   // "" when the file is to be left alone
    } cases[] = {
        {"foreign helper", settings_text("my-own-helper", "http://127.0.0.1:48217"),
         settings_text("my-own-helper", "http://127.0.0.1:48217"), ""},
        {"only the program's values", settings_text(kHelper, "http://127.0.0.1:48217"), "", "removed: "},
        {"stale helper, another URL", settings_text(kOtherHelper, "http://127.0.0.1:9999", R"("model": "opus", )"),
         R"({"model": "opus"})", "cleaned: "},
        {"URL changed by the user", settings_text(kHelper, "https://my-proxy.example", R"("theme": "dark", )"),
         R"({"theme": "dark", "env": {"ANTHROPIC_BASE_URL": "https://my-proxy.example"}})", "cleaned: "},
        {"no helper", R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:48217"}})",
         R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:48217"}})", ""},
        {"blank", " \n\t", " \n\t", ""},
    };
    for (const auto& c : cases) {
        // The cases share one home, so this write also brings back a file that the case before had
        // removed.
        write(home_.user_settings(), c.before);
        const auto lines = clean(home_.env(), home_.managed);
        ASSERT_TRUE(lines) << c.name << ": " << lines.error().text();
        if (std::string_view(c.line).empty()) {
            EXPECT_TRUE(lines->empty()) << c.name;
            // The comparison is on the raw text, so a rewrite that only changed the spacing would
            // fail too; the blank case must keep its " \n\t".
            EXPECT_EQ(read_file(home_.user_settings()), c.before) << c.name;
            continue;
        }
        ASSERT_EQ(lines->size(), 1u) << c.name;
        // Only a rewritten file is reported with the suffix; a deleted one is reported by its path
        // alone.
        const auto suffix = std::string_view(c.line) == "cleaned: " ? " (ostrel keys)" : "";
        EXPECT_EQ(lines->front(), c.line + home_.user_settings().string() + suffix) << c.name;
        if (c.after.empty()) EXPECT_FALSE(fs::exists(home_.user_settings())) << c.name;
        else EXPECT_EQ(read_file(home_.user_settings()), c.after) << c.name;
    }
}

TEST_F(ClaudeCodeSettings, CleanerTakesBackRecordedValuesFromBothFiles) {
    // The records tell the cleaner which entries are the program's. Of the values below, gpt-4o
    // and mcp__docs match a record, while the budget of 30000 differs from the recorded 24000 and
    // therefore stays.
    write(home_.picker_record(), R"(["gpt-4o"])");
    write(home_.budget_record(), R"({"value": "24000"})");
    write(integration::claude_code_cli::permissions::record_path(home_.env()).value(),
          R"({"allow": ["mcp__docs"], "deny": []})");
    const std::string managed = fmt::format(
        R"({{"apiKeyHelper": "{}", "modelPicker": {{"options": [{{"model": "gpt-4o", "label": "Gpt 4o"}},)"
        R"( {{"model": "mine", "label": "Mine"}}]}}, "permissions": {{"allow": ["Bash:ls", "mcp__docs"]}},)"
        R"( "env": {{"SLASH_COMMAND_TOOL_CHAR_BUDGET": "30000"}}}})",
        kHelper);
    write(home_.managed_settings(), managed);
    write(home_.user_settings(), fmt::format(R"({{"env2": 1, "apiKeyHelper": "{}", "permissions": {{"allow": )"
                                             R"(["mcp__docs"]}}, "env": {{"ANTHROPIC_BASE_URL": )"
                                             R"("http://127.0.0.1:48217"}}}})",
                                             kHelper));
    const auto lines = clean(home_.env(), home_.managed);
    ASSERT_TRUE(lines) << lines.error().text();
    ASSERT_EQ(lines->size(), 2u);
    // The managed file is handled before the user file, and the lines come back in that order.
    EXPECT_EQ((*lines)[0], "cleaned: " + home_.managed_settings().string() + " (ostrel keys)");
    EXPECT_EQ((*lines)[1], "cleaned: " + home_.user_settings().string() + " (ostrel keys)");
    // A budget someone else set stays; so do the user's own option and rule, each in its place.
    EXPECT_EQ(read_file(home_.managed_settings()),
              R"({"modelPicker": {"options": [{"model": "mine", "label": "Mine"}]}, "permissions": {"allow": )"
              R"(["Bash:ls"]}, "env": {"SLASH_COMMAND_TOOL_CHAR_BUDGET": "30000"}})");
    // permissions and env lose their last entry and disappear with it; env2 only resembles a known
    // key and stays.
    EXPECT_EQ(read_file(home_.user_settings()), R"({"env2": 1})");
    // The records stay for the uninstall to remove.
    EXPECT_TRUE(fs::exists(home_.picker_record()));
    EXPECT_TRUE(fs::exists(home_.budget_record()));
}

TEST_F(ClaudeCodeSettings, RemovalPutsBackWhatEnrolmentReplacedByteForByte) {
    // This text would not survive being parsed and written out again: it has four-space indents, a
    // final newline and a 23-digit number that no 64-bit integer can hold.
    const std::string users = "{\n    \"apiKeyHelper\": \"my-helper --x\",\n    \"env\": {\n"
                              "        \"ANTHROPIC_BASE_URL\": \"https://my-proxy.example\",\n        \"OTHER\": \"1\"\n"
                              "    },\n    \"big\": 12345678901234567890123\n}\n";
    write(home_.user_settings(), users);
    const auto exe = home_.dir / "bin" / "ostrel";
    write(exe, "#!/bin/sh\n");
    namespace enrol = integration::enrol::claude_code;
    ASSERT_TRUE(enrol::apply_settings("http://127.0.0.1:48217", {home_.env(), home_.managed, exe}));
    const auto enrolled = read_file(home_.user_settings());
    // The tail behind env is compared as text, to show that enrolment edits in place and leaves
    // the number's digits alone.
    EXPECT_NE(enrolled.find("\"big\": 12345678901234567890123\n}\n"), std::string::npos) << enrolled;
    EXPECT_NE(enrolled.find(enrol::api_key_helper_command(exe)), std::string::npos) << enrolled;

    // A second enrolment finds its own values and keeps the user's first ones on record.
    ASSERT_TRUE(enrol::apply_settings("http://127.0.0.1:48218", {home_.env(), home_.managed, exe}));
    // The file now holds the port of the second enrolment, 48218. Had that enrolment recorded what
    // it found, clean() would bring back 48217 and not the user's proxy.
    const auto lines = clean(home_.env(), home_.managed);
    ASSERT_TRUE(lines) << lines.error().text();
    EXPECT_EQ(read_file(home_.user_settings()), users);
    // Once its values are back in place this record is deleted, unlike the picker and budget
    // records, which outlive a clean.
    EXPECT_FALSE(fs::exists(enrol::replaced_record_path(home_.env()).value()));
}

TEST_F(ClaudeCodeSettings, CleanerStopsAtTheFirstFailure) {
    // Well-formed JSON, but a list and not an object, which is reported with the same "is not
    // valid JSON" text.
    write(home_.managed_settings(), "[1]");
    write(home_.user_settings(), settings_text(kHelper, "http://127.0.0.1:48217"));
    const auto lines = clean(home_.env(), home_.managed);
    ASSERT_FALSE(lines);
    ASSERT_TRUE(lines.error().as<InstallError::Json>());
    EXPECT_TRUE(lines.error().text().starts_with(home_.managed_settings().string() + " is not valid JSON: "));
    // On its own this user file would have been deleted, so its presence shows that the failure on
    // the managed file ended the run.
    EXPECT_TRUE(fs::exists(home_.user_settings()));

    // The managed file is still the broken one, yet the error is about the standalone path: that
    // path is resolved before any settings file is read.
    EXPECT_EQ(clean(platform::Environment(Vars{}), home_.managed).error().text(), "cannot resolve standalone settings");
}

}  // namespace
}  // namespace ostrel::install::mdm::claude_code_settings
