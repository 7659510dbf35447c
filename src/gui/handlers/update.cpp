/*
 * Drives the app's self-update as a chain of UI events. A request handler starts a coroutine job,
 * the job signs in and talks to the gateway, and its result comes back as a finished event whose
 * handler sets the new UpdateUiState, refreshes tray and page, and answers the page if it asked.
 * During an install, progress events update the same state in between. Jobs never touch that state
 * themselves; they hand over JSON or a GuiError, which the finished handlers read back. The
 * restart handler starts no job: it drains the proxy, relaunches and quits directly.
 */
#include "gui/handlers/update.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "auth/chain.hpp"
#include "auth/identity.hpp"
#include "brand.hpp"
#include "config/profile.hpp"
#include "gateway/fetch.hpp"
#include "gui/app.hpp"
#include "gui/handlers/frame.hpp"
#include "gui/handlers/quit.hpp"
#include "obs/event.hpp"
#include "obs/span.hpp"
#include "overloaded.hpp"
#include "semver.hpp"
#include "tasks/blocking.hpp"
#include "update/install.hpp"

namespace ostrel::gui::handlers::update {

namespace {

namespace asio = boost::asio;
namespace e = ui_event;
namespace up = ostrel::update;
using ipc_runtime::OstrelError;

constexpr std::string_view kUpdateTarget = "nimbrel_ostrel::gui::handlers::update";

// Indexed by the position of the active alternative in UpdateUiState::phase, so the order must
// follow the variant's declaration: 0 is Unknown, 6 is Failed. json_read compares against literals
// of its own, so a changed word has to change there as well.
constexpr std::array<std::string_view, 7> kUpdatePhaseWords = {"unknown",    "current", "available", "downloading",
                                                               "installing", "ready",   "failed"};

// Wrapping the error as GuiError::Update is what lets failure_text find it again and use its own
// text.
GuiError update_error(up::UpdateError error) { return GuiError{GuiError::Update{std::move(error)}}; }

GuiError authentication_error(std::string text) {
    return GuiError{GuiError::HostApp{"update authentication", std::move(text)}};
}

// Built both by check_task and by the callback for a job that broke off, so either end reaches the
// same handler.
UiEvent check_finished(ValueOutcome result, ReplyTo reply_to) {
    return UiEvent{e::UpdateCheckFinished{std::move(result), reply_to, false}};
}

UiEvent install_finished(ValueOutcome result, ReplyTo reply_to) {
    return UiEvent{e::UpdateInstallFinished{std::move(result), reply_to}};
}

// Everything other than Available maps to Current, so a further alternative in ReleaseCheck would
// be reported as up to date without a compile error.
UpdateUiState checked_state(const up::ReleaseCheck& checked) {
    if (const auto* available = std::get_if<up::ReleaseCheck::Available>(&checked.value))
        return UpdateUiState{Available{available->release.version, available->release.notes_url}};
    return UpdateUiState{Current{}};
}

std::string app_name() { return std::string(brand::current().display_name); }

// Neither call is given the state, so the new state has to be stored in the app before this runs.
void show(GuiApp& app) {
    app.refresh_tray();
    app.publish_state();
}

// A failure answered to the page, when one asked.
void answer_failure(const GuiApp& app, const std::string& text, std::string_view operation, const ReplyTo& reply_to) {
    // Without a reply target there is nobody to answer; the callers have by then logged the
    // failure and stored Failed.
    if (!reply_to) return;
    LOG_WARN(kUpdateTarget, "update operation failed", {"error", text}, {"operation", operation});
    app.finish_request_value(std::unexpected(OstrelError::internal(text)), reply_to);
}

// The outcome a finished event carries, read back as T, or the failure's text.
template <class T, class Read>
std::expected<T, std::string> outcome_of(const ValueOutcome& result, Read read) {
    // A failed job and an unreadable payload both become one string, which gives the finished
    // handlers a single failure branch. The result is only read, so the install handler can still
    // move the whole JSON into its answer afterwards.
    if (!result) return std::unexpected(failure_text(result.error()));
    auto read_back = read(*result);
    if (!read_back) return std::unexpected("reply encode failed: " + read_back.error().text());
    return std::move(*read_back);
}

asio::awaitable<UiEvent> check_task(JobClones clones) {
    // Named awaitables: g++ 12 mishandles temporaries with destructors inside a co_await.
    auto authenticating = authenticate(clones.context);
    auto signed_in = co_await std::move(authenticating);
    // Failures also leave as a finished event, so a waiting page gets its answer through
    // on_update_check_finished whatever happened here.
    if (!signed_in) co_return check_finished(std::unexpected(std::move(signed_in.error())), clones.reply_to);
    auto checking = up::check(signed_in->gateway, signed_in->bearer);
    auto checked = co_await std::move(checking);
    if (!checked) co_return check_finished(std::unexpected(update_error(std::move(checked.error()))), clones.reply_to);
    // to_json writes this value and on_update_check_finished parses it with json_read, so a field
    // changed in one of the two must change in the other.
    co_return check_finished(json::Value(checked_state(*checked)), clones.reply_to);
}

// Posts UpdateProgress for each report whose percentage differs from the last one posted: one
// event per chunk would queue thousands of identical tray and page refreshes.
up::DownloadProgress progress_poster(emit::UiSink sink, std::string version) {
    // Shared ownership lets copies of the callback compare against one last value, and lets the
    // lambda write it although its call operator is const. It starts empty, so the first report is
    // posted even at 0 percent.
    auto last = std::make_shared<std::optional<std::uint8_t>>();
    return [sink = std::move(sink), version = std::move(version), last](std::uint64_t done, std::uint64_t total) {
        const auto percent = progress_percent(done, total);
        // With a total of 1000, successive reports of 10 to 19 all come to 1 percent and post a
        // single event; 20 posts the next.
        if (*last == percent) return;
        *last = percent;
        emit::emit(sink, UiEvent{e::UpdateProgress{version, percent}});
    };
}

// Signs in, asks for the latest release again and stages it only when it still is the version that
// was pending at the request. The parameters are taken by value so that the coroutine frame owns
// them across suspensions; reply_to refers to the frame's own clones.
asio::awaitable<UiEvent> install_task(JobClones clones, std::string expected, std::optional<up::Placement> placement) {
    const auto& reply_to = clones.reply_to;
    auto authenticating = authenticate(clones.context);
    auto signed_in = co_await std::move(authenticating);
    if (!signed_in) co_return install_finished(std::unexpected(std::move(signed_in.error())), reply_to);
    auto asking = gateway::fetch::request_latest_release(signed_in->gateway, signed_in->bearer,
                                                         std::string(up::kPlatform), true);
    auto release = co_await std::move(asking);
    if (!release) {
        // The gateway's error is wrapped as an update error first, so that it takes the same route
        // through failure_text as a failed download.
        auto failed = up::UpdateError{up::UpdateError::Check{std::move(release.error())}};
        co_return install_finished(std::unexpected(update_error(std::move(failed))), reply_to);
    }
    // This is plain string inequality, not version ordering. If 1.4.0 was pending and 1.4.1 is now
    // published, the install ends here before anything is downloaded, and the error carries both
    // versions.
    if (release->version != expected)
        co_return install_finished(
            std::unexpected(update_error(up::UpdateError{up::UpdateError::VersionChanged{expected, release->version}})),
            reply_to);
    auto progress = progress_poster(emit::clone_sink(clones.sink), expected);
    const auto& [gateway, bearer] = *signed_in;
    auto staging = placement ? up::download_and_stage(gateway, bearer, *release, progress, *placement)
                             : up::download_and_stage(gateway, bearer, *release, progress);
    auto staged = co_await std::move(staging);
    if (!staged) co_return install_finished(std::unexpected(update_error(std::move(staged.error()))), reply_to);
    // The finished handler reads the version back out of this JSON, while the staged path travels
    // along into the page's answer.
    co_return install_finished(json::Value(up::InstalledUpdate{release->version, staged->string()}), reply_to);
}

}  // namespace

std::string_view phase_word(const UpdateUiState& state) { return kUpdatePhaseWords[state.phase.index()]; }

void to_json(json::Value& out, const UpdateUiState& state) {
    out = json::Value::object();
    out["phase"] = phase_word(state);
    // The alternatives are listed without a generic fallback, so a phase added to the variant does
    // not compile until its fields are dealt with here.
    std::visit(Overloaded{
                   [](const Unknown&) {},
                   [](const Current&) {},
                   [&](const Available& p) {
                       out["version"] = p.version;
                       // The key is present with an explicit null when there is no link;
                       // on_update_check_finished removes that null from its answer, but not from
                       // the stored state.
                       out["notes_url"] = p.notes_url ? json::Value(*p.notes_url) : json::Value(nullptr);
                   },
                   [&](const Downloading& p) {
                       out["version"] = p.version;
                       out["percent"] = p.percent;
                   },
                   [&](const Installing& p) { out["version"] = p.version; },
                   [&](const Ready& p) { out["version"] = p.version; },
                   [&](const Failed& p) { out["message"] = p.message; },
               },
               state.phase);
}

std::expected<UpdateUiState, json::Error> json_read(const json::Value& v, json::Tag<UpdateUiState>) {
    const auto fields = TRY(json::Fields::open(v, "UpdateUiState"));
    const auto phase = TRY(fields.required<std::string>("phase"));
    // Being a lambda, this demands a version only in the phases that call it, so "unknown",
    // "current" and "failed" parse without one.
    const auto version = [&] { return fields.required<std::string>("version"); };
    if (phase == "unknown") return UpdateUiState{Unknown{}};
    if (phase == "current") return UpdateUiState{Current{}};
    if (phase == "available") {
        auto notes_url = TRY(fields.optional<std::string>("notes_url"));
        return UpdateUiState{Available{TRY(version()), std::move(notes_url)}};
    }
    if (phase == "downloading") {
        auto named = TRY(version());
        return UpdateUiState{Downloading{std::move(named), TRY(fields.required<std::uint8_t>("percent"))}};
    }
    if (phase == "installing") return UpdateUiState{Installing{TRY(version())}};
    if (phase == "ready") return UpdateUiState{Ready{TRY(version())}};
    if (phase == "failed") return UpdateUiState{Failed{TRY(fields.required<std::string>("message"))}};
    return std::unexpected(json::unknown_variant(phase, kUpdatePhaseWords));
}

std::optional<std::string> pending_version(const UpdateUiState& state) {
    // The generic last case covers Unknown, Current and Failed. A new phase that carries a version
    // would silently land there too and count as not pending, so it needs its own line.
    return std::visit(Overloaded{
                          [](const Available& p) { return std::optional(p.version); },
                          [](const Downloading& p) { return std::optional(p.version); },
                          [](const Installing& p) { return std::optional(p.version); },
                          [](const Ready& p) { return std::optional(p.version); },
                          [](const auto&) { return std::optional<std::string>(); },
                      },
                      state.phase);
}

std::string progress_label(std::string_view item, std::uint64_t current, std::uint64_t total) {
    if (total < 2) return std::string(item);
    return fmt::format("{} ({}/{})", item, current, total);
}

Options program_options() {
    Options options;
    options.locate_executable = up::install::locate_current_exe;
    return options;
}

// Each step feeds the next: the configuration names the gateway, and the configuration also yields
// the session and the bearer. The first failure ends the run. The shared pointer is taken by value
// so that the context outlives both suspensions.
asio::awaitable<std::expected<Authenticated, GuiError>> authenticate(std::shared_ptr<context::OstrelContext> context) {
    const auto env = context->environment();
    // The load runs on the blocking executor, and the closure carries its own copy of the
    // environment there.
    auto loading = tasks::run_blocking(context->blocking_executor(),
                                       [env] { return config::profile::load_with_default_gateway(env); });
    auto config = co_await std::move(loading);
    if (!config) co_return std::unexpected(authentication_error(config.error().text()));
    auto gateway = config::profile::resolve_gateway(config->gateway_url);
    if (!gateway) co_return std::unexpected(authentication_error(gateway.error().text()));
    const auto& http = context->http_client();
    auto minting = ostrel::auth::bearer_token_or_mint(*config, ostrel::auth::session_id(*config, env), http, env);
    auto bearer = co_await std::move(minting);
    if (!bearer) co_return std::unexpected(authentication_error(bearer.error().text()));
    co_return Authenticated{gateway::GatewayClient{std::move(*gateway), http}, std::move(bearer->token)};
}

std::uint8_t progress_percent(std::uint64_t done, std::uint64_t total) {
    // This has to come first: it guards the division below, and with done also 0 the next test
    // would answer 100.
    if (total == 0) return 0;
    // This also caps a count that overshoots the total. Past this line done is below total, so the
    // quotient is at most 99 and fits the byte.
    if (done >= total) return 100;
    // Exact: the product of a 64-bit count and 100 needs more than 64 bits.
    __extension__ using Wide = unsigned __int128;
    // The division truncates: 2 of 3 gives 66 and 999 of 1000 gives 99, so 100 is not shown before
    // done reaches the total.
    return static_cast<std::uint8_t>(static_cast<Wide>(done) * 100 / total);
}

std::string failure_text(const GuiError& error) {
    if (const auto* update = std::get_if<GuiError::Update>(&error.kind)) return update->source.text();
    return error.text();
}

void on_update_check_requested(GuiApp& app, e::UpdateCheckRequested request) {
    const obs::Span span(kUpdateTarget, "on_update_check_requested");
    // If the job breaks off, the callback turns the reason into a failed check event, so the state
    // and the page's request are settled by the same handler as after a normal end.
    start_job(job_clones(app, request.reply_to), check_task, [](std::string what, ReplyTo reply_to) {
        return check_finished(std::unexpected(task_failed(what)), reply_to);
    });
    span.close({{"reply_to", reply_to_debug(request.reply_to)}});
}

void on_update_install_requested(GuiApp& app, e::UpdateInstallRequested request, const Options& options) {
    const obs::Span span(kUpdateTarget, "on_update_install_requested");
    const auto reply_to = request.reply_to;
    const auto pending = pending_version(state::snapshot(app.state()).update);
    // Unknown, Current and Failed have no pending version, and one that does not parse as a
    // semantic version is refused too. The parse is only a test; the string itself goes on as the
    // expected version.
    if (!pending || !semver::parse(*pending)) {
        if (reply_to)
            app.finish_request_value(std::unexpected(OstrelError::internal("no update is pending")), reply_to);
        span.close({{"reply_to", reply_to_debug(reply_to)}});
        return;
    }
    // The state is set before the job starts because a progress event counts only when its version
    // matches the pending one. It also shows 0 percent while the job is still signing in.
    state::set_update_state(app.state(), UpdateUiState{Downloading{*pending, 0}});
    show(app);
    start_job(
        job_clones(app, reply_to),
        [expected = *pending, placement = options.placement](JobClones clones) {
            return install_task(std::move(clones), expected, placement);
        },
        [](std::string what, ReplyTo target) { return install_finished(std::unexpected(task_failed(what)), target); });
    span.close({{"reply_to", reply_to_debug(reply_to)}});
}

void on_update_check_finished(GuiApp& app, e::UpdateCheckFinished finished) {
    const auto& reply_to = finished.reply_to;
    // A page request has a reply target and an automatic check carries its flag; what remains was
    // started by hand outside the page. Only that case gets notifications, as the page has its
    // reply.
    const bool interactive = !reply_to && !finished.automatic;
    const auto checked = outcome_of<UpdateUiState>(finished.result, json::read<UpdateUiState>);
    if (!checked) {
        const auto& text = checked.error();
        LOG_WARN(kUpdateTarget, "update check failed", {"error", text}, {"automatic", finished.automatic});
        app.log_info("update check failed: " + text);
        state::set_update_state(app.state(), UpdateUiState{Failed{text}});
        if (interactive) app.notify(fmt::format("{} could not check for updates", app_name()), text);
    } else if (std::holds_alternative<Current>(checked->phase)) {
        state::set_update_state(app.state(), *checked);
        if (interactive) {
            const auto version = std::string(brand::current().version);
            app.log_info(fmt::format("up to date (v{})", version));
            app.notify(fmt::format("{} is up to date", app_name()),
                       fmt::format("You are on the latest version, v{}.", version));
        }
    } else {
        if (const auto* available = std::get_if<Available>(&checked->phase); available && finished.automatic)
            app.log_info(fmt::format("{} is available; staging it for the next restart", available->version));
        state::set_update_state(app.state(), *checked);
    }
    // The new state is published before the request is answered, on success and failure alike.
    show(app);
    if (!checked) return answer_failure(app, checked.error(), "update check", reply_to);
    auto answer = json::Value(*checked);
    if (const auto notes = answer.find("notes_url"); notes != answer.end() && notes->is_null()) answer.erase(notes);
    app.finish_request_value(std::move(answer), reply_to);
}

void on_update_progress(GuiApp& app, e::UpdateProgress progress) {
    state::set_update_progress(app.state(), std::move(progress.version), progress.percent);
    show(app);
}

void on_update_install_finished(GuiApp& app, e::UpdateInstallFinished finished) {
    const auto& reply_to = finished.reply_to;
    // The GUI needs only the version from the result; the rest stays in finished.result for the
    // answer.
    const auto read_version = [](const json::Value& value) -> std::expected<std::string, json::Error> {
        const auto fields = TRY(json::Fields::open(value, "InstalledUpdate"));
        return fields.required<std::string>("version");
    };
    const auto installed = outcome_of<std::string>(finished.result, read_version);
    if (!installed) {
        const auto& text = installed.error();
        LOG_ERROR(kUpdateTarget, "update install failed", {"error", text}, {"automatic", !reply_to});
        app.log_info("update failed: " + text);
        state::set_update_state(app.state(), UpdateUiState{Failed{text}});
    } else {
        app.notify(fmt::format("{} {} is ready to install", app_name(), *installed),
                   "Restart from the account menu to finish the update.");
        state::set_update_state(app.state(), UpdateUiState{Ready{*installed}});
    }
    show(app);
    if (!installed) return answer_failure(app, installed.error(), "update install", reply_to);
    // The move comes last and is harmless to the lines above, since installed holds its own copy
    // of the version.
    app.finish_request_value(std::move(*finished.result), reply_to);
}

void on_update_restart_requested(GuiApp& app, const Options& options) {
    // The path is looked up before anything is shut down, so a failure here leaves the proxy
    // serving and this instance as it was.
    auto executable = options.locate_executable();
    if (!executable) {
        const auto text = executable.error().text();
        LOG_WARN(kUpdateTarget, "update: cannot resolve the installed path to relaunch", {"error", text});
        app.log_info("restart failed: " + text);
        return;
    }
    // The relaunched instance takes the proxy's port; what is in flight gets its bounded chance
    // to finish first.
    const auto* served = app.context()->proxy().served();
    // A null pointer means there is nothing to drain. Running past the deadline is only logged,
    // and the restart goes ahead.
    if (served && !served->shutdown_and_wait(options.drain_deadline))
        app.log_info("restart: proxy requests were still in flight at the drain deadline");
    if (auto relaunched = up::relaunch(*executable, app.context()->environment()); !relaunched) {
        const auto text = relaunched.error().text();
        LOG_WARN(kUpdateTarget, "update: relaunch failed; leaving this instance running", {"error", text});
        app.log_info(fmt::format("restart failed: {}; the update is installed — reopen manually", text));
        return;
    }
    // Quitting comes only after a successful relaunch; the other way round, a failed relaunch
    // would leave no instance running.
    quit::on_quit(app);
}

}  // namespace ostrel::gui::handlers::update
