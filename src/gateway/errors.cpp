/*
 * Holds the error type shared by the gateway operations and turns refusals into text a user can
 * act on. A GatewayError pairs a kind with a variant payload, and name() and text() pick their
 * wording by kind, so the kind and the payload's type must agree. For a refused request,
 * read_rejection reads a capped body, redacts the secrets and hands the text to parse_rejection.
 * For a failed manifest or key fetch, credential_rejection then sorts the error into a SyncError
 * and, on 401 or 403, adds who was refused, where the credentials were read and what to run next.
 */
#include "gateway/errors.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/ranges.h>

#include "auth/profile.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "buildinfo.hpp"
#include "config/file.hpp"
#include "config/profile.hpp"
#include "identifiers/text.hpp"
#include "obs/event.hpp"
#include "sync/error.hpp"

namespace ostrel::gateway::errors {

namespace {

constexpr std::size_t excerpt_chars = 240;
// Rejection bodies are read up to here: only the excerpt is ever shown.
constexpr std::size_t rejection_body_cap = 64 * 1024;

using Kind = GatewayError::Kind;

// Indexed by the numeric value of Kind, so the order must be that of the enum: PubkeyFetch is 0,
// Serialize is 28.
constexpr std::array<std::string_view, 29> names = {
    "PubkeyFetch",       "PubkeyDecode",       "PubkeyMissing",      "ManifestFetch",
    "ManifestDecode",    "ManifestEnvelopeShape", "ManifestNotModifiedWithoutCache", "UnsafePath",
    "PluginFetch",       "PluginRead",         "WhoamiFetch",        "WhoamiDecode",
    "HealthCheck",       "ProfileFetch",       "ProfileDecode",      "ProfileUsageFetch",
    "ProfileUsageDecode", "PatRequest",        "OAuthClientRequest", "OAuthClientDecode",
    "HookTokenRequest",  "HookTokenDecode",    "PostRequest",        "AuthDecode",
    "Rejected",          "ReleaseFetch",       "ReleaseDecode",      "DeviceEnrollDecode",
    "Serialize",
};
// Stops the build when a kind is added before Serialize without a name here. It relies on
// Serialize staying last and does not notice two names swapped.
static_assert(static_cast<std::size_t>(Kind::Serialize) + 1 == names.size());

// The text before the transport error of a transport kind.
std::string_view transport_prefix(Kind kind) {
    // The default serves the kinds whose text is composed in GatewayError::text. A new transport
    // kind left out here still compiles but shows its transport error without a prefix.
    switch (kind) {
        case Kind::PubkeyFetch: return "pubkey fetch failed: ";
        case Kind::PubkeyDecode: return "malformed pubkey response: ";
        case Kind::ManifestFetch: return "manifest fetch failed: ";
        case Kind::ManifestDecode: return "malformed manifest response: ";
        case Kind::WhoamiFetch: return "whoami fetch failed: ";
        case Kind::WhoamiDecode: return "malformed whoami response: ";
        case Kind::HealthCheck: return "health check failed: ";
        case Kind::ProfileFetch: return "ostrel profile fetch failed: ";
        case Kind::ProfileDecode: return "malformed ostrel profile response: ";
        case Kind::ProfileUsageFetch: return "ostrel profile usage fetch failed: ";
        case Kind::ProfileUsageDecode: return "malformed ostrel profile usage response: ";
        case Kind::PatRequest: return "gateway PAT request failed: ";
        case Kind::OAuthClientRequest: return "gateway oauth-client provisioning failed: ";
        case Kind::OAuthClientDecode: return "malformed oauth-client response: ";
        case Kind::HookTokenRequest: return "plugin hook token request failed: ";
        case Kind::HookTokenDecode: return "malformed hook token response: ";
        case Kind::PostRequest: return "gateway request failed: ";
        case Kind::AuthDecode: return "malformed gateway response: ";
        case Kind::ReleaseFetch: return "release manifest fetch failed: ";
        case Kind::ReleaseDecode: return "malformed release manifest response: ";
        case Kind::DeviceEnrollDecode: return "malformed device enrolment response: ";
        default: return "";
    }
}

// The lenient reading of a rejection body.
struct RejectionBody {
    // Kept as raw JSON values because gateways may send a string or a number here; value_text
    // decides later what is usable.
    std::optional<json::Value> code;
    std::optional<std::string> error_key;
    std::optional<std::string> message;
    std::optional<json::Value> error;
    std::optional<std::string> error_description;
};

// One field of the wrong type fails the whole reading: {"code":"x","message":5} gives no code
// either, and parse_rejection then keeps only the excerpt. Unlike the string fields, `code` and
// `error` accept any JSON type.
std::expected<RejectionBody, json::Error> json_read(const json::Value& v, json::Tag<RejectionBody>) {
    const auto fields = TRY(json::Fields::open(v, "RejectionBody"));
    // Absent and null both give nothing: null is no code either.
    auto code = TRY(fields.optional<json::Value>("code"));
    auto error_key = TRY(fields.optional<std::string>("error_key"));
    auto message = TRY(fields.optional<std::string>("message"));
    auto error = TRY(fields.optional<json::Value>("error"));
    auto error_description = TRY(fields.optional<std::string>("error_description"));
    return RejectionBody{std::move(code), std::move(error_key), std::move(message), std::move(error),
                         std::move(error_description)};
}

// A string as it is, a number in decimal; nothing for other values.
std::optional<std::string> value_text(const std::optional<json::Value>& value) {
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number()) return value->dump();
    return std::nullopt;
}

// A missing or undecodable token, or one with neither claim, gives an empty string, so the message
// simply leaves the identity out. With only a `sub` of S the result is " for S"; the leading space
// belongs to it because CredentialRejection::text puts no gap before it.
std::string identity_of(const CredentialSource& source) {
    if (!source.bearer) return {};
    const auto identity = auth::profile::decode_jwt_identity(*source.bearer);
    if (!identity) return {};
    const auto who = with_detail(identity->email, identity->sub);
    return who ? " for " + *who : std::string();
}

// Starts with its own separator, since the message appends it straight after the file paths. With
// both variables in effect they are joined by " and "; with neither the note is empty.
std::string override_note(const platform::Environment& env) {
    std::vector<std::string> names;
    if (auto name = brand::env_var("CONFIG"); env.get(name)) names.push_back(std::move(name));
    if (env.absolute_path("XDG_CONFIG_HOME")) names.emplace_back("XDG_CONFIG_HOME");
    if (names.empty()) return {};
    return fmt::format(" — note the credential location for this process is redirected by {}; a ostrel launched "
                       "from the desktop resolves the default location instead",
                       fmt::join(names, " and "));
}

}  // namespace

