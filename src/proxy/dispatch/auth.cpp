/*
 * Decides whether a request's credential may use the route it asks for, and builds the refusal
 * when it may not. `authenticate` is the way in: it extracts the credential, classifies the target
 * and hands both to `accept_credential`, which only compares and neither logs nor answers. If that
 * returns a Rejection, `reject` records it and composes the response. Nothing is kept between
 * requests; the loopback secret and the port are read from the ServerState. The target must
 * already be in canonical form, because `classify_route` matches its prefixes as written.
 */
#include "proxy/dispatch/auth.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "brand.hpp"
#include "identifiers/text.hpp"
#include "obs/event.hpp"
#include "overloaded.hpp"
#include "proxy/dispatch.hpp"
#include "proxy/identity.hpp"
#include "proxy/scoped_token.hpp"
#include "proxy/secret.hpp"

namespace ostrel::proxy::dispatch::auth {

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::proxy";

std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    // An all-blank value must leave here: `first` would be npos and the length below meaningless.
    // For " ab " first is 1 and the last non-blank is 2, so 2 - 1 + 1 = 2 characters are kept.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Completes the sentence "This route accepts ..." in the 401 body. `accept_credential` reports
// ScopeMismatch just for Hook and Other routes, so the final return speaks for Other, where a host
// token was presented but the loopback secret is needed.
std::string accepted_text(const RouteClass& route) {
    if (const auto* hook = std::get_if<RouteClass::Hook>(&route.value)) {
        if (!hook->plugin_id) return "the hook token of the plugin named by plugin_id, and this request names none";
        return fmt::format(
            "only the hook token issued for plugin {}; the loopback secret, another plugin's hook token and a host "
            "token are refused here",
            *hook->plugin_id);
    }
    return "the loopback secret";
}

// Builds the refusal in one pass: the switch picks reason and body and writes the records, then
// the common tail makes the response. The presented credential goes into the records as a
// fingerprint and, for a mismatch, a length; the body carries neither, so the client learns only
// which install answered and how to mend its setup.
Response reject(Rejection rejection, std::string_view presented, const RouteClass& route, const ServerState& state,
                const RequestInfo& info) {
    const auto config_dir = identity::config_dir_display();
    const auto remediation = secret::reapply_hint();
    const auto presented_fp = secret::fingerprint(presented);
    // Holds for two of the three cases; only ScopeMismatch changes it, to 401.
    unsigned status = 403;
    std::string_view reason;
    std::string body;
    switch (rejection) {
        // Recorded at debug level and without an activity line, unlike the other two cases, so
        // clients that were never enrolled do not fill the activity log.
        case Rejection::NoCredential:
            reason = "no-credential";
            LOG_DEBUG(kTarget, "reject: missing loopback bearer (unauthenticated caller)", {"req_id", info.req_id},
                      {"peer", peer_text(info.peer)}, {"method", info.method_text}, {"path", info.path},
                      {"ua", info.ua});
            body = fmt::format(
                "forbidden: no loopback credential presented\n\nThis is the {} loopback proxy. It requires an\n"
                "Authorization: Bearer <loopback credential> header on every request.\n\nthis install: {} (port {})\n\n"
                "Most often the client was never enrolled: `sync` writes its MCP connectors\nwithout writing the "
                "provider block or the API key, so it reaches this port\nwith no credential at all.\n\nremediation: "
                "{}\n\nIf your client was configured by a different ostrel install, it is talking to\nthe wrong "
                "proxy.\n",
                brand::current().display_name, config_dir, state.port, remediation);
            break;
        // Both fingerprints are recorded side by side, so a reader can tell which secret the
        // client holds and which one this install expects, without seeing either.
        case Rejection::SecretMismatch: {
            reason = "secret-mismatch";
            const auto expected_fp = secret::fingerprint(state.secret);
            const auto key_path = secret::loopback_key_path();
            // The key path may be absent; the placeholder keeps the log field and the activity
            // line complete.
            const auto secret_path = key_path ? key_path->string() : std::string("<no config dir>");
            LOG_WARN(kTarget, "reject: stale loopback secret", {"req_id", info.req_id}, {"peer", peer_text(info.peer)},
                     {"method", info.method_text}, {"path", info.path}, {"ua", info.ua},
                     {"presented_len", presented.size()}, {"presented_fp", presented_fp},
                     {"expected_fp", expected_fp}, {"secret_path", secret_path}, {"remediation", remediation});
            state.activity.warn(fmt::format(
                "proxy: {} {} → 403 (stale secret; presented_fp={} expected_fp={}; secret_path={}; {}) [{}]",
                info.method_text, info.path, presented_fp, expected_fp, secret_path, remediation, info.req_id));
            body = fmt::format(
                "forbidden: bad loopback secret\n\nThe credential presented does not match the loopback secret of the "
                "ostrel\ninstall answering on this port. This is a LOCAL ostrel/port mismatch, not an\nexpired or "
                "wrong gateway API key, and not a region problem. Nothing in your\ngateway credentials needs to "
                "change.\n\nthis install: {} (port {}, pid {})\n\nYour client was configured by a different ostrel "
                "install. If you are running\ntwo ostrels on one machine (for example Windows alongside WSL2), they "
                "are\nsharing this loopback port.\n\nremediation: {}\n",
                config_dir, state.port, ::getpid(), remediation);
            break;
        }
        // The credential was recognised but belongs elsewhere, or the route is a hook, where
        // anything but the matching hook token ends here, even the loopback secret. The route
        // label is logged because the same credential may be accepted on another route.
        case Rejection::ScopeMismatch:
            status = 401;
            reason = "scope-mismatch";
            LOG_WARN(kTarget, "reject: credential does not fit the route", {"req_id", info.req_id},
                     {"peer", peer_text(info.peer)}, {"method", info.method_text}, {"path", info.path},
                     {"ua", info.ua}, {"route", route.label()}, {"presented_fp", presented_fp});
            state.activity.warn(
                fmt::format("proxy: {} {} → 401 (credential out of scope for this route; presented_fp={}) [{}]",
                            info.method_text, info.path, presented_fp, info.req_id));
            body = fmt::format(
                "unauthorized: credential out of scope\n\nThis route accepts {}.\n\nthis install: {} (port {})\n\n"
                "remediation: {}\n",
                accepted_text(route), config_dir, state.port, remediation);
            break;
    }
    auto response = plain_text_response(status, std::move(body));
    // Lets a client or a test tell the refusals apart without parsing the text; the two 403
    // answers share their status.
    response.head.set("x-nimbrel-ostrel-reason", reason);
    return response;
}

}  // namespace

