// The page's command table through the real bus and dispatcher: each request goes in as the
// page's JSON text and comes back as the reply the page receives, or as the UI event it posted
// with the request's reply target (the events are inspected, not handled).
#include "gui/command/general.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brand.hpp"
#include "buildinfo.hpp"
#include "drive/status.hpp"
#include "gui/server_marketplace.hpp"
#include "gui/support/page_harness.hpp"
#include "support/log_capture.hpp"

namespace ostrel::gui {
namespace {

namespace e = ui_event;
namespace he = host_event;
using Posted = std::vector<std::string>;

// "{name} {payload facts}", with " ^" when it carries `expected` as its reply target and " ^?"
// when it carries another.
std::string describe_posted(const UiEvent& event, const ReplyTarget& expected) {
    std::string out(event.name());
    ReplyTo reply_to;
    const auto mark = [&](const auto& e) {
        if constexpr (requires { e.reply_to; }) reply_to = e.reply_to;
    };
    std::visit(
        [&](const auto& ev) {
            using E = std::decay_t<decltype(ev)>;
            mark(ev);
            if constexpr (std::is_same_v<E, e::LoginRequested>) {
                out += fmt::format(" {} [{}]", ev.token, ev.gateway);
            } else if constexpr (std::is_same_v<E, e::SessionLoginRequested>) {
                out += fmt::format(" [{}] {}", ev.gateway, ev.keep_signed_in);
            } else if constexpr (std::is_same_v<E, e::SetGatewayRequested>) {
                out += fmt::format(" [{}]", ev.url);
            } else if constexpr (std::is_same_v<E, e::McpAuthProbeRequested>) {
                out += " " + ev.server_id.value_or("none");
            } else if constexpr (std::is_same_v<E, e::CancelInFlight>) {
                out += fmt::format(" {}", ev.scope);
            } else if constexpr (requires { ev.host_id; }) {
                out += fmt::format(" {}", models::host_kind::id(ev.host_id));
            } else if constexpr (std::is_same_v<E, e::Host>) {
                out += "." + std::string(ev.event.name());
                std::visit(
                    [&](const auto& h) {
                        using H = std::decay_t<decltype(h)>;
                        mark(h);
                        if constexpr (requires { h.host_id; }) out += fmt::format(" {}", models::host_kind::id(h.host_id));
                        if constexpr (std::is_same_v<H, he::ProbeRequested>)
                            out += h.cause == ProbeCause::Manual ? " Manual" : " Tick";
                        if constexpr (std::is_same_v<H, he::ProfileInstallRequested>) out += " " + h.path;
                        if constexpr (std::is_same_v<H, he::EnabledSetRequested>) out += fmt::format(" {}", h.enabled);
                        if constexpr (std::is_same_v<H, he::ModelFilterSetRequested>) {
                            std::vector<std::string_view> names;
                            for (auto p : h.protocols.value_or(std::vector<models::ModelProtocol>{}))
                                names.push_back(models::model_protocol::name(p));
                            out += h.protocols ? fmt::format(" {}", fmt::join(names, ",")) : " none";
                        }
                        if constexpr (std::is_same_v<H, he::PersonalKeyRequested>) {
                            const auto& op = h.op.value;
                            if (std::holds_alternative<he::PersonalKeyOp::List>(op)) out += " list";
                            if (const auto* set = std::get_if<he::PersonalKeyOp::Set>(&op))
                                out += fmt::format(" set {} {} {}", set->provider, set->key, set->label.value_or("-"));
                            if (const auto* remove = std::get_if<he::PersonalKeyOp::Remove>(&op))
                                out += " remove " + remove->provider;
                        }
                    },
                    ev.event.value);
            }
        },
        event.value);
    if (reply_to) out += *reply_to == expected ? " ^" : " ^?";
    return out;
}

json::Value ok(json::Value value) { return json::Value{{"ok", true}, {"value", std::move(value)}}; }
json::Value refused(ipc_runtime::ErrorScope scope, ipc_runtime::ErrorCode code, std::string message) {
    return emit::reply_payload(std::unexpected(ipc_runtime::OstrelError::of(scope, code, std::move(message))));
}
json::Value invalid_args(std::string message) {
    return refused(ipc_runtime::ErrorScope::Internal, ipc_runtime::ErrorCode::InvalidArgs, std::move(message));
}
json::Value not_available(std::string_view cmd) {
    return refused(ipc_runtime::ErrorScope::Internal, ipc_runtime::ErrorCode::Internal,
                   fmt::format("{}: not available in this build", cmd));
}
json::Value unknown(std::string_view cmd) {
    return refused(ipc_runtime::ErrorScope::Internal, ipc_runtime::ErrorCode::NotFound,
                   fmt::format("unknown command: {}", cmd));
}
// The reader's own text for `v` read as T.
template <class T>
std::string reader_text(const json::Value& v) {
    return json::read<T>(v).error().text();
}

class CommandTable : public testing::PageHarness {
protected:
    struct Row {
        std::string cmd;
        json::Value args;
        std::optional<json::Value> reply;  // none: deferred, no reply now
        Posted posted;
    };

