/*
 * Covers the parts shared by the host integrations, using fake adapters and emitters that touch no
 * files. Entries are handed over in the order a registration list gives them, and the catalogues
 * must come back sorted, without duplicates and without excluded hosts. Host lookups then run on
 * such a catalogue. The remaining tests pin the adapter defaults, the wording of errors and the
 * verdict reached by comparing expected settings with those found.
 */
#include "integration/host_app.hpp"

#include <gtest/gtest.h>

#include "gui/hosts/resolve.hpp"

namespace ostrel::integration {
namespace {

using models::HostKind;

// An adapter answering only what the catalogue and the lookups read.
class FakeApp : public HostApp {
public:
    // The name is kept as a view, so it must outlive the adapter; string literals do.
    explicit FakeApp(HostKind kind, std::string_view name = "fake") : kind_(kind), name_(name) {}
    HostKind kind() const override { return kind_; }
    std::string_view display_name() const override { return name_; }
    HostAppSnapshot probe(const ProfileFacts&) const override { return {}; }
    std::expected<std::vector<ExpectedSetting>, HostAppError> profile_keys(const reapply::RenderedInputs&) const override {
        return {};
    }
    InstalledState app_installed(const AppLookup&) const override { return InstalledState::Unknown; }
    std::expected<GeneratedProfile, HostAppError> generate_profile(const reapply::RenderedInputs&) const override {
        return GeneratedProfile{};
    }
    std::expected<std::vector<std::string>, HostAppError> install_profile(const std::filesystem::path&) const override {
        return std::vector<std::string>{};
    }
    std::string_view install_action_label() const override { return ""; }
    std::expected<RemovalOutcome, HostAppError> remove_profile() const override {
        return RemovalOutcome{RemovalOutcome::NothingPresent{}};
    }
    AppKind app_kind() const override { return AppKind::CliTool; }
    HostKind profile_kind() const override { return kind_; }
    std::string_view description() const override { return ""; }
    std::string_view icon() const override { return ""; }
    ConfigFormat config_format() const override { return ConfigFormat::Json; }
    std::string_view download_url() const override { return ""; }

private:
    HostKind kind_;
    std::string_view name_;
};

// The number serves to make separate C++ types. The emitter catalogue keeps one entry per type, so
// two objects with the same `N` are duplicates and two with different `N` are not, even for the
// same host kind.
template <int N>
class FakeEmitter : public HostEmitter {
public:
    FakeEmitter(HostKind kind, std::string_view id, std::vector<HostKind> handled) : kind_(kind), id_(id), handled_(std::move(handled)) {}
    HostKind kind() const override { return kind_; }
    std::string_view id() const override { return id_; }
    // Independent of `kind()`: one emitter can serve several hosts, as the Codex one below does.
    bool handles(HostKind host) const override {
        return std::find(handled_.begin(), handled_.end(), host) != handled_.end();
    }
    // Finishes at once with an empty list of warnings, which is a successful result.
    boost::asio::awaitable<EmitResult> emit(std::shared_ptr<const sync::ApplyContext>) const override {
        co_return std::vector<host_sync::HostWarning>{};
    }
    std::expected<void, IntegrationError> clear(const sync::ApplyContext&) const override { return {}; }

private:
    HostKind kind_;
    std::string_view id_;
    std::vector<HostKind> handled_;
};

// Entries as a registration list yields them: the one pushed last first.
template <class Entry>
std::vector<Entry> newest_first(std::vector<Entry> registration_order) {
    // Turns {a, b, c} into {c, b, a}. Tests can then write entries in the order of registration
    // while the builder receives them reversed, as it has to undo that itself.
    return {registration_order.rbegin(), registration_order.rend()};
}

TEST(Catalogue, EmittersByKindOnePerTypeInRegistrationOrder) {
    const FakeEmitter<0> claude_code(HostKind::ClaudeCode, "claude-code", {HostKind::ClaudeCode});
    const FakeEmitter<1> desktop(HostKind::ClaudeDesktop, "claude-desktop", {HostKind::ClaudeDesktop});
    const FakeEmitter<2> cowork_plugins(HostKind::ClaudeDesktop, "cowork-plugins", {HostKind::ClaudeDesktop});
    const FakeEmitter<3> cowork_artifacts(HostKind::ClaudeDesktop, "cowork-artifacts", {HostKind::ClaudeDesktop});
    const FakeEmitter<4> codex(HostKind::CodexCli, "codex-cli", {HostKind::Codex, HostKind::CodexCli});
    const FakeEmitter<5> opencode(HostKind::OpenCode, "opencode", {HostKind::OpenCode, HostKind::OpenCodeCli});
    const FakeEmitter<6> hermes(HostKind::Hermes, "hermes", {HostKind::Hermes});
    // Same type as `hermes` and registered last, so this is the one to be dropped.
    const FakeEmitter<6> hermes_again(HostKind::Hermes, "hermes-again", {HostKind::Hermes});
    // With all order numbers at 0, host kind decides first and registration order breaks ties. The
    // three ClaudeDesktop emitters thus come out as desktop, plugins, artifacts, although
    // `opencode` was registered between the last two.
    const auto catalogue = build_emitter_catalogue(newest_first<EmitterEntry>({
        {&hermes, 0}, {&codex, 0}, {&desktop, 0}, {&cowork_plugins, 0}, {&opencode, 0}, {&cowork_artifacts, 0},
        {&claude_code, 0}, {&hermes_again, 0},
    }));
    std::vector<std::string_view> ids;
    for (const auto* e : catalogue) ids.push_back(e->id());
    EXPECT_EQ(ids, (std::vector<std::string_view>{"claude-code", "claude-desktop", "cowork-plugins", "cowork-artifacts",
                                                  "codex-cli", "opencode", "hermes"}));
    // Index 4 is the Codex emitter. It answers for both Codex kinds although its own kind is
    // CodexCli.
    EXPECT_TRUE(catalogue[4]->handles(HostKind::Codex));
    EXPECT_TRUE(catalogue[4]->handles(HostKind::CodexCli));
    EXPECT_FALSE(catalogue[4]->handles(HostKind::OpenCode));
}

TEST(Catalogue, EmitterOrderNumberComesBeforeKind) {
    // `late` and `late_twin` share a type, so just one of them can survive.
    const FakeEmitter<0> late(HostKind::ClaudeCode, "late", {});
    const FakeEmitter<1> early(HostKind::Hermes, "early", {});
    const FakeEmitter<0> late_twin(HostKind::ClaudeCode, "late-twin", {});
    // One per type: the lower order number wins among the twins even when registered later.
    const auto catalogue = build_emitter_catalogue(newest_first<EmitterEntry>({{&late, 5}, {&early, 0}, {&late_twin, 1}}));
    ASSERT_EQ(catalogue.size(), 2u);
    // Of the twins, order 1 beats order 5 and `late_twin` stays. It still precedes `early`, whose
    // order is 0, because ClaudeCode sorts before Hermes: between different kinds the kind
    // decides, not the number.
    EXPECT_EQ(catalogue[0]->id(), "late-twin");
    EXPECT_EQ(catalogue[1]->id(), "early");
}

TEST(Catalogue, AdaptersByKindWithoutExcludedFirstRegistrationWins) {
    // All adapters here have the same C++ type, so unlike emitters they are told apart by host
    // kind. `hermes_second` has a kind already taken and a name of its own.
    const FakeApp hermes(HostKind::Hermes), codex(HostKind::Codex), codex_cli(HostKind::CodexCli),
        desktop(HostKind::ClaudeDesktop), opencode(HostKind::OpenCode), opencode_cli(HostKind::OpenCodeCli),
        hermes_second(HostKind::Hermes, "second");
    const auto catalogue = build_adapter_catalogue(
        newest_first<AdapterEntry>({{&hermes, 0}, {&opencode_cli, 0}, {&codex_cli, 0}, {&codex, 0}, {&desktop, 0},
                                    {&opencode, 0}, {&hermes_second, 0}}),
        {HostKind::CodexCli});
    std::vector<HostKind> kinds;
    for (const auto* app : catalogue) kinds.push_back(app->kind());
    // CodexCli is missing because it was excluded; the rest follow the order of the kinds, not
    // that of registration.
    EXPECT_EQ(kinds, (std::vector<HostKind>{HostKind::ClaudeDesktop, HostKind::Codex, HostKind::OpenCode,
                                            HostKind::OpenCodeCli, HostKind::Hermes}));
    // Compares addresses, since both Hermes adapters have the same kind and only the object shows
    // which one won.
    EXPECT_EQ(catalogue.back(), &hermes);

    namespace resolve = gui::hosts::resolve;
    const std::vector<HostKind> excluded = {HostKind::CodexCli};
    EXPECT_EQ(std::get<const HostApp*>(resolve::resolve_host(HostKind::Codex, catalogue, excluded)), &codex);
    // An excluded host gets an answer of its own, distinct from a host nobody knows.
    EXPECT_TRUE(std::holds_alternative<resolve::NotOffered>(resolve::resolve_host(HostKind::CodexCli, catalogue, excluded)));
    // ClaudeCode has no adapter in this catalogue, yet it resolves to a fixed descriptor instead
    // of being unknown. The same pointer comes from `governed_descriptor`, so callers may compare
    // addresses.
    const auto* claude_code = std::get<const resolve::HostDescriptor*>(resolve::resolve_host(HostKind::ClaudeCode, catalogue, excluded));
    EXPECT_EQ(claude_code->host_id, "claude-code");
    EXPECT_EQ(claude_code, resolve::governed_descriptor(HostKind::ClaudeCode));
    EXPECT_EQ(resolve::governed_descriptor(HostKind::Hermes), nullptr);
    // Hermes has no such descriptor, so with an empty catalogue there is nothing left to resolve
    // it to.
    EXPECT_TRUE(std::holds_alternative<resolve::Unknown>(resolve::resolve_host(HostKind::Hermes, {}, excluded)));
    // The list is sorted by id, which puts `hermes` before `opencode` although the catalogue has
    // it last. It adds `claude-code`, which has no adapter, and leaves out the excluded
    // `codex-cli`.
    EXPECT_EQ(resolve::known_host_ids(catalogue), "claude-code, claude-desktop, codex, hermes, opencode, opencode-cli");
}

TEST(HostAppDefaults, CliAdaptersCannotOpenOrQuit) {
    // `FakeApp` does not override the members called here, so these are the answers an adapter
    // inherits when it defines nothing itself.
    const FakeApp app(HostKind::CodexCli);
    EXPECT_FALSE(app.can_open());
    EXPECT_EQ(app.open_app().error().text(), "this agent cannot be opened from the ostrel");
    // Quitting reuses the text for opening, so both calls give the same message.
    EXPECT_EQ(app.quit_app().error().text(), "this agent cannot be opened from the ostrel");
    EXPECT_FALSE(app.keeps_second_pending_state());
    EXPECT_FALSE(app.matches_pending("claude-desktop", true));
    // The desktop and command-line kinds of one product point at each other; a kind without a
    // counterpart gives an empty optional.
    EXPECT_EQ(sibling_kind(HostKind::Codex), HostKind::CodexCli);
    EXPECT_EQ(sibling_kind(HostKind::OpenCodeCli), HostKind::OpenCode);
    EXPECT_EQ(sibling_kind(HostKind::Hermes), std::nullopt);
}

TEST(HostAppError, TextsAndDeclines) {
    using E = HostAppError;
    // Pairs each error with its full text and with whether it counts as a decline. The flag is
    // true for the two approval errors alone; a helper that could not run or did not land its
    // change is a real failure. The helper error also has two wordings, depending on whether it
    // carries a detail.
    const struct {
        E error;
        std::string text;
        bool decline;
    } cases[] = {
        {{E::ApprovalDeclined{}}, "administrator approval was declined; the change was not made", true},
        {{E::ApprovalNeeded{"approval needed to write policy"}}, "approval needed to write policy", true},
        {{E::ForeignValue{{"/h/c.json", "provider", "an array", "an object"}}},
         "/h/c.json: `provider` is an array, expected an object; not rewriting a foreign value", false},
        {{E::ElevatedHelper{}}, "the elevated helper could not run", false},
        {{E::ElevatedHelper{"exit 3"}}, "the elevated change did not land: exit 3", false},
        {{E::NotOpenable{}}, "this agent cannot be opened from the ostrel", false},
        {{E::Install{"install failed"}}, "install failed", false},
        {{E::Io{io::error(io::ErrorKind::Other, "quitting the app from the ostrel is supported on macOS only.")}},
         "quitting the app from the ostrel is supported on macOS only.", false},
        {{E::Profile{{reapply::ProfileFactsError{reapply::ProfileFactsError::Kind::CachedProfile, "bad"}}}},
         "cached ostrel profile: bad", false},
        {{E::Profile{{reapply::ProfileError::ForeignProxy{48217, "ostrel", "other install"}}}},
         "127.0.0.1:48217 is served by a different ostrel install (other install); a profile written now would "
         "authenticate against the wrong proxy",
         false},
    };
    // Comparing full texts means that rewording a message has to be matched here.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.is_decline(), c.decline) << c.text;
    }
    EXPECT_EQ(text(ConfigFormat::Reg), "reg");
    EXPECT_EQ(text(AppKind::DesktopApp), "desktop-app");
}

TEST(ProfileState, Verdicts) {
    using S = ProfileState;
    using C = SettingClass;
    // One setting of each class, so a case can change a single class and see which reason it
    // gives.
    const std::vector<ExpectedSetting> expected = {
        {"api_key", "tok", C::ApiKey},
        {"base_url", "http://127.0.0.1:1", C::BaseUrl},
        {"models", R"(["a","b"])", C::Models},
        {"mcp", R"({"x":1,"y":2})", C::ManagedServers},
        {"plain", "yes", C::Plain},
    };
    // Equal in meaning but not in bytes: the list has extra spaces and the object has its keys
    // swapped. The `current` case expects Installed from this, so JSON values are compared by
    // content.
    const ActualSettings complete = {{"api_key", "tok"},
                                     {"base_url", "http://127.0.0.1:1"},
                                     {"models", "[ \"a\", \"b\" ]"},
                                     {"mcp", R"({"y": 2, "x": 1})"},
                                     {"plain", "yes"}};
    // Copies the complete settings and applies changes: a value replaces or adds a setting, and an
    // empty optional removes it.
    auto with = [&](std::map<std::string, std::optional<std::string>> changes) {
        ActualSettings out = complete;
        for (const auto& [k, v] : changes)
            if (v) out[k] = *v;
            else out.erase(k);
        return out;
    };
    // `found` is passed apart from the settings. At zero the verdict is Absent, or Unverifiable if
    // reading failed; above zero a probe error no longer matters. `builds` set to false stands for
    // expected settings that could not be made, which also ends in Unverifiable.
    const struct {
        std::string name;
        std::size_t found;
        ActualSettings actual;
        std::optional<std::string> probe_error;
        bool builds;
        S verdict;
    } cases[] = {
        {"nothing found", 0, {}, std::nullopt, true, {S::Absent{}}},
        {"unreadable", 0, {}, "read failed", true, {S::Unverifiable{"read failed"}}},
        {"inputs missing", 5, complete, std::nullopt, false,
         {S::Unverifiable{"the expected settings could not be built: no secret"}}},
        {"current", 5, complete, std::nullopt, true, {S::Installed{}}},
        {"found despite a probe error", 5, complete, "partly unreadable", true, {S::Installed{}}},
        {"base URL differs", 5, with({{"base_url", "http://127.0.0.1:2"}}), std::nullopt, true,
         {S::Stale{StaleReason::ProxyPort, {"base_url"}}}},
        {"base URL missing", 4, with({{"base_url", std::nullopt}, {"plain", std::nullopt}}), std::nullopt, true,
         {S::Partial{{"base_url", "plain"}}}},
        {"models differ, plain missing", 4, with({{"models", R"(["a"])"}, {"plain", std::nullopt}}), std::nullopt, true,
         {S::Stale{StaleReason::ModelList, {"plain", "models"}}}},
        {"key beats the rest", 5, with({{"api_key", "old"}, {"base_url", "x"}, {"mcp", "{}"}}), std::nullopt, true,
         {S::Stale{StaleReason::LoopbackSecret, {"api_key", "base_url", "mcp"}}}},
        {"servers beat models", 5, with({{"models", "[]"}, {"mcp", "{}"}}), std::nullopt, true,
         {S::Stale{StaleReason::ManagedServers, {"models", "mcp"}}}},
        {"plain only", 5, with({{"plain", "no"}}), std::nullopt, true, {S::Stale{StaleReason::Settings, {"plain"}}}},
        {"not JSON compares as text", 5, with({{"plain", "yes "}}), std::nullopt, true,
         {S::Stale{StaleReason::Settings, {"plain"}}}},
    };
    // Missing settings alone give Partial, but one differing value makes it Stale. With `plain`
    // missing and `models` changed the result is Stale for ModelList, listing the missing name
    // first: {"plain", "models"}. When several classes differ, one reason is chosen by rank: the
    // key beats the base URL and the servers, and the servers beat the models.
    for (const auto& c : cases) {
        const auto built = c.builds ? std::expected<std::vector<ExpectedSetting>, std::string>(expected)
                                    : std::unexpected(std::string("no secret"));
        // Text that is not JSON is compared exactly, so `yes ` with a trailing space differs from
        // `yes`.
        EXPECT_EQ(profile_state(c.found, c.actual, built, c.probe_error), c.verdict) << c.name;
    }
    EXPECT_EQ(text(StaleReason::ManagedServers), "managed_servers");
    EXPECT_EQ((S{S::Stale{StaleReason::Settings, {}}}).state_text(), "stale");
    // A name that is not among the expected settings falls back to the plain class.
    EXPECT_EQ(class_of(expected, "nope"), C::Plain);
}

}  // namespace
}  // namespace ostrel::integration
