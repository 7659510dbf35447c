/*
 * Pins down the JSON and log text that a sync produces for its hosts: failures, warnings and the
 * line for an emitter's action. Values are built in memory through the same factories the sync
 * code offers, dumped, and compared as whole strings, so a change of key order or wording shows up
 * here. The tests that look at logging open a LogCapture first, act, then pick events by message.
 * No state is shared between tests.
 */
#include "sync/outcome.hpp"

#include <gtest/gtest.h>

#include "host_sync.hpp"
#include "support/log_capture.hpp"

namespace ostrel::sync {
namespace {

using host_sync::HostWarningKind;
using host_sync::PluginTarget;
using models::HostKind;

TEST(HostFailure, SerialisesInKeyOrderAndFlagsOnlyElevation) {
    // The two strings of ElevationRequired end up around fixed words in the error text: "policy"
    // and "denied" give "policy needs administrator approval: denied". The flag is set for this
    // error, while the Step error below leaves it false.
    const auto elevated = HostFailure::of_emitter(HostKind::ClaudeDesktop, "claude-desktop",
                                                  ApplyError{ApplyError::ElevationRequired{"policy", "denied"}});
    EXPECT_EQ(json::Value(elevated).dump(),
              R"({"host_id":"claude-desktop","emitter":"claude-desktop","error":"policy needs administrator approval: denied","needs_elevation":true})");
    const auto plain = HostFailure::of_emitter(HostKind::Codex, "codex-cli", ApplyError{ApplyError::Step{"a", "b"}});
    EXPECT_FALSE(plain.needs_elevation);
    // No emitter is passed here; the factory puts a fixed name in that field.
    const auto evidence = HostFailure::of_evidence(HostKind::ClaudeCode, "receipt missing");
    EXPECT_EQ(evidence.emitter, "installation-evidence");
    EXPECT_FALSE(evidence.needs_elevation);

    // The dumped form must also read back to an equal value. The ASSERT guards the dereference in
    // the comparison after it.
    const auto back = json::read<HostFailure>(json::Value(elevated));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, elevated);
}

TEST(HostWarning, KindsAndTargetsSerialiseToTheirTexts) {
    testing::LogCapture log;
    // The order must match the enumerators of HostWarningKind, because the loop casts the index to
    // the enum. Index 1, for example, has to be PluginDependencies. An enumerator added in the
    // middle shifts the later texts and fails the loop, but one added at the end goes untested
    // until its text is added here.
    const std::vector<std::string> kinds = {"cowork_session_missing", "plugin_dependencies", "evidence_unacknowledged",
                                            "permission_rules",       "tool_catalog",        "node_packages",
                                            "manifest",               "policy_writer"};
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const auto w = host_sync::warning(static_cast<HostWarningKind>(i), PluginTarget::host(HostKind::OpenCodeCli), "m");
        EXPECT_EQ(json::Value(w).dump(),
                  fmt::format(R"({{"kind":"{}","host_id":"opencode-cli","message":"m"}})", kinds[i]));
    }
    // A warning can also concern the organisation's plugins instead of one host; the target then
    // fills the same host_id key with "org-plugins".
    const auto org = host_sync::warning(HostWarningKind::PluginDependencies, PluginTarget::org_plugins(),
                                        std::string("dependency acme-lib is not published"));
    EXPECT_EQ(json::Value(org)["host_id"], "org-plugins");

    // Each warning was logged once, when it was made.
    const auto lines = log.with_message("host sync warning");
    // Eight from the loop and one for org-plugins make 9. It is an ASSERT because back() below
    // needs a non-empty list, and the org-plugins line is expected last as it was made last.
    ASSERT_EQ(lines.size(), kinds.size() + 1);
    EXPECT_EQ(lines.back().level, obs::Level::Warn);
    EXPECT_EQ(lines.back().target, "ostrel::sync::host");
    EXPECT_EQ(lines.back().field("host"), "org-plugins");
    EXPECT_EQ(lines.back().field("kind"), "plugin_dependencies");
    EXPECT_EQ(lines.back().field("warning"), "dependency acme-lib is not published");
}

TEST(HostSyncOutcome, OneLinePerEmitterAction) {
    testing::LogCapture log;
    // The bool picks the action, false for "apply" and true for "clear". The optional error
    // pointer picks the message: without it the line is "host sync ok", with it the failure line.
    host_sync::log_outcome(HostKind::Codex, "codex-cli", false);
    const ApplyError failed{ApplyError::Io{"write config", io::error(io::ErrorKind::PermissionDenied, "denied")}};
    host_sync::log_outcome(HostKind::Hermes, "hermes", true, &failed);
    host_sync::log_outcome(HostKind::ClaudeCode, "claude-code", false, &failed);

    const auto ok = log.with_message("host sync ok");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].level, obs::Level::Info);
    EXPECT_EQ(ok[0].target, "ostrel::sync::host");
    EXPECT_EQ(ok[0].field("host"), "codex");
    EXPECT_EQ(ok[0].field("emitter"), "codex-cli");
    EXPECT_EQ(ok[0].field("action"), "apply");
    // The field is expected to be absent on success, so a reader can tell the two cases apart by
    // its presence.
    EXPECT_FALSE(ok[0].field("error"));

    const auto bad = log.with_message("host sync failed — partial sync; see SyncSummary.host_failures");
    // Two of the three calls passed an error. They are checked in call order: hermes with "clear",
    // then claude-code with "apply".
    ASSERT_EQ(bad.size(), 2u);
    EXPECT_EQ(bad[0].level, obs::Level::Error);
    EXPECT_EQ(bad[0].field("action"), "clear");
    EXPECT_EQ(bad[0].field("host"), "hermes");
    EXPECT_EQ(bad[0].field("error"), "io error in write config: denied");
    EXPECT_EQ(bad[1].field("action"), "apply");
}

TEST(ApplyOutcome, ListsKeepInsertionOrder) {
    ApplyOutcome outcome;
    // The ids are deliberately out of alphabetical order, so a container that sorted them would
    // fail the comparison.
    for (const auto* id : {"zeta", "alpha", "mid"}) outcome.installed_plugins.emplace_back(id);
    outcome.plugin_mcp_servers.push_back({"zeta", {"b", "a"}});
    outcome.plugin_mcp_servers.push_back({"alpha", {"c"}});
    EXPECT_EQ(outcome.installed_plugins, (std::vector<std::string>{"zeta", "alpha", "mid"}));
    EXPECT_EQ(outcome.plugin_mcp_servers.front().first, "zeta");
}

}  // namespace
}  // namespace ostrel::sync