// The excerpt is empty when the body was blank or could not be read, which is when the fixed text
// appears.
std::string GatewayRejection::display() const {
    if (message) return *message;
    if (!excerpt.empty()) return excerpt;
    return "no response body";
}

std::string_view GatewayError::name() const { return names[static_cast<std::size_t>(kind_)]; }

std::string GatewayError::text() const {
    switch (kind_) {
        case Kind::PubkeyMissing: return "pubkey field missing in response";
        case Kind::ManifestEnvelopeShape: {
            const auto& shape = std::get<EnvelopeShape>(payload_);
            return fmt::format("manifest response is not a signed envelope this ostrel understands ({}); "
                               "response starts with: {}",
                               shape.source.text(), shape.snippet);
        }
        case Kind::ManifestNotModifiedWithoutCache:
            return "gateway answered 304 Not Modified but no stored manifest envelope exists";
        case Kind::UnsafePath: return "refused unsafe path: " + std::get<std::string>(payload_);
        // Both plugin kinds share one payload type, so only the verb differs: a failed archive
        // download for plugin P reads "plugin fetch P:archive failed: " and then the transport
        // error.
        case Kind::PluginFetch:
        case Kind::PluginRead: {
            const auto& plugin = std::get<Plugin>(payload_);
            return fmt::format("plugin {} {}:{} failed: {}", kind_ == Kind::PluginFetch ? "fetch" : "read",
                               plugin.plugin_id.str(), plugin.path, plugin.source.text());
        }
        case Kind::Rejected: {
            const auto& rejected = std::get<Rejection>(payload_);
            return fmt::format("gateway returned status {} from {}: {}", rejected.status, rejected.endpoint,
                               rejected.rejection.display());
        }
        case Kind::Serialize: return "serialize: " + std::get<json::Error>(payload_).text();
        // Reached by the kinds for which carries_transport is true. A new kind with another
        // payload needs a case of its own above, or std::get throws std::bad_variant_access here.
        default: return std::string(transport_prefix(kind_)) + std::get<net::HttpError>(payload_).text();
    }
}

// The pointer leads into this error's payload, so it must not be used after the error is moved
// from or destroyed.
const net::HttpError* GatewayError::transport_error() const {
    if (const auto* plugin = std::get_if<Plugin>(&payload_)) return &plugin->source;
    return std::get_if<net::HttpError>(&payload_);
}

const GatewayError::Rejection* GatewayError::rejection() const { return std::get_if<Rejection>(&payload_); }

// Works even on a body that is not JSON, such as an HTML page from a proxy: the excerpt is taken
// first and returned alone when the reading fails.
GatewayRejection parse_rejection(std::string_view body) {
    const auto trimmed = identifiers::trim_unicode(body);
    GatewayRejection rejection;
    rejection.excerpt = std::string(identifiers::utf8_prefix(trimmed, excerpt_chars));
    auto read = json::read_text<RejectionBody>(trimmed);
    if (!read) return rejection;
    rejection.code = value_text(read->code);
    // Also applies when `code` is present but is neither string nor number. For
    // {"error":"invalid_grant","error_description":"expired"} the code becomes "invalid_grant" and
    // the message "expired"; a numeric code 1001 becomes "1001".
    if (!rejection.code) rejection.code = value_text(read->error);
    rejection.error_key = std::move(read->error_key);
    rejection.message = read->message ? std::move(read->message) : std::move(read->error_description);
    return rejection;
}

