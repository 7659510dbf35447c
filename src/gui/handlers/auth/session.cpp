/*
 * Signs in through the browser. session_login_task saves a given gateway, reads the configuration
 * and waits for the browser step to yield a code. With keep_signed_in the code is exchanged for a
 * personal access token that is stored like a typed one; without it the code is exchanged for a
 * session token that goes into the credential cache. The task ends in SessionLoginFinished on
 * success and failure alike, and that event shares its handler and the Login slot with the token
 * sign-in.
 */
#include "gui/handlers/auth/session.hpp"

#include <fmt/format.h>

#include "auth/cache.hpp"
#include "auth/identity.hpp"
#include "auth/providers/session.hpp"
#include "auth/setup.hpp"
#include "brand.hpp"
#include "cli/login/device_name.hpp"
#include "config/profile.hpp"
#include "gateway/auth.hpp"
#include "gui/app.hpp"
#include "gui/handlers/auth/mod.hpp"
#include "gui/handlers/auth/setup_step.hpp"
#include "i18n.hpp"
#include "identifiers/text.hpp"
#include "identifiers/uuid.hpp"
#include "obs/span.hpp"

namespace ostrel::gui::handlers::auth::session {

namespace {

namespace asio = boost::asio;
using ipc_runtime::ErrorCode;
using ipc_runtime::ErrorScope;
using ipc_runtime::OstrelError;
using ostrel::auth::setup::SignInSetupError;
using state::InFlightKind;

constexpr std::string_view kSessionTarget = "nimbrel_ostrel::gui::handlers::auth::session";

UiEvent session_finished(SetupOutcome outcome, ReplyTo reply_to) {
    UnitOutcome result;
    if (!outcome) result = std::unexpected(GuiError{GuiError::Auth{std::move(outcome.error())}});
    return UiEvent{ui_event::SessionLoginFinished{std::move(result), reply_to}};
}

UiEvent session_failed(SignInSetupError error, ReplyTo reply_to) {
    return session_finished(std::unexpected(std::move(error)), reply_to);
}

UiEvent session_broke_off(std::string what, ReplyTo reply_to) {
    return session_failed(SignInSetupError{SignInSetupError::Join{std::move(what)}}, reply_to);
}

// The view points into gateway, so the caller's string must outlive its use. None stands for a
// field left blank, which is not the same as an empty address.
std::optional<std::string_view> given_gateway(const std::string& gateway) {
    if (gateway.empty()) return std::nullopt;
    return gateway;
}

// The configuration and the gateway in force, read on the pool.
struct SessionConfig {
    config::Config loaded;
    std::string gateway;
};

asio::awaitable<std::expected<SessionConfig, SignInSetupError>> read_session_config(
    std::shared_ptr<context::OstrelContext> context) {
    auto reading = tasks::run_blocking(context->blocking_executor(), [env = context->environment()]()
                                           -> std::expected<SessionConfig, SignInSetupError> {
        // A failed load and a failed resolve are both reported as ConfigRead. The resolved gateway
        // is kept beside the configuration because the later steps use and compare that text, not
        // loaded.gateway_url.
        auto loaded = config::profile::load_with_default_gateway(env);
        if (!loaded) return std::unexpected(SignInSetupError{SignInSetupError::ConfigRead{std::move(loaded.error())}});
        auto gateway = config::profile::resolve_gateway(loaded->gateway_url);
        if (!gateway) return std::unexpected(SignInSetupError{SignInSetupError::ConfigRead{std::move(gateway.error())}});
        return SessionConfig{std::move(*loaded), std::move(*gateway)};
    });
    co_return co_await std::move(reading);
}

}  // namespace

std::string device_label() {
    const auto host = cli::login::default_device_name();
    // On a host named desk-7 the label ends in "desk-7"; when no name is found it ends in
    // "device".
    return fmt::format("{} — {}", brand::current().display_name, host ? *host : std::string("device"));
}

void on_session_login_requested(GuiApp& app, ui_event::SessionLoginRequested request) {
    const obs::Span span(kSessionTarget, "on_session_login_requested");
    const std::string gateway(identifiers::trim_unicode(request.gateway));
    if (auto refused = insecure_gateway(gateway)) {
        app.log_error(*refused);
        finish_unit_request(app, std::unexpected(OstrelError::of(ErrorScope::Identity, ErrorCode::InvalidArgs, *refused)),
                            request.reply_to);
    } else {
        app.log_info(i18n::t("login-saving"));
        auto slot = state::start_in_flight(app.state(), InFlightKind::Login);
        // The session id is made once for the request, here in the capture, and the task passes it
        // to whichever of the two exchanges it makes.
        start_job(job_clones(app, request.reply_to, std::move(slot)),
                  [gateway, keep = request.keep_signed_in, session_id = identifiers::new_session_id()](JobClones clones) {
                      return session_login_task(std::move(clones), gateway, keep, session_id);
                  },
                  session_broke_off);
    }
    span.close({{"gateway", gateway},
                {"reply_to", reply_to_debug(request.reply_to)},
                {"has_gateway", !gateway.empty()},
                {"keep_signed_in", request.keep_signed_in}});
}

asio::awaitable<UiEvent> session_login_task(JobClones clones, std::string gateway, bool keep_signed_in,
                                            std::string session_id) {
    const auto context = clones.context;
    // The references here stay valid across suspensions: the local context pointer keeps the
    // context alive, and clones lives in the coroutine's frame. Work on the pool gets its own copy
    // of env.
    const auto& env = context->environment();
    const auto blocking = context->blocking_executor();
    const auto& reply_to = clones.reply_to;

    // Saved before the configuration is read, so that the sign-in below runs against this address.
    // It stays saved if a later step fails.
    if (!gateway.empty()) {
        auto storing = setup_step(blocking, [gateway, env] { return ostrel::auth::setup::set_gateway_url(gateway, env); });
        if (auto stored = co_await std::move(storing); !stored) co_return session_finished(std::move(stored), reply_to);
    }
    auto reading = read_session_config(context);
    auto started = co_await std::move(reading);
    if (!started) co_return session_failed(std::move(started.error()), reply_to);

    ostrel::auth::loopback::DeviceLinkOptions browser;
    browser.env = env;
    auto signing_in = ostrel::auth::providers::session::sign_in(started->gateway, clones.token, std::move(browser));
    auto signed_in = co_await std::move(signing_in);
    if (!signed_in) co_return session_failed(SignInSetupError{SignInSetupError::DeviceLink{std::move(signed_in.error())}}, reply_to);
    // sign_in has three results: an error, an empty value for a cancelled wait, and the code.
    // clones.token is handed to that step alone.
    if (!*signed_in) co_return session_failed(SignInSetupError{SignInSetupError::Cancelled{}}, reply_to);
    auto code = std::move(**signed_in);
    const ostrel::gateway::GatewayClient client{started->gateway, context->http_client()};

    if (keep_signed_in) {
        auto exchanging = ostrel::gateway::exchange_session_pat(client, {std::move(code), device_label()}, session_id);
        auto device = co_await std::move(exchanging);
        if (!device) co_return session_failed(SignInSetupError{SignInSetupError::Gateway{std::move(device.error())}}, reply_to);
        // From here the token is treated like a typed one: login writes it, and this path stores
        // no cache entry itself.
        auto storing = setup_step(blocking, [pat = std::move(device->pat), gateway, env] {
            return ostrel::auth::setup::login(pat, given_gateway(gateway), env);
        });
        co_return session_finished(co_await std::move(storing), reply_to);
    }

    auto writing = setup_step(blocking, [gateway, env] { return ostrel::auth::setup::session_setup(given_gateway(gateway), env); });
    if (auto written = co_await std::move(writing); !written) co_return session_finished(std::move(written), reply_to);
    // Read again because session_setup has just written, and because a gateway save may have
    // happened while the browser was open.
    auto rereading = read_session_config(context);
    auto now = co_await std::move(rereading);
    if (!now) co_return session_failed(std::move(now.error()), reply_to);
    // Copies now->loaded instead of moving it, as store_entry needs it below.
    auto binding_read = tasks::run_blocking(blocking, [loaded = now->loaded, env] {
        return ostrel::auth::credential_identity(loaded, env);
    });
    auto binding = co_await std::move(binding_read);
    if (!binding) co_return session_failed(SignInSetupError{SignInSetupError::Binding{std::move(binding.error())}}, reply_to);
    // If the sign-in began at gateway A and the configuration now resolves to B, it ends here,
    // before the code is exchanged. Going on would cache A's token while the configuration names
    // B.
    if (now->gateway != started->gateway) co_return session_failed(SignInSetupError{SignInSetupError::GatewayMoved{}}, reply_to);

    auto exchanging = ostrel::gateway::exchange_session(client, {std::move(code)}, session_id);
    auto exchanged = co_await std::move(exchanging);
    if (!exchanged) co_return session_failed(SignInSetupError{SignInSetupError::Gateway{std::move(exchanged.error())}}, reply_to);
    const ostrel::auth::HelperOutput output{std::move(exchanged->token), exchanged->ttl, std::move(exchanged->headers)};
    // Takes the reread configuration and the binding computed from it, so the entry goes with what
    // session_setup left on disk and not with the state before the browser step.
    auto caching = tasks::run_blocking(blocking, [loaded = std::move(now->loaded), gateway = started->gateway, output,
                                                  binding = std::move(*binding), env] {
        return ostrel::auth::cache::store_entry(loaded, gateway, output, binding, env);
    });
    // The cache entry is all this path keeps of the token, so a failed store fails the sign-in
    // even though the gateway accepted the code.
    if (auto cached = co_await std::move(caching); !cached)
        co_return session_failed(SignInSetupError{SignInSetupError::Cache{std::move(cached.error())}}, reply_to);
    co_return session_finished({}, reply_to);
}

}  // namespace ostrel::gui::handlers::auth::session