    // Sends each row as a request of its own and compares the reply and the posted events.
    void check(const std::vector<Row>& rows) {
        for (const auto& row : rows) {
            const auto id = ++next_id;
            scripts.clear();
            send(id, row.cmd, row.args);
            Posted posted;
            for (const auto& event : sink.take_all())
                posted.push_back(describe_posted(event, ReplyTarget{kPageMount, id}));
            const auto context = fmt::format("{} {}", row.cmd, row.args.dump());
            EXPECT_EQ(reply(id), row.reply) << context;
            EXPECT_EQ(posted, row.posted) << context;
            EXPECT_TRUE(page_events("error").empty()) << context;
        }
    }

    std::uint64_t next_id = 0;
};

using J = json::Value;
const J kNoArgs = J::object();

TEST_F(CommandTable, NamesMatchExactlyInTheTablesOrder) {
    const std::vector<std::string_view> expected = {
        "state.snapshot", "marketplace.list", "activity.recent", "setup.complete", "openConfigFolder",
        "openExternalUrl", "application.removalGuidance", "application.reveal", "quit", "gateway.set",
        "gateway.probe", "mcp.auth.probe", "login", "session.login", "logout", "system.purge", "system.disconnect",
        "device.action.dismiss", "profile.fetch", "sync", "validate", "update.check", "update.install",
        "update.restart", "settings.get", "cancel", "host.probe", "host.profile.generate", "host.profile.install",
        "host.model-filter.set", "host.enabled.set", "personalKeys.list", "personalKeys.set",
        "personalKeys.remove", "cowork.sessions", "cowork.chooseSession", "host.proxy.probe", "agent.uninstall",
        "agent.openConfig", "agent.enrol", "agent.restart", "agent.openDeviceManagement", "agent.revealProfile",
        "agent.open", "openLogFolder", "diagnostics.exportBundle", "proxy.resetSecret", "config.repairDir",
        "diagnostics.info", "drive.status", "drive.sync_now", "window.drag", "window.toggleMaximize"};
    const auto names = command::general::command_names();
    EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), expected);

    // Every listed name is known; near misses are not.
    for (const auto name : names) {
        scripts.clear();
        send(++next_id, name, kNoArgs);
        const auto answer = reply(next_id);
        EXPECT_NE(answer, unknown(name)) << name;
        sink.take_all();
    }
    check({
        {"state.snapshot ", kNoArgs, unknown("state.snapshot "), {}},
        {"State.snapshot", kNoArgs, unknown("State.snapshot"), {}},
        {" sync", kNoArgs, unknown(" sync"), {}},
        {"sync.", kNoArgs, unknown("sync."), {}},
        {"", kNoArgs, unknown(""), {}},
    });
}