void redact(std::string& text, std::string_view secret) {
    // An empty secret is a normal input, as send_checked passes one when the body carries none. An
    // empty search text matches everywhere, so without this return the loop would insert markers
    // without end.
    if (secret.empty()) return;
    constexpr std::string_view redacted = "[redacted]";
    // The search resumes behind the inserted marker, so a secret that itself occurs in
    // "[redacted]" cannot loop forever. With "tok" in "a-tok-b" the match is at 2 and the search
    // goes on at 12.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + redacted.size()))
        text.replace(at, secret.size(), redacted);
}

boost::asio::awaitable<std::pair<std::uint16_t, GatewayRejection>> read_rejection(net::Response response,
                                                                                  std::vector<std::string> secrets) {
    const auto status = response.status;
    // A JSON object cut off by the cap no longer parses, so such a rejection carries only its
    // excerpt.
    auto body = co_await response.body.read_prefix(rejection_body_cap);
    if (!body) {
        LOG_WARN("nimbrel_ostrel::gateway::errors", "gateway rejection body unreadable", {"error", body.error().text()},
                 {"status", status});
        // The status survives an unreadable body, so the caller still sees, for example, a 401;
        // the rejection then displays as "no response body".
        co_return std::pair{status, parse_rejection("")};
    }
    auto text = identifiers::utf8_lossy(*body);
    // Longest first: a secret that holds a shorter one is then hidden whole.
    std::ranges::sort(secrets, std::ranges::greater{}, &std::string::size);
    // Must happen before parse_rejection: its cut at 240 characters could split a secret, and the
    // remaining piece would no longer match. It also covers code and message, which are parsed
    // from the same text.
    for (const auto& secret : secrets) redact(text, secret);
    co_return std::pair{status, parse_rejection(text)};
}

// Only a Rejected error has a rejection payload, so transport and decode failures give false.
bool is_unauthorized(const GatewayError& error) {
    const auto* rejected = error.rejection();
    return rejected && (rejected->status == 401 || rejected->status == 403);
}

std::optional<std::string> with_detail(std::optional<std::string_view> first, std::optional<std::string_view> second) {
    if (first && second) return fmt::format("{} ({})", *first, *second);
    if (first) return std::string(*first);
    if (second) return std::string(*second);
    return std::nullopt;
}

std::string CredentialRejection::text() const {
    // The identity and the override note bring their own leading separators, hence no space before
    // their placeholders. The arguments are positional, and `bin` is passed twice, for the login
    // and the whoami command.
    return fmt::format("gateway {} rejected {}{} (HTTP {} from {}); credentials read from {} (PAT: {}){}. Run `{} "
                       "login <{}...>` with a fresh PAT, then `{} whoami` to confirm.",
                       gateway, credential, identity, status, endpoint, config_file, pat_file, override_note, bin,
                       buildinfo::pat_prefix(), bin);
}

// Takes the error by value and moves it into the result on the ManifestShape and Gateway paths; on
// the 401/403 path only its status is copied out.
sync::error::SyncError credential_rejection(const config::Config& config, GatewayError error,
                                            std::string_view endpoint, const CredentialSource& source,
                                            const platform::Environment& env) {
    using sync::error::SyncError;
    const auto* transport = error.transport_error();
    // A ManifestDecode is a shape problem only when its transport error has the Decode kind, as
    // with a body that is not UTF-8. A body whose reading failed in another way falls through and
    // ends as Gateway.
    if (error.kind() == Kind::ManifestEnvelopeShape ||
        (error.kind() == Kind::ManifestDecode && transport && transport->kind == net::HttpError::Kind::Decode))
        return SyncError{SyncError::ManifestShape{std::move(error)}};
    if (!is_unauthorized(error)) return SyncError{SyncError::Gateway{std::move(error)}};

    // If the gateway cannot be resolved, the configuration error replaces the rejection, because
    // the message could not name the gateway.
    auto gateway = config::profile::resolve_gateway(config.gateway_url);
    if (!gateway) return SyncError{SyncError::Config{std::move(gateway.error())}};
    const auto& brand = brand::current();
    // The paths only serve the message, so a failed lookup leaves the placeholder and does not
    // hide the 401 or 403. The two are looked up separately, so one may be known without the
    // other.
    std::string config_file = "<unresolvable>";
    std::string pat_file = "<unresolvable>";
    if (const auto file = basedirs::config_file_path(env, brand)) config_file = file->string();
    if (const auto dir = basedirs::config_dir(env, brand)) pat_file = (*dir / brand.pat_file_name).string();
    // Filled by position in the declaration order of CredentialRejection. Most fields are strings,
    // so two swapped values would still compile. The rejection pointer cannot be null here, since
    // is_unauthorized has just held.
    return SyncError{SyncError::GatewayUnauthorized{CredentialRejection{
        std::string(brand.app_slug), std::string(endpoint), error.rejection()->status, std::move(*gateway),
        std::string(source.label), identity_of(source), std::move(config_file), std::move(pat_file),
        override_note(env)}}};
}

}  // namespace ostrel::gateway::errors
