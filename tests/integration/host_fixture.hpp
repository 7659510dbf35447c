// What the re-apply and enrolment tests drive the real code with: scripted host adapters that
// record what they were asked, and a private home whose configuration names the test gateway,
// which mints tokens for a personal access token and serves the gateway profile.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/credential_home.hpp"
#include "integration/app_launch/lookup.hpp"
#include "integration/enrol/enrol.hpp"
#include "integration/host_app.hpp"
#include "integration/host_app/probe.hpp"
#include "net/client_fixture.hpp"
#include "support/gateway_identity_routes.hpp"
#include "support/scripted_listener.hpp"

namespace ostrel::testing {

using integration::HostAppError;
using integration::ProfileState;
using models::HostKind;

// An adapter whose probe answers `before` until an install succeeded and `after` from then on.
class FakeHost : public integration::HostApp {
public:
    // Members are initialised in the order they are declared, so label_ is built from the filled
    // name_ and not from the moved-from parameter. Moving label_ above name_ in the class would
    // make it read an unconstructed string.
    FakeHost(HostKind kind, std::string name, ProfileState before, ProfileState after = {ProfileState::Installed{}})
        : kind_(kind), name_(std::move(name)), label_(name_ + " install"), before_(std::move(before)),
          after_(std::move(after)) {}

    HostKind kind() const override { return kind_; }
    std::string_view display_name() const override { return name_; }
    // The answer depends on whether installs is empty, and install() records successes only, so a
    // failed install leaves the host in before_. Removal does not switch it back: after one
    // successful install the probe keeps reporting after_, even once remove_profile has run.
    integration::HostAppSnapshot probe(const integration::ProfileFacts& facts) const override {
        probes.push_back(facts.inputs.has_value());
        integration::HostAppSnapshot snapshot;
        snapshot.profile_state = installs.empty() ? before_ : after_;
        return snapshot;
    }
    // The empty braces make a successful result holding an empty list, not an error.
    std::expected<std::vector<integration::ExpectedSetting>, HostAppError> profile_keys(
        const integration::reapply::RenderedInputs&) const override {
        return {};
    }
    integration::InstalledState app_installed(const integration::AppLookup&) const override {
        return integration::InstalledState::Installed;
    }
    // The inputs are recorded before the scripted error is looked at, so a failing call still
    // shows up in generated. The returned path is made from the name, such as /profiles/Codex, and
    // nothing is written there.
    std::expected<integration::GeneratedProfile, HostAppError> generate_profile(
        const integration::reapply::RenderedInputs& inputs) const override {
        generated.push_back(inputs);
        if (generate_error) return std::unexpected(*generate_error);
        return integration::GeneratedProfile{"/profiles/" + name_, 1, "payload", "profile"};
    }
    std::expected<std::vector<std::string>, HostAppError> install_profile(const std::filesystem::path& profile) const override {
        return install(profile, false);
    }
    std::expected<std::vector<std::string>, HostAppError> install_profile_unattended(
        const std::filesystem::path& profile) const override {
        return install(profile, true);
    }
    std::string_view install_action_label() const override { return label_; }
    // The count goes up whatever the scripted outcome is, so a test can tell a removal that failed
    // from one that was not tried.
    std::expected<integration::RemovalOutcome, HostAppError> remove_profile() const override {
        ++removals;
        return removal;
    }
    integration::AppKind app_kind() const override { return integration::AppKind::DesktopApp; }
    HostKind profile_kind() const override { return kind_; }
    std::string_view description() const override { return ""; }
    std::string_view icon() const override { return ""; }
    integration::ConfigFormat config_format() const override { return integration::ConfigFormat::Json; }
    std::string_view download_url() const override { return ""; }

    std::optional<HostAppError> generate_error;
    std::optional<HostAppError> install_error;
    std::vector<std::string> notes;
    // Unless a test scripts something else, removal succeeds and reports that there was nothing to
    // remove.
    std::expected<integration::RemovalOutcome, HostAppError> removal{
        integration::RemovalOutcome{integration::RemovalOutcome::NothingPresent{}}};

    // What the adapter was asked, in order.
    mutable std::vector<bool> probes;  // whether the facts carried inputs
    // The recorders are mutable because the adapter methods that fill them are const.
    mutable std::vector<integration::reapply::RenderedInputs> generated;
    // This list also drives probe(): its first entry switches the reported state from before_ to
    // after_.
    mutable std::vector<std::pair<std::filesystem::path, bool>> installs;  // path, unattended
    mutable int removals = 0;

private:
    // Both install entry points end here and differ only in the flag they record. A scripted error
    // returns before the call is recorded, so an entry in installs means an install that
    // succeeded.
    std::expected<std::vector<std::string>, HostAppError> install(const std::filesystem::path& profile,
                                                                  bool unattended) const {
        if (install_error) return std::unexpected(*install_error);
        installs.emplace_back(profile, unattended);
        return notes;
    }

