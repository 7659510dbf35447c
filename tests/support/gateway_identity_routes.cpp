/*
 * Serves canned identity, device, usage and profile answers to requests with a bearer token, and
 * builds unsigned tokens for tests. The answers are copied into the handlers when the routes are
 * added, so later changes to the caller's IdentityAnswers have no effect. Any non-empty token is
 * accepted.
 */
#include "support/gateway_identity_routes.hpp"

#include <sodium.h>

#include <memory>

namespace ostrel::testing {

namespace {

Handler fixed(unsigned status, nlohmann::json body) {
    return signed_in([status, body = std::move(body)](const RecordedRequest&) { return Response::json(status, body); });
}

std::string url_safe(std::string_view bytes) {
    // The libsodium length includes a terminating NUL: two bytes need 4 characters here, of which
    // 3 are text. The resize below drops the rest.
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    text.resize(text.find('\0'));
    return text;
}

}  // namespace

Handler signed_in(Handler answer) {
    return [answer = std::move(answer)](const RecordedRequest& request) {
        const auto authorization = request.headers.get("authorization");
        // A size of 7 is "Bearer " with no token after it, refused like a missing header.
        if (!authorization || !authorization->starts_with("Bearer ") || authorization->size() == 7)
            return Response::json(401, {{"error", "unauthorized"}});
        return answer(request);
    };
}

void add_identity_routes(TestGateway& gateway, IdentityAnswers answers) {
    gateway.route("GET", "/v1/ostrel/whoami", fixed(200, answers.whoami));
    gateway.route("GET", "/api/public/ostrel/whoami", fixed(200, answers.whoami));
    gateway.route("POST", "/v1/ostrel/device", fixed(200, answers.device));
    const auto no_content = signed_in([](const RecordedRequest&) {
        Response response;
        response.status = 204;
        return response;
    });
    gateway.route("POST", "/v1/ostrel/profile/enabled_hosts", no_content);
    gateway.route("POST", "/v1/ostrel/profile/host-model-filter", no_content);
    gateway.route("GET", "/v1/ostrel/profile/usage", fixed(200, answers.usage));
    gateway.route("GET", "/v1/ostrel/profile", fixed(200, answers.profile));
}

std::string unsigned_jwt(const nlohmann::json& claims) {
    // The signature part is the fixed text "sig", so the token suits only readers that do not
    // verify it.
    return url_safe(R"({"alg":"none","typ":"JWT"})") + "." + url_safe(claims.dump()) + ".sig";
}

}  // namespace ostrel::testing
