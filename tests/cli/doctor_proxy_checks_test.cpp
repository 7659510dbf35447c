// The doctor's checks of the proxy and host profiles on their own: the lines each outcome of the
// port probe gives, the profiles' ports and states, Claude Code's settings files in a temporary
// HOME, and the OpenCode lines over known probe outcomes.
#include "cli/doctor/proxy_checks.hpp"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brand.hpp"
#include "integration/enrol/claude_code.hpp"
#include "proxy/secret.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::cli::doctor {
namespace {

namespace fs = std::filesystem;
using integration::HostAppSnapshot;
using integration::ProfileState;
using Kind = ostrel::proxy::peer::PeerProbe::Kind;

// Builds a snapshot with just the three fields these tests vary; the rest keep their defaults. The
// port check is exercised through `keys` and the secret check through `state`, so most callers
// supply one and leave the other plain.
HostAppSnapshot snapshot(std::string name, ProfileState state,
                         std::vector<std::pair<std::string, std::string>> keys = {}) {
    HostAppSnapshot out;
    out.display_name = std::move(name);
    out.profile_state = std::move(state);
    out.profile_keys = std::move(keys);
    return out;
}

TEST(DoctorInferenceProxy, EachProbeOutcomeGivesItsLine) {
    const auto& brand = brand::current();
    // The configuration folder is the one identity field filled in, and it is what the expected
    // line quotes to tell the user which other install is answering.
    ostrel::proxy::identity::WhoAmI other;
    other.config_dir = "/home/other/.config/ostrel";
    const std::string url = "http://127.0.0.1:48217";
    // All four rows use the default port 48217, so the differences between the lines come from the
    // probe outcome alone. The one outcome that fails is the other install, since its proxy
    // rejects this install's requests; silence or an unknown service is a warning.
    const struct {
        ostrel::proxy::peer::PeerProbe probe;
        std::uint16_t port;
        DoctorCheck line;
    } cases[] = {
        {{Kind::OtherInstall, other}, 48217,
         DoctorCheck::fail("inference proxy",
                           fmt::format("{} is answering, but it belongs to a different {} install (/home/other/.config/"
                                       "ostrel). Requests from this install are rejected with 403. Restart one of "
                                       "them so they take different ports, then run `{} install --apply`.",
                                       url, brand.display_name, brand.app_slug))},
        {{Kind::Unidentified, {}}, 48217,
         DoctorCheck::warn("inference proxy", url + " is responding but did not identify itself — an unrelated "
                                                    "service, or a ostrel older than the identity endpoint")},
        {{Kind::NothingListening, {}}, 48217,
         DoctorCheck::warn("inference proxy",
                           fmt::format("nothing listening on {} — start it with `{} proxy`", url, brand.app_slug))},
        {{Kind::Ours, {}}, 48217, DoctorCheck::ok("inference proxy", url + " responding (7ms)")},
    };
    // The latency of 7 is passed for each row but shows up in the line for our own proxy alone, as
    // "(7ms)".
    for (const auto& c : cases) EXPECT_EQ(inference_proxy_line(url, c.port, c.probe, 7), c.line);
    // Our own proxy on a port other than 48217 is downgraded from ok to a warning about the
    // fallback port. A missing latency is printed as 0ms.
    EXPECT_EQ(inference_proxy_line("http://127.0.0.1:48219", 48219, {Kind::Ours, {}}, std::nullopt),
              DoctorCheck::warn("inference proxy",
                                "http://127.0.0.1:48219 responding (0ms) — this is a fallback port; port 48217 was "
                                "taken when the proxy started. Client config written for the default port will be "
                                "rejected."));
}

TEST(DoctorClientConfigPort, OnlyLoopbackProfilesGiveALine) {
    // Four of the six entries must stay silent: a remote host, an empty URL, an address without a
    // scheme and a profile that lacks the URL key. The two loopback profiles, Claude and Old, give
    // lines in input order.
    const std::vector<HostAppSnapshot> snapshots{
        snapshot("Claude", {ProfileState::Installed{}}, {{"inferenceGatewayBaseUrl", "http://127.0.0.1:48217"}}),
        snapshot("Remote", {ProfileState::Installed{}}, {{"inferenceGatewayBaseUrl", "https://gw.example.test"}}),
        snapshot("Empty", {ProfileState::Installed{}}, {{"inferenceGatewayBaseUrl", ""}}),
        snapshot("Garbled", {ProfileState::Installed{}}, {{"inferenceGatewayBaseUrl", "127.0.0.1:48217"}}),
        snapshot("Other", {ProfileState::Absent{}}, {{"model", "x"}}),
        snapshot("Old", {ProfileState::Installed{}}, {{"inferenceGatewayBaseUrl", "http://localhost:48218/v1"}}),
    };
    const auto slug = brand::current().app_slug;
    EXPECT_EQ(check_client_config_ports(snapshots, 48217),
              (Lines{DoctorCheck::ok("client config port", "Claude points at 127.0.0.1:48217"),
                     DoctorCheck::fail("client config port",
                                       fmt::format("Old is configured for 127.0.0.1:48218 but the proxy is on 48217 — "
                                                   "this produces 403 'bad loopback secret'. Fix with `{} install "
                                                   "--apply`, then restart Old.",
                                                   slug))}));
    // With the proxy on 48218 instead, the first profile, still configured for 48217, becomes the
    // mismatch. The verdict thus depends on the port passed in and not on the default one.
    EXPECT_EQ(check_client_config_ports(snapshots, 48218)[0].status, CheckStatus::Fail);
}

// Many profiles yield one line at most. The cases fix the precedence: unverifiable over port, port
// over secret, secret over model list, and model list over a matching install.
TEST(DoctorHostProfileSecret, TheWorstFindingGivesTheLine) {
    using R = integration::StaleReason;
    // Read from the secret module, so the expected text follows whatever reapply advice it
    // currently gives.
    const auto hint = ostrel::proxy::secret::reapply_hint();
    const auto installed = snapshot("A", {ProfileState::Installed{}});
    // A Stale state carries the reason and the list of affected keys. The keys are printed for a
    // model list finding, as in "D (models, model)", but not for port or secret findings.
    const auto port = snapshot("B", {ProfileState::Stale{R::ProxyPort, {"url"}}});
    const auto secret = snapshot("C", {ProfileState::Stale{R::LoopbackSecret, {"key"}}});
    const auto models = snapshot("D", {ProfileState::Stale{R::ModelList, {"models", "model"}}});
    const auto unverifiable = snapshot("E", {ProfileState::Unverifiable{"no manifest"}});
    const auto absent = snapshot("F", {ProfileState::Absent{}});
    const auto partial = snapshot("G", {ProfileState::Partial{{"x"}}});
    // Absent and partial profiles alone give no line, hence the optional. Precedence does not
    // follow severity alone: the last case contains a port mismatch, which would fail by itself,
    // yet the line is the warning that a profile could not be verified. Repeated snapshots are
    // listed twice, so names are not deduplicated.
    const struct {
        std::vector<HostAppSnapshot> snapshots;
        std::optional<DoctorCheck> line;
    } cases[] = {
        {{absent, partial}, std::nullopt},
        {{absent, installed}, DoctorCheck::ok("host profile secret", "installed host profiles match the live loopback "
                                                                     "secret")},
        {{installed, models, models},
         DoctorCheck::warn("host profile secret",
                           "settings behind what this ostrel writes: D (models, model), D (models, model); update the "
                           "agent (Agents tab) so it takes the current settings")},
        {{models, secret, secret},
         DoctorCheck::fail("host profile secret",
                           fmt::format("C, C carries an out-of-date loopback secret (installed fingerprint ≠ live "
                                       "secret); {}",
                                       hint))},
        {{secret, port},
         DoctorCheck::fail("host profile secret",
                           fmt::format("B points at a proxy port this install no longer holds (the proxy is on 48217); "
                                       "{}",
                                       hint))},
        {{port, unverifiable, unverifiable},
         DoctorCheck::warn("host profile secret",
                           "could not verify the installed profile — E (no manifest); E (no manifest)")},
    };
    for (const auto& c : cases) EXPECT_EQ(check_host_profile_secret(c.snapshots, 48217), c.line);
}

// Fixture for the settings checks. User settings are found through the environment, while the
// managed folder is handed to the check as an argument, so neither touches the real machine's
// files.
class DoctorClaudeCode : public ::testing::Test {
protected:
    // Since emplace keeps an existing key, HOME or XDG_CONFIG_HOME given in `more` would win over
    // the defaults added here.
    platform::Environment env(std::map<std::string, std::string, std::less<>> more = {}) const {
        more.emplace("HOME", (dir / "home").string());
        more.emplace("XDG_CONFIG_HOME", (dir / "config").string());
        return platform::Environment(std::move(more));
    }
    fs::path managed() const { return dir / "managed"; }
    fs::path user_settings() const { return dir / "home" / ".claude" / "settings.json"; }
    static void write(const fs::path& path, std::string_view text) {
        fs::create_directories(path.parent_path());
        testing::write_file(path, text);
    }
    // The detail of the routing line when no file sets both values.
    std::string none_sets_both() const {
        // The tests never create this profile; its path is needed because the message suggests
        // launching with it.
        const auto profile = dir / "config" / std::string(brand::current().short_slug) / "claude-code-settings.json";
        return fmt::format("Claude Code will ask for a login: none of {}, {} sets both ANTHROPIC_BASE_URL and "
                           "apiKeyHelper; run install --host claude-code, or launch with `claude --settings {}`",
                           (managed() / "managed-settings.json").string(), user_settings().string(), profile.string());
    }

