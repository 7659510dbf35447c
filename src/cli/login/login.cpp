/*
 * Gets a PAT by one of several ways and brings them all to one place, login_with_pat, which stores
 * it. A PAT from standard input or the argument goes there directly; an exchange code, given or
 * obtained by an interactive sign-in, is first redeemed at the gateway by redeem_code. Enrolment
 * comes after storing, and the host repair last; neither changes the exit code. Steps on the
 * runtime go through block_on and ran, which reduces their failures to text, and terminal input
 * comes through Console, so a caller can replace it.
 */
#include "cli/login/login.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "auth/chain.hpp"
#include "auth/loopback/listener.hpp"
#include "auth/loopback/paste.hpp"
#include "auth/providers/session.hpp"
#include "auth/setup.hpp"
#include "brand.hpp"
#include "cli/exit_code.hpp"
#include "cli/login/device_name.hpp"
#include "cli/reapply_report.hpp"
#include "config/profile.hpp"
#include "gateway/auth.hpp"
#include "gateway/identity/endpoints.hpp"
#include "gateway/identity/enrol.hpp"
#include "identifiers/text.hpp"
#include "identifiers/url.hpp"
#include "identifiers/uuid.hpp"
#include "integration/reapply/host.hpp"
#include "overloaded.hpp"
#include "proxy/sign_in_latch.hpp"
#include "stdio.hpp"