std::string presented_credential(const http::request_header<>& head) {
    const auto found = head.find(http::field::authorization);
    if (found == head.end()) return {};
    std::string_view value(found->value().data(), found->value().size());
    // An unreadable value counts as no credential, so it ends as NoCredential rather than
    // SecretMismatch.
    if (!is_visible_ascii(value)) return {};
    // "Bearer " followed by nothing arrives as "Bearer": header values lose their trailing
    // white space on the way in.
    if (value == "Bearer" || value == "bearer") return {};
    // 7 is the length of "Bearer ". Just these two spellings are stripped: "BEARER abc" or "Basic
    // abc" stays whole and is compared as it stands, scheme included.
    if (value.starts_with("Bearer ")) value.remove_prefix(7);
    else if (value.starts_with("bearer ")) value.remove_prefix(7);
    return std::string(trim_ascii(value));
}

// The order of the checks carries the rules. Hook routes are settled first and accept nothing but
// their own token; after them the loopback secret opens every route, and a host token opens Otel,
// Mcp and Inference but not Other.
std::expected<CallerCredential, Rejection> accept_credential(std::string_view presented, std::string_view secret,
                                                             const RouteClass& route) {
    if (presented.empty()) return std::unexpected(Rejection::NoCredential);
    if (const auto* hook = std::get_if<RouteClass::Hook>(&route.value)) {
        // The id comes from the request's own query, so it proves nothing alone; the token has to
        // verify for the scope built from it. With plugin_id=abc the scope is "hook:abc", and a
        // token issued for "hook:xyz" is refused. Without an id no credential can fit.
        if (hook->plugin_id &&
            scoped_token::verify_scoped_token(presented, secret, "hook:" + *hook->plugin_id))
            return CallerCredential{CallerCredential::HookScoped{*hook->plugin_id}};
        return std::unexpected(Rejection::ScopeMismatch);
    }
    const bool is_secret = secret::constant_time_eq(presented, secret);
    // Host tokens are derived from the secret for each host kind, not stored, so the match also
    // tells which host is calling.
    std::optional<models::HostKind> host;
    for (const auto kind : models::host_kind::ALL) {
        if (secret::constant_time_eq(presented, scoped_token::host_token(secret, kind))) {
            host = kind;
            break;
        }
    }
    if (is_secret) return CallerCredential{CallerCredential::Master{}};
    // On Other routes a genuine host token gives ScopeMismatch (401) and an unknown value
    // SecretMismatch (403), so the user is told whether the credential is wrong or merely
    // misplaced.
    if (std::holds_alternative<RouteClass::Other>(route.value))
        return std::unexpected(host ? Rejection::ScopeMismatch : Rejection::SecretMismatch);
    if (host) return CallerCredential{CallerCredential::HostScoped{*host}};
    return std::unexpected(Rejection::SecretMismatch);
}

std::expected<CallerCredential, Response> authenticate(const http::request_header<>& head, const ServerState& state,
                                                       const RequestInfo& info) {
    const auto presented = presented_credential(head);
    // The view points into `head`, which must stay unchanged while the route is being classified.
    const auto route = classify_route(std::string_view(head.target().data(), head.target().size()));
    auto accepted = accept_credential(presented, state.secret, route);
    if (accepted) return std::move(*accepted);
    return std::unexpected(reject(accepted.error(), presented, route, state, info));
}

}  // namespace ostrel::proxy::dispatch::auth
