// The Agents tab's rows built from real probe snapshots in a scratch HOME, the health record,
// the models of a row, the proxy's view and whether the last sync needs attention.
#include "gui/hosts/rows.hpp"

#include <sys/stat.h>

#include <tuple>

#include <gtest/gtest.h>

#include "embedded/gui_host_rows_json.hpp"
#include "integration/app_launch/lookup.hpp"
#include "integration/claude_desktop/app.hpp"
#include "integration/codex/app.hpp"
#include "integration/hermes/app.hpp"
#include "integration/host_app/probe.hpp"
#include "integration/opencode/app.hpp"
#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::gui::hosts {
namespace {

namespace fs = std::filesystem;
using gateway::profile_fetch::ProviderHealth;
using integration::HostRunning;
using integration::InstalledState;
using integration::ProfileState;
using models::ModelProtocol;
using proxy_probe::http::HealthState;

// A fixed probe time, since the real clock would change the rows on each run and break the
// comparison with the stored form.
constexpr std::uint64_t kRowsProbedAt = 1'700'000'000;

// Every value of a string in `value` with `from` replaced by `to`.
void replace_in_strings(json::Value& value, const std::string& from, const std::string& to) {
    // Walks arrays and objects down to their strings and changes them in place; the keys of
    // objects stay as they are. With "<tmp>" as the replacement, a path inside the scratch
    // directory becomes "<tmp>/bin/opencode".
    if (value.is_string()) {
        auto text = value.get<std::string>();
        // The search goes on behind the inserted text, so a replacement that contains the searched
        // text is not replaced again. The searched text must not be empty.
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        value = text;
    } else if (value.is_structured()) {
        for (auto& item : value) replace_in_strings(item, from, to);
    }
}

// Creates a stand-alone script with its parent directories and marks it executable, so that it can
// pass for an installed program.
void make_program(const fs::path& path) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
}

ProviderHealth provider(std::string name, std::vector<ModelProtocol> clients, bool configured,
                        std::vector<std::string> models, bool personal_key = false,
                        std::optional<std::string> display_name = std::nullopt) {
    ProviderHealth p;
    // Copied rather than moved, because the next line still needs the name. The credential is
    // derived from it, "groq" giving "groq-key", so providers have separate credentials unless a
    // test overwrites one.
    p.name = name;
    p.credential = name + "-key";
    p.clients = std::move(clients);
    p.configured = configured;
    p.models = std::move(models);
    p.personal_key = personal_key;
    p.display_name = std::move(display_name);
    return p;
}

// Each test gets its own directory tree and an Environment made from it. The adapters, the lookup
// and the row sources all take this env, so what a test installs or creates under temp is what the
// rows report.
class HostRows : public ::testing::Test {
protected:
    HostRows() {
        auto vars = testing::scratch_home(temp.path());
        // The scratch bin directory is the whole PATH, so programs installed on the machine cannot
        // be found through it.
        vars["PATH"] = (temp / "bin").string();
        vars["HERMES_HOME"] = (temp / "hermes").string();
        vars["CODEX_SYSTEM_CONFIG"] = (temp / "machine" / "codex" / "managed_config.toml").string();
        env = platform::Environment({vars.begin(), vars.end()});
    }

    // The port appears both in the base URL and as a number and has to be the same in each;
    // sources() repeats the URL as the proxy address that rows are compared with.
    integration::ProfileFacts facts() const {
        integration::reapply::ProfileInputs inputs;
        inputs.base_url = "http://127.0.0.1:48217";
        inputs.secret = "canary-loopback-secret-rows";
        return integration::ProfileFacts{inputs, 48217, std::make_shared<integration::AppLookup>(env), false};
    }

    // Takes the adapter's real way to an installed profile: inputs rendered for its profile kind,
    // a generated file, then the unattended install from that file's path. A failure ends this
    // helper only, and the test goes on.
    void install(const integration::HostApp& adapter) {
        const auto rendered = integration::reapply::render_inputs_for(*facts().inputs, adapter.profile_kind());
        const auto generated = adapter.generate_profile(rendered);
        ASSERT_TRUE(generated) << generated.error().text();
        const auto installed = adapter.install_profile_unattended(generated->path);
        ASSERT_TRUE(installed) << installed.error().text();
    }