namespace ostrel::cli::login {

namespace {

// run puts this before every failure met while obtaining a code interactively; once there is a
// code, redeem_code reports under its own prefix.
constexpr std::string_view kSignOnPrefix = "login: single sign-on failed: ";
constexpr std::string_view kRedeemPrefix = "login: could not redeem the exchange code: ";

std::string trimmed(std::string_view text) { return std::string(identifiers::trim_unicode(text)); }

// A leading "-" marks an option, so in `login --gateway URL` the word at index 2 is not stored as
// a PAT.
bool is_pat_argument(std::string_view arg) { return !arg.empty() && !arg.starts_with('-'); }

// A step run on the runtime: its value, or the text of its own failure or of its panic.
template <class T, class E>
std::expected<T, std::string> ran(std::expected<std::expected<T, E>, context::Panicked> outcome) {
    // The outer expected fails when the step panicked, the inner one when the step itself returned
    // an error. The outer must be tested first, as the inner exists only if it holds a value. Both
    // end as plain text, so callers cannot tell a panic from an ordinary failure.
    if (!outcome) return std::unexpected(outcome.error().text());
    if (!*outcome) return std::unexpected(outcome->error().text());
    return std::move(**outcome);
}

void warn(std::string_view prefix, const LoginError& error) {
    stdio::warn_to_log(fmt::format("{}{}", prefix, error.text()));
}

// The code path: redeems `code` for a PAT at the gateway and stores that.
std::uint8_t redeem_code(context::OstrelContext& app, std::string_view code, const std::optional<std::string>& gateway_flag,
                         Args args, const Console& console) {
    const auto gateway = resolve_login_gateway(gateway_flag);
    if (!gateway) {
        warn(kRedeemPrefix, gateway.error());
        return exit_code::failure;
    }
    // The option wins over the host name; if neither gives a name, the request goes out with none.
    auto device_name = option_value(args, "--device-name");
    if (!device_name) device_name = default_device_name();
    // The exchange holds the client by reference until it completes.
    const gateway::GatewayClient client{*gateway, app.http_client()};
    auto exchange = gateway::exchange_session_pat(client, gateway::SessionPatRequest{trimmed(code), device_name},
                                                  identifiers::new_session_id());
    const auto redeemed = ran(app.block_on(std::move(exchange)));
    if (!redeemed) {
        warn(kRedeemPrefix, {LoginError::Gateway{redeemed.error()}});
        return exit_code::failure;
    }
    // The redeemed PAT takes the same path as a typed one, with the same gateway flag, so it is
    // stored along with the gateway that was named for the exchange.
    return login_with_pat(app, redeemed->pat, gateway_flag, args, console);
}

// The exchange code of an interactive sign-in: from the browser's callback, or pasted by the
// user from a machine with a browser.
std::expected<std::string, LoginError> sign_in_code(context::OstrelContext& app,
                                                    const std::optional<std::string>& gateway_flag, bool no_browser,
                                                    const Console& console) {
    auto gateway = resolve_login_gateway(gateway_flag);
    if (!gateway) return std::unexpected(gateway.error());
    if (!no_browser) {
        // The listener is bound before the link runs and is then moved into it, so a port that
        // cannot be bound is reported as its own error before the sign-in starts.
        auto listener = auth::loopback::bind_callback_listener(app.executor());
        if (!listener) return std::unexpected(LoginError{LoginError::CallbackListener{listener.error()}});
        auto link = auth::loopback::run_device_link(std::move(*listener), *gateway);
        auto code = ran(app.block_on(std::move(link)));
        if (!code) return std::unexpected(LoginError{LoginError::DeviceLink{code.error()}});
        return *code;
    }
    // Without a browser here there is no callback to wait for: the user opens the link elsewhere
    // and carries the code back by hand through the console.
    stdio::out(fmt::format("Open this URL on a machine with a browser and sign in:\n\n    {}\n\nAfter approving, the page "
                           "shows a one-time code. Paste it here:\n\n",
                           auth::providers::session::device_link_url(*gateway, std::nullopt)));
    const auto line = console.read_line();
    if (!line) return std::unexpected(LoginError{LoginError::ReadStdin{"the pasted code", line.error()}});
    // read_line keeps the newline, so the line is trimmed before it is parsed.
    auto code = auth::loopback::parse_pasted_code(trimmed(*line));
    if (!code) return std::unexpected(LoginError{LoginError::PastedCode{code.error()}});
    return *code;
}

// Enrols this installation as a device of the signed-in user; the device id or why not.
std::expected<std::string, LoginError> enrol_device(context::OstrelContext& app,
                                                    const std::optional<std::string>& gateway_flag) {
    // login_with_pat calls this after storing the PAT, so the configuration read here already
    // reflects that login.
    const auto config = config::profile::load_with_default_gateway();
    if (!config) return std::unexpected(LoginError{LoginError::ConfigLoad{config.error()}});
    auto gateway = resolve_login_gateway(gateway_flag);
    if (!gateway) return std::unexpected(gateway.error());
    // Checked before any request is made, and the value is dereferenced below when the enrolment
    // subject is built.
    if (!app.install_id()) return std::unexpected(LoginError{LoginError::InstallIdentity{}});
    auto mint = auth::bearer_token_or_mint(*config, identifiers::new_session_id(), app.http_client());
    const auto token = ran(app.block_on(std::move(mint)));
    if (!token) return std::unexpected(LoginError{LoginError::Credential{token.error()}});
    // This client serves both the whoami request and the enrolment, so it has to outlive the two
    // block_on calls.
    const gateway::GatewayClient client{*gateway, app.http_client()};
    auto fetch = gateway::identity::fetch_whoami(client, token->token);
    const auto identity = ran(app.block_on(std::move(fetch)));
    if (!identity) return std::unexpected(LoginError{LoginError::Gateway{identity.error()}});
    // The enrolment subject needs the user id, so an answer without one stops here, before the
    // dereference below.
    if (!identity->user_id) return std::unexpected(LoginError{LoginError::WhoamiNoUser{}});
    auto enrol = gateway::identity::enroll_and_store_device(
        client, token->token,
        gateway::identity::EnrolSubject{default_device_name(), *app.install_id(), identity->user_id->str()});
    const auto enrolled = ran(app.block_on(std::move(enrol)));
    if (!enrolled) return std::unexpected(LoginError{LoginError::Enrolment{enrolled.error()}});
    return enrolled->device_id.str();
}

}  // namespace

std::string LoginError::text() const {
    // The last, generic handler serves DeviceLink, Gateway, Credential and Enrolment, whose error
    // is already text. A new alternative whose `error` is not a string, or that has none, does not
    // compile until it gets a handler of its own.
    return std::visit(
        Overloaded{
            [](const ReadStdin& e) { return fmt::format("could not read {} from stdin: {}", e.what, e.error); },
            [](const EmptyStdin&) -> std::string { return "stdin carried no PAT"; },
            [](const NeedsTerminal&) {
                return fmt::format("signing in interactively needs a terminal. Unattended, redeem an "
                                   "administrator-issued code with `{0} login --code <exchange-code>`, or pipe a PAT "
                                   "into `{0} login --stdin`",
                                   brand::current().app_slug);
            },
            [](const CallbackListener& e) {
                return fmt::format("could not bind the loopback callback listener: {}", e.error.text());
            },
            [](const PastedCode& e) { return e.error.text(); },
            [](const ConfigLoad& e) { return e.error.text(); },
            [](const GatewayFlag& e) { return fmt::format("--gateway: invalid URL: {}", e.detail); },
            [](const InstallIdentity&) -> std::string {
                return "the install identity could not be read, so this device is not enrolled";
            },
            [](const WhoamiNoUser&) -> std::string { return "whoami carried no user id"; },
            [](const auto& e) -> std::string { return e.error; },
        },
        kind);
}

std::expected<std::string, LoginError> resolve_login_gateway(const std::optional<std::string>& gateway_flag) {
    // A given flag decides alone: the configuration is not read, so a broken one cannot fail this
    // step, and a bad flag value is an error with no fallback to the configured gateway.
    if (gateway_flag) {
        auto url = identifiers::ValidatedUrl::parse(trimmed(*gateway_flag));
        if (!url) {
            // Only the Invalid kind carries a message; any other kind is reported as an empty URL.
            const auto* invalid = std::get_if<identifiers::IdError::Invalid>(&url.error().kind);
            return std::unexpected(
                LoginError{LoginError::GatewayFlag{invalid ? invalid->message : "URL cannot be empty"}});
        }
        return url->str();
    }
    const auto config = config::profile::load_with_default_gateway();
    if (!config) return std::unexpected(LoginError{LoginError::ConfigLoad{config.error()}});
    auto gateway = config::profile::resolve_gateway(config->gateway_url);
    if (!gateway) return std::unexpected(LoginError{LoginError::ConfigLoad{gateway.error()}});
    return *gateway;
}

Console process_console() {
    return {
        .stdin_is_terminal = [] { return ::isatty(STDIN_FILENO) == 1; },
        // Byte by byte, so nothing after the first line is taken from a shared input.
        .read_line = []() -> std::expected<std::string, std::string> {
            std::string line;
            char c = 0;
            for (;;) {
                // With "abc\nxyz" waiting, seven reads of which four happen here return "abc\n"
                // and leave "xyz" for the next reader.
                const auto got = ::read(STDIN_FILENO, &c, 1);
                // A signal that interrupts the read is no failure; the same byte is asked for
                // again.
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
                // End of input returns what was gathered, so a last line without a newline still
                // counts. Closed or empty input gives an empty string, not an error, and callers
                // must check for it.
                if (got == 0) return line;
                line.push_back(c);
                if (c == '\n') return line;
            }
        },
    };
}

std::uint8_t run(context::OstrelContext& app, Args args) { return run(app, args, process_console()); }

std::uint8_t run(context::OstrelContext& app, Args args, const Console& console) {
    // Read once and passed down, so that redeeming, storing and enrolling all work with the same
    // gateway choice.
    const auto gateway_flag = option_value(args, "--gateway");
    if (has_flag(args, "--stdin")) {
        const auto line = console.read_line();
        if (!line) {
            warn("login --stdin: ", {LoginError::ReadStdin{"the PAT", line.error()}});
            return exit_code::usage;
        }
        const auto pat = trimmed(*line);
        // White space alone counts as no PAT, so "  \n" ends here with the usage code and nothing
        // is stored.
        if (pat.empty()) {
            warn("login --stdin: ", {LoginError::EmptyStdin{}});
            return exit_code::usage;
        }
        return login_with_pat(app, pat, gateway_flag, args, console);
    }
    // A code from the command line needs no terminal, which is why this comes before the terminal
    // check.
    if (const auto code = option_value(args, "--code")) return redeem_code(app, *code, gateway_flag, args, console);
    if (args.size() > 2 && is_pat_argument(args[2])) return login_with_pat(app, args[2], gateway_flag, args, console);
    // The check covers the browser way as well as the pasted code, so an unattended run gets the
    // hint at once and does not wait for someone to sign in.
    if (!console.stdin_is_terminal()) {
        warn(kSignOnPrefix, {LoginError::NeedsTerminal{}});
        return exit_code::failure;
    }
    const auto code = sign_in_code(app, gateway_flag, has_flag(args, "--no-browser"), console);
    if (!code) {
        warn(kSignOnPrefix, code.error());
        return exit_code::failure;
    }
    return redeem_code(app, *code, gateway_flag, args, console);
}

std::uint8_t login_with_pat(context::OstrelContext& app, std::string_view pat,
                            const std::optional<std::string>& gateway_flag, Args args, const Console& console) {
    // The view points into gateway_flag's own string, which the caller keeps alive through this
    // call.
    const auto stored = auth::setup::login(pat, gateway_flag ? std::optional<std::string_view>(*gateway_flag) : std::nullopt);
    if (!stored) {
        stdio::warn_to_log(fmt::format("login failed: {}", stored.error().text()));
        return exit_code::failure;
    }
    // A proxy serving in another process waits for sign-in until it sees this, even for the
    // same PAT.
    if (auto noted = ostrel::proxy::note_sign_in(); !noted)
        stdio::warn_to_log(fmt::format("login: a running proxy may still wait for sign-in: {}", noted.error().text()));
    const auto slug = brand::current().app_slug;
    stdio::out(fmt::format("Stored PAT for {0} helper.\n  config: {1}\n  secret: {2} (0600)\nNext: run `{0}` to fetch a JWT.\n",
                           slug, stored->config_file.string(), stored->pat_file.string()));
    // The PAT is already stored at this point, so a failed enrolment is only a warning and the
    // command goes on.
    const auto device = enrol_device(app, gateway_flag);
    if (device) stdio::out_line(fmt::format("Device {} enrolled for installation feedback", *device));
    else stdio::warn_to_log(fmt::format("login: device enrolment skipped: {}", device.error().text()));

    if (has_flag(args, "--no-reapply")) return exit_code::success;
    // `login --stdin` with a piped PAT ends here with 0: the PAT is stored, and the repair is left
    // to a later `install --apply`.
    if (!console.stdin_is_terminal()) {
        stdio::out_line("Not a terminal — skipping host-profile repair. Run `install --apply` to refresh any profile "
                        "whose loopback secret has moved on.");
        return exit_code::success;
    }
    // The report is printed only when there are outcomes to show; the exit code is 0 either way.
    const auto outcomes = integration::reapply::reapply_stale_hosts(app, false);
    if (outcomes && !outcomes->empty()) stdio::out(reapply_report(*outcomes));
    return exit_code::success;
}

}  // namespace ostrel::cli::login