TEST_F(CommandTable, CommandsAnswerOrPostTheirEventsWithTheReplyTarget) {
    using S = ipc_runtime::ErrorScope;
    using C = ipc_runtime::ErrorCode;
    const J host_error = invalid_args(reader_text<models::HostKind>(J("Codex")));
    check({
        // Read-style commands ignore their arguments.
        {"setup.complete", J{{"x", 1}}, ok(J::object()), {"SetupComplete"}},
        {"openConfigFolder", nullptr, ok(J::object()), {"OpenConfigFolder"}},
        {"application.reveal", kNoArgs, ok(J::object()), {"RevealApplication"}},
        {"quit", kNoArgs, ok(J::object()), {"Quit"}},
        {"update.restart", kNoArgs, ok(nullptr), {"UpdateRestartRequested"}},
        {"window.drag", kNoArgs, ok(J::object()), {}},
        {"window.toggleMaximize", kNoArgs, ok(J::object()), {}},
        {"agent.openDeviceManagement", kNoArgs, invalid_args("Device Management is a macOS settings pane"), {}},
        // Later work answers that it is not here, after its arguments were read.
        {"openExternalUrl", J{{"url", "javascript:alert(1)"}},
         invalid_args("refusing to open non-https url: javascript:alert(1)"), {}},
        {"openExternalUrl", kNoArgs, invalid_args("missing field `url`"), {}},
        {"cowork.sessions", kNoArgs, ok(J{{"sessions", J::array()}}), {}},
        {"cowork.chooseSession", J{{"path", "/s"}}, invalid_args("/s is not one of this computer's Cowork org sessions"), {}},
        {"cowork.chooseSession", J{{"path", 1}}, invalid_args(reader_text<std::string>(J(1))), {}},
        {"agent.revealProfile", J{{"hostId", "codex"}},
         refused(ipc_runtime::ErrorScope::Host, ipc_runtime::ErrorCode::NotFound,
                 "no profile has been generated for this agent yet"),
         {}},
        {"agent.revealProfile", J{{"hostId", "Codex"}}, host_error, {}},
        // Deferred requests without arguments.
        {"gateway.probe", nullptr, std::nullopt, {"GatewayProbeRequested ^"}},
        {"logout", kNoArgs, std::nullopt, {"LogoutRequested ^"}},
        {"system.purge", kNoArgs, std::nullopt, {"PurgeRequested ^"}},
        {"system.disconnect", kNoArgs, std::nullopt, {"DisconnectRequested ^"}},
        {"profile.fetch", kNoArgs, std::nullopt, {"ProfileFetchRequested ^"}},
        {"sync", kNoArgs, std::nullopt, {"SyncRequested ^"}},
        {"validate", J{{"fast", true}}, std::nullopt, {"ValidateRequested ^"}},
        {"update.check", kNoArgs, std::nullopt, {"UpdateCheckRequested ^"}},
        {"update.install", kNoArgs, std::nullopt, {"UpdateInstallRequested ^"}},
        {"settings.get", kNoArgs, std::nullopt, {"SettingsReadRequested ^"}},
        {"openLogFolder", kNoArgs, std::nullopt, {"OpenLogDirectory ^"}},
        {"diagnostics.exportBundle", kNoArgs, std::nullopt, {"ExportDiagnosticBundle ^"}},
        {"proxy.resetSecret", kNoArgs, std::nullopt, {"ProxySecretResetRequested ^"}},
        {"config.repairDir", kNoArgs, std::nullopt, {"ConfigDirRepairRequested ^"}},
        {"host.proxy.probe", kNoArgs, std::nullopt, {"Host.ProxyProbeRequested ^"}},
        {"personalKeys.list", J{{"credential", 5}}, std::nullopt, {"Host.PersonalKeyRequested list ^"}},
        // The gateway URL: blanks refused, otherwise posted as given.
        {"gateway.set", J{{"url", " \t "}}, refused(S::Gateway, C::InvalidArgs, "gateway url is empty"), {}},
        {"gateway.set", J{{"url", " https://gw.example "}}, std::nullopt, {"SetGatewayRequested [ https://gw.example ] ^"}},
        {"gateway.set", J{{"url", 5}}, invalid_args(reader_text<std::string>(J(5))), {}},
        {"gateway.set", nullptr, invalid_args("invalid type: null, expected struct GatewaySetArgs"), {}},
        // Sign-in.
        {"login", J{{"token", "  "}}, refused(S::Identity, C::InvalidArgs, "PAT is empty"), {}},
        {"login", J{{"token", ""}}, refused(S::Identity, C::InvalidArgs, "PAT is empty"), {}},
        {"login", kNoArgs, invalid_args("missing field `token`"), {}},
        {"login", J{{"token", "pat-1"}, {"gateway", nullptr}}, std::nullopt, {"LoginRequested pat-1 [] ^"}},
        {"login", J{{"token", "pat-1"}, {"gateway", "https://g"}}, std::nullopt, {"LoginRequested pat-1 [https://g] ^"}},
        {"session.login", kNoArgs, std::nullopt, {"SessionLoginRequested [] false ^"}},
        {"session.login", J{{"gateway", "https://g"}, {"keep_signed_in", true}}, std::nullopt,
         {"SessionLoginRequested [https://g] true ^"}},
        {"session.login", J{{"keepSignedIn", true}, {"keep_signed_in", nullptr}}, std::nullopt,
         {"SessionLoginRequested [] false ^"}},
        {"session.login", J{{"keep_signed_in", "yes"}}, invalid_args(reader_text<bool>(J("yes"))), {}},
        // MCP sign-in probe: an unreadable record or an invalid id still probes, without an id.
        {"mcp.auth.probe", J{{"serverId", "linear"}}, std::nullopt, {"McpAuthProbeRequested linear ^"}},
        {"mcp.auth.probe", J{{"serverId", 5}}, std::nullopt, {"McpAuthProbeRequested none ^"}},
        {"mcp.auth.probe", J{{"serverId", "   "}}, std::nullopt, {"McpAuthProbeRequested none ^"}},
        {"mcp.auth.probe", nullptr, std::nullopt, {"McpAuthProbeRequested none ^"}},
        // Cancel scopes.
        {"cancel", kNoArgs, std::nullopt, {"CancelInFlight 255 ^"}},
        {"cancel", J{{"scope", "all"}}, std::nullopt, {"CancelInFlight 255 ^"}},
        {"cancel", J{{"scope", nullptr}}, std::nullopt, {"CancelInFlight 255 ^"}},
        {"cancel", J{{"scope", "sync"}}, std::nullopt, {"CancelInFlight 0 ^"}},
        {"cancel", J{{"scope", "login"}}, std::nullopt, {"CancelInFlight 1 ^"}},
        {"cancel", J{{"scope", "gateway"}}, std::nullopt, {"CancelInFlight 3 ^"}},
        {"cancel", J{{"scope", "gateway-probe"}}, std::nullopt, {"CancelInFlight 3 ^"}},
        {"cancel", J{{"scope", "Sync"}}, invalid_args("unknown cancel scope: Sync"), {}},
        {"cancel", J{{"scope", "set-gateway"}}, invalid_args("unknown cancel scope: set-gateway"), {}},
        // Hosts: exactly the seven ids.
        {"host.probe", J{{"hostId", "codex"}}, std::nullopt, {"Host.ProbeRequested codex Manual ^"}},
        {"host.probe", J{{"hostId", "Codex"}}, host_error, {}},
        {"host.probe", J{{"host_id", "codex"}}, invalid_args("missing field `hostId`"), {}},
        {"host.profile.generate", J{{"hostId", "hermes"}}, std::nullopt, {"Host.ProfileGenerateRequested hermes ^"}},
        {"host.profile.install", J{{"hostId", "opencode"}, {"path", "/tmp/p.json"}}, std::nullopt,
         {"Host.ProfileInstallRequested opencode /tmp/p.json ^"}},
        {"host.profile.install", J{{"hostId", "opencode"}}, invalid_args("missing field `path`"), {}},
        {"host.model-filter.set", J{{"hostId", "codex"}, {"protocols", J::array({"openai", "claude"})}}, std::nullopt,
         {"Host.ModelFilterSetRequested codex openai,claude ^"}},
        {"host.model-filter.set", J{{"hostId", "codex"}, {"protocols", nullptr}}, std::nullopt,
         {"Host.ModelFilterSetRequested codex none ^"}},
        {"host.model-filter.set", J{{"hostId", "codex"}, {"protocols", J::array({"cobol"})}},
         invalid_args(reader_text<models::ModelProtocol>(J("cobol"))), {}},
        {"host.enabled.set", J{{"hostId", "codex-cli"}, {"enabled", false}}, std::nullopt,
         {"Host.EnabledSetRequested codex-cli false ^"}},
        {"host.enabled.set", J{{"hostId", "codex-cli"}}, invalid_args("missing field `enabled`"), {}},
        {"agent.uninstall", J{{"hostId", "claude-code"}}, std::nullopt, {"AgentUninstall claude-code ^"}},
        {"agent.openConfig", J{{"hostId", "opencode-cli"}}, std::nullopt, {"AgentOpenConfig opencode-cli ^"}},
        {"agent.enrol", J{{"hostId", "claude-desktop"}}, std::nullopt, {"AgentEnrol claude-desktop ^"}},
        {"agent.open", J{{"hostId", "hermes"}}, std::nullopt, {"AgentOpen hermes ^"}},
        {"agent.open", J{{"hostId", "claude"}}, invalid_args(reader_text<models::HostKind>(J("claude"))), {}},
        {"agent.restart", J{{"hostId", "codex"}}, std::nullopt, {"Host.RestartRequested codex ^"}},
        // Personal keys: set needs the key; remove keeps only the credential.
        {"personalKeys.set", J{{"credential", "openai"}}, invalid_args("apiKey is required"), {}},
        {"personalKeys.set", J{{"credential", "openai"}, {"apiKey", nullptr}}, invalid_args("apiKey is required"), {}},
        {"personalKeys.set", J{{"credential", "openai"}, {"apiKey", "k-1"}, {"label", "work"}}, std::nullopt,
         {"Host.PersonalKeyRequested set openai k-1 work ^"}},
        {"personalKeys.set", J{{"apiKey", "k-1"}}, invalid_args("missing field `credential`"), {}},
        {"personalKeys.remove", J{{"credential", "openai"}, {"apiKey", "k-1"}, {"label", "x"}}, std::nullopt,
         {"Host.PersonalKeyRequested remove openai ^"}},
    });
}

