/*
 * Plays the sign-in side of the gateway: a personal access token or a device code buys a numbered
 * "gw-" bearer, a bearer of that form buys a client id and secret, and the newest such pair buys
 * numbered "hook-" tokens. Tokens are not stored; the shared state keeps counters, and a token is
 * judged by comparing its number with them, besides a set of hook tokens refused by name. The
 * route handlers and the wrapped handlers hold that same state, so a counter moved or a token
 * refused later takes effect in handlers already installed.
 */
#include "support/gateway_auth_routes.hpp"

#include <charconv>
#include <map>
#include <string>
#include <string_view>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <nlohmann/json.hpp>

#include "auth/setup.hpp"
#include "base64.hpp"
#include "brand.hpp"

namespace ostrel::testing {

namespace {

Response rejected(unsigned status, std::string_view error) {
    return Response::json(status, {{"error", error}});
}

std::optional<std::string> posted_code(const RecordedRequest& request) {
    // Parsing without exceptions turns a malformed body into a value that is not an object, so it
    // ends as nullopt. That never equals the account's code, and the routes answer 400.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("code") || !body["code"].is_string()) return std::nullopt;
    return body["code"].get<std::string>();
}

std::optional<std::string> query_value(const RecordedRequest& request, std::string_view key) {
    // The leading "?" makes the bare query a relative reference the parser accepts.
    const std::string text = "?" + request.query;  // the parsed view refers to it
    const auto reference = boost::urls::parse_relative_ref(text);
    if (!reference) return std::nullopt;
    // The first match with a value wins; a bare "redirect" without "=" is passed over. Iterating
    // params() yields decoded text.
    for (const auto& param : reference->params())
        if (param.key == key && param.has_value) return param.value;
    return std::nullopt;
}

// The pairs of an application/x-www-form-urlencoded body, decoded.
std::map<std::string, std::string> form_fields(std::string_view body) {
    // Turns "a%20b+c" into "a b c". A "%" with fewer than two characters after it is kept as it
    // stands.
    const auto decode = [](std::string_view text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '+') {
                out += ' ';
            } else if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    };
    std::map<std::string, std::string> fields;
    while (!body.empty()) {
        const auto end = body.find('&');
        const auto pair = body.substr(0, end);
        const auto eq = pair.find('=');
        // A key without "=" gets an empty value, and a repeated key keeps its last one:
        // "a=1&b&a=2" gives a "2" and b "".
        fields[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    }
    return fields;
}

// The n of "Bearer {prefix}{n}", n from 1, also where JWT-shaped claims follow it after a ".".
std::optional<std::uint64_t> bearer_number(std::string_view authorization, std::string_view prefix) {
    if (!authorization.starts_with("Bearer ")) return std::nullopt;
    authorization.remove_prefix(7);
    if (!authorization.starts_with(prefix)) return std::nullopt;
    authorization.remove_prefix(prefix.size());
    // Cuts off the claims, so "gw-3.abc.unsigned" leaves "3"; without a "." the whole text stays.
    authorization = authorization.substr(0, authorization.find('.'));
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(authorization.data(), authorization.data() + authorization.size(), n);
    // All the remaining text must be the number: "3x", an empty string, 0 and a value beyond 64
    // bits are refused.
    if (ec != std::errc() || end != authorization.data() + authorization.size() || n == 0) return std::nullopt;
    return n;
}

// Without a user the token is just "gw-1". With one it takes the three-part shape of a JWT, the
// user as "sub" in the middle, and the number stays in front where bearer_number finds it.
std::string minted_token(std::uint64_t n, const std::optional<std::string>& user) {
    auto token = "gw-" + std::to_string(n);
    if (!user) return token;
    return token + "." + base64::encode_url_safe_unpadded(nlohmann::json{{"sub", *user}}.dump()) + ".unsigned";
}

}  // namespace

bool AuthRoutes::accepts_gateway_bearer(std::string_view authorization) const {
    const auto n = bearer_number(authorization, "gw-");
    // revoked_tokens is a high-water mark: with 5 minted and 2 revoked, numbers 3 to 5 pass, while
    // 2 and 6 do not.
    return n && *n > state_->revoked_tokens.load() && *n <= state_->minted.load();
}

// A hook token passes if its number has been handed out and its text is not in the refused set.
// The set is looked up by the text after "Bearer ", which is 7 characters long.
bool AuthRoutes::accepts_hook_bearer(std::string_view authorization) const {
    const auto n = bearer_number(authorization, "hook-");
    if (!n || *n > state_->hook_tokens.load()) return false;
    std::lock_guard lock(state_->refused_mutex);
    return !state_->refused_hook_tokens.contains(authorization.substr(7));
}

// `token` is the bare text, such as "hook-2", without "Bearer ", or the lookup in
// accepts_hook_bearer would not match it.
void AuthRoutes::refuse_hook_token(std::string token) {
    std::lock_guard lock(state_->refused_mutex);
    state_->refused_hook_tokens.insert(std::move(token));
}

Handler AuthRoutes::with_gateway_bearer(Handler answer) const {
    // The copy of *this shares state_, so the handler stays valid after this object is gone. A
    // request without the header is checked as an empty string and gets the 401.
    return [auth = *this, answer = std::move(answer)](const RecordedRequest& request) {
        if (!auth.accepts_gateway_bearer(request.headers.get("authorization").value_or("")))
            return rejected(401, "invalid_token");
        return answer(request);
    };
}

// The same wrapper for hook tokens; `answer` runs only after the token has passed.
Handler AuthRoutes::with_hook_bearer(Handler answer) const {
    return [auth = *this, answer = std::move(answer)](const RecordedRequest& request) {
        if (!auth.accepts_hook_bearer(request.headers.get("authorization").value_or("")))
            return rejected(401, "invalid_token");
        return answer(request);
    };
}

AuthRoutes::AuthRoutes(TestGateway& gateway, AuthAccount account)
    : state_(std::make_shared<State>()) {
    // The account must be in place before the routes below are set up, since the device-link path
    // is read from it at once.
    state_->account = std::move(account);
    // Both sign-in routes that hand out a gateway bearer copy this lambda and so draw on one
    // counter.
    const auto mint = [state = state_](const RecordedRequest& request) {
        // Starts as an empty object because a default json value would be sent as null.
        nlohmann::json headers = nlohmann::json::object();
        if (const auto session = request.headers.get("x-session-id")) headers["x-session-id"] = *session;
        // The incremented value is the token's number, so the first token is "gw-1" and
        // simultaneous requests get different ones.
        const auto n = ++state->minted;
        return Response::json(
            200, {{"token", minted_token(n, state->account.user)}, {"ttl", state->account.ttl}, {"headers", headers}});
    };
    gateway.route("POST", "/v1/auth/ostrel/pat", [state = state_, mint](const RecordedRequest& request) {
        const auto authorization = request.headers.get("authorization").value_or("");
        // Either any token check_pat_format accepts will do, or the header must match the
        // account's own token exactly. The "Bearer " test comes first because substr(7) throws on
        // a shorter header.
        const bool accepted = state->account.any_well_formed_pat
                                  ? authorization.starts_with("Bearer ") &&
                                        auth::setup::check_pat_format(std::string_view(authorization).substr(7)).has_value()
                                  : authorization == "Bearer " + state->account.pat;
        if (!accepted) return rejected(401, "invalid_pat");
        return mint(request);
    });
    gateway.route("POST", "/v1/auth/ostrel/session", [state = state_, mint](const RecordedRequest& request) {
        // Nothing here uses the code up, so one code can be posted again, here or to session-pat.
        if (posted_code(request) != state->account.code) return rejected(400, "invalid_code");
        return mint(request);
    });
    // Trades the same code for the account's device_pat; no gateway bearer is minted, so the
    // counter stays put.
    gateway.route("POST", "/v1/auth/ostrel/session-pat", [state = state_](const RecordedRequest& request) {
        if (posted_code(request) != state->account.code) return rejected(400, "invalid_code");
        return Response::json(200, {{"pat", state->account.device_pat}});
    });
    // The brand's path is read once, when this constructor runs, so the brand has to be installed
    // before it unless the account names a path.
    gateway.route("GET", state_->account.device_link_path.value_or(std::string(brand::current().device_link_path)),
                  [state = state_](const RecordedRequest& request) {
        // Escapes reserved characters so the code survives as a query value: "a+b" becomes
        // "a%2Bb", where a bare "+" could be read back as a space.
        const auto code = boost::urls::encode(state->account.code, boost::urls::unreserved_chars);
        const auto redirect = query_value(request, "redirect");
        if (!redirect) return Response{.status = 200, .headers = {}, .body = "<p>Your code: " + code + "</p>\n"};
        // "?code=" is appended as is, so `redirect` must come without a query of its own.
        return Response::redirect(302, *redirect + "?code=" + code);
    });
    gateway.route("POST", "/v1/auth/ostrel/oauth-client", [state = state_](const RecordedRequest& request) {
        const auto auth = request.headers.get("authorization").value_or("");
        if (!auth.starts_with("Bearer gw-")) return rejected(401, "invalid_token");
        // The token endpoint is built from the host the client itself used, so the address leads
        // back to this gateway.
        const auto host = request.headers.get("host").value_or("127.0.0.1");
        // Each call makes a new pair, and as /oauth/token honours just the latest number, the pair
        // before it stops working.
        const auto n = std::to_string(++state->clients);
        return Response::json(200, {{"client_id", "hook-client-" + n},
                                    {"client_secret", "hook-secret-" + n},
                                    {"scopes", {"hooks"}},
                                    {"token_endpoint", "http://" + host + "/oauth/token"}});
    });
    gateway.route("POST", "/oauth/token", [state = state_](const RecordedRequest& request) {
        const auto n = state->clients.load();
        // Not const, because operator[] adds an empty string for a missing field, which then fails
        // the comparison.
        auto fields = form_fields(request.body);
        // With 3 clients and `revoked` at 2, pair 3 is accepted. With `revoked` at 3 none is,
        // until the oauth-client route makes pair 4. Before the first client n is 0 and the test
        // fails too.
        const bool current = n > state->revoked.load() && fields["grant_type"] == "client_credentials" &&
                             fields["client_id"] == "hook-client-" + std::to_string(n) &&
                             fields["client_secret"] == "hook-secret-" + std::to_string(n);
        if (!current) return rejected(401, "invalid_client");
        // The new count is both the token's number and the upper limit accepts_hook_bearer checks
        // against, so the token is valid as soon as it is sent.
        return Response::json(200, {{"access_token", "hook-" + std::to_string(++state->hook_tokens)},
                                    {"token_type", "Bearer"},
                                    {"expires_in", state->account.hook_token_ttl},
                                    {"scope", "hook:govern hook:track"}});
    });
}

}  // namespace ostrel::testing
