/*
 * Runs the program's checks as a background job and turns the finished report into what the user
 * sees. The request handler logs a line and starts validate_task, whose ValidateFinished event
 * brings the report back to on_validate_finished. There it is logged at a level matching its
 * outcome, stored as the last validation, shown in tray and page, and sent as a reply if the page
 * asked. A job that breaks off yields a report as well, so there is no separate error path.
 */
#include "gui/handlers/validate.hpp"

#include <algorithm>
#include <string>

#include "gui/app.hpp"
#include "gui/payload.hpp"
#include "i18n.hpp"
#include "integration/claude_desktop/app.hpp"
#include "obs/span.hpp"
#include "tasks/blocking.hpp"
#include "validate/validation.hpp"

namespace ostrel::gui::handlers::validate {

namespace {

constexpr std::string_view kValidateTarget = "nimbrel_ostrel::gui::handlers::validate";

using ostrel::validate::CheckLevel;
using ostrel::validate::ValidationReport;

// The report always arrives: a run that broke off is one failed line saying why.
UiEvent validation_broke_off(std::string what, ReplyTo reply_to) {
    ValidationReport report;
    report.fail("validation", task_failed(what).text());
    return UiEvent{ui_event::ValidateFinished{std::move(report), reply_to}};
}

std::size_t lines_at(const ValidationReport& report, CheckLevel level) {
    return static_cast<std::size_t>(
        std::count_if(report.lines.begin(), report.lines.end(), [level](const auto& line) { return line.level == level; }));
}

}  // namespace

void on_validate_requested(GuiApp& app, ui_event::ValidateRequested request) {
    const obs::Span span(kValidateTarget, "on_validate_requested");
    app.log_info(i18n::t("validate-running"));
    start_job(job_clones(app, request.reply_to), validate_task, validation_broke_off);
    span.close({{"reply_to", reply_to_debug(request.reply_to)}});
}

boost::asio::awaitable<UiEvent> validate_task(JobClones clones) {
    // Named awaitables: g++ 12 mishandles temporaries with destructors inside a co_await.
    const auto& context = *clones.context;
    // The host lookup is taken from the context here, and the closure carries it to the blocking
    // executor where the query runs. The answer is awaited before the checks start because it is
    // one of their inputs.
    auto installed = tasks::run_blocking(context.blocking_executor(), [lookup = context.host_lookup()] {
        return integration::claude_desktop::app_installed(*lookup);
    });
    const auto desktop = co_await std::move(installed);
    auto validating = ostrel::validate::run_validation(
        {.http = context.http_client(), .store = context.policy_store(), .claude_desktop = desktop});
    auto report = co_await std::move(validating);
    co_return UiEvent{ui_event::ValidateFinished{std::move(report), clones.reply_to}};
}

json::Value report_object(const ValidationReport& report) {
    json::Value lines = json::Value::array();
    for (const auto& line : report.lines) {
        json::Value entry = json::Value::object();
        entry["level"] = payload::word(line.level);
        entry["label"] = line.label;
        entry["value"] = line.value;
        lines.push_back(std::move(entry));
    }
    json::Value out = json::Value::object();
    out["any_failed"] = report.any_failed;
    out["rendered"] = ostrel::validate::report_text(report);
    // The array goes in last, so the keys are inserted as any_failed, rendered, lines.
    out["lines"] = std::move(lines);
    return out;
}

void on_validate_finished(GuiApp& app, ui_event::ValidateFinished finished) {
    const auto& report = finished.report;
    const auto checks = std::to_string(report.lines.size());
    const auto failed = std::to_string(lines_at(report, CheckLevel::Fail));
    const auto warned_count = lines_at(report, CheckLevel::Warn);
    const auto warned = std::to_string(warned_count);
    // Seven lines with one failed and two warned give checks 7, failed 1, warned 2. The counts
    // only fill the message; the level below follows any_failed first, so this example is logged
    // as an error rather than a warning.
    const auto line = i18n::t_args("validate-result", {{"checks", checks}, {"failed", failed}, {"warned", warned}});
    if (report.any_failed) {
        // While the first run is active, a failed check is logged as a warning instead of an
        // error.
        if (state::first_run_active(app.state())) app.log_warn(line);
        else app.log_error(line);
    } else if (warned_count > 0) {
        app.log_warn(line);
    } else {
        app.log_info(line);
    }
    // The JSON has to be built before the next statement, which moves the report away; `report` is
    // a reference to that same object.
    auto object = report_object(report);
    state::set_last_validation(app.state(), std::move(finished.report),
                               static_cast<std::int64_t>(feedback::unix_now().seconds));
    app.refresh_tray();
    app.publish_state();
    // Runs without a reply target end here, with the report already stored and published.
    if (!finished.reply_to) return;
    json::Value reply = json::Value::object();
    reply["report"] = std::move(object);
    app.finish_request_value(std::move(reply), finished.reply_to);
}

}  // namespace ostrel::gui::handlers::validate
