// The Agents tab's actions through the page harness: restart with an adapter that records quit,
// reopen and probe (no desktop app runs here), and the model filter and on/off preference
// against the test gateway's identity routes with a cached gateway token.
#include "gui/hosts/handlers/handle_host.hpp"

#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/cache.hpp"
#include "auth/credential.hpp"
#include "auth/identity.hpp"
#include "basedirs.hpp"
#include "config/file.hpp"
#include "gui/support/page_harness.hpp"
#include "registrations.hpp"
#include "support/log_capture.hpp"
#include "support/gateway_identity_routes.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::gui::hosts::handlers {
namespace {

using ipc_runtime::ErrorCode;
using ipc_runtime::ErrorScope;
using ipc_runtime::OstrelError;
using J = json::Value;
using Calls = std::vector<std::string>;

// One value serves three checks: it is stored as the cached token, expected back in the
// Authorization header, and searched for in the activity lines, where it must not turn up.
constexpr std::string_view kCachedGatewayToken = "gateway-token-canary-77";

// Records quit, open and probe in the order they happen (the reopen runs on the blocking pool).
class RestartAdapter : public testing::FakeAdapter {
public:
    using FakeAdapter::FakeAdapter;

    // The call is recorded before quit_error is looked at, so a refused quit still shows up in
    // calls().
    std::expected<void, integration::HostAppError> quit_app() const override {
        record("quit");
        if (quit_error) return std::unexpected(*quit_error);
        return {};
    }
    std::expected<void, integration::HostAppError> open_app() const override {
        record("open");
        return FakeAdapter::open_app();
    }
    integration::HostAppSnapshot probe(const integration::ProfileFacts& facts) const override {
        record("probe");
        return FakeAdapter::probe(facts);
    }
    // Returns a copy made under the lock, so a test can compare the list while the blocking pool
    // may still be adding to it.
    Calls calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }

    // Empty means the quit succeeds. The mutex does not cover this field, so set it before sending
    // the restart.
    std::optional<integration::HostAppError> quit_error;

private:
    // const because the overrides that call it are const, which is also why the mutex and the list
    // are mutable.
    void record(std::string call) const {
        const std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    mutable Calls calls_;
};

class HostActions : public testing::PageHarness {
protected:
    HostActions() {
        app::register_entry();
        adapters = {&codex};
        // The 200 ms delay leaves a gap between the answer and the reopen. The restart test needs
        // that gap to see "quit" recorded alone; with no delay, "open" could already be in the
        // list.
        handlers.handle_host = [](GuiApp& app, HostEvent event) {
            handle_host(app, std::move(event), {.reopen_delay = std::chrono::milliseconds(200)});
        };
        // The init-capture copies the handler in place before the assignment, so inner is the
        // earlier handler and not this wrapper. A SyncRequested is counted and ends here with an
        // empty optional, so no real sync starts; other events pass through unchanged.
        handlers.handle_request = [this, inner = handlers.handle_request](GuiApp& app, UiEvent event) {
            if (event.as<ui_event::SyncRequested>()) {
                ++syncs;
                return std::optional<UiEvent>();
            }
            return inner(app, std::move(event));
        };
        testing::add_identity_routes(gateway);
        gateway.start();
    }

    // A configuration naming the test gateway and a PAT, and a cached gateway token for them.
    void sign_in() {
        // Needs the scratch HOME of the harness: the configuration names ~/pat.txt while the file
        // is written to dir / "pat.txt", so the two must be the same place.
        const auto file = *basedirs::config_file_path();
        std::filesystem::create_directories(file.parent_path());
        const auto text = fmt::format("gateway_url = \"{}\"\n[pat]\nfile = \"~/pat.txt\"\n", gateway.base_url());
        testing::write_file(file, text);
        testing::write_file(dir / "pat.txt", "ostrel_pat_0123456789abcdef\n");
        const auto config = *config::Config::parse(text);
        // The token is stored together with the identity of the credential in this configuration,
        // so the binding has to be computed from the same parsed text that was written to disk. A
        // failed ASSERT here leaves sign_in() but not the test that called it.
        const auto binding = auth::credential_identity(config, {});
        ASSERT_TRUE(binding) << binding.error().text();
        ASSERT_TRUE(auth::cache::store_entry(config, gateway.base_url(),
                                             auth::HelperOutput{std::string(kCachedGatewayToken), 3600, {}}, *binding));
    }