    // The adapter's own probe, with the machine-dependent facts (clock, processes) fixed.
    integration::HostAppSnapshot probe(const integration::HostApp& adapter) const {
        // Profile and installation come from the real probe of the scratch tree. The clock and the
        // process list would differ between machines, so they are overwritten afterwards.
        auto snapshot = adapter.probe(facts());
        snapshot.probed_at_unix = kRowsProbedAt;
        snapshot.host_running = HostRunning::NotRunning;
        snapshot.host_processes.clear();
        return snapshot;
    }

    // Claude Desktop over policy hives in the scratch tree, without rights or a policy writer.
    integration::claude_desktop::ClaudeDesktopApp desktop_app() const {
        return integration::claude_desktop::ClaudeDesktopApp(integration::claude_desktop::DesktopServices{
            .env = env,
            .layout = config::store::StoreLayout{temp / "machine" / "policy", temp / "config" / "policy",
                                                 "SOFTWARE\\Policies\\test"},
            .elevated = [] { return false; },
            .launcher = [] { return std::unique_ptr<platform::ElevatedLauncher>(); },
            .writer = nullptr,
        });
    }

    // Passes the adapters in the order given, which is also the order the verdicts come out in.
    // Claude Code's managed directory and the ostrel program both lie under temp, so a test
    // controls them by creating files.
    RowSources sources(std::vector<const integration::HostApp*> adapters) const {
        integration::enrol::claude_code::Surroundings claude{env, temp / "machine" / "claude-code", temp / "bin" / "ostrel"};
        return RowSources{std::move(adapters), env, std::move(claude), "http://127.0.0.1:48217"};
    }

    testing::TempDir temp;
    platform::Environment env;
};

TEST_F(HostRows, RowsOfTheCatalogueFromRealProbesMatchTheirGoldenForm) {
    const auto desktop = desktop_app();
    const integration::codex::CodexApp codex{env};
    const integration::opencode::OpenCodeApp opencode{env};
    const integration::opencode::OpenCodeCliApp opencode_cli{env};
    const integration::hermes::HermesApp hermes{env};
    // Codex CLI is passed as a kind left out, which is why host_row has nothing for it further
    // down.
    const auto catalogue = integration::build_adapter_catalogue(
        {{&hermes, 0}, {&opencode_cli, 0}, {&opencode, 0}, {&codex, 0}, {&desktop, 0}}, {HostKind::CodexCli});

    // OpenCode, Codex and Hermes have their configuration; OpenCode and Hermes are installed.
    install(codex);
    install(opencode_cli);
    install(hermes);
    make_program(temp / "bin" / "opencode");
    // This directory is not on the scratch PATH, so Hermes has to be found in another way than
    // opencode, which lies in the bin directory on it.
    make_program(temp / "home" / ".local" / "bin" / "hermes");

    state::AppState state;
    for (const auto* adapter : catalogue) state.hosts[adapter->kind()].snapshot = probe(*adapter);
    // From here on, single hosts get a state of their own, such as a running probe for Hermes and
    // a generated profile for Codex, so that the stored form covers more than the plain case.
    state.hosts[HostKind::Hermes].probe_in_flight = true;
    state.hosts[HostKind::Codex].last_generated_profile =
        integration::GeneratedProfile{"/run/codex-ostrel-managed_config-1.toml", 512, "payload-1", "profile-1"};
    state.last_sync_hosts = {HostKind::ClaudeCode, HostKind::ClaudeDesktop, HostKind::Codex, HostKind::OpenCode,
                             HostKind::Hermes};
    state.catalog.providers = {
        provider("anthropic", {ModelProtocol::Claude}, true, {"claude-sonnet"}),
        provider("openai", {ModelProtocol::OpenAi}, true, {"gpt-5", "gpt-5-mini"}),
        provider("azure", {ModelProtocol::OpenAi}, true, {"gpt-5"}),
        provider("mistral", {ModelProtocol::OpenAi}, false, {}, true, "Mistral"),
        provider("groq", {ModelProtocol::OpenAi}, false, {}),
    };
    // Overrides the protocols of Hermes alone; the other rows keep the defaults of their hosts.
    state.model_filters[HostKind::Hermes] = {ModelProtocol::Claude};
    state.proxy_health.state = HealthState::Listening;
    state.proxy_health.probed_at_unix = kRowsProbedAt + 60;
    state.last_sync_summary = "synced";

    json::Value rows = json::Value::array();
    const auto given = sources(catalogue);
    // Each adapter in the catalogue must have a row, since the optional is read without a check.
    for (const auto* adapter : catalogue) rows.push_back(*host_row(state, adapter->kind(), given));
    // Claude Code has no adapter in the catalogue, so its row is added separately.
    rows.push_back(*host_row(state, HostKind::ClaudeCode, given));
    EXPECT_FALSE(host_row(state, HostKind::CodexCli, given)) << "a kind this build leaves out has no row";
    // The scratch directory has another name on each run, so it must be replaced before the
    // comparison.
    replace_in_strings(rows, temp.path().string(), "<tmp>");
    // The embedded bytes are taken with their explicit size and so need no terminating zero.
    const std::string golden(reinterpret_cast<const char*>(embedded::gui_host_rows_json), sizeof embedded::gui_host_rows_json);
    // The stored form ends with a newline, which dump() does not write.
    EXPECT_EQ(rows.dump(2) + "\n", golden);
}

