/*
 * Supplies the parts of hook forwarding that depend on the plugin or the device: the check of the
 * caller's token, the upstream bearer and the side effects of a track event. track_extras reads
 * the body for the drive signal, attaches the device evidence, then queues the session; of these
 * only the evidence step makes it return an error. It edits the upstream headers in place, so they
 * must be built before it runs.
 */
#include "proxy/forward/hook.hpp"

#include <nlohmann/json.hpp>

#include "feedback/outbox.hpp"
#include "obs/event.hpp"
#include "proxy/forward/headers.hpp"

namespace ostrel::proxy::forward::hook {

namespace {

constexpr std::string_view kHookTarget = "nimbrel_ostrel::proxy::forward::hook";
constexpr std::string_view kDeviceCredential = "x-nimbrel-device-credential";
constexpr std::string_view kHost = "x-nimbrel-host";

std::optional<std::string> text_member(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    // A missing member and one of another type, such as null or a number, give the same nullopt.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The session of a track event from a known host, recorded in the enrolment's outbox. The
// device record read and the recording wait in the proxy's hook session queue for its one task
// on the blocking pool: the hook's answer never depends on them.
void bind_session(const ForwardDeps& deps, std::string_view gateway, std::optional<std::string_view> host_id,
                  std::string_view body) {
    if (!deps.record_hook_session || !host_id) return;
    const auto host = feedback::host_family_of(*host_id);
    if (!host) return;
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object
    // and so ends here too.
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_object()) return;
    auto session_id = text_member(parsed, "session_id");
    if (!session_id) return;
    // The task runs later on another thread, so it captures copies and refers to nothing in
    // `deps`; the gateway travels as an owned string in the item.
    auto record = [record = deps.record_hook_session, env = deps.env](const HookSessionQueue::Item& item) {
        const auto folder = feedback::feedback_dir(env);
        if (!folder) return;
        const auto enrollment = feedback::enrol::try_read_enrollment(*folder, item.gateway);
        // The outer test is a failed read, the inner one a gateway without an enrolment. Both drop
        // the session silently.
        if (!enrollment || !*enrollment) return;
        if (auto recorded = record(**enrollment, item.session); !recorded)
            LOG_DEBUG(kHookTarget, "Hook native session awaits binding", {"error", recorded.error()});
    };
    // A refused push, as when the queue is full, is only logged, so the caller cannot notice it.
    if (auto queued = deps.hook_sessions->push(
            deps.blocking, {std::string(gateway), NativeSession{std::move(*session_id), *host}}, std::move(record));
        !queued)
        LOG_DEBUG(kHookTarget, "Hook native session awaits binding", {"error", queued.error()});
}

}  // namespace

std::expected<void, ProxyError> check_hook_scope(const dispatch::CallerCredential& credential,
                                                 std::string_view plugin_id) {
    using C = dispatch::CallerCredential;
    const auto refused = [](std::string credential_label, std::string route) {
        return std::unexpected(ProxyError{ProxyError::OutOfScope{std::move(credential_label), std::move(route)}});
    };
    if (std::holds_alternative<C::Master>(credential.value)) return refused("loopback secret", "a plugin hook route");
    if (std::holds_alternative<C::HostScoped>(credential.value)) return refused("host token", "a plugin hook route");
    // std::get throws on any other alternative, so the two tests above must come first. A token of
    // plugin "a" on the route of plugin "b" is refused here.
    if (std::get<C::HookScoped>(credential.value).plugin_id != plugin_id)
        return refused("hook token of another plugin", "this plugin's hook route");
    return {};
}

boost::asio::awaitable<std::expected<std::string, ProxyError>> hook_bearer(const ForwardDeps& deps,
                                                                           std::string gateway,
                                                                           std::string gateway_token,
                                                                           std::string plugin_id) {
    // The client lives in the coroutine frame and so outlasts the suspension below. The strings
    // are taken by value for the same reason, while `deps` is a reference the caller must keep
    // alive until the coroutine ends.
    const gateway::GatewayClient client{std::move(gateway), deps.upstream};
    // `plugin_id` is not moved here because the error below still needs it.
    auto token = co_await auth::plugin_oauth::token::acquire_hook_token(*deps.plugin_oauth, client,
                                                                         std::move(gateway_token), plugin_id);
    if (!token)
        co_return std::unexpected(ProxyError{ProxyError::HookTokenMint{std::move(plugin_id), token.error().text()}});
    co_return std::move(*token);
}

std::optional<std::string> drive_path_of_hook(std::string_view body) {
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    // An absent event name compares unequal to the text, so it is turned away as well.
    if (!parsed.is_object() || text_member(parsed, "hook_event_name") != "PostToolUse") return std::nullopt;
    const auto input = parsed.find("tool_input");
    if (input == parsed.end() || !input->is_object()) return std::nullopt;
    // A "file_path" that is not a string counts as absent: {"file_path": 7, "path": "a.txt"} gives
    // "a.txt".
    if (auto file = text_member(*input, "file_path")) return file;
    return text_member(*input, "path");
}

std::expected<void, feedback::FeedbackError> add_device_evidence(std::string_view gateway,
                                                                 std::optional<std::string_view> host_id,
                                                                 net::Headers& upstream,
                                                                 const platform::Environment& env) {
    // Removal comes before the first return, so on every way out the headers hold either evidence
    // set below or none.
    upstream.remove(kDeviceCredential);
    upstream.remove(kHost);
    if (!host_id) return {};
    const auto host = feedback::host_family_of(*host_id);
    if (!host) return {};
    const auto folder = feedback::feedback_dir(env);
    if (!folder) return std::unexpected(folder.error());
    const auto enrollment = feedback::enrol::try_read_enrollment(*folder, gateway);
    if (!enrollment) return std::unexpected(enrollment.error());
    // A missing enrolment has its own error kind so that track_extras can tell it from a real
    // failure and let the request go on.
    if (!*enrollment) return std::unexpected(feedback::FeedbackError{feedback::FeedbackError::EnrollmentRequired{}});
    const auto& credential = (*enrollment)->credential;
    // Checked before either header is set, so the two go together or not at all. The error names
    // the header, not the credential.
    if (!valid_header_value(credential))
        return std::unexpected(
            feedback::FeedbackError{feedback::FeedbackError::HeaderValue{std::string(kDeviceCredential)}});
    upstream.set(std::string(kDeviceCredential), credential);
    upstream.set(std::string(kHost), std::string(models::consumer_host::text(*host)));
    return {};
}

std::expected<void, ProxyError> track_extras(const ForwardDeps& deps, std::string_view gateway,
                                             std::string_view upstream_url, const http::fields& client_headers,
                                             const RequestBody& body, net::Headers& upstream) {
    // The signal goes out first, so it is sent even when the evidence step below refuses the
    // request.
    if (auto path = drive_path_of_hook(body.bytes()); path && deps.drive)
        drive_signal::send(*deps.drive, drive_signal::DriveSignal{drive_signal::LocalChange{std::move(*path)}});

    std::optional<std::string_view> host_id;
    if (const auto found = client_headers.find(kHost); found != client_headers.end()) {
        const std::string_view value(found->value().data(), found->value().size());
        // An invalid value counts as no host at all. The view points into `client_headers`.
        if (valid_header_value(value)) host_id = value;
    }

    // For an upstream on another origin the host becomes nullopt, yet the call below is still made
    // because it also removes both evidence headers.
    const auto evidence_host = mcp_registry::same_gateway(upstream_url, gateway) ? host_id : std::nullopt;
    if (auto evidence = add_device_evidence(gateway, evidence_host, upstream, deps.env); !evidence) {
        if (!std::holds_alternative<feedback::FeedbackError::EnrollmentRequired>(evidence.error().kind))
            return std::unexpected(
                ProxyError{ProxyError::AuthMessage{"Device evidence authentication unavailable"}});
    }
    // Takes `host_id`, not `evidence_host`: the session is queued even when the upstream lies
    // elsewhere and got no evidence.
    bind_session(deps, gateway, host_id, body.bytes());
    return {};
}

}  // namespace ostrel::proxy::forward::hook
