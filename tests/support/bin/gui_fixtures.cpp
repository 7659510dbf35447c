// Writes the page's test snapshots through the real payload encoders, one "<scenario>.json" per
// scenario, into the folder given, so the browser tests see what the native side sends:
//   gui-fixtures <folder>
// Scenarios: signed-out, signed-in, first-use, degraded, many, hostile, the update phases
// (update-available, update-downloading, update-ready, update-failed), the pending device
// actions (device-disconnect, device-purge, device-remove-application) and the Agents tab's
// verdict states (agents, agents-more). Beside them
// "native-catalog.json" holds the native reader's text of every message of the compiled catalog,
// keyed by id, for the page's parser to be compared with, "activity-mixed.json" a reply of the
// activity history, and "marketplace-*.json" replies of the marketplace listing (a delivered
// set of plugins and their parts, a second manifest's, an empty one and a hostile one).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "gateway/identity/usage.hpp"
#include "gui/payload.hpp"
#include "gui/server_marketplace.hpp"
#include "i18n.hpp"
#include "support/gui_state_fixture.hpp"

namespace {

using namespace ostrel::gui::payload;
namespace update_ui = ostrel::gui::handlers::update;
using ostrel::models::HostKind;
using ostrel::proxy::mcp_probe::McpAuthState;
namespace http_probe = ostrel::proxy_probe::http;

// Unix time of 2026-01-01T01:00:00Z. Ages are written as offsets from it, but the ISO times in the
// texts below are fixed strings: "2025-12-31T23:55:00Z" is 65 minutes earlier. Moving the clock
// means moving those strings too.
constexpr std::int64_t kFixtureNow = 1767229200;  // the browser tests' paused clock
// Holds a tag with an event handler, both kinds of quotes and an ampersand. If a view inserted it
// as markup, window.__pwned would become 1; the other hostile texts below set 3 to 6, so the value
// tells which one ran.
constexpr std::string_view kHostile = "<img src=x onerror=\"window.__pwned=1\"> 'quoted' & \"double\"";

// Goes through the native parser and keeps its result as one flat object from id to text, so a
// difference from the page's parser shows up per message.
ostrel::json::Value native_catalog() {
    auto out = ostrel::json::Value::object();
    for (const auto& [id, text] : ostrel::i18n::parse_catalog(ostrel::i18n::compiled_catalog())) out[id] = text;
    return out;
}

// The root of the state scenarios. signed_in_state copies it, most others start from
// signed_in_state, and hostile_state starts from degraded_state, so a field changed here reaches
// all of them unless a later step overwrites it.
StatePayload signed_out_state() {
    StatePayload state = ostrel::testing::gui_start_state("https://gateway.example");
    state.gateway_configured = true;
    state.config_file = "/home/user/.config/ostrel/config.toml";
    state.pat_file = "/home/user/.config/ostrel/pat";
    state.config_present = true;
    // The encoder derives the verdict from the status. The settled flag must be set after this
    // line, because the assignment replaces the whole record.
    state.gateway_status = gateway_status_payload(GatewayStatus{GatewayStatus::Reachable{20}});
    state.gateway_status.settled = true;
    // Filled by position, so the order must follow the struct's fields. The last value puts the
    // probe 30 seconds before the fixture clock. Port 48217 appears again in the MCP server
    // addresses and in the degraded startup fault.
    state.local_proxy.health = {"http://127.0.0.1:48217", http_probe::HealthState::Listening, 200, 2, std::nullopt,
                                static_cast<std::uint64_t>(kFixtureNow - 30)};
    // Repeats the health state set just above. The two are separate fields, so a scenario that
    // changes one has to change the other, as degraded_state does.
    state.local_proxy.verdict = {Tone::Ok, http_probe::HealthState::Listening};
    state.local_proxy.governing = true;
    return state;
}

// An agent verdict record as the handlers write it; an empty action code is none.
ostrel::json::Value agent_verdict(std::string state, Tone tone, ostrel::json::Value reason, std::string action,
                                  std::string secondary, bool set_up, bool listed) {
    // Turns an empty code into a default Value, so the key is still written but carries no code
    // object.
    auto action_of = [](const std::string& code) {
        if (code.empty()) return ostrel::json::Value();
        auto out = ostrel::json::Value::object();
        out["code"] = code;
        return out;
    };
    auto out = ostrel::json::Value::object();
    out["state"] = std::move(state);
    // The tone is stored as its word, not as the enum. agent_fleet compares this text with "ok".
    out["tone"] = std::string(word(tone));
    out["reason"] = std::move(reason);
    out["action"] = action_of(action);
    out["secondary_action"] = action_of(secondary);
    out["is_set_up"] = set_up;
    out["is_listed"] = listed;
    // Installed and running have no parameter of their own and follow set_up. A record passed
    // set_up false is therefore written as neither installed nor running.
    out["is_installed"] = set_up;
    out["is_running"] = set_up;
    return out;
}

// Starts a reason with its code alone. Callers add the keys that belong to that code, such as
// "detail", "cause" or "probe".
ostrel::json::Value agent_reason(std::string code) {
    auto out = ostrel::json::Value::object();
    out["code"] = std::move(code);
    return out;
}

ostrel::json::Value governed_reason() {
    auto out = agent_reason("governed");
    out["when_unix"] = kFixtureNow - 60;
    return out;
}

// Builds a complete, healthy entry with every action allowed. The tone and state reach the verdict
// alone, while the health record stays good, so scenarios that need bad health change it
// afterwards.
HostEntryPayload host(HostKind id, std::string name, AppKind kind, Tone tone, std::string state) {
    HostEntryPayload entry;
    entry.id = id;
    entry.display_name = std::move(name);
    entry.kind = kind;
    entry.description = "Coding agent";
    // The host's id text serves as icon name and as the last part of the download address, so each
    // host gets distinct values without a table.
    entry.icon = std::string(ostrel::models::host_kind::id(id));
    entry.install_action_label = "Set up";
    entry.download_url = "https://example.com/download/" + std::string(ostrel::models::host_kind::id(id));
    entry.can_open = entry.can_verify = entry.can_repair = entry.can_open_config = entry.can_remove = true;
    entry.enabled = true;
    // Must be filled before callers such as agents_state reach into entry.health. Filled by
    // position, with the probe one minute before the fixture clock.
    entry.health = HostHealthPayload{{Tone::Ok, ProfilePresence::Installed}, {}, {Tone::Ok, AppPresence::Installed},
                                     true, std::nullopt, {}, {"model-a"}, std::nullopt,
                                     static_cast<std::uint64_t>(kFixtureNow - 60)};
    entry.compatible_models = {"model-a"};
    entry.models_checked = entry.compatible_models_available = true;
    // An Ok tone gives the "governed" reason and no action, any other tone gives "awaiting" and
    // the "repair" action. Codex with Tone::Warn in many_state gets the second form. Scenarios
    // that need another reason replace the verdict.
    const bool ok = tone == Tone::Ok;
    entry.verdict = agent_verdict(std::move(state), tone, ok ? governed_reason() : agent_reason("awaiting"), ok ? "" : "repair",
                                  "", true, true);
    return entry;
}

// The fleet record of the listed hosts, counted as the handlers count it.
ostrel::json::Value agent_fleet(const std::vector<HostEntryPayload>& hosts) {
    // Three running counts, where total is the sum of working and attention.
    std::int64_t total = 0, working = 0, attention = 0;
    for (const auto& entry : hosts) {
        // Entries without a verdict object, or with is_listed false or absent, are left out of
        // every count.
        if (!entry.verdict.is_object() || !entry.verdict.value("is_listed", false)) continue;
        ++total;
        // Looks at the tone and not the state word. An agent in state "ready" with an Ok tone
        // counts as working, and Unknown counts as attention along with Warn and Err.
        if (entry.verdict["tone"] == "ok") ++working;
        else ++attention;
    }
    auto part = ostrel::json::Value::object();
    part["total"] = total;
    part["working"] = working;
    part["ready"] = 0;
    part["attention"] = attention;
    // These keys are written as zero so that the record has its full set of counters whatever the
    // hosts are.
    for (const char* key : {"not_set_up", "not_installed", "down", "checking"}) part[key] = 0;
    part["running"] = working;
    // One agent needing attention is enough to turn both the state and the headline. An empty list
    // gives "ok" and "all-working".
    part["state"] = attention ? "warn" : "ok";
    part["headline"] = attention ? "needs-attention" : "all-working";
    auto out = ostrel::json::Value::object();
    // Both groups get the same counts, so these fixtures do not tell listed agents and set-up
    // agents apart.
    out["all"] = part;
    out["set_up"] = part;
    return out;
}

// Fills a probe result and passes it through the real encoder, so the entry has the shape the
// native side sends. The state decides the rest: Authenticated gives status 200 and one tool,
// anything else gives 401.
McpAuthEntryPayload mcp_server(std::string id, McpAuthState state, std::string tool_description) {
    ostrel::proxy::mcp_probe::McpServerAuth server;
    server.id = id;
    server.url = "http://127.0.0.1:48217/mcp/" + id;
    server.state = state;
    // Without authentication the tool list stays empty and the description passed in is dropped. A
    // caller that wants its text in the output must ask for Authenticated.
    if (state == McpAuthState::Authenticated) server.tools = {{"search", std::move(tool_description)}};
    server.http_status = state == McpAuthState::Authenticated ? 200 : 401;
    server.latency_ms = 9;
    server.probed_at_unix = static_cast<std::uint64_t>(kFixtureNow - 45);
    return mcp_auth_entry(server, {});
}

// The healthy baseline, built on signed_out_state. Several fields are computed by the real verdict
// functions from fields set earlier, so the order of the assignments counts.
StatePayload signed_in_state() {
    StatePayload state = signed_out_state();
    state.pat_present = true;
    state.plugins_dir = "/home/user/.local/share/Claude/org-plugins";
    // The manifest number here is repeated in the report below, and the time in the marketplace
    // listing's last sync. Keep the three in step.
    state.last_sync_summary = "2025-12-31T23:55:00Z (manifest 12)";
    ostrel::sync::summary::SyncSummary report;
    report.identity = "ada@example.com";
    report.manifest_version = "12";
    report.plugin_count = 3;
    // Later scenarios dereference this report without a check, so it must stay set here.
    state.last_sync_report = report;
    state.skill_count = 5;
    state.agent_count = 2;
    state.plugin_count = 3;
    state.malformed_plugin_count = 0;
    state.proxy_stats.messages_total = 1234;
    state.proxy_stats.tokens_in_total = 2500000;
    state.proxy_stats.tokens_out_total = 999;
    state.health = {Tone::Ok, HealthCode::Healthy};
    state.cached_token = CachedTokenPayload{3600, 40};
    // Derived from the cached token, so it has to follow that assignment.
    state.token = token_verdict(state.cached_token);
    // Expires one hour after the fixture clock and was verified one minute before it.
    state.verified_identity = VerifiedIdentityPayload{"ada@example.com", "u-1", "t-1", kFixtureNow + 3600, kFixtureNow - 60};
    state.identity = {Tone::Ok, IdentityCode::SignedIn};
    // Combines the gateway tone from signed_out_state with the identity tone set on the line
    // above, so it comes after both.
    state.cloud_tone = cloud_tone(state.gateway_status.verdict.tone, state.identity.tone);
    state.overall = {Tone::Ok, OverallCode::Synced};
    state.signed_in = true;
    state.last_probe_at_unix = kFixtureNow - 60;
    state.mcp_auth = {mcp_server("docs", McpAuthState::Authenticated, "Searches the docs")};
    // A summary of the list as it stands now. Scenarios that change mcp_auth and want a matching
    // tone call this again.
    state.mcp_auth_tone = mcp_auth_tone(state.mcp_auth, false);
    // The order is relied on: degraded_state changes Codex through index 1.
    state.host_apps = {host(HostKind::ClaudeCode, "Claude Code", AppKind::CliTool, Tone::Ok, "working"),
                       host(HostKind::Codex, "Codex", AppKind::DesktopApp, Tone::Ok, "working")};
    // Computed from the last sync summary, which must be set by now.
    state.hosts_gated = hosts_gated(state.last_sync_summary);
    state.agents_onboarded = true;
    state.first_run = {false, true, FirstRunPhase::Complete, FirstRunStatus::Done, std::nullopt, {}};
    return state;
}

// A first sync still running: agents_onboarded, the overall verdict, sync_in_flight and first_run
// change together so that they tell the same story.
StatePayload first_use_state() {
    StatePayload state = signed_in_state();
    state.agents_onboarded = false;
    state.overall = {Tone::Probing, OverallCode::Syncing};
    state.sync_in_flight = true;
    // Filled by position. The four hosts show one status each: done, installing, failed and
    // skipped. The failed one alone carries an error text.
    state.first_run = {true,
                       false,
                       FirstRunPhase::Installing,
                       FirstRunStatus::Pending,
                       std::nullopt,
                       {{HostKind::ClaudeCode, "Claude Code", FirstRunStatus::Done, std::nullopt},
                        {HostKind::Codex, "Codex", FirstRunStatus::Installing, std::nullopt},
                        {HostKind::OpenCode, "OpenCode", FirstRunStatus::Failed, "profile install failed"},
                        {HostKind::Hermes, "Hermes", FirstRunStatus::Skipped, std::nullopt}}};
    return state;
}

// Takes the healthy state and breaks several areas at once: host sync, startup, validation, MCP
// sign-in, the local proxy and one agent. Fields not touched here keep their healthy values.
StatePayload degraded_state() {
    StatePayload state = signed_in_state();
    // A reference into the state, so the failures below land in the report that signed_in_state
    // stored.
    auto& report = *state.last_sync_report;
    // The two failures differ in their last flag, true for Codex and false for OpenCode.
    // hostile_state rewrites the first by index, so at least one must remain.
    report.host_failures = {{HostKind::Codex, "codex", "managed config is owned by root", true},
                            {HostKind::OpenCode, "opencode", "config is not valid JSON", false}};
    state.startup_faults = {{"proxy", "port 48217 is in use"}};
    ostrel::validate::ValidationReport validation;
    // One check passes and one fails, so the encoded report shows both kinds.
    validation.ok("gateway", "reachable");
    validation.fail("codex profile", "not installed");
    state.last_validation = validation_payload(validation);
    state.last_validation_at_unix = kFixtureNow - 600;
    state.health = {Tone::Err, HealthCode::Failing};
    state.mcp_auth = {mcp_server("docs", McpAuthState::GatewayUnauthorized, "Searches the docs")};
    // Recomputed because the list was replaced. Otherwise the tone of the healthy server would
    // remain.
    state.mcp_auth_tone = mcp_auth_tone(state.mcp_auth, false);
    state.local_proxy.health.state = http_probe::HealthState::Refused;
    state.local_proxy.verdict = {Tone::Err, http_probe::HealthState::Refused};
    state.overall = {Tone::Err, OverallCode::Degraded};
    auto failed = agent_reason("sync-failed");
    // The same sentence as the Codex failure in the sync report, so the agent's verdict and the
    // report agree on the cause.
    failed["detail"] = "managed config is owned by root";
    // Index 1 is Codex, as signed_in_state orders the list.
    state.host_apps[1].verdict = agent_verdict("down", Tone::Err, failed, "update-admin", "", true, true);
    return state;
}

// Long lists and large counts: seven hosts in place of two, and three-digit plugin and skill
// totals.
StatePayload many_state() {
    StatePayload state = signed_in_state();
    state.host_apps = {host(HostKind::ClaudeCode, "Claude Code", AppKind::CliTool, Tone::Ok, "working"),
                       host(HostKind::ClaudeDesktop, "Claude Desktop", AppKind::DesktopApp, Tone::Ok, "working"),
                       host(HostKind::Codex, "Codex", AppKind::DesktopApp, Tone::Warn, "needs-reapply"),
                       host(HostKind::CodexCli, "Codex CLI", AppKind::CliTool, Tone::Ok, "working"),
                       host(HostKind::OpenCode, "OpenCode", AppKind::DesktopApp, Tone::Ok, "working"),
                       host(HostKind::OpenCodeCli, "OpenCode CLI", AppKind::CliTool, Tone::Unknown, "not-set-up"),
                       host(HostKind::Hermes, "Hermes", AppKind::CliTool, Tone::Ok, "working")};
    state.plugin_count = 240;
    state.skill_count = 615;
    state.agent_count = 7;
    // Appends to the "docs" server that signed_in_state put in, which makes 41 servers in all. The
    // index keeps each id and tool text distinct.
    for (int i = 0; i < 40; ++i)
        state.mcp_auth.push_back(mcp_server("server-" + std::to_string(i), McpAuthState::Authenticated, "Tool " + std::to_string(i)));
    // Taken again after the loop so that it covers the whole list.
    state.mcp_auth_tone = mcp_auth_tone(state.mcp_auth, false);
    return state;
}

// Changes nothing but the update record, so the four update files differ from "signed-in" there
// alone. The phase goes through the real encoder.
StatePayload update_state(update_ui::UpdateUiState update) {
    StatePayload state = signed_in_state();
    state.update = update_payload(update);
    return state;
}

// Differs from the signed-in state in the pending action alone, which ties what the page shows to
// that one field.
StatePayload device_action_state(DeviceAction action) {
    StatePayload state = signed_in_state();
    state.pending_device_action = action;
    return state;
}

// Every text a view may show from the gateway or a host app carries markup and quotes.
StatePayload hostile_state() {
    // Starts from the degraded state because its failures and faults give more places for text to
    // appear. It also supplies the sync report and the verified identity that are written into
    // below.
    StatePayload state = degraded_state();
    const std::string text(kHostile);
    state.app_name = text;
    state.config_file = text;
    state.verified_identity->email = text;
    state.verified_identity->tenant_id = text;
    state.update = update_payload({update_ui::Failed{text}});
    state.demo_notice = text;
    state.credential_error = text;
    state.startup_faults = {{text, text}};
    // Replaces the error of the first failure. The second keeps its plain text.
    state.last_sync_report->host_failures[0].error = text;
    // Covers every host in the list and replaces each verdict, including the "down" one that
    // degraded_state gave to Codex.
    for (auto& entry : state.host_apps) {
        auto reason = agent_reason("unverifiable");
        reason["detail"] = text;
        entry.verdict = agent_verdict("attention", Tone::Warn, reason, "repair", "", true, true);
        entry.display_name = text;
        entry.description = text;
        entry.install_action_label = text;
    }
    // The server is Authenticated here because mcp_server keeps the tool description in that state
    // alone. With degraded_state's unauthorized server the text would be lost.
    state.mcp_auth = {mcp_server("docs", McpAuthState::Authenticated, text)};
    // Replaces the host list only, so the phase and status of first_run stay as signed_in_state
    // left them.
    state.first_run.hosts = {{HostKind::Codex, text, FirstRunStatus::Failed, text}};
    return state;
}

// The Agents tab: one host per verdict state over two scenarios, in list order. "agents" holds
// three agents waiting on the user (approval first), leftover settings of an uninstalled app, and
// an app that is missing and not listed (offered in the add view only).
StatePayload agents_state() {
    StatePayload state = signed_in_state();
    // The healthy agent also carries the optional details: model protocols with an override, a
    // generated profile and a cowork session. The other agents here leave those as host() does.
    auto working = host(HostKind::ClaudeCode, "Claude Code", AppKind::CliTool, Tone::Ok, "working");
    working.model_protocols = {"claude", "bedrock"};
    working.model_protocols_overridden = true;
    working.compatible_models = {"claude-sonnet", "claude-haiku"};
    working.last_generated_profile = ostrel::integration::GeneratedProfile{"/home/user/.claude/settings.json", 2150, "payload-1", "profile-1"};
    working.cowork_session = CoworkSessionPayload{"Example Org", "/home/user/.config/Claude/cowork/org-1", "pinned"};

    auto approval = host(HostKind::ClaudeDesktop, "Claude Desktop", AppKind::DesktopApp, Tone::Warn, "needs-approval");
    // host() would have given "awaiting" with "repair" for a Warn tone, so the verdict is
    // replaced. This is the one record among the scenarios with a secondary action.
    approval.verdict = agent_verdict("needs-approval", Tone::Warn, agent_reason("awaiting-os-approval"), "open-device-management",
                                     "show-profile-file", false, true);

    auto stale = host(HostKind::Codex, "Codex", AppKind::DesktopApp, Tone::Warn, "needs-reapply");
    auto stale_reason = agent_reason("stale");
    stale_reason["cause"] = "model_list";
    // The changed keys are one string joined by commas, not an array.
    stale_reason["keys"] = "model, provider";
    stale.verdict = agent_verdict("needs-reapply", Tone::Warn, stale_reason, "update", "", true, true);
    // The list of compatible models itself stays in place, so this entry has models that are not
    // marked as checked.
    stale.models_checked = false;

    auto leftover = host(HostKind::CodexCli, "Codex CLI", AppKind::CliTool, Tone::Unknown, "not-installed");
    // The profile stays Installed from host() while the app is NotInstalled. That pair is what
    // makes this leftover settings and not a missing app.
    leftover.health->app = {Tone::Warn, AppPresence::NotInstalled};
    leftover.health->host_running = false;
    leftover.verdict = agent_verdict("not-installed", Tone::Unknown, agent_reason("leftover-config"), "remove-leftover", "", false, true);

    auto ready = host(HostKind::OpenCode, "OpenCode", AppKind::DesktopApp, Tone::Ok, "ready");
    // An Ok tone would otherwise come with the "governed" reason and no action. Because the tone
    // stays Ok, agent_fleet counts this agent as working.
    ready.verdict = agent_verdict("ready", Tone::Ok, agent_reason("restart-pending"), "open", "", true, true);
    ready.health->host_running = false;

    auto missing = host(HostKind::OpenCodeCli, "OpenCode CLI", AppKind::CliTool, Tone::Unknown, "not-installed");
    // Replaces the health record as a whole, since profile, app and model list all differ from the
    // healthy one.
    missing.health = HostHealthPayload{{Tone::Unknown, ProfilePresence::Absent}, {}, {Tone::Warn, AppPresence::NotInstalled},
                                       false, std::nullopt, {}, {}, std::nullopt, static_cast<std::uint64_t>(kFixtureNow - 60)};
    // The last false makes it unlisted, so agent_fleet skips it although it stays in host_apps.
    missing.verdict = agent_verdict("not-installed", Tone::Unknown, agent_reason("app-missing"), "download", "", false, false);

    auto absent = host(HostKind::Hermes, "Hermes", AppKind::CliTool, Tone::Warn, "not-set-up");
    // The reverse of the leftover case: the app stays installed and the profile is absent. The
    // agent is still listed.
    absent.health->profile = {Tone::Warn, ProfilePresence::Absent};
    absent.verdict = agent_verdict("not-set-up", Tone::Warn, agent_reason("absent"), "add", "", false, true);

    state.host_apps = {working, approval, stale, leftover, ready, missing, absent};
    // Needs the finished host list. Seven entries less the unlisted one give a total of 6: working
    // and ready have an Ok tone, so 2 are working and 4 need attention, and the headline is
    // "needs-attention".
    state.agent_fleet = agent_fleet(state.host_apps);
    return state;
}

// The remaining verdict states, one agent each, with no healthy one among them.
StatePayload agents_more_state() {
    StatePayload state = signed_in_state();
    // Makes an entry whose verdict is set up and listed and has the given reason and action. Every
    // agent here is a CliTool, whatever its name.
    auto with = [](HostKind id, std::string name, std::string state_word, Tone tone, ostrel::json::Value reason, std::string action) {
        // Takes a copy of state_word, because the next line moves it into the verdict that
        // replaces the one made here.
        auto entry = host(id, std::move(name), AppKind::CliTool, tone, state_word);
        entry.verdict = agent_verdict(std::move(state_word), tone, std::move(reason), std::move(action), "", true, true);
        return entry;
    };
    // Each of these reasons needs a key of its own next to the code: "missing" names a setting,
    // "probe" a probe result and "providers" a provider.
    auto partial = agent_reason("partial");
    partial["missing"] = "env.ANTHROPIC_BASE_URL";
    auto proxy_down = agent_reason("proxy-down");
    proxy_down["probe"] = "refused";
    auto personal = agent_reason("personal-key-missing");
    personal["providers"] = "OpenAI";
    state.host_apps = {
        with(HostKind::ClaudeCode, "Claude Code", "attention", Tone::Warn, personal, "add-personal-key"),
        with(HostKind::ClaudeDesktop, "Claude Desktop", "approval-expired", Tone::Warn, agent_reason("approval-expired"), "offer-again"),
        with(HostKind::Codex, "Codex", "needs-admin-approval", Tone::Warn, partial, "enrol"),
        with(HostKind::CodexCli, "Codex CLI", "restart-needed", Tone::Warn, agent_reason("restart-pending"), "restart"),
        with(HostKind::OpenCode, "OpenCode", "down", Tone::Err, proxy_down, "verify"),
        with(HostKind::OpenCodeCli, "OpenCode CLI", "checking", Tone::Unknown, agent_reason("never-probed"), ""),
    };
    // No tone is Ok, so all 6 count as attention and none as working. The "checking" agent is
    // among them because its tone is Unknown.
    state.agent_fleet = agent_fleet(state.host_apps);
    return state;
}

// The reply of "activity.recent": a mixed backfill of every level, one line holding markup.
ostrel::json::Value activity_mixed() {
    using ostrel::feedback::ActivityLevel;
    // Oldest first, with ids rising by one and times by ten seconds, so sorting by id or by time
    // gives the same order. Entry 5 holds the markup at level Info, between ordinary lines.
    const std::vector<ostrel::feedback::LogEntry> entries = {
        {1, kFixtureNow - 300, ActivityLevel::Info, "sync started"},
        {2, kFixtureNow - 290, ActivityLevel::Warn, "proxy slow: 2400 ms to gateway.example.com"},
        {3, kFixtureNow - 280, ActivityLevel::Info, "Proxy forwarded 3 messages"},
        {4, kFixtureNow - 270, ActivityLevel::Error, "sync failed: gateway answered 502"},
        {5, kFixtureNow - 260, ActivityLevel::Info, std::string(kHostile)},
        {6, kFixtureNow - 250, ActivityLevel::Warn, "token expires in 4 minutes"},
        {7, kFixtureNow - 240, ActivityLevel::Error, "profile install failed for Codex"},
    };
    ostrel::json::Value list = ostrel::json::Value::array();
    for (const auto& entry : entries) {
        ostrel::json::Value one;
        // The native encoder writes each entry, so field names and the form of the level are those
        // of a real reply.
        to_json(one, entry);
        list.push_back(std::move(one));
    }
    ostrel::json::Value reply;
    reply["entries"] = std::move(list);
    return reply;
}

namespace market = ostrel::gui::server_marketplace;

// Sets the texts that most marketplace items share. The plugins argument names the owners by id,
// not by display name, and leaving it out makes an item without an owner.
market::MarketplaceItem market_item(std::string id, std::string name, std::string path, std::string summary,
                                    std::vector<std::string> plugins = {}) {
    auto item = market::MarketplaceItem::new_component(std::move(id), std::move(path));
    item.name = std::move(name);
    item.summary = std::move(summary);
    item.plugins = std::move(plugins);
    return item;
}

// A delivered manifest: two plugins sharing a skill, a plugin the last sync removed, a child no
// list carries, an MCP server the signed-in snapshot checks, an ownerless artifact, no rules.
market::MarketplaceListing marketplace_listing() {
    // The same folder as plugins_dir in signed_in_state, so the listing and the state snapshot
    // describe one installation.
    const std::string root = "/home/user/.local/share/Claude/org-plugins";
    market::MarketplaceListing listing;
    auto alpha = market_item("alpha-tools", "alpha tools", root + "/alpha-tools", "Everyday helpers for the team");
    alpha.version = "1.2.0";
    alpha.author = "Platform team";
    alpha.change = "installed";
    alpha.readme = "# alpha tools\n\nInstall nothing: it arrives with the sync.\n";
    // Each child names its list, its id and its display name. The ids must match the items further
    // down, apart from "missing-hook". The lists are mixed on purpose of order: skills appear
    // before and after agents. marketplace_hostile renames index 1, the "docs" server.
    alpha.children = {{"hooks", "missing-hook", "Missing hook", false},
                      {"mcp", "docs", "Docs", true},
                      {"skills", "shared-skill", "Shared skill", false},
                      {"agents", "reviewer", "Reviewer", false},
                      {"skills", "review", "Review", false}};
    // Repeats the name, summary, version and author given above, so a change to one has to be made
    // in both places.
    alpha.extra = market::PluginManifest{"alpha tools", "Everyday helpers for the team", "1.2.0", "Platform team", std::nullopt};
    auto beta = market_item("beta-kit", "Beta kit", root + "/beta-kit", "Release chores");
    beta.version = "0.9.1";
    beta.change = "updated";
    beta.children = {{"skills", "shared-skill", "Shared skill", false}};
    // Has an id and a change mark and nothing else: no path, name, summary or children are set, so
    // the page has to show it from the id.
    auto removed = market::MarketplaceItem::new_component("old-plugin");
    removed.change = "removed";
    // Other fixtures rely on this order: marketplace_hostile takes alpha by index 1, and
    // marketplace_listing_next drops the removed plugin from the end.
    listing.plugins = {std::move(beta), std::move(alpha), std::move(removed)};

    // Has two owners but a single path, inside alpha-tools. Both plugins list it as a child under
    // the same id.
    auto shared = market_item("shared-skill", "Shared skill", root + "/alpha-tools/skills/shared-skill",
                              "Writes the change log", {"alpha-tools", "beta-kit"});
    shared.readme = "Use it before every release.";
    shared.change = "installed";
    auto review = market_item("review", "Review", root + "/alpha-tools/skills/review", "Reviews a diff", {"alpha-tools"});
    // An item that could not be read in full is still listed, with the error beside its texts.
    review.error = "parse front matter: missing closing ---";
    // The broken skill comes first and the shared one last. marketplace_hostile reaches them
    // through front and back.
    listing.skills = {std::move(review), std::move(shared)};
    listing.hooks = {market_item("format-on-save", "Format on save", root + "/alpha-tools/hooks/hooks.json",
                                 "Runs the formatter", {"alpha-tools"})};
    auto docs = market_item("docs", "Docs", "https://mcp.example.com/docs", "");
    // market_item stores an empty text as a summary that is present. The reset makes it absent,
    // which is a different case for the page.
    docs.summary.reset();
    // The first address is the one mcp_server builds for "docs" from the local port and the id, so
    // the item and the check in the signed-in snapshot refer to the same server.
    docs.extra = market::McpServerEntry{"http://127.0.0.1:48217/mcp/docs", "https://mcp.example.com/docs", std::nullopt, {}, "http"};
    listing.mcp = {std::move(docs)};
    listing.agents = {market_item("reviewer", "Reviewer", root + "/alpha-tools/agents/reviewer.md", "Reads every diff twice",
                                  {"alpha-tools"})};
    // Both artifacts have the same path, so the id tells them apart. The second names no plugin
    // and is the one without an owner.
    listing.artifacts = {market_item("release-notes", "Release notes", "/home/user/.cowork/library.json", "Notes template",
                                     {"beta-kit"}),
                         market_item("welcome", "Welcome", "/home/user/.cowork/library.json", "Start here")};
    listing.plugins_dir = root;
    // Agrees with the change marks above: alpha-tools installed, beta-kit updated, old-plugin
    // removed. The time is that of the last sync in signed_in_state.
    listing.last_sync_diff = market::MarketplaceDiff{{"alpha-tools"}, {"beta-kit"}, {"old-plugin"}, "2025-12-31T23:55:00Z"};
    return listing;
}

// The next manifest: the removed plugin's placeholder gone, nothing changed by its sync.
market::MarketplaceListing marketplace_listing_next() {
    auto listing = marketplace_listing();
    // Removes "old-plugin", which marketplace_listing puts last.
    listing.plugins.pop_back();
    listing.last_sync_diff = market::MarketplaceDiff{};
    return listing;
}

// Has a plugins folder but nothing in it, so the page sees an empty delivery and not an unknown
// location.
market::MarketplaceListing marketplace_empty() {
    market::MarketplaceListing listing;
    listing.plugins_dir = "/home/user/.local/share/Claude/org-plugins";
    return listing;
}

// Every text a plugin or the manifest supplies carries markup, a script and remote loads.
market::MarketplaceListing marketplace_hostile() {
    const std::string text(kHostile);
    const std::string script = "<script>window.__pwned=3</script>";
    auto listing = marketplace_listing();
    // Index 1 is alpha, the plugin with a readme and children. The reference points into the list,
    // so the list must not grow while it is used.
    auto& plugin = listing.plugins[1];
    plugin.name = text + script;
    plugin.summary = text;
    plugin.version = text;
    // Four attempts in one readme: a script block, a link with a script address, an image loaded
    // from another host with an error handler, and the common hostile text. They set 3, 4, 5 and
    // 1, so a test can tell them apart.
    plugin.readme = "# Title\n\n" + script + "\n[click](javascript:window.__pwned=4)\n<img src=\"https://remote.example/x.png\" onerror=\"window.__pwned=5\">\n" + text;
    plugin.path = text;
    // The child entry for "docs". The server item itself is renamed further down, because the two
    // names are stored separately.
    plugin.children[1].name = text;
    listing.skills.front().error = text;
    listing.skills.back().name = text;
    listing.mcp.front().name = text;
    // Puts a script address where the plain listing has the server's web address, and markup where
    // it has the local one.
    listing.mcp.front().extra = market::McpServerEntry{text, "javascript:window.__pwned=6", std::nullopt, {}, "http"};
    return listing;
}


// The account as "profile.fetch" answers it: usage decoded by the gateway reader and written
// back by the native encoders, connected accounts in the identity's extra keys.
ProfileView profile_view() {
    ProfileView view;
    view.gateway = "https://gateway.example";
    // A reference, so what follows fills the identity inside the view.
    auto& id = view.identity;
    id.email = "dana@example.com";
    id.display_name = "Dana Reyes";
    id.user_id = "u-1";
    id.tenant_id = "org-7";
    id.provider = "oidc";
    id.roles = {"developer", "reviewer"};
    id.exp_unix = kFixtureNow + 3600;
    // The extra keys cover different kinds of value: a text, a number, an empty object, an empty
    // text and the nested connections. A page that lists them has to cope with each kind.
    id.extra["department"] = "Platform";
    id.extra["hired_unix"] = kFixtureNow - 86400;
    id.extra["nested"] = ostrel::json::Value::object();
    id.extra["blank"] = "";
    // The parse result is dereferenced at once, so the literal must stay valid JSON. Its three
    // accounts differ in status and in name: display_name is null in the first, absent in the
    // second and set in the third.
    id.extra["connections"] = *ostrel::json::parse(R"({"version":1,"user_id":"u-1","revision":3,"connections":[
        {"provider":"atlassian","display_name":null,"status":"connected","configured":true,"entitled":true,
         "requires_auth":true,"verified_at":"2025-12-31T23:30:00Z","resource_name":"https://acme.atlassian.example/wiki","account_name":"dana"},
        {"provider":"salesforce","status":"reconnect_required","configured":true,"entitled":true,"requires_auth":true},
        {"provider":"github","display_name":"GitHub","status":"not_configured","configured":false,"entitled":true,"requires_auth":true}]})");
    view.ostrel_profile.inference_gateway_base_url = "https://gateway.example/v1";
    view.ostrel_profile.auth_scheme = "bearer";
    view.ostrel_profile.organization_uuid = "org-7";
    view.ostrel_profile.models = {"claude-sonnet", "gpt-large", "local-coder"};
    // The numbers agree with each other: 3000000 of 4200000 tokens is 0.714 and 1200000 is 0.286,
    // and the two models' costs add up to the 123400000 of d30. Costs are in millionths of a
    // dollar, so d7 is 1.50 against 1.00 before. d1 has a previous cost of zero and d30 has none.
    auto usage = ostrel::json::read_text<ostrel::gateway::identity::OstrelProfileUsage>(R"({
        "d1":{"requests":12,"tokens":1234,"cost_microdollars":4000,"previous_cost_microdollars":0},
        "d7":{"requests":80,"tokens":1000000,"cost_microdollars":1500000,"previous_cost_microdollars":1000000},
        "d30":{"requests":300,"tokens":4200000,"cost_microdollars":123400000},
        "top_models":[{"model":"claude-sonnet","requests":200,"tokens":3000000,"cost_microdollars":90000000,"token_share":0.714},
                      {"model":"gpt-large","requests":100,"tokens":1200000,"cost_microdollars":33400000,"token_share":0.286}],
        "conversations":{"total_conversations":42,"total_ai_requests":300,
          "by_model":[{"name":"claude-sonnet","conversations":30,"ai_requests":200}],
          "by_agent":[{"name":"Claude Code","conversations":40,"ai_requests":290}],
          "recent":[{"context_id":"0f8fad5b-d9cb-469f-a165-70867728950e","last_activity":"2025-12-31T22:00:00Z",
                     "ai_requests":7,"model":"claude-sonnet","agent_name":"Claude Code"}]}})");
    // If the reader refuses the literal, usage stays unset. profile_hostile writes into the
    // decoded rows, so the literal must keep matching the reader.
    if (usage) view.usage = *usage;
    return view;
}