TEST_F(HostRows, ClaudeCodeIsRoutedOnceItsSettingsNameThisInstallation) {
    // Created at the very path that sources() names as the ostrel program, so the settings written
    // below point to a file that exists.
    make_program(temp / "bin" / "ostrel");
    const auto given = sources({});
    state::AppState state;
    // Builds a new row on each call, so a change to the state or to the settings on disk shows in
    // the next verdict. The result is state and reason code joined by a space, as in "working
    // cloud-managed".
    const auto verdict_of = [&] {
        const auto row = governed_row(state, HostKind::ClaudeCode, given);
        return row ? row->verdict["state"].get<std::string>() + " " + row->verdict["reason"]["code"].get<std::string>()
                   : std::string("no row");
    };
    EXPECT_EQ(verdict_of(), "checking never-probed") << "before the first sync";
    // The summary alone moves the verdict on: without one the host counts as never probed, with
    // one the missing settings are reported as not routed.
    state.last_sync_summary = "synced";
    EXPECT_EQ(verdict_of(), "attention not-routed");

    // Writes the settings with the same proxy URL that sources() gives, which is what turns the
    // verdict to working.
    ASSERT_TRUE(integration::enrol::claude_code::apply_settings("http://127.0.0.1:48217", given.claude));
    EXPECT_EQ(verdict_of(), "working cloud-managed");
    // Only the expected proxy address differs, port 48300 against the 48217 in the settings; the
    // file itself is unchanged.
    auto elsewhere = given;
    elsewhere.proxy_base_url = "http://127.0.0.1:48300";
    EXPECT_EQ(governed_row(state, HostKind::ClaudeCode, elsewhere)->verdict["reason"]["code"], "not-routed")
        << "settings naming another proxy port do not route";

    state.last_sync_report = sync::summary::SyncSummary{};
    // Of the two failures only Claude Code's may reach its verdict. The detail joins the emitter
    // and the message with a colon, and the final true, for a failure that needs elevation, leads
    // to the "update-admin" action.
    state.last_sync_report->host_failures = {{HostKind::ClaudeCode, "claude-code", "managed settings: permission denied", true},
                                             {HostKind::Codex, "codex", "unrelated", false}};
    // The settings still route at this point, so the failed sync takes precedence over a working
    // setup.
    const auto failed = governed_row(state, HostKind::ClaudeCode, given)->verdict;
    EXPECT_EQ(failed["reason"], (json::Value{{"code", "sync-failed"}, {"detail", "claude-code: managed settings: permission denied"}}));
    EXPECT_EQ(failed["action"], (json::Value{{"code", "update-admin"}}));
    EXPECT_FALSE(governed_row(state, HostKind::Hermes, given)) << "Hermes has an adapter, no descriptor";
}