    testing::TempDir dir;
    const std::string base = "http://127.0.0.1:48217";
};

// Missing files produce no line of their own. The whole result is one "not enrolled" warning
// followed by the routing failure, in that order.
TEST_F(DoctorClaudeCode, NoSettingsFileGivesExactlyTheTwoLines) {
    EXPECT_EQ(check_claude_code(base, env(), managed()),
              (Lines{DoctorCheck::warn("claude code settings",
                                       "not enrolled; run install --host claude-code to create gateway settings"),
                     DoctorCheck::fail("claude code routing", none_sets_both())}));
}

TEST_F(DoctorClaudeCode, EachSettingsFileIsJudgedOnItsOwn) {
    const auto path = user_settings();
    const auto p = path.string();
    // The rows show which finding wins. Valid JSON that is not an object is treated like a syntax
    // error. A forced login is reported even though the URL is right and the helper is missing
    // too. A URL that is not a string counts as no routing, and an empty helper counts as missing.
    // The last row accepts the helper "h", so this per-file check does not compare the command
    // with our own.
    const struct {
        std::string text;
        DoctorCheck line;
    } cases[] = {
        {"{", DoctorCheck::fail("claude code settings", p + ": invalid settings JSON")},
        {"[]", DoctorCheck::fail("claude code settings", p + ": invalid settings JSON")},
        {R"({"forceLoginOrgUUID": "x", "env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:48217"}})",
         DoctorCheck::fail("claude code settings",
                           p + ": forced login policy can block gateway authentication; contact your administrator")},
        {R"({"env": {"ANTHROPIC_BASE_URL": 5}, "apiKeyHelper": "h"})",
         DoctorCheck::warn("claude code settings",
                           p + ": no persistent gateway routing; use --settings for a per-session profile")},
        {R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:48218"}, "apiKeyHelper": "h"})",
         DoctorCheck::fail("claude code settings",
                           p + ": routing differs from this ostrel; re-enrol if this file should use the gateway")},
        {R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:48217"}, "apiKeyHelper": ""})",
         DoctorCheck::fail("claude code settings", p + ": missing credential helper; run install --host claude-code")},
        {R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:48217"}, "apiKeyHelper": "h"})",
         DoctorCheck::ok("claude code settings", p + ": proxy routing and helper configured")},
    };
    // Every case overwrites the same user settings file, and the function under test gets that
    // path directly, so no other file influences the line.
    for (const auto& c : cases) {
        write(path, c.text);
        EXPECT_EQ(check_claude_code_settings_file(path, base), c.line) << c.text;
    }
}

TEST_F(DoctorClaudeCode, EnrolledFilesRouteAndTheEnvironmentWarnings) {
    namespace enrol = integration::enrol::claude_code;
    const auto helper = enrol::own_helper_command();
    // Stops the test here when no helper command is available, because the next statement
    // dereferences it.
    ASSERT_TRUE(helper);
    // In an nlohmann initialiser a list of string-first pairs becomes an object, so this yields
    // {"env": {"ANTHROPIC_BASE_URL": ...}, "apiKeyHelper": ...}.
    const auto enrolled = nlohmann::ordered_json{{"env", {{"ANTHROPIC_BASE_URL", base}}}, {"apiKeyHelper", *helper}};
    write(managed() / "managed-settings.json", enrolled.dump());
    // Valid settings that have nothing to do with the gateway. They earn a warning of their own
    // but do not spoil the routing line, because the managed file sets both values.
    write(user_settings(), R"({"theme": "dark"})");
    // The token variable is set but empty, and the credentials warning is still expected: being
    // present is what counts, not having a value.
    const auto lines = check_claude_code(base, env({{"ANTHROPIC_AUTH_TOKEN", ""}}), managed());
    // The routing line names both existing files, including the user one that sets neither value.
    const auto files = fmt::format("{}, {}", (managed() / "managed-settings.json").string(), user_settings().string());
    EXPECT_EQ(lines,
              (Lines{DoctorCheck::ok("claude code settings", (managed() / "managed-settings.json").string() +
                                                                 ": proxy routing and helper configured"),
                     DoctorCheck::warn("claude code settings",
                                       user_settings().string() +
                                           ": no persistent gateway routing; use --settings for a per-session profile"),
                     DoctorCheck::ok("claude code routing", "gateway routing and helper set in " + files),
                     DoctorCheck::warn("claude code credentials",
                                       "ANTHROPIC_AUTH_TOKEN set in this environment, which outranks apiKeyHelper; "
                                       "unset it so Claude Code uses the gateway credential")}));

    // Another helper in the file that outranks; a moved configuration folder; both variables.
    write(managed() / "managed-settings.json",
          nlohmann::ordered_json{{"env", {{"ANTHROPIC_BASE_URL", base}}}, {"apiKeyHelper", "/old/ostrel helper"}}.dump());
    // This folder is never created, so it has no settings.json. The user file under HOME still
    // exists but is no longer consulted once CLAUDE_CONFIG_DIR points elsewhere.
    const auto moved = dir / "elsewhere";
    const auto more = check_claude_code(
        base, env({{"CLAUDE_CONFIG_DIR", moved.string()}, {"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_AUTH_TOKEN", "t"}}),
        managed());
    // Four lines are one each for the managed file, the routing, the moved folder and the
    // credentials; the absent user file adds none. The assertion also guards the indexing below,
    // which would otherwise read past the end.
    ASSERT_EQ(more.size(), 4u);
    // The per-file check accepts any non-empty helper, so it is the routing line that notices the
    // command differs from our own and fails. The message names the moved settings path although
    // no file is there.
    EXPECT_EQ(more[1], DoctorCheck::fail("claude code routing",
                                         fmt::format("Claude Code will ask for a login: the apiKeyHelper in {}, {} is "
                                                     "not the one this ostrel writes (a reinstall moved the ostrel or "
                                                     "its port); run sync or install --host claude-code to rewrite it "
                                                     "— the managed-settings file needs an elevated shell",
                                                     (managed() / "managed-settings.json").string(),
                                                     (moved / "settings.json").string())));
    EXPECT_EQ(more[2], DoctorCheck::warn("claude code config dir",
                                         fmt::format("CLAUDE_CONFIG_DIR={} moves Claude Code's user settings; "
                                                     "enrolment writes ~/.claude/settings.json, which this shell's "
                                                     "Claude Code does not read",
                                                     moved.string())));
    // With both variables set there is a single line naming them together, not one line for each.
    EXPECT_EQ(more[3].detail, "ANTHROPIC_API_KEY and ANTHROPIC_AUTH_TOKEN set in this environment, which outranks "
                              "apiKeyHelper; unset it so Claude Code uses the gateway credential");
}

// Feeds known facts, versions and round-trip results into opencode_lines, so no OpenCode process
// is needed. The early cases check which facts end the evaluation before the round trip, and the
// later ones check the version limit and the round-trip outcomes.
TEST(DoctorOpenCode, LinesFollowTheEnabledHostsAndTheVersion) {
    namespace oc = integration::opencode;
    using models::HostKind;
    // Parses a literal and dereferences the result at once, so it must be given well-formed
    // version text.
    const auto version = [](std::string_view text) { return oc::version::Version{*semver::parse(text)}; };
    int roundtrips = 0;
    // Counts its calls through the captured reference. This lets the test prove that the round
    // trip is not run when an earlier finding already settles the answer.
    const auto verified = [&roundtrips]() -> oc::roundtrip::RoundTripOutcome {
        ++roundtrips;
        return oc::roundtrip::Verified{};
    };
    // The first member is the list of enabled hosts and the second the path of a managed
    // configuration, absent here. Later cases reuse this value and vary the version or the round
    // trip.
    const OpenCodeFacts enabled{std::vector<HostKind>{HostKind::Codex, HostKind::OpenCodeCli}, std::nullopt};

    // An unreadable host list comes first: the managed path is also present, yet the single line
    // is the warning about the sync.
    EXPECT_EQ(opencode_lines(OpenCodeFacts{std::unexpected(std::string("last sync unreadable")), "/etc/opencode.json"},
                             version("2.0.30"), verified),
              (Lines{DoctorCheck::warn("enabled hosts", "last sync unreadable")}));
    // A managed configuration yields its ok line even though the host list holds Codex alone, and
    // neither version nor round trip is reported after it.
    EXPECT_EQ(opencode_lines(OpenCodeFacts{std::vector<HostKind>{HostKind::Codex}, "/etc/opencode/opencode.json"},
                             version("2.0.30"), verified),
              (Lines{DoctorCheck::ok("opencode provider", "managed by MDM (/etc/opencode/opencode.json); the ostrel "
                                                          "writes only its token file and content")}));
    // No recorded hosts means no lines, and the same holds for an enabled OpenCode that is not
    // installed.
    EXPECT_TRUE(opencode_lines(OpenCodeFacts{std::nullopt, std::nullopt}, version("2.0.30"), verified).empty());
    EXPECT_TRUE(opencode_lines(enabled, oc::version::NotInstalled{}, verified).empty());
    // None of the four cases above may reach the round trip.
    EXPECT_EQ(roundtrips, 0);

    // 2.0.29 falls just below the minimum of 2.0.30 and gives one failing line, with no round-trip
    // line after it.
    EXPECT_EQ(opencode_lines(enabled, version("2.0.29"), verified),
              (Lines{DoctorCheck::fail("opencode version", "2.0.29 is older than 2.0.30; upgrade OpenCode to read the "
                                                           "ostrel's config")}));
    // The major number decides first: 1.14.3 is too old although its 14 exceeds the 0 in 2.0.30.
    EXPECT_EQ(opencode_lines(enabled, version("1.14.3"), verified).front().status, CheckStatus::Fail);
    // A pre-release ranks below its release.
    EXPECT_EQ(opencode_lines(enabled, version("2.0.30-beta.1"), verified).front().status, CheckStatus::Fail);
    EXPECT_EQ(roundtrips, 0);

    // The minimum itself is accepted. A good version is followed by the round-trip line, which
    // takes exactly one call, as the counter confirms.
    EXPECT_EQ(opencode_lines(enabled, version("2.0.30"), verified),
              (Lines{DoctorCheck::ok("opencode version", "2.0.30 (V2 config, >= 2.0.30)"),
                     DoctorCheck::ok("opencode config round-trip",
                                     "the loaded config keeps the provider and every policy, in order")}));
    EXPECT_EQ(roundtrips, 1);
    // Two issues at once, to show that one line holds both, joined by "; " in the given order. The
    // policy index 1 is printed unchanged as policies[1].
    const auto mismatch = [] {
        return oc::roundtrip::RoundTripOutcome{oc::roundtrip::Mismatch{
            {{oc::roundtrip::RoundTripIssue::ProviderNotLoaded{"/h/opencode.json"}},
             {oc::roundtrip::RoundTripIssue::PolicyNotLoaded{"/h/opencode.json", 1, {"deny", "read", "*"}}}}}};
    };
    // The major version 10 must compare as a number, since as text "10" would sort before "2" and
    // be rejected as too old. The round-trip finding is the last line, after the version.
    EXPECT_EQ(opencode_lines(enabled, version("10.0.0"), mismatch).back(),
              DoctorCheck::fail("opencode config round-trip",
                                "provider `nimbrel` from /h/opencode.json is not loaded; policies[1] in "
                                "/h/opencode.json is not loaded: deny read *; OpenCode drops a malformed entry without "
                                "a message. If an `opencode serve` service is running it may hold an older config: "
                                "quit OpenCode and re-run doctor"));
    // A round trip that could not be run reuses the failure type of the version query. It gives a
    // warning, not a failure, because a timeout says nothing about whether the configuration was
    // loaded.
    const auto unreadable = [] {
        return oc::roundtrip::RoundTripOutcome{oc::version::Failed{{oc::version::RunFailure::TimedOut{}}}};
    };
    EXPECT_EQ(opencode_lines(enabled, version("2.1.0"), unreadable).back(),
              DoctorCheck::warn("opencode config round-trip", "`opencode debug config` could not be read: timed out"));
    // When the version itself cannot be read, that warning is the sole line: even with a round
    // trip that would succeed, no result of it is reported.
    EXPECT_EQ(opencode_lines(enabled, oc::version::Failed{{oc::version::RunFailure::Exit{3}}}, verified),
              (Lines{DoctorCheck::warn("opencode version", "`opencode --version` could not be read: exit 3")}));
}

}  // namespace
}  // namespace ostrel::cli::doctor
