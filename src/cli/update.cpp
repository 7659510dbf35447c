/*
 * Checks the gateway for a newer release and, if asked to, downloads and stages it. The coroutine
 * loads the configuration, obtains a bearer token, checks, asks for confirmation and then
 * downloads, stopping with an exit code at the first step that fails or is declined. The same
 * token and gateway client serve both the check and the download. Prompt and progress output take
 * their streams as parameters, with thin wrappers binding them to the real terminal.
 */
#include "cli/update.hpp"

#include <unistd.h>

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "auth/chain.hpp"
#include "auth/identity.hpp"
#include "brand.hpp"
#include "cli/credential_failure.hpp"
#include "config/profile.hpp"
#include "stdio.hpp"

namespace ostrel::cli::update {

namespace {

namespace up = ostrel::update;

// Used for a failed check and for a failed download alike.
constexpr std::uint8_t exit_check_failed = 3;
constexpr std::uint8_t exit_usage = 64;

std::string trimmed_lower(std::string_view text) {
    // The parameter is unsigned char because isspace and tolower are undefined for negative
    // values, which a plain char can hold.
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Keeps a reference to the context across suspensions, so the caller must keep the context alive
// until the coroutine ends.
boost::asio::awaitable<std::uint8_t> run_update(const context::OstrelContext& app, Flags flags) {
    const auto& brand = brand::current();
    const auto config = config::profile::load_with_default_gateway();
    if (!config) {
        stdio::warn_to_log(config.error().text());
        co_return 1;
    }
    auto gateway_url = config::profile::resolve_gateway(config->gateway_url);
    if (!gateway_url) {
        stdio::warn_to_log(gateway_url.error().text());
        co_return 1;
    }
    const auto& http = app.http_client();
    auto bearer = co_await auth::bearer_token(*config, auth::session_id(*config), http);
    if (!bearer) {
        const auto failure = credential_failure(bearer.error());
        stdio::warn_to_log(failure.message);
        // The code comes from the kind of credential failure, not from a fixed value here.
        co_return failure.exit_code;
    }
    const gateway::GatewayClient gateway{*gateway_url, http};

    auto checking = up::check(gateway, bearer->token);
    auto checked = co_await std::move(checking);
    if (!checked) {
        // A failed request already reads "update check failed: …".
        const auto& error = checked.error();
        stdio::warn_to_log(error.as<up::UpdateError::Check>() ? error.text()
                                                              : fmt::format("update check failed: {}", error.text()));
        co_return exit_check_failed;
    }
    if (const auto* current = std::get_if<up::ReleaseCheck::Current>(&checked->value)) {
        stdio::out_line(fmt::format("{} {} is up to date", brand.app_slug, current->version));
        co_return 0;
    }
    // The variant is not Current at this point, so std::get expects the Available form and would
    // throw on anything else.
    const auto release = std::get<up::ReleaseCheck::Available>(checked->value).release;
    stdio::out_line(fmt::format("{} {} is available (installed: {})", brand.app_slug, release.version, brand.version));
    if (release.notes_url) stdio::out_line(fmt::format("release notes: {}", *release.notes_url));
    // Tested before the prompt, so --check never installs, even with --yes. An available release
    // gives 1, an up-to-date one 0.
    if (flags.check) co_return 1;
    // With --yes the prompt is never evaluated, which lets an install run without a terminal.
    if (!flags.yes && !confirm(release.version)) {
        stdio::out_line("cancelled");
        co_return 0;
    }

    auto downloading = up::download_and_stage(gateway, bearer->token, release, progress_reporter());
    auto installed = co_await std::move(downloading);
    if (!installed) {
        stdio::warn_to_log(fmt::format("update failed: {}", installed.error().text()));
        co_return exit_check_failed;
    }
    stdio::out_line(fmt::format("updated to {} — {} (restart to run it)", release.version, installed->string()));
    co_return 0;
}

}  // namespace

std::variant<Flags, std::string> parse_flags(Args args) {
    Flags flags;
    for (const auto& arg : args) {
        if (arg == "--check")
            flags.check = true;
        else if (arg == "--yes" || arg == "-y")
            flags.yes = true;
        else
            return arg;
    }
    return flags;
}

std::uint8_t run(std::shared_ptr<context::OstrelContext> app, Args args) {
    // Skips the program and command names. The minimum keeps the offset within the vector, since
    // subspan past the end is undefined.
    const auto parsed = parse_flags(args.subspan(std::min<std::size_t>(2, args.size())));
    if (const auto* unknown = std::get_if<std::string>(&parsed)) {
        stdio::warn_to_log(fmt::format("unknown flag for `update`: {}", *unknown));
        return exit_usage;
    }
    auto result = app->block_on(run_update(*app, std::get<Flags>(parsed)));
    // Covers a failure to run the coroutine at all; its own failures arrive as ordinary exit
    // codes.
    if (!result) {
        stdio::warn_to_log(result.error().text());
        return 70;
    }
    return *result;
}

bool confirm(std::string_view version, const Prompt& prompt) {
    // Tested before anything is written, so an unattended run is refused at once and does not wait
    // for input.
    if (!prompt.in_is_terminal) {
        stdio::warn_to_log("not a terminal; re-run with --yes to install unattended");
        return false;
    }
    prompt.out << fmt::format("install {}? [y/N] ", version);
    prompt.out.flush();
    // An answer counts only if the question could be shown, so the stream is checked after the
    // flush and before reading.
    if (!prompt.out) {
        stdio::warn_to_log(fmt::format("cannot display install confirmation: {}", io::last_os_error().text()));
        return false;
    }
    std::string line;
    // End of input counts as no.
    if (!std::getline(prompt.in, line)) return false;
    const auto answer = trimmed_lower(line);
    // Anything but these two means no, an empty line included. " Yes " is trimmed and lowered to
    // "yes" and accepted.
    return answer == "y" || answer == "yes";
}

bool confirm(std::string_view version) {
    return confirm(version, Prompt{std::cin, std::cout, ::isatty(STDIN_FILENO) == 1});
}

void show_progress(ProgressState& state, std::uint64_t received, std::uint64_t total, std::ostream& err) {
    // Stays 0 when the total is unknown, which also avoids dividing by zero.
    std::uint8_t percent = 0;
    if (total > 0) {
        const double share = std::min(1.0, static_cast<double>(received) / static_cast<double>(total));
        // The cast drops the fraction: 1999 of 2000 bytes is 99.95 and shows as 99, so 100 appears
        // only when everything has arrived.
        percent = static_cast<std::uint8_t>(std::clamp(share * 100.0, 0.0, 255.0));
    }
    // Stores the new value and compares the old one in a single atomic-style exchange, so repeated
    // calls at the same percentage print nothing.
    if (state.last.exchange(percent) == percent) return;
    // The carriage return redraws the same line, and the fixed width of three overwrites the
    // previous number fully.
    err << fmt::format("\rdownloading… {:>3}%", percent);
    if (percent == 100) err << '\n';
    err.flush();
    if (!err) {
        stdio::warn_to_log(fmt::format("download progress could not be displayed: {}", io::last_os_error().text()));
        // Resets the stream's error state so that later messages can still be written to it.
        err.clear();
    }
}

up::DownloadProgress progress_reporter() {
    // Without a terminal on standard error the callback does nothing, which keeps redrawn lines
    // out of logs.
    if (::isatty(STDERR_FILENO) != 1) return [](std::uint64_t, std::uint64_t) {};
    // Shared ownership keeps the state alive after this function returns, and copies of the
    // callback see the same last percentage.
    auto state = std::make_shared<ProgressState>();
    return [state](std::uint64_t received, std::uint64_t total) { show_progress(*state, received, total, std::cerr); };
}

}  // namespace ostrel::cli::update