TEST_F(CommandTable, ActivityRecentKeepsItsBoundsAndFallsBackToItsDefaults) {
    for (int n = 0; n < 600; ++n) app().log_info(fmt::format("line {}", n));
    const auto entries = [this](const J& args) {
        send(++next_id, "activity.recent", args);
        const auto answer = reply(next_id);
        EXPECT_TRUE(answer && answer->at("ok").get<bool>());
        return answer ? answer->at("value").at("entries") : J();
    };
    const auto all = entries(J{{"limit", 2000}});
    ASSERT_EQ(all.size(), 600u);
    EXPECT_EQ(all.back().at("line"), "line 599");
    EXPECT_EQ(all.front().at("line"), "line 0");
    EXPECT_EQ(entries(kNoArgs).size(), 500u);
    EXPECT_EQ(entries(J{{"limit", "ten"}}).size(), 500u);
    EXPECT_EQ(entries(nullptr).size(), 500u);
    EXPECT_EQ(entries(J{{"limit", 0}}), J::array());
    const auto three = entries(J{{"limit", 3}});
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0], all[597]);
    EXPECT_EQ(three[2], all[599]);
    // Above the cap counts as the cap: the ring holds fewer, so all of it.
    EXPECT_EQ(entries(J{{"limit", 5000}}).size(), 600u);
}

