// The state reload over real files under a private HOME and XDG tree: configuration, token
// file, credential cache, last-sync record, stored manifest and an org-plugins tree.
#include "gui/state/refresh.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "auth/cache.hpp"
#include "auth/identity.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "config/profile.hpp"
#include "gui/first_use.hpp"
#include "gui/state/state_home.hpp"
#include "support/log_capture.hpp"
#include "sync/manifest_fixture.hpp"
#include "sync/registry_refresh.hpp"

namespace ostrel::gui::state {
namespace {

namespace fs = std::filesystem;
using models::HostKind;
using models::ModelProtocol;

// Builds the files a reload reads, runs the reload on a state and checks which fields it sets,
// clears or leaves alone. Most tests first write a configuration with a token file, because the
// cached token depends on a credential source, and the last sync and model filters depend on the
// gateway that configuration names. Several pass the result of one reload into the next after
// changing a file, which shows that stale values are removed and not just left unset. The last
// fixture checks the same reload through GuiState, at construction and on a later refresh.
constexpr std::string_view kReloadGateway = "https://gw.example";
// A distinctive text, so that a search of the serialized payload can show whether the token itself
// leaked into it.
constexpr std::string_view kCanaryToken = "reload-canary-token-0123456789";
constexpr std::string_view kFiltersUnreadable = "server host model filters unreadable; hosts show their defaults";

// The helpers write the input files through the program's own path lookups, so they land where the
// reload looks for them.
class GuiStateReload : public ::testing::Test {
protected:
    void write_config(std::string_view text) { testing::write_file_in(*basedirs::config_file_path(), text); }

    // A configuration naming the gateway and a token file that exists.
    void configure_with_token() {
        // The file has to exist, as the configuration below names it as the credential source.
        testing::write_file_in(dir / "pat.txt", "ostrel_pat_reload\n");
        write_config(fmt::format("gateway_url = \"{}\"\n[pat]\nfile = \"{}\"\n", kReloadGateway, (dir / "pat.txt").string()));
    }

    // Tests compare with the resolved form and not with the constant, so they do not depend on how
    // resolving spells the URL.
    std::string gateway_in_force() {
        const auto config = config::Config::load();
        return config::profile::resolve_gateway(config->gateway_url).value();
    }

    // A cache entry for the gateway in force with `seconds` of life left.
    void cache_token(std::uint64_t seconds) {
        // Call this after configure_with_token(): the entry is bound to the credential of the
        // current configuration, and value() throws when there is none.
        const auto config = config::Config::load().value();
        const auto binding = auth::credential_identity(config).value();
        const auth::HelperOutput output{std::string(kCanaryToken), seconds, {}};
        // A failed ASSERT in a helper returns from the helper alone; the calling test goes on.
        ASSERT_TRUE(auth::cache::store_entry(config, gateway_in_force(), output, binding));
    }

    fs::path metadata() {
        const auto made = sync::registry_refresh::ensure_metadata_dir();
        EXPECT_TRUE(made);
        return *made;
    }

    // The time and the two hosts are fixed, so tests vary just the gateway and compare with known
    // values.
    void write_last_sync(std::optional<std::string> gateway) {
        sync::summary::LastSyncState record;
        record.gateway = std::move(gateway);
        record.synced_at = "2026-12-16T09:30:00Z";
        record.enabled_hosts = {HostKind::Codex, HostKind::Hermes};
        testing::write_file(metadata() / "last-sync.json", json::Value(record).dump(2));
    }

    // Stores the fixture manifest under a gateway of the caller's choice, so a test can make it
    // match the gateway in force or not.
    void store_envelope(std::string_view gateway) {
        const auto written = sync::registry_refresh::write_envelope_record(
            metadata(), gateway, sync::manifest::SignedManifestEnvelope{std::string(testing::kManifestPayload), "c2ln"},
            std::nullopt);
        ASSERT_TRUE(written);
    }

