// "validate" from the page and the tray with the program's real checks in a scratch HOME, a
// configuration naming a gateway that does not answer and one naming the test gateway; and the
// result line's level for reports of each shape.
#include "gui/handlers/validate.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "gui/support/page_harness.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::gui {
namespace {

namespace e = ui_event;
using J = json::Value;
using validate::CheckLevel;
using validate::ValidationReport;

// Each test runs the checks against whatever configuration it wrote, or against none, and then
// compares the reply, the stored report and the activity lines.
class GuiValidate : public testing::PageHarness {
protected:
    void configure_gateway(const std::string& url) const {
        const auto file = *basedirs::config_file_path();
        std::filesystem::create_directories(file.parent_path());
        testing::write_file(file, fmt::format("gateway_url = \"{}\"\n", url));
    }

    // Sends "validate" and waits for its answer: the reply's value.
    J validate_from_page(std::uint64_t id) {
        send(id, "validate", J::object());
        EXPECT_TRUE(deliver_until([&] { return reply(id).has_value(); }));
        const auto answer = reply(id);
        EXPECT_TRUE(answer && answer->at("ok").get<bool>()) << (answer ? answer->dump() : "no answer");
        return answer ? answer->at("value") : J();
    }

    // Finds the first line with this label. A missing one gives nullopt, so a comparison fails
    // cleanly and does not throw.
    static std::optional<J> line(const J& report, std::string_view label) {
        for (const auto& each : report.at("lines"))
            if (each.at("label") == label) return each;
        return std::nullopt;
    }

    struct ActivityLine {
        std::string level;
        std::string line;
        bool operator==(const ActivityLine&) const = default;
    };
    // The level is read from the entry's JSON form, so the tests compare the word that is
    // serialised and not an enum value.
    std::vector<ActivityLine> activity() const {
        std::vector<ActivityLine> out;
        for (const auto& entry : context->activity().recent(feedback::kActivityRingSize))
            out.push_back({J(entry).at("level").get<std::string>(), entry.line});
        return out;
    }
};

TEST_F(GuiValidate, AGatewayThatDoesNotAnswerGivesTheFailingReportAndNoErrorEvent) {
    std::string silent;
    {
        // Started only to obtain a real address. The block ends its life, so the URL then names a
        // port on which this gateway no longer listens.
        testing::TestGateway gone;
        gone.start();
        silent = gone.base_url();
    }
    configure_gateway(silent);
    const auto value = validate_from_page(1);
    ASSERT_TRUE(value.contains("report"));
    const auto& report = value.at("report");
    std::vector<std::string> keys;
    for (const auto& [key, _] : report.items()) keys.push_back(key);
    // The order is compared as well as the names; this is not alphabetical, so it depends on the
    // object keeping its keys as they were inserted.
    EXPECT_EQ(keys, (std::vector<std::string>{"any_failed", "rendered", "lines"}));
    EXPECT_TRUE(report.at("any_failed").get<bool>());
    const auto health = line(report, "gateway /health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->at("level"), "fail");
    const auto rendered = report.at("rendered").get<std::string>();
    // The rendered text must contain the same value as the structured line, so the two forms of
    // the report agree.
    EXPECT_NE(rendered.find("  [fail] gateway /health: " + health->at("value").get<std::string>()), std::string::npos)
        << rendered;
    EXPECT_TRUE(page_events("error").empty());

    const auto lines = activity();
    const auto started = std::find(lines.begin(), lines.end(), ActivityLine{"info", "Re-checking…"});
    ASSERT_NE(started, lines.end());
    // The start line and the result line, with nothing written between or after them.
    ASSERT_EQ(lines.end() - started, 2);
    const auto stored = state::snapshot(app().state());
    ASSERT_TRUE(stored.last_validation);
    const auto checks = stored.last_validation->lines.size();
    std::size_t failed = 0, warned = 0;
    for (const auto& each : stored.last_validation->lines) {
        // A comparison adds one when it is true, so these sums are the counts the result line has
        // to show.
        failed += each.level == CheckLevel::Fail;
        warned += each.level == CheckLevel::Warn;
    }
    EXPECT_EQ(lines.back(), (ActivityLine{"error", fmt::format("{} checks · {} failed · {} warnings", checks, failed, warned)}));
    EXPECT_EQ(report.at("lines").size(), checks);
    EXPECT_TRUE(stored.last_validation_at_unix);
    EXPECT_GE(publications, 1);
}

TEST_F(GuiValidate, AReachableTestGatewayGivesOkLines) {
    testing::TestGateway gateway;
    gateway.start();
    configure_gateway(gateway.base_url());
    const auto report = validate_from_page(1).at("report");
    EXPECT_EQ(line(report, "gateway_url"), (J{{"level", "ok"}, {"label", "gateway_url"}, {"value", gateway.base_url()}}));
    EXPECT_EQ(line(report, "gateway /health"), (J{{"level", "ok"}, {"label", "gateway /health"}, {"value", "reachable"}}));
}

// Without a reply target the outcome can only be read from the stored state. No configuration is
// written here, and the report is expected to contain a failure.
TEST_F(GuiValidate, ATrayRequestAnswersNoOneButStoresTheReport) {
    const testing::LogCapture capture;
    dispatch::gui_dispatch(app(), UiEvent{e::ValidateRequested{}});
    // The span is read before any delivery, so it must be recorded during the dispatch itself.
    const auto spans = capture.with_message("on_validate_requested");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].target, "nimbrel_ostrel::gui::handlers::validate");
    EXPECT_EQ(spans[0].field("reply_to"), "None");
    ASSERT_TRUE(deliver_until([&] { return state::snapshot(app().state()).last_validation.has_value(); }));
    EXPECT_TRUE(replies().empty());
    EXPECT_TRUE(page_events("error").empty());
    EXPECT_TRUE(state::snapshot(app().state()).last_validation->any_failed);
    EXPECT_GE(publications, 1);
}

