// Claude Code enrolment over real settings files in a temporary home with CLAUDE_CONFIG_DIR
// and a managed-settings folder of its own.
#include "integration/enrol/claude_code.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/mdm/claude_code_home.hpp"
#include "support/log_capture.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::integration::enrol::claude_code {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Within this namespace the name hides the POSIX write() that unistd.h declares.
constexpr auto* write = &testing::write_with_folders;
constexpr std::string_view kUrl = "http://127.0.0.1:48217";

// Gives each test its own executable, Claude Code folder and managed folder, which surroundings()
// bundles into the argument for apply_settings.
class ClaudeCodeEnrol : public ::testing::Test {
protected:
    testing::ClaudeCodeHome home;
    // Built from home, so it must stay declared after it: members are initialised in declaration
    // order. The apostrophe and the space make the path one that a helper command has to quote.
    fs::path exe = home.dir / "o'brien dir" / "ostrel";
    fs::path claude_dir = home.dir / "cc";

    // The executable must exist, because apply_settings reads it before it writes anything and
    // fails if it is missing.
    void SetUp() override { write(exe, "#!/bin/sh\n"); }

    Surroundings surroundings() const {
        return {home.env({{"CLAUDE_CONFIG_DIR", claude_dir.string()}}), home.managed, exe};
    }
    fs::path user_settings() const { return claude_dir / "settings.json"; }
    // The expected command comes from the same function that enrolment relies on, so these tests
    // check where it ends up in the files and not how it is spelled.
    std::string helper() const { return api_key_helper_command(exe); }

    // The settings file text enrolment writes for `before` + the enrolment + `after`.
    std::string enrolled(std::string_view before = "", std::string_view env_before = "",
                         std::string_view after = "") const {
        // Doubled braces print as single ones. The extra pieces go in as they are, so each must
        // bring its own indentation, comma and line end. The helper goes through a JSON value so
        // that its special characters are escaped.
        return fmt::format(
            "{{\n{}  \"env\": {{\n{}    \"ANTHROPIC_BASE_URL\": \"{}\",\n"
            "    \"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY\": \"1\",\n"
            "    \"CLAUDE_CODE_ATTRIBUTION_HEADER\": \"0\"\n  }},\n{}  \"apiKeyHelper\": {}\n}}\n",
            before, env_before, kUrl, after, json::Value(helper()).dump());
    }
};

TEST_F(ClaudeCodeEnrol, WritesTheStandaloneFileThenTheUserSettingsAndLogsTheResult) {
    // Has to exist before the call below, or the events would go by unrecorded.
    testing::LogCapture log;
    ASSERT_TRUE(apply_settings(kUrl, surroundings())) << "enrolment failed";
    EXPECT_EQ(read_file(home.standalone()), enrolled());
    EXPECT_EQ(read_file(user_settings()), enrolled());
    // With no managed file present, the user's file is the target and no managed file is created.
    EXPECT_FALSE(fs::exists(home.managed_settings()));

    std::vector<std::string> lines;
    for (const auto& event : log.with_message("claude code settings")) {
        EXPECT_EQ(event.target, "ostrel::install");
        EXPECT_EQ(event.level, obs::Level::Info);
        lines.push_back(event.field("detail").value_or(""));
    }
    // The lines follow the order of the work: the executable is found, then the standalone file is
    // written, then the target.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "executable: " + exe.string() + " (apiKeyHelper)",
                         "wrote: " + home.standalone().string() +
                             " (pass to `claude --settings` to route one session without editing "
                             "~/.claude/settings.json)",
                         "wrote: " + user_settings().string() + " (ANTHROPIC_BASE_URL, apiKeyHelper, model discovery)",
                     }));
}

TEST_F(ClaudeCodeEnrol, KeepsTheTargetsOtherKeysInOrderAndReplacesItsOwnInPlace) {
    // "model" appears twice on purpose: the first place and the last value win, so "sonnet" ends
    // up at the top. The attribution header goes from "1" to "0" where it stands, and the two
    // missing variables are added after it.
    write(user_settings(), R"({"model": "opus", "apiKeyHelper": "someone-else", "env": {"FOO": "bar",
        "CLAUDE_CODE_ATTRIBUTION_HEADER": "1"}, "theme": "dark", "model": "sonnet"})");
    ASSERT_TRUE(apply_settings(kUrl, surroundings()));
    EXPECT_EQ(read_file(user_settings()),
              fmt::format("{{\n  \"model\": \"sonnet\",\n  \"apiKeyHelper\": {},\n  \"env\": {{\n"
                          "    \"FOO\": \"bar\",\n    \"CLAUDE_CODE_ATTRIBUTION_HEADER\": \"0\",\n"
                          "    \"ANTHROPIC_BASE_URL\": \"{}\",\n"
                          "    \"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY\": \"1\"\n  }},\n"
                          "  \"theme\": \"dark\"\n}}\n",
                          json::Value(helper()).dump(), kUrl));
    // A blank file is an empty object.
    write(user_settings(), " \n\t");
    ASSERT_TRUE(apply_settings(kUrl, surroundings()));
    EXPECT_EQ(read_file(user_settings()), enrolled());
}