    // Sends `cmd` and delivers until it is answered.
    J answer(std::uint64_t id, std::string_view cmd, const J& args) {
        send(id, cmd, args);
        // EXPECT and not ASSERT, because a fatal assertion cannot return from a function with a
        // result. If no answer comes, the null value returned makes the caller's comparison fail
        // as well.
        EXPECT_TRUE(deliver_until([&] { return reply(id).has_value(); })) << cmd;
        return reply(id).value_or(J());
    }
    // Builds the expected reply with the same emit::reply_payload that shapes real replies, so
    // tests compare whole payloads and not single fields.
    static J failure(ErrorScope scope, ErrorCode code, std::string message) {
        return emit::reply_payload(std::unexpected(OstrelError::of(scope, code, std::move(message))));
    }
    static J ok(J value) { return emit::reply_payload(std::move(value)); }
    bool has_line(const std::string& line) const {
        const auto lines = activity_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    RestartAdapter codex{HostKind::Codex, "Codex"};
    testing::TestGateway gateway;
    int syncs = 0;  // SyncRequested events taken
};

TEST_F(HostActions, ARestartAnswersAtOnceThenReopensAndProbes) {
    EXPECT_EQ(answer(1, "agent.restart", J{{"hostId", "codex"}}), ok(J{{"restarted", true}}));
    EXPECT_EQ(codex.calls(), Calls{"quit"}) << "answered before the reopen";
    EXPECT_EQ(activity_lines().back(), "[codex] quit Codex to restart it");

    // The wait ends on the last line of the sequence, which is logged once the probe has a result,
    // so the list of calls can be compared in full right after it.
    ASSERT_TRUE(deliver_until([&] { return has_line("[codex] re-verify complete — profile not installed, process state "
                                                    "unknown (enumeration failed)"); }));
    EXPECT_EQ(codex.calls(), (Calls{"quit", "open", "probe"}));
    EXPECT_TRUE(has_line("[codex] re-verifying profile and process"));
}

TEST_F(HostActions, AFailedReopenIsOnlyLoggedAndTheProbeStillFollows) {
    // Makes the reopen fail while the quit still succeeds. The reply stays a success because it is
    // sent before the reopen is tried.
    codex.opening = std::unexpected(integration::HostAppError{integration::HostAppError::NotOpenable{}});
    const testing::LogCapture capture;
    EXPECT_EQ(answer(1, "agent.restart", J{{"hostId", "codex"}}), ok(J{{"restarted", true}}));
    // Three calls means quit, open and probe, so reaching that count already shows that the failed
    // open did not stop the probe.
    ASSERT_TRUE(deliver_until([&] { return codex.calls().size() == 3; }));
    const auto failed = capture.with_message("relaunch failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("host"), "codex");
    EXPECT_EQ(failed[0].field("error"), integration::HostAppError{integration::HostAppError::NotOpenable{}}.text());
    EXPECT_EQ(page_events("error").size(), 0u);
}

TEST_F(HostActions, AQuitFailureIsAnsweredAndNothingIsReopened) {
    codex.quit_error = integration::HostAppError{integration::HostAppError::Install{"it refused"}};
    // The adapter's own text, "it refused", is set into a sentence that tells the user what to do.
    // The same sentence must reach the reply, the page's error event and the activity log.
    const auto message = "could not quit Codex: it refused — quit it yourself and open it again";
    EXPECT_EQ(answer(1, "agent.restart", J{{"hostId", "codex"}}), failure(ErrorScope::Host, ErrorCode::Internal, message));
    EXPECT_EQ(page_events("error").back().payload, J(OstrelError::of(ErrorScope::Host, ErrorCode::Internal, message)));
    EXPECT_EQ(activity_lines().back(), message);
    EXPECT_EQ(codex.calls(), Calls{"quit"});
}

TEST_F(HostActions, TheModelFilterGoesToTheGatewayAndResyncs) {
    sign_in();
    struct Case {
        J protocols;  // null: left out
        std::string line;
        std::string body;
    };
    // An empty list and a missing list mean different things: [] is sent on as [] and allows all
    // models, while a left-out key is sent as null and returns the host to its default.
    const std::vector<Case> cases = {
        {J{"openai", "claude"}, "[codex] model filter → openai, claude",
         R"({"host_id":"codex","model_protocols":["openai","claude"]})"},
        {J::array(), "[codex] model filter → all models", R"({"host_id":"codex","model_protocols":[]})"},
        {J(nullptr), "[codex] model filter cleared (host default)", R"({"host_id":"codex","model_protocols":null})"},
    };
    // Counts the rounds as well as naming the request: after round n the gateway has seen n filter
    // requests and n syncs were asked for, which the checks below rely on.
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        J args{{"hostId", "codex"}};
        if (!c.protocols.is_null()) args["protocols"] = c.protocols;
        EXPECT_EQ(answer(++id, "host.model-filter.set", args), ok(J{{"host_id", "codex"}}));
        const auto lines = activity_lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], c.line);
        EXPECT_EQ(lines.back(), "[codex] model filter saved; re-syncing");
        const auto sent = gateway.requests_to("/v1/ostrel/profile/host-model-filter");
        ASSERT_EQ(sent.size(), id);
        EXPECT_EQ(sent.back().body, c.body);
        EXPECT_EQ(sent.back().headers.get("authorization"), "Bearer " + std::string(kCachedGatewayToken));
        // The reply may be seen before the sync request is handled, so one more delivery drains
        // the queue before the count is compared.
        deliver();
        EXPECT_EQ(syncs, static_cast<int>(id));
    }
}