TEST_F(HostRows, ClaudeDesktopShowsItsCoworkSessionAndAnAmbiguityOverridesItsVerdict) {
    const auto desktop = desktop_app();
    const integration::hermes::HermesApp hermes{env};
    const auto sessions = temp / "config" / "Claude-3p" / "local-agent-mode-sessions" / "account-1";
    // One organisation directory with a cowork_plugins folder makes exactly one session that
    // qualifies.
    fs::create_directories(sessions / "org-a" / "cowork_plugins");
    const auto given = sources({&desktop, &hermes});

    state::AppState state;
    // Written by hand instead of probed, so that apart from the sync failure and the sessions
    // nothing about the host calls for attention.
    integration::HostAppSnapshot snapshot;
    snapshot.host_id = HostKind::ClaudeDesktop;
    snapshot.profile_state = {ProfileState::Installed{}};
    snapshot.app_installed = InstalledState::Installed;
    snapshot.probed_at_unix = kRowsProbedAt;
    state.hosts[HostKind::ClaudeDesktop].snapshot = snapshot;
    state.proxy_health.state = HealthState::Listening;
    state.last_sync_report = sync::summary::SyncSummary{};
    state.last_sync_report->host_failures = {{HostKind::ClaudeDesktop, "cowork-plugins", "no session", false}};

    auto row = adapter_row(state, desktop, given);
    ASSERT_TRUE(row.cowork_session);
    // The session is named after its organisation directory and gives the reason it was chosen,
    // here that there was no other.
    EXPECT_EQ(*row.cowork_session, (payload::CoworkSessionPayload{"org-a", (sessions / "org-a").string(), "only-session"}));
    EXPECT_EQ(row.verdict["reason"]["code"], "sync-failed");
    EXPECT_FALSE(adapter_row(state, hermes, given).cowork_session) << "only Claude Desktop has one";

    // Nothing in the state changes, only the directory tree. The next row sees the second session
    // because the tree is read again whenever a row is built.
    fs::create_directories(sessions / "org-b" / "cowork_plugins");
    row = adapter_row(state, desktop, given);
    EXPECT_FALSE(row.cowork_session) << "two sessions qualify: none is shown";
    // The ambiguity replaces the sync failure, which is still in the report, and brings its own
    // action.
    EXPECT_EQ(row.verdict["reason"]["code"], "cowork-session-ambiguous");
    EXPECT_EQ(row.verdict["action"], (json::Value{{"code", "pick-cowork-session"}}));
    // Claude Desktop was given first, so its verdict is at the front; both ways of computing it
    // must agree.
    EXPECT_EQ(adapter_verdict(state, desktop, given), all_host_verdicts(state, given).front().second);

    const auto verdicts = all_host_verdicts(state, given);
    std::vector<HostKind> kinds;
    for (const auto& [kind, verdict] : verdicts) kinds.push_back(kind);
    // The adapters come in the order given to sources(), followed by Claude Code, which has a row
    // without an adapter.
    EXPECT_EQ(kinds, (std::vector<HostKind>{HostKind::ClaudeDesktop, HostKind::Hermes, HostKind::ClaudeCode}));
}

