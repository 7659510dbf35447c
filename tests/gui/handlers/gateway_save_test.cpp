// Saving a gateway from the page against real configuration files in a scratch HOME: a blank
// URL, a save during a sync (which it cancels), a save cancelled before it writes, and the
// refusal of plain http to a host that is not loopback by "gateway.set" and "login".
#include "gui/handlers/auth/gateway.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "buildinfo.hpp"
#include "gui/handlers/auth/mod.hpp"
#include "gui/support/credential_files.hpp"
#include "gui/support/page_harness.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::gui {
namespace {

namespace e = ui_event;
using J = json::Value;

// The placeholder takes the URL with its outer spaces removed and its letter case kept. The text
// is written out here so that the message from insecure_gateway is compared with fixed wording and
// not with itself.
constexpr std::string_view kInsecureText =
    "gateway url {} uses http:// for a non-loopback host; Ostrel rejects this. Use https:// or "
    "http://127.0.0.1:<port>.";

class GatewaySave : public testing::PageHarness {
protected:
    GatewaySave() { gateway.start(); }

    testing::TestGateway gateway;
};

TEST_F(GatewaySave, ABlankUrlIsRefusedWithoutAJob) {
    app().note_mount(kPageMount);
    dispatch::gui_dispatch(app(), UiEvent{e::SetGatewayRequested{"  ", ReplyTarget{kPageMount, 1}}});
    const J refusal{{"scope", "gateway"}, {"code", "invalid_args"}, {"message", "Enter a gateway URL."}};
    // Nothing is delivered between the dispatch and this check, so the refusal has to be answered
    // inside gui_dispatch itself.
    EXPECT_EQ(reply(1), (J{{"ok", false}, {"error", refusal}}));
    EXPECT_TRUE(line_shown("Enter a gateway URL."));
    EXPECT_FALSE(state::in_flight_busy(app().state(), state::InFlightKind::SetGateway));
    EXPECT_FALSE(std::filesystem::exists(testing::signed_in_config_file()));
}

TEST_F(GatewaySave, ASaveDuringASyncCancelsTheSyncAndStoresTheGateway) {
    // Occupies the sync slot with no job behind it. The handle kept here is what later shows that
    // the save cancelled it.
    const auto sync = state::start_in_flight(app().state(), state::InFlightKind::Sync);
    const auto url = gateway.base_url();
    // The spaces around the URL must be trimmed: the activity line, the file and the snapshot
    // below are all compared with the bare URL.
    EXPECT_EQ(answer_to(1, "gateway.set", J{{"url", " " + url + " "}}), (J{{"ok", true}, {"value", J::object()}}));
    EXPECT_TRUE(sync->is_cancelled());
    EXPECT_TRUE(line_shown(fmt::format("Saving gateway {}…", url)));
    EXPECT_TRUE(line_shown("Gateway saved."));
    EXPECT_NE(testing::read_file(testing::signed_in_config_file()).find(fmt::format("gateway_url = \"{}\"", url)), std::string::npos);
    EXPECT_EQ(state::snapshot(app().state()).gateway_url, url);
    EXPECT_FALSE(state::in_flight_busy(app().state(), state::InFlightKind::SetGateway));
    // The probe the save started asks the new gateway.
    ASSERT_TRUE(gateway.wait_for_requests(1, std::chrono::seconds(30)));
    // front() relies on the assertion above, which ends the test if no request arrived.
    EXPECT_EQ(gateway.requests().front().path, "/health");
    ASSERT_TRUE(settle_gateway_probe());
}

TEST_F(GatewaySave, ASaveCancelledBeforeItWritesWritesNothingAndAnswersSuccess) {
    // The slot is claimed and cancelled before the job starts, so the task finds it cancelled from
    // its first check. Cancelling after the start would race with the write.
    auto slot = state::start_in_flight(app().state(), state::InFlightKind::SetGateway);
    slot->cancel();
    app().note_mount(kPageMount);
    handlers::start_job(
        handlers::job_clones(app(), ReplyTarget{kPageMount, 1}, slot),
        [url = gateway.base_url()](handlers::JobClones clones) {
            return handlers::auth::gateway::set_gateway_task(std::move(clones), url);
        },
        [](std::string, ReplyTo) { return UiEvent{e::StateRefreshed{}}; });
    ASSERT_TRUE(deliver_until([&] { return reply(1).has_value(); }));
    // A cancelled save gets the same answer as a finished one; the activity line is what tells
    // them apart.
    EXPECT_EQ(reply(1), (J{{"ok", true}, {"value", J::object()}}));
    EXPECT_TRUE(line_shown("Gateway not saved — cancelled."));
    EXPECT_FALSE(line_shown("Gateway saved."));
    EXPECT_FALSE(std::filesystem::exists(testing::signed_in_config_file()));
}

TEST_F(GatewaySave, PlainHttpToAnotherHostIsRefusedBeforeAnythingIsWrittenOrSent) {
    const auto port = gateway.base_url().substr(gateway.base_url().rfind(':') + 1);
    // The same token is used in the accepted login cases, so a refused login can be put down to
    // the URL alone.
    const std::string pat = std::string(buildinfo::pat_prefix()) + "0123456789abcdef0123456789abcdef.tail";
    struct InsecureCase {
        std::string url;
        bool refused;
    };
    const std::vector<InsecureCase> cases = {
        {"http://gw.example", true},
        {" HTTP://gw.example:80/v1 ", true},
        {"http://10.0.0.1:8080", true},
        {fmt::format("http://127.0.0.1:{}", port), false},
        {fmt::format("http://[::1]:{}", port), false},
        {fmt::format("http://localhost:{}", port), false},
        {"https://gw.example", false},
    };
    // Runs from 1 to 14 across both loops, so no answer can be mistaken for that of an earlier
    // command.
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        for (const std::string command : {"gateway.set", "login"}) {
            SCOPED_TRACE(command + " " + c.url);
            // Each command starts with no file and no recorded requests, since the checks below
            // look for exactly those traces.
            std::filesystem::remove(testing::signed_in_config_file());
            gateway.clear();
            const auto args = command == "login" ? J{{"token", pat}, {"gateway", c.url}} : J{{"url", c.url}};
            const auto answer = answer_to(++id, command, args);
            if (c.refused) {
                const auto shown = std::string(handlers::auth::insecure_gateway(c.url).value_or(""));
                const auto first = c.url.find_first_not_of(' ');
                const auto trimmed = c.url.substr(first, c.url.find_last_not_of(' ') - first + 1);
                EXPECT_EQ(shown, fmt::format(fmt::runtime(kInsecureText), trimmed));
                const J refusal{{"scope", command == "login" ? "identity" : "gateway"},
                                {"code", "invalid_args"},
                                {"message", shown}};
                EXPECT_EQ(answer, (J{{"ok", false}, {"error", refusal}}));
                EXPECT_TRUE(line_shown(shown));
                EXPECT_FALSE(std::filesystem::exists(testing::signed_in_config_file()));
                EXPECT_TRUE(gateway.requests().empty());
            } else {
                EXPECT_TRUE(answer.at("ok").get<bool>()) << answer.dump();
                EXPECT_NE(testing::read_file(testing::signed_in_config_file()).find(c.url), std::string::npos);
            }
            // A probe still running could reach the gateway after the next round's clear() and be
            // counted against that round.
            ASSERT_TRUE(settle_gateway_probe());
        }
    }
}

}  // namespace
}  // namespace ostrel::gui