// Every text the gateway supplies carries markup.
ProfileView profile_hostile() {
    const std::string text(kHostile);
    auto view = profile_view();
    view.identity.email = text;
    view.identity.display_name = text;
    view.identity.roles = {text};
    // The key is hostile as well as the value, since the page may show both.
    view.identity.extra[text] = text;
    // A reference to the array inside the parsed object, so the changes go into the view. Row 0 is
    // the account whose display_name was null.
    auto& rows = view.identity.extra["connections"]["connections"];
    rows[0]["display_name"] = text;
    rows[0]["account_name"] = text;
    // Relies on at least one row in top_models and in by_agent, as profile_view supplies. The
    // model name in the conversations part stays plain.
    view.usage["top_models"][0]["model"] = text;
    view.usage["conversations"]["by_agent"][0]["name"] = text;
    view.ostrel_profile.models = {text};
    return view;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gui-fixtures <folder>\n");
        return 64;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code ec;
    // The error code is not looked at here. If the folder could not be made, the first file fails
    // to open and the check in the loop reports it.
    std::filesystem::create_directories(folder, ec);
    // All values are built and encoded before the first file is opened, so an exception from a
    // builder leaves the folder's files untouched. The first of each pair becomes the file name,
    // so it must be unique or a later entry overwrites an earlier one.
    const std::vector<std::pair<const char*, ostrel::json::Value>> files = {
        {"signed-out", signed_out_state()}, {"signed-in", signed_in_state()}, {"first-use", first_use_state()},
        {"degraded", degraded_state()},     {"many", many_state()},           {"hostile", hostile_state()},
        {"update-available", update_state({update_ui::Available{"2.4.0", "https://example.com/notes/2.4.0"}})},
        {"update-downloading", update_state({update_ui::Downloading{"2.4.0", 40}})},
        {"update-ready", update_state({update_ui::Ready{"2.4.0"}})},
        {"update-failed", update_state({update_ui::Failed{"signature mismatch"}})},
        {"device-disconnect", device_action_state(DeviceAction::Disconnect)},
        {"device-purge", device_action_state(DeviceAction::Purge)},
        {"device-remove-application", device_action_state(DeviceAction::RemoveApplication)},
        {"native-catalog", native_catalog()},
        {"activity-mixed", activity_mixed()},
        {"agents", agents_state()},
        {"agents-more", agents_more_state()},
        {"marketplace-listing", marketplace_listing()},
        {"marketplace-listing-next", marketplace_listing_next()},
        {"marketplace-empty", marketplace_empty()},
        {"marketplace-hostile", marketplace_hostile()},
        {"profile", profile_view()},
        {"profile-hostile", profile_hostile()},
    };
    for (const auto& [name, value] : files) {
        const auto path = folder / (std::string(name) + ".json");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text(value) << '\n';
        // The flush brings out write errors before the file is closed. A file that failed to open
        // is caught here too, because its stream is already in a failed state. The run stops at
        // the first failure and leaves the files written so far.
        if (!out.flush()) {
            std::fprintf(stderr, "gui-fixtures: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
