// Content the test gateway publishes: the signed manifest (with ETag / 304), the signing
// key, plugin files and archives, and the latest release. The manifest is signed with an
// Ed25519 key made for each ManifestRoutes (libsodium crypto_sign_keypair).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/test_gateway.hpp"

namespace ostrel::testing {

class ManifestRoutes {
public:
    ManifestRoutes();

    // Routes, on `gateway`:
    //   GET /v1/ostrel/manifest: 401 without a bearer token; 304 when If-None-Match equals the
    //     ETag; else 200 with the ETag and {"payload", "signature"};
    //   GET /v1/ostrel/pubkey: {"pubkey": the signing key};
    //   GET /v1/ostrel/plugins/...: 401 without a bearer token; the file or archive published
    //     under the path after "/v1/ostrel/plugins/" as sent (not decoded), else 404;
    //   GET /v1/ostrel/latest: 401 without a bearer token; the release when the query names a
    //     platform, else 400;
    //   GET /v1/ostrel/download/linux: 401 without a bearer token; the download answer (404
    //     until one is set).
    void install(TestGateway& gateway) const;

    // The manifest text the envelope carries and signs, and its ETag.
    void set_manifest(std::string payload, std::string etag);
    // Published under "{id}/{path}" and "{id}/archive/{version}", both as they appear in a URL.
    void put_file(std::string_view encoded_id, std::string_view encoded_path, std::string bytes);
    void put_archive(std::string_view encoded_id, std::string_view version, std::string bytes);
    void set_release(nlohmann::json release);
    // The download answer: the release's bytes, a refusal, a stalled or oversized body.
    void set_download(Response answer);
    // Asked first on every manifest request: an answer it gives replaces the route's own (a
    // refused token, a 500, a dropped connection, a 304 nobody asked for); none lets the route
    // answer. An empty function removes it.
    using ManifestOverride = std::function<std::optional<Response>(const RecordedRequest&)>;
    void set_manifest_override(ManifestOverride override_answer);

    // A demo organisation to try a sync against: a manifest of `serial` (a later serial is a
    // later version) serving Claude Code one marketplace, "demo", with one plugin, "demo-tools",
    // that carries a skill, a hook and the managed MCP server "docs" on this gateway's MCP route
    // (McpRoutes serves "docs"), and the plugin's files. `gateway` is the gateway's base URL.
    void publish_demo(std::string_view gateway, unsigned serial = 1);

    // Standard Base64 of the public key.
    std::string public_key() const;
    // The envelope of `payload` signed with this key.
    nlohmann::json envelope(std::string_view payload) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ostrel::testing