TEST(HostHealth, ReadsTheProfileTheAppAndTheInferenceModels) {
    integration::HostAppSnapshot snapshot;
    snapshot.profile_state = {ProfileState::Partial{{"inferenceGatewayApiKey", "inferenceGatewayBaseUrl"}}};
    snapshot.app_installed = InstalledState::Unknown;
    snapshot.host_running = HostRunning::Unknown;
    snapshot.probe_error = "policy store: unreadable";
    snapshot.host_processes = {"/opt/claude/claude"};
    // The value of this key is a string that itself holds JSON, so it has to be parsed before the
    // models can be listed.
    snapshot.profile_keys = {{"inferenceModels", R"(["claude-sonnet","claude-opus"])"}};
    snapshot.probed_at_unix = 42;
    auto health = health_payload(snapshot);
    // Fixes the order of the keys and the use of null. An unknown running state is null and not
    // false, so the page can tell it from a host that is known not to run.
    EXPECT_EQ(json::Value(health).dump(),
              R"({"profile":{"tone":"warn","code":"partial"},"missing_required":["inferenceGatewayApiKey","inferenceGatewayBaseUrl"],)"
              R"("app":{"tone":"warn","code":"unknown"},"host_running":null,"probe_error":"policy store: unreadable",)"
              R"("host_processes":["/opt/claude/claude"],"inference_models":["claude-sonnet","claude-opus"],)"
              R"("inference_models_error":null,"probed_at_unix":42})");

    // A comma-separated list is not JSON: the models stay empty and the error says why, rather
    // than the text being shown as a single model.
    snapshot.profile_keys = {{"inferenceModels", "claude-sonnet,claude-opus"}};
    health = health_payload(snapshot);
    EXPECT_TRUE(health.inference_models.empty());
    ASSERT_TRUE(health.inference_models_error);
    EXPECT_TRUE(health.inference_models_error->starts_with("inferenceModels is not a JSON array: "))
        << *health.inference_models_error;

    // The text is a valid JSON array this time, but the number 7 in it is enough to reject the
    // list.
    snapshot.profile_keys = {{"inferenceModels", R"(["claude-sonnet", 7])"}};
    EXPECT_TRUE(health_payload(snapshot).inference_models_error) << "an array of other than strings is not a model list";

    // Each expected text joins the profile badge, the app badge and the running flag with spaces.
    // An absent profile has the tone "err", a stale or unverifiable one "warn", while an app that
    // is not installed is "unknown" and not an error.
    const std::vector<std::tuple<ProfileState, InstalledState, HostRunning, std::string>> verdicts = {
        {{ProfileState::Absent{}}, InstalledState::NotInstalled, HostRunning::NotRunning,
         R"({"tone":"err","code":"absent"} {"tone":"unknown","code":"not-installed"} false)"},
        {{ProfileState::Installed{}}, InstalledState::Installed, HostRunning::Running,
         R"({"tone":"ok","code":"installed"} {"tone":"ok","code":"installed"} true)"},
        {{ProfileState::Stale{integration::StaleReason::ModelList, {"m"}}}, InstalledState::Installed, HostRunning::Running,
         R"({"tone":"warn","code":"stale"} {"tone":"ok","code":"installed"} true)"},
        {{ProfileState::Unverifiable{"x"}}, InstalledState::Installed, HostRunning::Running,
         R"({"tone":"warn","code":"unverifiable"} {"tone":"ok","code":"installed"} true)"},
    };
    for (const auto& [profile, app, running, expected] : verdicts) {
        snapshot.profile_state = profile;
        snapshot.app_installed = app;
        snapshot.host_running = running;
        // Removes the model list left from the checks above, so that each row of the table also
        // stands for a profile without that key.
        snapshot.profile_keys.clear();
        const json::Value out = health_payload(snapshot);
        EXPECT_EQ(out["profile"].dump() + " " + out["app"].dump() + " " + out["host_running"].dump(), expected);
        EXPECT_EQ(out["inference_models_error"], nullptr) << "no inferenceModels key: no error";
    }
}

TEST(HostRowModels, FilterTheCatalogByTheHostsProtocols) {
    state::AppState state;
    // With no providers in the catalog the models count as not checked, which differs from checked
    // with none found. The host's own protocol is still named.
    auto models = row_models(state, HostKind::Codex);
    EXPECT_FALSE(models.models_checked);
    EXPECT_FALSE(models.compatible_models_available);
    EXPECT_EQ(models.model_protocols, std::vector<std::string>{"openai"});

    state.catalog.providers = {
        provider("openai", {ModelProtocol::OpenAi}, true, {}),
        provider("gemini", {ModelProtocol::Gemini}, false, {}, true),
        provider("mistral-eu", {ModelProtocol::OpenAi, ModelProtocol::Claude}, false, {}, true, "Mistral"),
        provider("mistral-us", {ModelProtocol::OpenAi}, false, {}, true, "Mistral US"),
        provider("groq", {ModelProtocol::OpenAi}, false, {}, true),
    };
    // Overwrites the derived "mistral-us-key", so that two providers share one credential for the
    // test of repeated keys below.
    state.catalog.providers[3].credential = "mistral-eu-key";  // the same key as mistral-eu
    models = row_models(state, HostKind::Codex);
    EXPECT_TRUE(models.models_checked);
    EXPECT_FALSE(models.compatible_models_available) << "the configured provider lists no model";
    // Lists each unconfigured provider that speaks OpenAI, by name. Gemini is missing because its
    // protocol does not match, and openai because it is configured.
    EXPECT_EQ(models.unconfigured_providers, (std::vector<std::string>{"mistral-eu", "mistral-us", "groq"}));
    // Counts credentials, not providers: the two Mistral entries share a key and appear once,
    // under the display name of the first. Groq has no display name, so its credential stands in.
    EXPECT_EQ(models.personal_key_providers, (std::vector<std::string>{"Mistral", "groq-key"}));

    // The filter replaces the host's default protocols instead of adding to them, so the OpenAI
    // providers drop out and Gemini is the only one left.
    state.model_filters[HostKind::Codex] = {ModelProtocol::Gemini};
    models = row_models(state, HostKind::Codex);
    EXPECT_TRUE(models.model_protocols_overridden);
    EXPECT_EQ(models.model_protocols, std::vector<std::string>{"gemini"});
    EXPECT_EQ(models.unconfigured_providers, std::vector<std::string>{"gemini"});
    // The filter was set for Codex, so Claude Desktop still has its default protocol.
    EXPECT_EQ(row_models(state, HostKind::ClaudeDesktop).model_protocols, std::vector<std::string>{"claude"});
}