TEST_F(ClaudeCodeEnrol, AWritableManagedFileIsTheTargetAndOutranksTheUsersFile) {
    // The managed file is edited within its own text: the new members follow the existing one on
    // the same line. The user's file, in contrast, is laid out afresh with indentation.
    write(home.managed_settings(), R"({"permissions": {"deny": ["x"]}})");
    ASSERT_TRUE(apply_settings(kUrl, surroundings()));
    // Written as the file was, on one line, the administrator's value untouched.
    EXPECT_EQ(read_file(home.managed_settings()),
              fmt::format(R"({{"permissions": {{"deny": ["x"]}}, "env": {{"ANTHROPIC_BASE_URL":"{}",)"
                          R"("CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY":"1","CLAUDE_CODE_ATTRIBUTION_HEADER":"0"}}, )"
                          R"("apiKeyHelper": {}}})",
                          kUrl, json::Value(helper()).dump()));
    // The managed file takes the place of the user's file as target; enrolment does not write
    // both.
    EXPECT_FALSE(fs::exists(user_settings()));
}

TEST_F(ClaudeCodeEnrol, RefusalsLeaveTheTargetAsItWas) {
    const std::string forced_org =
        "WARNING: managed settings already set \"forceLoginOrgUUID\", which blocks the gateway credential at "
        "startup — remove it or Claude Code will refuse to run";
    const std::string forced_method =
        "WARNING: managed settings already set \"forceLoginMethod\", which blocks the gateway credential at "
        "startup — remove it or Claude Code will refuse to run";
    // The target here is the user's file, and the forced-login check applies to it too. With both
    // keys present the method is reported before the organisation, although the file has them the
    // other way round. An "env" of null counts as present and is refused like a string.
    const struct {
        const char* name;
        std::string target;
        std::string cause;  // the text after the partial-completion part
    } cases[] = {
        {"forced organisation", R"({"forceLoginOrgUUID": "x"})",
         "forced login method conflicts with the managed settings: " + forced_org},
        {"both forced keys", R"({"forceLoginOrgUUID": "x", "forceLoginMethod": "claudeai"})",
         "forced login method conflicts with the managed settings: " + forced_method + "; " + forced_org},
        {"env a string", R"({"env": "FOO=1"})", user_settings().string() + ": \"env\" is present but is not an object"},
        {"env null", R"({"env": null})", user_settings().string() + ": \"env\" is present but is not an object"},
        {"not JSON", R"({"env": {)", user_settings().string() + " is not valid JSON: "},
        {"not an object", R"(["env"])", user_settings().string() + " is not valid JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case left, so that finding the file afterwards proves this
        // call wrote it.
        fs::remove(home.standalone());
        write(user_settings(), c.target);
        const auto applied = apply_settings(kUrl, surroundings());
        ASSERT_FALSE(applied);
        const auto text = applied.error().text();
        // The error first reports what was already done, the executable line and the standalone
        // file, and gives the cause after "; ".
        EXPECT_TRUE(text.starts_with("policy partially completed MdmApplication { lines: [\"executable: ")) << text;
        EXPECT_NE(text.find(fmt::format("files: [\"{}\"] }}; ", home.standalone().string())), std::string::npos)
            << text;
        EXPECT_NE(text.find("; " + c.cause), std::string::npos) << text;
        // The standalone file stays written; the target is untouched.
        EXPECT_EQ(read_file(home.standalone()), enrolled());
        EXPECT_EQ(read_file(user_settings()), c.target);
    }
    // The forced-login refusal names exactly its warnings after the prefix.
    write(user_settings(), R"({"forceLoginOrgUUID": "x"})");
    const auto refused = apply_settings(kUrl, surroundings());
    // Partial keeps the cause apart from the report of finished steps, so it can be compared in
    // full here instead of being searched for.
    const auto* partial = refused.error().as<install::InstallError::Partial>();
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(partial->source->text(), "forced login method conflicts with the managed settings: " + forced_org);
}

TEST_F(ClaudeCodeEnrol, NothingIsWrittenWhenTheHelperOrTheConfigFolderIsUnknown) {
    auto missing = surroundings();
    // Only the path in the surroundings changes; the executable made in SetUp is still on disk but
    // is not used instead.
    missing.exe = home.dir / "gone" / "ostrel";
    auto applied = apply_settings(kUrl, missing);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().text(),
              "read helper executable " + missing.exe->string() + ": No such file or directory (os error 2)");

    auto homeless = surroundings();
    // CLAUDE_CONFIG_DIR is the only variable left, and it is not enough by itself to resolve the
    // config folder.
    homeless.env = platform::Environment({{"CLAUDE_CONFIG_DIR", claude_dir.string()}});
    applied = apply_settings(kUrl, homeless);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().text(), "cannot resolve the user's config directory");

    // Both failures come before the first write, unlike the refusals in the test above, which
    // leave the standalone file behind.
    EXPECT_FALSE(fs::exists(home.standalone()));
    EXPECT_FALSE(fs::exists(user_settings()));
}