TEST_F(HostActions, TheEnabledPreferenceOfALeftOutKindStillReachesTheGateway) {
    sign_in();
    // The fixture lists an adapter for codex alone, so codex-cli has none here. The preference
    // belongs to the account and is sent without one.
    EXPECT_EQ(answer(1, "host.enabled.set", J{{"hostId", "codex-cli"}, {"enabled", false}}),
              ok(J{{"host_id", "codex-cli"}, {"enabled", false}}));
    const auto lines = activity_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "[codex-cli] turning off for this account");
    EXPECT_EQ(lines.back(), "[codex-cli] enable preference saved; re-syncing");
    const auto sent = gateway.requests_to("/v1/ostrel/profile/enabled_hosts");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"host_id":"codex-cli","enabled":false})");
    deliver();
    EXPECT_EQ(syncs, 1);
}

TEST_F(HostActions, AGatewayFailureIsAnsweredWithoutASync) {
    sign_in();
    // Replaces the working answers of both routes with a 500 whose message, "boom", must come out
    // at the end of each error text.
    for (const auto* path : {"/v1/ostrel/profile/host-model-filter", "/v1/ostrel/profile/enabled_hosts"})
        gateway.route("POST", path,
                      [](const testing::RecordedRequest&) { return testing::Response::json(500, {{"message", "boom"}}); });
    const auto filter = answer(1, "host.model-filter.set", J{{"hostId", "codex"}, {"protocols", J::array()}});
    const auto filter_text =
        "[codex] model filter update failed: gateway: gateway returned status 500 from host-model-filter: boom";
    EXPECT_EQ(filter, failure(ErrorScope::Host, ErrorCode::Internal, filter_text));
    EXPECT_EQ(activity_lines().back(), filter_text);

    const auto enabled = answer(2, "host.enabled.set", J{{"hostId", "opencode"}, {"enabled", true}});
    EXPECT_EQ(activity_lines()[activity_lines().size() - 2], "[opencode] turning on for this account");
    const auto enabled_text =
        "[opencode] enable preference update failed: gateway: gateway returned status 500 from enabled-hosts: boom";
    EXPECT_EQ(enabled, failure(ErrorScope::Host, ErrorCode::Internal, enabled_text));
    EXPECT_EQ(page_events("error").size(), 2u);
    // Gives a wrongly queued sync the chance to arrive; without this delivery a count of zero
    // would prove little.
    deliver();
    EXPECT_EQ(syncs, 0);
    for (const auto& line : activity_lines()) EXPECT_EQ(line.find(kCachedGatewayToken), std::string::npos) << line;
}

TEST_F(HostActions, WithoutACachedTokenNothingIsSent) {
    // sign_in() is left out on purpose. The action stops at the missing token, before a request is
    // made, so the gateway's record stays empty.
    EXPECT_EQ(answer(1, "host.enabled.set", J{{"hostId", "codex"}, {"enabled", true}}),
              failure(ErrorScope::Host, ErrorCode::Internal, "[codex] enable preference update failed: not authenticated"));
    EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(HostActions, AnInstallBeforeAnyGenerationIsRefusedAndNothingRuns) {
    // No profile was generated in this test, so no path can match the last generated one and the
    // request is refused as invalid arguments.
    EXPECT_EQ(answer(1, "host.profile.install", J{{"hostId", "codex"}, {"path", "/tmp/p.json"}}),
              failure(ErrorScope::Internal, ErrorCode::InvalidArgs,
                      "install profile: path is not the profile last generated for this host"));
    EXPECT_FALSE(has_line("[codex] installing /tmp/p.json…"));
    // Runs whatever the refusal might have queued, so that an empty call list also rules out a
    // later probe.
    deliver();
    EXPECT_EQ(codex.calls(), Calls{}) << "no install and no follow-up probe";
}

}  // namespace
}  // namespace ostrel::gui::hosts::handlers