TEST_F(CommandTable, McpProbeWithAnUnreadableRecordWarnsAndGoesOn) {
    const testing::LogCapture capture;
    send(1, "mcp.auth.probe", J{{"serverId", 5}});
    const auto warned = capture.with_message("malformed mcp.auth.probe args");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, obs::Level::Warn);
    EXPECT_EQ(warned[0].target, "nimbrel_ostrel::gui::command::general");
    EXPECT_EQ(warned[0].field("error"), reader_text<std::string>(J(5)));
    ASSERT_EQ(sink.take_all().size(), 1u);
}

TEST_F(CommandTable, LocalCommandsActOnTheStateTheDriveAndTheListing) {
    state::set_pending_device_action(app().state(), payload::DeviceAction::Purge);
    check({{"device.action.dismiss", kNoArgs, ok(J::object()), {"StateRefreshed"}}});
    EXPECT_EQ(state::snapshot(app().state()).pending_device_action, std::nullopt);

    auto& wake = context->drive()->wake();
    while (wake.try_take()) {
    }
    check({{"drive.sync_now", kNoArgs, ok(nullptr), {}}});
    EXPECT_TRUE(wake.try_take());

    check({{"state.snapshot", kNoArgs, ok(J(payload::StatePayload{})), {}}});
    EXPECT_EQ(publications, 1);

    const auto listing = server_marketplace::list_reply(*context, {});
    ASSERT_TRUE(listing);
    check({{"marketplace.list", kNoArgs, ok(*listing), {}}});

    // Without the state view the snapshot is not in this build.
    handlers.state_view = nullptr;
    restart_app();
    check({{"state.snapshot", kNoArgs, not_available("state.snapshot"), {}}});
}

