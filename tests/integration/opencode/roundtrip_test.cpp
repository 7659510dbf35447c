/*
 * Checks that the config written for OpenCode is what `opencode debug config` reports back. One
 * test feeds parsed JSON straight to expected_config and compare_resolved; the fixture tests run
 * debug_config_roundtrip end to end, with a shell script in the place of `opencode`. Config files
 * build up in one temp home while the script is replaced between steps, so the steps inside a
 * fixture test depend on their order.
 */
#include "integration/opencode/roundtrip.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "brand.hpp"
#include "integration/opencode/paths.hpp"
#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::integration::opencode::roundtrip {
namespace {

namespace fs = std::filesystem;
using testing::write_file_in;

// A bare array, so it can be spliced in after a `"policies": ` key. The expected messages rely on
// its order: index 0 is the deny, index 1 the allow.
constexpr std::string_view kOurPolicies = R"([
    {"effect": "deny", "action": "provider.use", "resource": "*"},
    {"effect": "allow", "action": "provider.use", "resource": "nimbrel"}])";

std::vector<std::string> texts(const std::vector<RoundTripIssue>& issues) {
    std::vector<std::string> out;
    for (const auto& issue : issues) out.push_back(issue.text());
    return out;
}

TEST(OpenCodeRoundTrip, ResolvedConfigsAreComparedByProviderAndPolicyOrder) {
    const auto written = json::parse(R"({"providers": {"nimbrel": {}}, "policies": )" + std::string(kOurPolicies) + "}").value();
    const auto expected = expected_config("/c/opencode.json", written);
    ASSERT_EQ(expected.policies.size(), 2u);
    EXPECT_TRUE(expected.defines_provider);

    struct Case {
        std::string_view resolved;
        std::vector<std::string> issues;
    };
    const std::string second = "policies[1] in /c/opencode.json is not loaded: allow provider.use nimbrel";
    const std::string first = "policies[0] in /c/opencode.json is not loaded: deny provider.use *";
    const std::string provider = "provider `nimbrel` from /c/opencode.json is not loaded";
    // Policies must appear in the written order, but others may stand between them and extra keys
    // are ignored. In the swapped case the deny matches at index 1 and no allow follows it, so
    // only policies[1] is reported. The singular `provider` key counts only when `providers` is
    // absent, and an array root reports everything as missing.
    const std::vector<Case> cases = {
        {R"({"providers": {"nimbrel": {}}, "policies": [
            {"effect": "deny", "action": "provider.use", "resource": "*"},
            {"effect": "allow", "action": "tool.use", "resource": "bash"},
            {"effect": "allow", "action": "provider.use", "resource": "nimbrel", "extra": 1}]})",
         {}},
        {R"({"providers": {"nimbrel": {}}, "policies": [
            {"effect": "allow", "action": "provider.use", "resource": "nimbrel"},
            {"effect": "deny", "action": "provider.use", "resource": "*"}]})",
         {second}},
        {R"({"provider": {"nimbrel": {}}})", {first, second}},
        {R"({"providers": {}, "provider": {"nimbrel": {}}, "policies": [1]})", {provider, first, second}},
        {R"([])", {provider, first, second}},
    };
    for (const auto& c : cases) EXPECT_EQ(texts(compare_resolved(expected, json::parse(c.resolved).value())), c.issues) << c.resolved;
}

class OpenCodeDebugConfig : public ::testing::Test {
protected:
    testing::TempDir temp;
    fs::path bin = temp / "bin";
    fs::path ran = temp / "ran";
    // Initialised after `temp` and `bin`, which the lambda reads. The fake's folder leads PATH,
    // the system folders supply its `touch` and `cat`, and the managed folder is moved into `temp`
    // so that a real administrator's file cannot affect the result.
    platform::Environment env = [&] {
        auto variables = testing::scratch_home(temp.path());
        variables["PATH"] = bin.string() + ":/usr/bin:/bin";
        variables[brand::env_var("OPENCODE_MANAGED_DIR")] = (temp / "machine" / "opencode").string();
        return platform::Environment({variables.begin(), variables.end()});
    }();

