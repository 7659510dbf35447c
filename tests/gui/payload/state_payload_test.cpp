// The page's records: the state snapshot against golden texts (every optional present, and the
// snapshot right after start), the fixed derivations as one table, and payloads holding bytes
// that are not UTF-8.
#include "gui/payload.hpp"

#include <string>

#include <gtest/gtest.h>

#include "embedded/gui_state_full_json.hpp"
#include "embedded/gui_state_minimal_json.hpp"
#include "support/gui_state_fixture.hpp"

namespace ostrel::gui::payload {
namespace {

using proxy::mcp_probe::McpAuthState;
namespace u = handlers::update;

// Takes the size explicitly because the embedded array is raw bytes, not a C string: no terminator
// is needed, and a zero byte would not cut the text short. Callers pass sizeof of the array
// itself, which would be wrong for a pointer.
std::string golden(const unsigned char* bytes, std::size_t size) { return std::string(reinterpret_cast<const char*>(bytes), size); }

// The pretty form of the value tree, which keeps its key order, against the fixture file.
std::string pretty(const StatePayload& state) { return json::Value(state).dump(2) + "\n"; }

StatePayload minimal_state() { return testing::gui_start_state("https://gw.example"); }

// Starts from the start snapshot and overwrites it, so a field not mentioned here keeps its start
// value. Plain values are set by hand, while several verdicts and tones come from the production
// functions, which puts their results into the golden text as well. Any changed value or
// derivation rule needs the matching change in the full JSON fixture.
StatePayload full_state() {
    StatePayload state = minimal_state();
    state.gateway_configured = true;
    state.config_file = "/home/u/.config/ostrel/config.toml";
    state.pat_file = "/home/u/.config/ostrel/pat";
    state.config_present = state.pat_present = true;
    state.plugins_dir = "/opt/Claude/org-plugins";
    state.last_sync_summary = "2026-12-16T09:30:00Z (manifest 7)";
    sync::summary::SyncSummary report;
    report.identity = "a@x";
    report.manifest_version = "7";
    state.last_sync_report = report;
    state.skill_count = 4;
    state.agent_count = 2;
    state.plugin_count = 3;
    state.malformed_plugin_count = 1;
    validate::ValidationReport validation;
    validation.ok("gateway", "reachable");
    validation.warn("cache", "old");
    // One ok line and one warning: the worst line decides, so the verdict is Warn with Attention.
    state.last_validation = validation_payload(validation);
    state.last_validation_at_unix = 1700000100;
    state.health = {Tone::Warn, HealthCode::Attention};
    state.inference_catalog.providers = {{"anthropic", {"claude"}, true, {"m1", "m2"}, "needs key"}};
    state.inference_catalog.total = 2;
    state.inference_catalog.desktop_models = {"m1", "m2"};
    state.inference_catalog.freshness = {CatalogFreshnessPayload::State::Stale, 1700000000, "timed out"};
    // Must follow the freshness set above, since it is computed from it. Stale yields Warn with
    // Stale even though two models are listed.
    state.inference_catalog.verdict = catalog_verdict(state.inference_catalog.freshness, 2);
    state.inference_catalog.fetched_at_unix = 1699999000;
    state.credential_error = "token rejected";
    state.startup_faults = {{"proxy", "port busy"}};
    state.elevated = true;
    state.sync_in_flight = true;
    state.cached_token = CachedTokenPayload{3600, 42};
    // 3600 seconds is above the 600 second boundary, so this is Ok with Valid.
    state.token = token_verdict(state.cached_token);
    state.gateway_status = gateway_status_payload(GatewayStatus{GatewayStatus::Reachable{12}});
    state.verified_identity = VerifiedIdentityPayload{"a@x", "u-1", "t-1", 1700003600, 1700000000};
    state.identity = {Tone::Ok, IdentityCode::SignedIn};
    // Reads two verdicts set just above, so the order matters. A reachable gateway and a signed-in
    // identity are both Ok, and so is the result.
    state.cloud_tone = cloud_tone(state.gateway_status.verdict.tone, state.identity.tone);
    state.overall = {Tone::Probing, OverallCode::Syncing};
    state.signed_in = true;
    state.last_probe_at_unix = 1700000000;
    state.proxy_stats = {1, 2, 3, 4, 200, 15, 1700000050};
    proxy::mcp_probe::McpServerAuth mcp;
    mcp.id = "docs";
    mcp.url = "http://127.0.0.1:48217/mcp/docs";
    mcp.state = McpAuthState::Authenticated;
    mcp.tools = {{"search", "Searches"}};
    mcp.http_status = 200;
    mcp.latency_ms = 8;
    mcp.session_id = "s-1";
    mcp.probed_at_unix = 1700000001;
    state.mcp_auth = {mcp_auth_entry(mcp, {"docs"})};
    state.mcp_auth_probe_in_flight = true;
    state.mcp_auth_tone = mcp_auth_tone(state.mcp_auth, true);
    state.update = update_payload({u::Available{"2.0.0", "https://notes.example/2.0.0"}});
    state.pending_device_action = DeviceAction::RemoveApplication;
    state.demo_notice = "demonstration build";
    HostEntryPayload host;
    host.id = models::HostKind::Codex;
    host.display_name = "Codex";
    host.kind = AppKind::CliTool;
    host.description = "agent";
    host.icon = "codex.svg";
    host.config_format = ConfigFormat::Toml;
    host.download_url = "https://example.com/codex";
    host.install_action_label = "Install profile";
    host.can_open = host.can_verify = host.enabled = true;
    host.last_generated_profile = integration::GeneratedProfile{"/run/p.toml", 120, "pay-1", "prof-1"};
    // Positional initialisation: the values must stay in the order of the struct's members, so a
    // member added in the middle of HostHealthPayload shifts the meaning of those behind it.
    host.health = HostHealthPayload{{Tone::Ok, ProfilePresence::Installed}, {"model"}, {Tone::Ok, AppPresence::Installed},
                                    true, "slow", {"codex"}, {"m1"}, "none listed", 1700000002};
    host.compatible_models = {"m1"};
    host.models_checked = host.compatible_models_available = true;
    host.unconfigured_providers = {"openai"};
    host.model_protocols = {"claude"};
    host.cowork_session = CoworkSessionPayload{"org", "/cowork", "config"};
    host.surface = Surface::SyncOnly;
    // The host verdict is held as a ready JSON tree, not as a typed Verdict, so the fixture parses
    // it from text. The agent fleet below is handled the same way.
    host.verdict = json::Value::parse(R"({"tone":"ok","code":"ready"})");
    state.host_apps = {host};
    state.local_proxy.health = {"http://127.0.0.1:48217", proxy_probe::http::HealthState::Listening, 200, 3, "none", 1700000003};
    state.local_proxy.verdict = {Tone::Ok, proxy_probe::http::HealthState::Listening};
    state.local_proxy.governing = true;
    // Depends on last_sync_summary having been set near the top; with a summary present the result
    // is true.
    state.hosts_gated = hosts_gated(state.last_sync_summary);
    state.agent_fleet = json::Value::parse(R"({"total":1})");
    state.agents_onboarded = true;
    state.first_run = {true, false, FirstRunPhase::Installing, FirstRunStatus::Done, "one failed",
                       {{models::HostKind::Codex, "Codex", FirstRunStatus::Failed, "boom"}}};
    return state;
}

// Compares the whole snapshot as text, so a renamed, moved or reformatted key fails as surely as a
// wrong value.
TEST(StatePayloadGolden, EveryOptionalPresent) {
    const auto state = full_state();
    EXPECT_EQ(pretty(state), golden(embedded::gui_state_full_json, sizeof embedded::gui_state_full_json));
    const json::Value tree = state;
    // Counts top-level keys. A new field in StatePayload changes this number as well as the golden
    // text.
    EXPECT_EQ(tree.size(), 50u);
    // For valid UTF-8, text gives the same compact output as a plain dump; it differs when bytes
    // have to be replaced, which a later test covers.
    EXPECT_EQ(text(tree), tree.dump());
}

TEST(StatePayloadGolden, RightAfterStart) {
    const auto state = minimal_state();
    EXPECT_EQ(pretty(state), golden(embedded::gui_state_minimal_json, sizeof embedded::gui_state_minimal_json));
    const json::Value tree = state;
    // One key fewer than the full tree's 50. The missing one is credential_error, which is dropped
    // when unset, while the other unset optionals at this level still have their keys.
    EXPECT_EQ(tree.size(), 49u);
    EXPECT_FALSE(tree.contains("credential_error"));
    // Neither latency_ms nor reason appears, not even as null: the status writes just what its
    // current state carries.
    EXPECT_EQ(text(tree["gateway_status"]), R"({"tone":"unknown","code":"unknown","settled":false})");
}

TEST(StatePayloadDerivations, FollowTheFixedRules) {
    // Token lifetime.
    EXPECT_EQ(token_verdict(std::nullopt), (Verdict<TokenCode>{Tone::Err, TokenCode::Missing}));
    // The boundary lies between these two rows: 599 seconds left counts as expiring, 600 as valid.
    // The second number is the same in both, so the lifetime alone makes the difference.
    EXPECT_EQ(token_verdict(CachedTokenPayload{599, 10}), (Verdict<TokenCode>{Tone::Warn, TokenCode::Expiring}));
    EXPECT_EQ(token_verdict(CachedTokenPayload{600, 10}), (Verdict<TokenCode>{Tone::Ok, TokenCode::Valid}));

    // Gateway status.
    const auto probing = GatewayStatus{GatewayStatus::Probing{}};
    // A running probe is not settled. The two outcomes below are, and each adds its own detail:
    // latency_ms when reachable, reason when unreachable.
    EXPECT_EQ(text(json::Value(gateway_status_payload(probing))), R"({"tone":"probing","code":"probing","settled":false})");
    EXPECT_EQ(text(json::Value(gateway_status_payload(GatewayStatus{GatewayStatus::Reachable{9}}))),
              R"({"tone":"ok","code":"reachable","settled":true,"latency_ms":9})");
    EXPECT_EQ(text(json::Value(gateway_status_payload(GatewayStatus{GatewayStatus::Unreachable{"no route"}}))),
              R"({"tone":"err","code":"unreachable","settled":true,"reason":"no route"})");

    // Signed in only with an identity and a reachable gateway; cloud tone is the worse one.
    EXPECT_FALSE(signed_in(true, probing));
    // Together with the line before, each condition is missing once while the other is either met
    // or pending, so neither is enough alone.
    EXPECT_FALSE(signed_in(false, GatewayStatus{GatewayStatus::Reachable{1}}));
    EXPECT_TRUE(signed_in(true, GatewayStatus{GatewayStatus::Reachable{1}}));
    EXPECT_EQ(cloud_tone(Tone::Ok, Tone::Warn), Tone::Warn);
    // Here the worse tone is the first argument and above it is the second, so the result cannot
    // come from simply returning one side.
    EXPECT_EQ(cloud_tone(Tone::Err, Tone::Probing), Tone::Err);

    // Hosts are gated by any summary, an unreadable one included.
    EXPECT_TRUE(hosts_gated("unreadable: parse replay state /x: expected value"));
    // Only the presence of a summary counts. The text is not interpreted, which is why the error
    // text above gates the hosts just like a proper summary.
    EXPECT_FALSE(hosts_gated(std::nullopt));

    // MCP tone without entries.
    EXPECT_EQ(mcp_auth_tone({}, true), Tone::Probing);
    // With no entries the second argument decides: a probe in flight gives Probing, none gives
    // Warn.
    EXPECT_EQ(mcp_auth_tone({}, false), Tone::Warn);
    proxy::mcp_probe::McpServerAuth timeout;
    timeout.state = McpAuthState::ProbeTimeout;
    // Once there is an entry, its state is used. A timed-out probe says nothing about the server,
    // so the tone is Unknown and not the Warn of an empty list.
    EXPECT_EQ(mcp_auth_tone({mcp_auth_entry(timeout, {})}, false), Tone::Unknown);

    // Catalog.
    using F = CatalogFreshnessPayload::State;
    // Unknown freshness wins over the count: three models are passed, yet the verdict is still
    // Waiting.
    EXPECT_EQ(catalog_verdict({F::Unknown, 0, ""}, 3), (Verdict<CatalogCode>{Tone::Unknown, CatalogCode::Waiting}));
    EXPECT_EQ(catalog_verdict({F::Fresh, 0, ""}, 3), (Verdict<CatalogCode>{Tone::Ok, CatalogCode::Ready}));
    // The count matters once the catalog is fresh: 3 models gave Ready above, 0 gives Empty with a
    // warning.
    EXPECT_EQ(catalog_verdict({F::Fresh, 0, ""}, 0), (Verdict<CatalogCode>{Tone::Warn, CatalogCode::Empty}));
    EXPECT_EQ(catalog_verdict({F::Stale, 1, "x"}, 3), (Verdict<CatalogCode>{Tone::Warn, CatalogCode::Stale}));
    // The time 5 and the reason are set but not written, because a fresh catalog serialises its
    // state alone. Leftover values from an earlier stale phase thus cannot reach the page.
    EXPECT_EQ(text(json::Value(CatalogFreshnessPayload{F::Fresh, 5, "kept out"})), R"({"state":"fresh"})");

    // Validation verdict and line tones.
    validate::ValidationReport report;
    // The report grows step by step from here, so each expectation covers all lines added so far
    // and the steps cannot be reordered. With no lines at all the verdict is Ok and Healthy.
    EXPECT_EQ(validation_payload(report).verdict, (Verdict<ValidationCode>{Tone::Ok, ValidationCode::Healthy}));
    report.info("i", "v");
    // An info line moves the tone to Unknown but leaves the code at Healthy, so tone and code are
    // not interchangeable.
    EXPECT_EQ(validation_payload(report).verdict, (Verdict<ValidationCode>{Tone::Unknown, ValidationCode::Healthy}));
    report.warn("w", "v");
    EXPECT_EQ(validation_payload(report).verdict, (Verdict<ValidationCode>{Tone::Warn, ValidationCode::Attention}));
    report.fail("f", "v");
    // Added after the failure on purpose: a later ok must not soften the verdict, which stays Err
    // with Failing.
    report.ok("o", "v");
    const auto failing = validation_payload(report);
    EXPECT_EQ(failing.verdict, (Verdict<ValidationCode>{Tone::Err, ValidationCode::Failing}));
    EXPECT_TRUE(failing.any_failed);
    // Each line keeps the tone of its own level and its place in the order of insertion, whatever
    // the overall verdict is. The level word for a failure is "fail" while its tone is "err".
    EXPECT_EQ(text(json::Value(failing.lines)),
              R"([{"tone":"unknown","level":"info","label":"i","value":"v"},)"
              R"({"tone":"warn","level":"warn","label":"w","value":"v"},)"
              R"({"tone":"err","level":"fail","label":"f","value":"v"},)"
              R"({"tone":"ok","level":"ok","label":"o","value":"v"}])");
}

TEST(StatePayloadDerivations, UpdateFlagsFollowThePhase) {
    struct Row {
        u::UpdateUiState state;
        const char* text;
    };
    // One row for each phase. can_install is true for available alone, can_restart for ready
    // alone, and in_progress for downloading and installing. An available update without notes
    // writes notes_url as null, whereas phases that have no such field leave the key out.
    const std::vector<Row> table = {
        {{u::Unknown{}}, R"({"phase":"unknown","tone":"unknown","can_install":false,"can_restart":false,"in_progress":false})"},
        {{u::Current{}}, R"({"phase":"current","tone":"ok","can_install":false,"can_restart":false,"in_progress":false})"},
        {{u::Available{"2.0", std::nullopt}},
         R"({"phase":"available","version":"2.0","notes_url":null,"tone":"warn","can_install":true,"can_restart":false,"in_progress":false})"},
        {{u::Downloading{"2.0", 40}},
         R"({"phase":"downloading","version":"2.0","percent":40,"tone":"probing","can_install":false,"can_restart":false,"in_progress":true})"},
        {{u::Installing{"2.0"}},
         R"({"phase":"installing","version":"2.0","tone":"probing","can_install":false,"can_restart":false,"in_progress":true})"},
        {{u::Ready{"2.0"}},
         R"({"phase":"ready","version":"2.0","tone":"warn","can_install":false,"can_restart":true,"in_progress":false})"},
        {{u::Failed{"disk full"}},
         R"({"phase":"failed","message":"disk full","tone":"err","can_install":false,"can_restart":false,"in_progress":false})"},
    };
    // Comparing text and not trees also fixes the key order: the phase and its own fields come
    // first, then the tone and the three flags.
    for (const auto& row : table) EXPECT_EQ(text(json::Value(update_payload(row.state))), row.text);
}

// Covers two places where replacement happens: display_path repairs the path when it is stored,
// while the summary and the error stay broken in the state and are repaired when text writes them.
TEST(StatePayloadText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    auto state = minimal_state();
    state.config_file = display_path(std::filesystem::path("/home/u/\xff\xfe/config.toml"));
    // \xc3 opens a two-byte sequence, but "(" cannot continue it. Only the broken byte is replaced
    // and the bracket survives, as the check on the written text shows.
    state.last_sync_summary = std::string("unreadable: read /m/\xc3(: bad");
    // A continuation byte with nothing before it, which makes the whole string a single
    // replacement character.
    state.first_run.error = std::string("\x80");
    // Each bad byte gets its own U+FFFD, written EF BF BD in UTF-8: two bytes in, two characters
    // out.
    EXPECT_EQ(state.config_file, "/home/u/\xEF\xBF\xBD\xEF\xBF\xBD/config.toml");
    const auto written = text(json::Value(state));
    EXPECT_NE(written.find("\"last_sync_summary\":\"unreadable: read /m/\xEF\xBF\xBD(: bad\""), std::string::npos) << written;
    EXPECT_NE(written.find("\"error\":\"\xEF\xBF\xBD\""), std::string::npos);
    // A stray byte would make the document invalid for strict readers, so the complete output is
    // parsed once more.
    EXPECT_TRUE(json::parse(written));
}

TEST(StatePayloadText, EnumerationsReadBackFromTheirWords) {
    // The list is written by hand, so a new enumerator is not tested until it is added here.
    for (const auto status : {FirstRunStatus::Pending, FirstRunStatus::Probing, FirstRunStatus::Generating,
                              FirstRunStatus::Installing, FirstRunStatus::Done, FirstRunStatus::Failed,
                              FirstRunStatus::Skipped})
        EXPECT_EQ(json::read<FirstRunStatus>(json::Value(word(status))), status);
    const auto unknown = json::read<FirstRunStatus>(json::Value("finished"));
    ASSERT_FALSE(unknown);
    // An unknown word is reported as an error naming the word, not mapped to some default status.
    EXPECT_NE(unknown.error().text().find("unknown variant `finished`"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::gui::payload