TEST_F(CommandTable, TheSnapshotAndTheDriveStatusAnswerThroughTheProgramTable) {
    handlers.state_view = dispatch::program_handlers().state_view;
    restart_app();
    send(++next_id, "state.snapshot", kNoArgs);
    const auto snapshot = reply(next_id);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ((*snapshot)["ok"], true);
    EXPECT_EQ((*snapshot)["value"]["overall"], J::parse(R"({"tone": "warn", "code": "needs-sign-in"})"));
    EXPECT_EQ((*snapshot)["value"]["app_name"], brand::current().display_name);

    check({{"drive.status", kNoArgs, ok(J::parse(R"({"verdict": {"tone": "unknown", "code": "off"}, "root": null,
        "synced_at_unix": null, "pending_uploads": 0, "editing_count": 0, "conflicts": [], "editors": [],
        "last_error": null})")), {}}});

    // A pass that left a conflict copy shows on the card.
    const auto& drive = context->drive()->status();
    drive->set_enabled(dir / "Drive");
    drive::conflict::ConflictNotice conflict{"a.md", "a (conflict).md",
                                             *identifiers::DocumentRevisionId::parse("6f9619ff-8b86-4d01-b42d-00cf4fc964ff"),
                                             rfc3339::Time{std::chrono::seconds{1700000000}}};
    drive->record_pass(0, {conflict}, {});
    send(++next_id, "drive.status", kNoArgs);
    const auto status = reply(next_id);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["value"]["verdict"], J::parse(R"({"tone": "warn", "code": "conflicts"})"));
    EXPECT_EQ((*status)["value"]["conflicts"][0]["sibling"], "a (conflict).md");
    EXPECT_EQ((*status)["value"]["root"], (dir / "Drive").string());
}

TEST_F(CommandTable, ARepeatedKeyMakesTheRequestMalformed) {
    send_text(R"({"id":1,"mount":7,"cmd":"gateway.set","args":{"url":"https://a","url":"https://b"}})");
    EXPECT_TRUE(activity_lines().back().starts_with("ipc: bad request: duplicate field `url`")) << activity_lines().back();
    EXPECT_TRUE(sink.take_all().empty());
}

TEST_F(CommandTable, ATokenAndAKeyNeverReachARepliesEventsOrLogLines) {
    constexpr std::string_view kPat = "canary-pat-5f1e9c";
    constexpr std::string_view kKey = "canary-key-0b77d2";
    const testing::LogCapture capture;
    const std::vector<std::pair<std::string, J>> requests = {
        {"login", J{{"token", kPat}, {"gateway", "https://g"}}},
        {"login", J{{"token", J::array({kPat})}}},
        {"login", J{{"token", J{{"value", kPat}}}}},
        {"login", J(kPat)},
        {"personalKeys.set", J{{"credential", "openai"}, {"apiKey", kKey}}},
        {"personalKeys.set", J{{"credential", "openai"}, {"apiKey", J::array({kKey})}}},
        {"personalKeys.set", J(kKey)},
        {"personalKeys.remove", J{{"credential", "openai"}, {"apiKey", kKey}}},
    };
    for (const auto& [cmd, args] : requests) send(++next_id, cmd, args);
    send_text(fmt::format("{{\"id\":99,\"mount\":7,\"cmd\":\"login\",\"args\":{{\"token\":\"{}\x01\"}}}}", kPat));
    // The sign-in job refuses the token's form before it writes anything.
    ASSERT_TRUE(deliver_until([&] { return reply(1).has_value(); }));

    // The requests were answered or handled: the secrets went where they belong, and only there.
    EXPECT_EQ(reply(1), refused(ipc_runtime::ErrorScope::Identity, ipc_runtime::ErrorCode::Unauthorized,
                                fmt::format("Sign-in failed: auth: token must start with `{}`", buildinfo::pat_prefix())));
    EXPECT_EQ(reply(2), invalid_args("invalid type for `token`, expected a string"));
    EXPECT_EQ(reply(3), invalid_args("invalid type for `token`, expected a string"));
    EXPECT_EQ(reply(4), invalid_args("invalid type: string, expected struct LoginArgs"));
    EXPECT_EQ(reply(6), invalid_args("invalid type for `apiKey`, expected a string"));
    EXPECT_EQ(reply(7), invalid_args("invalid type: string, expected struct PersonalKeyArgs"));
    EXPECT_FALSE(reply(99));

    std::vector<std::string> seen = scripts;
    for (const auto& line : activity_lines()) seen.push_back(line);
    for (const auto& event : capture.events()) {
        seen.push_back(event.message);
        for (const auto& [name, value] : event.fields) seen.push_back(name + "=" + value);
    }
    EXPECT_GT(seen.size(), requests.size());
    for (const auto& text : seen) {
        EXPECT_EQ(text.find(kPat), std::string::npos) << text;
        EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace ostrel::gui