    HostKind kind_;
    std::string name_;
    std::string label_;
    ProfileState before_;
    ProfileState after_;
};

inline const ProfileState kStale{ProfileState::Stale{integration::StaleReason::ProxyPort, {"base_url"}}};
inline const ProfileState kAbsent{ProfileState::Absent{}};
inline const ProfileState kCurrent{ProfileState::Installed{}};

// One scripted adapter per host app of the catalogue, none installed yet.
struct FakeHosts {
    // With after left at its default, each of these hosts turns from absent to installed on its
    // first successful install.
    FakeHost desktop{HostKind::ClaudeDesktop, "Claude Desktop", kAbsent};
    FakeHost codex{HostKind::Codex, "Codex", kAbsent};
    FakeHost opencode{HostKind::OpenCode, "OpenCode", kAbsent};
    FakeHost opencode_cli{HostKind::OpenCodeCli, "OpenCode CLI", kAbsent};
    FakeHost hermes{HostKind::Hermes, "Hermes", kAbsent};

    // The adapters in the registered catalogue's order, with the kinds the build leaves out.
    integration::enrol::Catalogue catalogue(std::vector<HostKind> excluded = {}) const {
        // The catalogue holds pointers to this object's members, so the FakeHosts must outlive it
        // and stay in place. Hermes comes before the two OpenCode entries here although it is
        // declared last; tests that compare order depend on this list, not on the declarations.
        return {{&desktop, &codex, &hermes, &opencode, &opencode_cli}, std::move(excluded)};
    }
};

// The test gateway behind a configuration that signs in with a PAT; its profile lists one
// model per protocol. HostContext gives the host operations this home, a proxy port nothing
// listens on and a canary loopback secret.
class HostHome : public HttpClientFixture {
protected:
    static constexpr std::string_view kSecret = "loopback-canary-5f1e";

    // The base fixture has to be set up first, since the configuration written below contains the
    // gateway's address. The token file gets a trailing newline that is not part of kPat.
    void SetUp() override {
        HttpClientFixture::SetUp();
        home.write_pat(std::string(kPat) + "\n");
        home.config(gateway.base_url(), "~/pat.txt", false);
        // The handler ignores the request, so it answers whatever token is sent. A test that cares
        // which one was presented has to look at the recorded requests.
        gateway.route("POST", "/v1/auth/ostrel/pat", [](const RecordedRequest&) {
            return Response::json(200, {{"token", unsigned_jwt({{"sub", "ada"}})}, {"ttl", 3600}});
        });
        // The top-level model list is the union of the two providers' lists and has to be kept in
        // step with them when a model is added.
        gateway.route("GET", "/v1/ostrel/profile", [](const RecordedRequest&) {
            return Response::json(
                200, {{"inference_gateway_base_url", "https://inference.test"},
                      {"auth_scheme", "bearer"},
                      {"models", {"claude-sonnet", "gpt-5"}},
                      {"providers",
                       {{{"name", "anthropic"}, {"credential", "a"}, {"clients", {"claude"}}, {"configured", true}, {"models", {"claude-sonnet"}}},
                        {{"name", "openai"}, {"credential", "o"}, {"clients", {"openai"}}, {"configured", true}, {"models", {"gpt-5"}}}}}});
        });
    }

    // Home, XDG and PATH entries all point below the private home, so lookups through them find
    // neither the developer's own settings nor host programs installed on the machine.
    std::map<std::string, std::string, std::less<>> variables() const {
        return {{"HOME", (home.dir / "home").string()},
                {"XDG_CACHE_HOME", (home.dir / "cache").string()},
                {"XDG_CONFIG_HOME", (home.dir / "config").string()},
                {"XDG_DATA_HOME", (home.dir / "data").string()},
                {"XDG_DATA_DIRS", (home.dir / "share").string()},
                {"XDG_STATE_HOME", (home.dir / "state").string()},
                {"XDG_RUNTIME_DIR", (home.dir / "run").string()},
                {"PATH", (home.dir / "bin").string()},
                {brand::env_var("CONFIG"), home.config_path().string()}};
    }
    platform::Environment env() const { return platform::Environment(variables()); }

    // The parameter hides the fixture's member of the same name, so a test can pass the closed
    // port or one it listens on itself. The lookup and the context each get their own Environment,
    // built from the same variables.
    integration::HostContext host_context(std::uint16_t port) {
        return integration::HostContext{
            .endpoint = proxy::handle::LoopbackEndpoint{port, std::string(kSecret), false},
            .install_id = "install-ours",
            .registry = nullptr,
            .lookup = std::make_shared<integration::AppLookup>(env()),
            .http = make_client(),
            .blocking = runtime.blocking_executor(),
            .env = env(),
        };
    }

    static constexpr std::string_view kPat = "ostrel_pat_0123456789abcdef";
    CredentialHome home;
    // Picked while the fixture is constructed, so it is already usable in a derived fixture's
    // SetUp.
    std::uint16_t port = closed_port();
};

}  // namespace ostrel::testing
