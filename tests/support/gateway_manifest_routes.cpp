/*
 * Publishes signed content on a test gateway: a manifest, its verification key, plugin files, a
 * release record and a download. Setters and route handlers share one State: install copies the
 * pointer to it into the handlers, so content set later shows in the next request and the handlers
 * keep working after the installing object is gone. publish_demo fills the same State through the
 * public setters, files first and manifest last, so its manifest names only files already
 * published.
 */
#include "support/gateway_manifest_routes.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sodium.h>

#include "digest.hpp"

namespace ostrel::testing {

namespace {

constexpr std::string_view plugins_prefix = "/v1/ostrel/plugins/";

std::string to_base64(const unsigned char* bytes, std::size_t length) {
    // The encoded length counts the terminating NUL: a 32-byte key takes 44 characters plus one,
    // so the buffer starts at 45 and ends at 44.
    std::string out(sodium_base64_encoded_len(length, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

Response unauthorized() { return Response::json(401, {{"error", "unauthorized"}, {"message", "bearer token required"}}); }

bool has_bearer(const RecordedRequest& request) {
    const auto auth = request.headers.get("Authorization");
    // "Bearer " is 7 characters, so a header of just that is refused while "Bearer x" passes. The
    // token's value is not checked.
    return auth && auth->starts_with("Bearer ") && auth->size() > 7;
}

}  // namespace

// The key pair is written in the constructor and only read afterwards, so it is used without the
// mutex. The members declared after the mutex are read and written under it.
struct ManifestRoutes::State {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];

    mutable std::mutex mutex;
    std::string payload = R"({"schema_version":2,"manifest_version":1})";
    std::string etag = "\"m1\"";
    std::map<std::string, std::string, std::less<>> published;  // path after the plugins prefix
    ManifestOverride manifest_override;
    Response download = Response::json(404, {{"error", "not_found"}});
    nlohmann::json release = {{"version", "0.75.0"}, {"sha256", std::string(64, 'a')}, {"size", 1024},
                              {"notes_url", "https://example.test/notes"}};
};

ManifestRoutes::ManifestRoutes() : state_(std::make_shared<State>()) {
    // sodium_init returns 1 when the library is already running, so only a negative result is a
    // failure. It must precede key generation.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
    crypto_sign_keypair(state_->public_key, state_->secret_key);
}

std::string ManifestRoutes::public_key() const { return to_base64(state_->public_key, sizeof state_->public_key); }

nlohmann::json ManifestRoutes::envelope(std::string_view payload) const {
    unsigned char signature[crypto_sign_BYTES];
    // Signs the payload's exact bytes. The payload travels as a JSON string, not a nested object,
    // so a client can verify those same bytes before parsing them.
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         state_->secret_key);
    return {{"payload", payload}, {"signature", to_base64(signature, sizeof signature)}};
}

void ManifestRoutes::set_manifest(std::string payload, std::string etag) {
    // Both change under one lock, so a request cannot pair a new payload with the old ETag.
    const std::lock_guard lock(state_->mutex);
    state_->payload = std::move(payload);
    state_->etag = std::move(etag);
}

void ManifestRoutes::put_file(std::string_view encoded_id, std::string_view encoded_path, std::string bytes) {
    const std::lock_guard lock(state_->mutex);
    state_->published[std::string(encoded_id) + "/" + std::string(encoded_path)] = std::move(bytes);
}

void ManifestRoutes::put_archive(std::string_view encoded_id, std::string_view version, std::string bytes) {
    const std::lock_guard lock(state_->mutex);
    state_->published[std::string(encoded_id) + "/archive/" + std::string(version)] = std::move(bytes);
}

void ManifestRoutes::set_release(nlohmann::json release) {
    const std::lock_guard lock(state_->mutex);
    state_->release = std::move(release);
}

void ManifestRoutes::set_download(Response answer) {
    const std::lock_guard lock(state_->mutex);
    state_->download = std::move(answer);
}

void ManifestRoutes::set_manifest_override(ManifestOverride override_answer) {
    const std::lock_guard lock(state_->mutex);
    state_->manifest_override = std::move(override_answer);
}

void ManifestRoutes::publish_demo(std::string_view gateway, unsigned serial) {
    const std::map<std::string, std::string> files{
        {".claude-plugin/plugin.json",
         R"({"name": "demo-tools", "description": "Demo tools of the test gateway", "version": "1.0.0"})"},
        {"skills/demo-greeting/SKILL.md",
         "---\nname: demo-greeting\ndescription: Greets the user the demo way\n---\nSay hello from the demo.\n"},
        {"hooks/hooks.json",
         R"({"hooks": {"SessionStart": [{"matcher": "", "hooks": [{"type": "command", "command": "true", "event": "SessionStart"}]}]}})"},
    };
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& [path, bytes] : files) {
        listed.push_back({{"path", path}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}});
        // put_file locks the mutex, which is not recursive, so this function must not hold it when
        // calling.
        put_file("demo-tools", path, bytes);
    }
    // Without the cut to whole seconds, %T would print fractional digits too.
    const auto now = fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    // The version is the time, then the serial as eight hex digits (16 gives "00000010"), so
    // versions made within one second still sort as text by serial.
    const nlohmann::json payload = {
        {"min_schema_version", 1},
        {"manifest_version", fmt::format("{}-{:08x}", now, serial)},
        {"issued_at", now},
        {"not_before", now},
        {"user_id", "demo-user"},
        {"plugins",
         {{{"id", "demo-tools"}, {"version", "1.0.0"}, {"sha256", sha256_hex("demo-tools1.0.0")}, {"files", listed}}}},
        {"managed_mcp_servers",
         {{{"id", "docs"}, {"name", "Docs"}, {"url", fmt::format("{}/api/v1/mcp/docs/mcp", gateway)},
           {"tool_policy", {{"search_docs", "allow"}}}}}},
        {"revocations", nlohmann::json::array()},
        {"enabled_hosts", {"claude-code"}},
        {"marketplaces", {{{"id", "demo"}, {"name", "Demo marketplace"}, {"plugin_ids", {"demo-tools"}}}}},
    };
    // The ETag depends on the serial alone, so a client holding "demo-1" is answered 304 until a
    // different serial is published.
    set_manifest(payload.dump(2), fmt::format("\"demo-{}\"", serial));
}