    void fake_opencode(std::string_view output) {
        // The script ignores its arguments and leaves the `ran` marker. The quoted 'EOF' stops the
        // shell from expanding `$` or backticks in the output.
        write_file_in(bin / "opencode", "#!/bin/sh\ntouch '" + ran.string() + "'\ncat <<'EOF'\n" + std::string(output) + "\nEOF\n");
        fs::permissions(bin / "opencode", fs::perms::owner_all);
    }
};

TEST_F(OpenCodeDebugConfig, TheWrittenFileIsComparedWithWhatOpenCodeResolved) {
    const auto user = config_path(env);
    // The leading byte order mark must not stop the file from being read.
    write_file_in(user, "\xEF\xBB\xBF" R"({"providers": {"nimbrel": {}}, "policies": )" + std::string(kOurPolicies) + "}");

    // The log line before the JSON has to be skipped for this to end as Verified.
    fake_opencode(std::string("INFO loading config from 2 files\n{\"providers\": {\"nimbrel\": {}}, \"policies\": ") +
                  std::string(kOurPolicies) + "}");
    EXPECT_TRUE(std::holds_alternative<Verified>(debug_config_roundtrip(env)));

    fake_opencode(R"({"provider": {"nimbrel": {}}, "model": "nimbrel/m"})");
    const auto outcome = debug_config_roundtrip(env);
    const auto* mismatch = std::get_if<Mismatch>(&outcome);
    ASSERT_NE(mismatch, nullptr);
    EXPECT_EQ(texts(mismatch->issues),
              (std::vector<std::string>{"policies[0] in " + user.string() + " is not loaded: deny provider.use *",
                                        "policies[1] in " + user.string() + " is not loaded: allow provider.use nimbrel"}));

    fake_opencode("no json here");
    const auto broken = debug_config_roundtrip(env);
    const auto* failed = std::get_if<version::Failed>(&broken);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->failure.text().rfind("`opencode debug config` is not JSON: ", 0), 0u) << failed->failure.text();

    // An administrator's provider moves the comparison to the administrator's file.
    const auto managed = temp / "machine" / "opencode" / "opencode.json";
    // The user's file still lists two policies, yet only the provider is reported below: the
    // expectation now comes from the managed file alone.
    write_file_in(managed, R"({"providers": {"nimbrel": {}}})");
    fake_opencode(R"({"providers": {}})");
    const auto against_managed = debug_config_roundtrip(env);
    ASSERT_TRUE(std::holds_alternative<Mismatch>(against_managed));
    EXPECT_EQ(texts(std::get<Mismatch>(against_managed).issues),
              (std::vector<std::string>{"provider `nimbrel` from " + managed.string() + " is not loaded"}));

    fs::remove(bin / "opencode");
    EXPECT_TRUE(std::holds_alternative<version::NotInstalled>(debug_config_roundtrip(env)));
}

TEST_F(OpenCodeDebugConfig, NothingToCheckWithoutRunningOpenCode) {
    fake_opencode("{}");
    const auto user = config_path(env);
    struct Case {
        std::string_view name;
        std::function<void()> arrange;
    };
    // Files stay from one case to the next, so "no config" must come first.
    const std::vector<Case> cases = {
        {"no config", [] {}},
        {"jsonc only", [&] { write_file_in(jsonc_path(env), "{}"); }},
        {"not json", [&] { write_file_in(user, "{oops"); }},
        {"administrator's jsonc", [&] {
             // Replaces the broken file of the case before, leaving the administrator's jsonc as
             // the reason to stop.
             write_file_in(user, "{}");
             write_file_in(temp / "machine" / "opencode" / "opencode.jsonc", R"({"providers": {"nimbrel": {}}})");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_TRUE(std::holds_alternative<NothingToCheck>(debug_config_roundtrip(env)));
        // The marker's absence proves the program was not started.
        EXPECT_FALSE(fs::exists(ran));
    }
}

}  // namespace
}  // namespace ostrel::integration::opencode::roundtrip