TEST_F(ClaudeCodeEnrol, AManagedFileThisUserCannotWriteSendsTheEnrolmentToTheUsersFile) {
    // Giving folders to another user and then acting as that user both need root.
    OSTREL_REQUIRE_ROOT();
    write(home.managed_settings(), "{}\n");
    ::chmod(home.managed_settings().c_str(), 0644);
    ::chmod(home.dir.path().c_str(), 0755);
    // The temporary home belongs to root, so the unprivileged user must own the folders in which
    // enrolment creates files. The managed file stays with root at mode 0644, readable but not
    // writable for that user.
    for (const auto& folder : {home.dir / "home", home.dir / "config", claude_dir.parent_path() / "cc"}) {
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), testing::kNobody, testing::kNobody), 0) << folder;
    }
    testing::run_as_nobody([&] {
        ASSERT_TRUE(apply_settings(kUrl, surroundings()));
        EXPECT_EQ(read_file(user_settings()), enrolled());
    });
    // Read again as root: the file that could not be written is unchanged, and the enrolment still
    // succeeded.
    EXPECT_EQ(read_file(home.managed_settings()), "{}\n");
}

// The files are given in order of rank, managed first. The helper and the base URL are looked up
// separately, so the two may come from different files.
TEST(ClaudeCodeEnrolmentState, ComparesTheFirstHelperAndBaseUrlFoundWithTheExpected) {
    const std::string ours = api_key_helper_command("/opt/ostrel/ostrel");
    // Leaves out each part that is not given, so a case can describe a file with only a helper or
    // only a URL.
    const auto settings = [](std::optional<std::string> helper, std::optional<std::string> url) {
        json::Value out = json::Value::object();
        if (helper) out["apiKeyHelper"] = *helper;
        if (url) out["env"] = gateway_env(*url);
        return out;
    };
    const auto none = std::nullopt;
    const std::string url(kUrl);
    const std::string other_url = "http://127.0.0.1:1";
    const json::Value empty = json::Value::object();
    const ExpectedSettings expected{ours, url};
    // A missing helper or URL gives NotEnrolled, as does having no expected helper. The helper is
    // judged before the URL, so when both differ the state is StaleHelper. With no expected URL,
    // the one found is accepted whatever it is. In the "managed URL outranks" case the helper
    // comes from the second file and matches, but the URL comes from the first, port 1 against the
    // expected 48217, hence StaleBaseUrl.
    const struct {
        const char* name;
        std::vector<json::Value> files;  // managed, user
        ExpectedSettings expected;
        ClaudeCodeEnrolment state;
    } cases[] = {
        {"managed current, user another helper", {settings(ours, url), settings("other", none)}, expected,
         ClaudeCodeEnrolment::Current},
        {"helper and URL split across files", {settings(ours, none), settings(none, url)}, expected,
         ClaudeCodeEnrolment::Current},
        {"no URL expected", {empty, settings(ours, other_url)}, {ours, none}, ClaudeCodeEnrolment::Current},
        {"another helper", {empty, settings("other", url)}, expected, ClaudeCodeEnrolment::StaleHelper},
        {"another helper and another URL", {empty, settings("other", other_url)}, expected,
         ClaudeCodeEnrolment::StaleHelper},
        {"another URL", {empty, settings(ours, other_url)}, expected, ClaudeCodeEnrolment::StaleBaseUrl},
        {"managed URL outranks the user's", {settings(none, other_url), settings(ours, url)}, expected,
         ClaudeCodeEnrolment::StaleBaseUrl},
        {"empty managed helper lets the user's count", {settings("", url), settings(ours, none)}, expected,
         ClaudeCodeEnrolment::Current},
        {"helper but no URL anywhere", {settings(ours, none), settings(ours, none)}, expected,
         ClaudeCodeEnrolment::NotEnrolled},
        {"URL but no helper", {empty, settings(none, url)}, expected, ClaudeCodeEnrolment::NotEnrolled},
        {"no files", {}, expected, ClaudeCodeEnrolment::NotEnrolled},
        {"no expected helper", {empty, settings(ours, url)}, {none, url}, ClaudeCodeEnrolment::NotEnrolled},
        {"values that are not texts are passed over",
         {json::parse(R"({"apiKeyHelper": 7, "env": {"ANTHROPIC_BASE_URL": true}})").value(), settings(ours, url)},
         expected, ClaudeCodeEnrolment::Current},
    };
    for (const auto& c : cases) EXPECT_EQ(enrolment_state(c.files, c.expected), c.state) << c.name;
}

TEST(ClaudeCodeEnrolmentState, ExpectsThisExecutablesHelper) {
    // Only the URL is passed in; the helper is built from the running program, which here is the
    // test binary itself.
    const auto expected = expected_settings(std::string(kUrl));
    EXPECT_EQ(expected.helper, api_key_helper_command(current_exe().value()));
    EXPECT_EQ(expected.base_url, kUrl);
    EXPECT_EQ(own_helper_command(), expected.helper);
}

}  // namespace
}  // namespace ostrel::integration::enrol::claude_code