void ManifestRoutes::install(TestGateway& gateway) const {
    const auto state = state_;
    const ManifestRoutes self = *this;
    gateway.route("GET", "/v1/ostrel/manifest", [state, self](const RecordedRequest& request) {
        if (!has_bearer(request)) return unauthorized();
        std::string payload, etag;
        ManifestOverride override_answer;
        {
            // Copied out so the override runs without the mutex and may call setters such as
            // set_manifest. What it sets shows from the next request, as this one already has its
            // payload and ETag.
            const std::lock_guard lock(state->mutex);
            payload = state->payload;
            etag = state->etag;
            override_answer = state->manifest_override;
        }
        if (override_answer)
            if (auto answer = override_answer(request)) return std::move(*answer);
        // The whole header value is compared, quotes included, so a list of tags does not match,
        // nor does a missing header.
        if (request.headers.get("If-None-Match") == etag)
            return Response{.status = 304, .headers = {{"ETag", etag}}, .body = {}};
        auto response = Response::json(200, self.envelope(payload));
        response.headers.add("ETag", etag);
        return response;
    });
    gateway.route("GET", "/v1/ostrel/pubkey",
                  [self](const RecordedRequest&) { return Response::json(200, {{"pubkey", self.public_key()}}); });
    gateway.route_prefix("GET", std::string(plugins_prefix), [state](const RecordedRequest& request) {
        if (!has_bearer(request)) return unauthorized();
        const std::lock_guard lock(state->mutex);
        const auto found = state->published.find(std::string_view(request.path).substr(plugins_prefix.size()));
        if (found == state->published.end()) return Response::json(404, {{"error", "not_found"}});
        return Response{.status = 200, .headers = {{"Content-Type", "application/octet-stream"}}, .body = found->second};
    });
    gateway.route("GET", "/v1/ostrel/latest", [state](const RecordedRequest& request) {
        if (!has_bearer(request)) return unauthorized();
        // "platform=" is 9 characters, so a query of that size names no platform. Beyond that the
        // value does not affect the answer.
        if (!request.query.starts_with("platform=") || request.query.size() == 9)
            return Response::json(400, {{"error", "platform_required"}});
        const std::lock_guard lock(state->mutex);
        return Response::json(200, state->release);
    });
    gateway.route("GET", "/v1/ostrel/download/linux", [state](const RecordedRequest& request) {
        if (!has_bearer(request)) return unauthorized();
        const std::lock_guard lock(state->mutex);
        return state->download;
    });
}

}  // namespace ostrel::testing