// Both requests are sent before anything is delivered, so the second arrives while the first has
// no reply yet. Each must get its own.
TEST_F(GuiValidate, ConcurrentRunsEachFinishOnTheirOwn) {
    send(1, "validate", J::object());
    send(2, "validate", J::object());
    ASSERT_TRUE(deliver_until([&] { return reply(1) && reply(2); }));
    for (const std::uint64_t id : {1u, 2u}) EXPECT_TRUE(reply(id)->at("value").at("report").at("any_failed").get<bool>());
}

// Fills a report with failures first, then warnings, then passes: shaped(2, 1, 10) fails checks 0
// and 1, warns on 2 and passes 3 to 9. The two counts together must not exceed `total`, or the
// report holds fewer than asked for.
ValidationReport shaped(std::size_t failing, std::size_t warning, std::size_t total) {
    ValidationReport report;
    for (std::size_t n = 0; n < total; ++n) {
        const auto label = fmt::format("check {}", n);
        if (n < failing) report.fail(label, "bad");
        else if (n < failing + warning) report.warn(label, "odd");
        else report.ok(label, "fine");
    }
    return report;
}

TEST_F(GuiValidate, TheResultLinesLevelFollowsTheReportAndTheFirstUseRun) {
    struct Case {
        std::size_t failing, warning, total;
        bool first_use;
        std::string level;
        std::string text;
    };
    // Any failure makes the line an error, and warnings alone make it a warning. The first two
    // cases differ only in the first-use run, which lowers the error to a warning. An empty report
    // counts as info.
    const std::vector<Case> cases = {
        {2, 1, 10, false, "error", "10 checks · 2 failed · 1 warnings"},
        {2, 1, 10, true, "warn", "10 checks · 2 failed · 1 warnings"},
        {0, 3, 4, false, "warn", "4 checks · 0 failed · 3 warnings"},
        {0, 0, 4, false, "info", "4 checks · 0 failed · 0 warnings"},
        {0, 0, 0, false, "info", "0 checks · 0 failed · 0 warnings"},
    };
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        // A new app for each case, so that neither a first run nor a stored report carries over
        // from the one before.
        restart_app();
        if (c.first_use) state::begin_first_run(app().state(), {}, 1);
        ASSERT_EQ(state::first_run_active(app().state()), c.first_use);
        // The restarted app has not seen the page yet. The reply below is addressed to this mount,
        // so it has to be noted first.
        app().note_mount(kPageMount);
        auto report = shaped(c.failing, c.warning, c.total);
        const auto expected = handlers::validate::report_object(report);
        dispatch::gui_dispatch(app(), UiEvent{e::ValidateFinished{report, ReplyTarget{kPageMount, ++id}}});
        const auto lines = activity();
        EXPECT_EQ(lines.back(), (ActivityLine{c.level, c.text})) << c.text;
        EXPECT_EQ(reply(id), (J{{"ok", true}, {"value", {{"report", expected}}}}));
        const auto stored = state::snapshot(app().state()).last_validation;
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->lines, report.lines);
    }
    EXPECT_TRUE(page_events("error").empty());
}

}  // namespace
}  // namespace ostrel::gui