TEST(HostProxyView, ToneByProbeStateAndListeningAlone) {
    const std::vector<std::tuple<HealthState, payload::Tone, bool>> rows = {
        {HealthState::Unknown, payload::Tone::Unknown, false},  {HealthState::Unconfigured, payload::Tone::Warn, false},
        {HealthState::Listening, payload::Tone::Ok, true},      {HealthState::Refused, payload::Tone::Err, false},
        {HealthState::Timeout, payload::Tone::Err, false},      {HealthState::HttpError, payload::Tone::Err, false},
    };
    // Each probe state is carried unchanged into the verdict next to its tone. The proxy counts as
    // governing only while it is listening; unknown and unconfigured have milder tones than the
    // failures but do not govern either.
    for (const auto& [state, tone, listening] : rows) {
        proxy_probe::http::ProxyHealth health;
        health.state = state;
        health.url = "http://127.0.0.1:48217";
        const auto view = proxy_health_view(health);
        EXPECT_EQ(view.health, health);
        EXPECT_EQ(view.verdict, (payload::Verdict<HealthState>{tone, state}));
        EXPECT_EQ(view.governing, listening);
    }
}

TEST_F(HostRows, TheLastSyncNeedsAttentionUnlessOnlyClaudeDesktopAcceptsItsFailures) {
    const auto desktop = desktop_app();
    const integration::codex::CodexApp codex{env};
    const std::vector<const integration::HostApp*> adapters = {&desktop, &codex};
    using Failures = std::vector<sync::HostFailure>;
    // The first list holds the names of malformed plugins, the second the hosts' failures; either
    // of them can call for attention.
    struct Case {
        std::string name;
        std::vector<std::string> malformed;
        Failures failures;
        bool attention;
    };
    // The one failure that can be accepted: it is Claude Desktop's, its emitter is
    // "claude-desktop" itself, and it waits for elevation. The cases below change one of these at
    // a time.
    const sync::HostFailure desktop_elevation{HostKind::ClaudeDesktop, "claude-desktop", "denied", true};
    // A single failure outside the accepted kind is enough. In the Codex case the accepted failure
    // stands beside one that is not, and the result is true; a host with no adapter in the list
    // has nothing that could accept its failure.
    const std::vector<Case> cases = {
        {"nothing wrong", {}, {}, false},
        {"malformed plugins", {"broken-plugin"}, {}, true},
        {"Claude Desktop's own write awaiting elevation", {}, {desktop_elevation}, false},
        {"the same failure not needing elevation", {}, {{HostKind::ClaudeDesktop, "claude-desktop", "denied", false}}, true},
        {"another emitter of Claude Desktop", {}, {{HostKind::ClaudeDesktop, "cowork-plugins", "denied", true}}, true},
        {"a host that accepts nothing", {}, {desktop_elevation, {HostKind::Codex, "codex", "denied", true}}, true},
        {"a host without an adapter", {}, {{HostKind::ClaudeCode, "claude-code", "denied", true}}, true},
    };
    state::AppState state;
    // Before the first sync there is no report, and that alone does not ask for attention.
    EXPECT_FALSE(last_sync_needs_attention(state, adapters)) << "no summary";
    for (const auto& c : cases) {
        // A new report for each case keeps the plugins and failures of the previous one from
        // carrying over.
        state.last_sync_report = sync::summary::SyncSummary{};
        state.last_sync_report->malformed = c.malformed;
        state.last_sync_report->host_failures = c.failures;
        EXPECT_EQ(last_sync_needs_attention(state, adapters), c.attention) << c.name;
    }
}

}  // namespace
}  // namespace ostrel::gui::hosts