    // Takes the state by value and hands back the reloaded copy, so the caller's original stays
    // available for comparison.
    AppState reloaded(AppState state = {}) {
        reload(state, platform::Environment{});
        return state;
    }

    testing::TempDir dir;
    testing::ScopedHome home{dir};
};

TEST_F(GuiStateReload, AConfigurationThatDoesNotLoadSetsOnlyTheGatewayStatus) {
    // The array is not closed, so the file exists but does not parse.
    write_config("gateway_url = [\n");
    AppState before;
    // Every field seeded here has a value a fresh state would not have, so both keeping and
    // clearing can be seen. The token and the identity must go; the gateway, plugin count and
    // summary must stay.
    before.gateway_url = "https://kept.example";
    before.plugin_count = 7;
    before.last_sync_summary = "kept summary";
    before.cached_token = payload::CachedTokenPayload{900, 10};
    before.verified_identity = VerifiedIdentity{"a@x", {}, {}, {}, 1};
    const auto after = reloaded(before);
    const auto* status = std::get_if<GatewayStatus::Unreachable>(&after.gateway_status.value);
    ASSERT_TRUE(status);
    // Loading the same file again gives the error text that the reload should have passed on.
    EXPECT_EQ(status->reason, config::Config::load().error().text());
    EXPECT_FALSE(after.cached_token);
    EXPECT_FALSE(after.verified_identity);
    EXPECT_EQ(after.gateway_url, "https://kept.example");
    EXPECT_EQ(after.plugin_count, 7u);
    EXPECT_EQ(after.last_sync_summary, "kept summary");
}

TEST_F(GuiStateReload, TheGatewayIsConfiguredOnlyWhenTheFileNamesOne) {
    // An empty file is a valid configuration: it counts as present, and the default gateway
    // applies without counting as configured.
    write_config("");
    auto state = reloaded();
    EXPECT_EQ(state.gateway_url, config::profile::default_gateway_url()->str());
    EXPECT_FALSE(state.gateway_configured);
    EXPECT_TRUE(state.config_present);
    EXPECT_FALSE(state.pat_present);
    EXPECT_EQ(state.config_file, basedirs::config_file_path()->string());
    // Compares with the real user id, so the test holds both as root and as an ordinary user.
    EXPECT_EQ(state.elevated, geteuid() == 0);

    configure_with_token();
    state = reloaded(state);
    EXPECT_EQ(state.gateway_url, gateway_in_force());
    EXPECT_TRUE(state.gateway_configured);
}

TEST_F(GuiStateReload, TheCachedTokenNeedsThirtySecondsAndShowsOnlyLifetimeAndLength) {
    configure_with_token();
    // With 20 seconds left the entry is under the thirty-second floor and reads as missing; the
    // 600 used further down is well above it.
    cache_token(20);
    auto state = reloaded();
    EXPECT_FALSE(state.cached_token);
    EXPECT_EQ(payload::token_verdict(state.cached_token).code, payload::TokenCode::Missing);

    cache_token(600);
    state = reloaded();
    ASSERT_TRUE(state.cached_token);
    EXPECT_EQ(state.cached_token->length, kCanaryToken.size());
    // Time passes between storing and reloading, so the lifetime may have dropped below 600; ten
    // seconds of slack are allowed.
    EXPECT_LE(state.cached_token->ttl_seconds, 600u);
    EXPECT_GE(state.cached_token->ttl_seconds, 590u);
    EXPECT_EQ(state.gateway_status, GatewayStatus{});
    EXPECT_EQ(payload::text(json::Value(*state.cached_token)).find(kCanaryToken), std::string::npos);
}

TEST_F(GuiStateReload, AnUnreadableCacheMakesTheGatewayUnreachable) {
    configure_with_token();
    const auto cache = auth::cache::cache_path().value();
    fs::create_directories(cache);  // a folder where the file belongs
    const auto state = reloaded();
    const auto* status = std::get_if<GatewayStatus::Unreachable>(&state.gateway_status.value);
    ASSERT_TRUE(status);
    // The rest of the reason comes from the failed read and may vary, so just the prefix is
    // pinned.
    EXPECT_TRUE(status->reason.starts_with("credential cache: ")) << status->reason;
    EXPECT_FALSE(state.cached_token);
}

TEST_F(GuiStateReload, WithoutACredentialSourceTheCacheIsClearedAndTheIdentityDropped) {
    configure_with_token();
    // The entry has to be stored while the token file is still configured; the next line removes
    // that source.
    cache_token(3600);
    write_config(fmt::format("gateway_url = \"{}\"\n", kReloadGateway));
    AppState before;
    before.verified_identity = VerifiedIdentity{"a@x", {}, {}, {}, 1};
    const auto state = reloaded(before);
    // The reload deletes the cache file itself, so adding the source again later cannot bring the
    // old token back.
    EXPECT_FALSE(fs::exists(auth::cache::cache_path().value()));
    EXPECT_FALSE(state.verified_identity);
    EXPECT_FALSE(state.cached_token);
    EXPECT_EQ(state.gateway_status, GatewayStatus{});
}

TEST_F(GuiStateReload, TheLastSyncCountsOnlyForTheGatewayInForce) {
    configure_with_token();
    write_last_sync(gateway_in_force());
    auto state = reloaded();
    // enabled_hosts is left empty here although the stored record has two, so the summary text
    // must not depend on the hosts.
    sync::summary::LastSyncState expected;
    expected.gateway = gateway_in_force();
    expected.synced_at = "2026-12-16T09:30:00Z";
    EXPECT_EQ(state.last_sync_summary, sync::summary::describe_last_sync(expected));
    EXPECT_EQ(state.last_sync_hosts, (std::vector<HostKind>{HostKind::Codex, HostKind::Hermes}));
    EXPECT_TRUE(has_host(state, HostKind::Hermes));
    EXPECT_FALSE(has_host(state, HostKind::ClaudeCode));

    // A record for another gateway reads as no sync at all: no summary, no hosts and no gating.
    write_last_sync("https://other.example");
    state = reloaded(state);
    EXPECT_FALSE(state.last_sync_summary);
    EXPECT_FALSE(payload::hosts_gated(state.last_sync_summary));
    EXPECT_TRUE(state.last_sync_hosts.empty());

    // An unreadable record cannot be matched to a gateway. It yields a summary that says so, and
    // hosts are gated, unlike in the mismatch above.
    testing::write_file(metadata() / "last-sync.json", "{not json");
    state = reloaded(state);
    ASSERT_TRUE(state.last_sync_summary);
    EXPECT_TRUE(state.last_sync_summary->starts_with("unreadable: parse replay state ")) << *state.last_sync_summary;
    EXPECT_TRUE(payload::hosts_gated(state.last_sync_summary));
}

TEST_F(GuiStateReload, HostModelFiltersComeFromTheStoredManifestOfTheGatewayInForce) {
    configure_with_token();
    store_envelope(gateway_in_force());
    auto state = reloaded();
    EXPECT_EQ(state.model_filters, (integration::ProtocolOverrides{
                                       {HostKind::ClaudeCode, {ModelProtocol::Claude}},
                                       {HostKind::OpenCode, {ModelProtocol::Claude, ModelProtocol::OpenAi}}}));

    // Storing again replaces the envelope, and the filters found before must be emptied, not
    // carried over.
    store_envelope("https://other.example");
    state = reloaded(state);
    EXPECT_TRUE(state.model_filters.empty());

    store_envelope(gateway_in_force());
    testing::write_file(metadata() / "manifest-envelope.json", "{not json");
    // The capture begins just before this reload, so the single warning can be tied to it.
    testing::LogCapture logs;
    state = reloaded(state);
    EXPECT_TRUE(state.model_filters.empty());
    EXPECT_EQ(logs.with_message(kFiltersUnreadable).size(), 1u);
}

// The folder good supplies the skill and agent numbers: of its skill folders, one and two count
// and .hidden does not; of its agents, a.md counts, while b.MD has the wrong case and c.md is a
// folder. The link to good must not be followed, or its two skills would be counted again and give
// four.
TEST_F(GuiStateReload, OrgPluginsAreCountedWithTheFolderFilter) {
    const auto plugins = dir / "org-plugins";
    home.set(brand::env_var("ORG_PLUGINS_SYSTEM"), plugins.string());
    testing::write_file_in(plugins / "good/.claude-plugin/plugin.json", "{}");
    fs::create_directories(plugins / "good/skills/one");
    fs::create_directories(plugins / "good/skills/two");
    fs::create_directories(plugins / "good/skills/.hidden");
    testing::write_file_in(plugins / "good/agents/a.md", "a");
    testing::write_file_in(plugins / "good/agents/b.MD", "b");
    fs::create_directories(plugins / "good/agents/c.md");
    testing::write_file_in(plugins / "alt/claude-plugin/plugin.json", "{}");
    testing::write_file_in(plugins / "top/plugin.json", "{}");
    testing::write_file_in(plugins / ".dot/.claude-plugin/plugin.json", "{}");
    fs::create_directory_symlink(plugins / "good", plugins / "linked");
    testing::write_file_in(plugins / "file.txt", "not a plugin");

    const auto state = reloaded();
    EXPECT_EQ(state.plugins_dir, plugins.string());
    EXPECT_EQ(state.plugin_count, 3u);
    EXPECT_EQ(state.malformed_plugin_count, 1u);
    EXPECT_EQ(state.skill_count, 2u);
    EXPECT_EQ(state.agent_count, 1u);
}

TEST_F(GuiStateReload, AnOrgPluginsFolderThatCannotBeListedLeavesTheCountsAbsent) {
    // Absent counts tell a folder that could not be read from one that was read and holds nothing,
    // which would give zeros.
    const auto counts = count_org_plugins(dir / "missing");
    EXPECT_FALSE(counts.plugins);
    EXPECT_FALSE(counts.malformed);
    EXPECT_FALSE(counts.skills);
    EXPECT_FALSE(counts.agents);
}

TEST_F(GuiStateReload, TheFirstUseRecordsSetTheirFlags) {
    configure_with_token();
    auto state = reloaded();
    EXPECT_FALSE(state.first_run.done);
    EXPECT_FALSE(state.agents_onboarded);
    // The first-run record leaves out hosts and sync_ok, which is enough for the done flag.
    testing::write_file(metadata() / first_use::kFirstRunFile, R"({"completed_at":"x","app_version":"1"})");
    testing::write_file(metadata() / first_use::kOnboardedFile, R"({"completed_at":"x","app_version":"1"})");
    state = reloaded(state);
    EXPECT_TRUE(state.first_run.done);
    EXPECT_TRUE(state.agents_onboarded);
}

// Uses the full application context, so construction and refresh run as they do for the GUI.
class GuiStateCreate : public testing::GuiStateHome {};

TEST_F(GuiStateCreate, ConstructionRunsOneReloadAndRefreshRunsItAgain) {
    // No refresh has been called yet, so a filled gateway_url shows that create() already ran the
    // reload.
    const auto first = snapshot(*shared);
    EXPECT_EQ(first.gateway_url, config::profile::default_gateway_url()->str());
    EXPECT_EQ(first.startup_faults.size(), context->startup_faults().size());
    testing::write_file_in(*basedirs::config_file_path(), fmt::format("gateway_url = \"{}\"\n", kReloadGateway));
    refresh_from_disk(*shared);
    EXPECT_TRUE(snapshot(*shared).gateway_configured);
}

}  // namespace
}  // namespace ostrel::gui::state
