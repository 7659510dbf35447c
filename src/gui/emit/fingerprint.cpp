/*
 * Clears fields in two stages, typed members on a copy of the payload and then keys inside the
 * encoded local_proxy and mcp_auth JSON, so the caller's snapshot stays intact.
 */
#include "gui/emit/fingerprint.hpp"

namespace ostrel::gui::emit {

std::expected<json::Value, json::Error> state_fingerprint(const payload::StatePayload& state) {
    payload::StatePayload copy = state;
    copy.last_probe_at_unix.reset();
    copy.last_validation_at_unix.reset();
    copy.gateway_status.latency_ms.reset();
    copy.proxy_stats = {};
    // The lifetime is zeroed rather than the token dropped, so a token appearing or vanishing
    // still changes the fingerprint while its countdown does not.
    if (copy.cached_token) copy.cached_token->ttl_seconds = 0;
    if (copy.verified_identity) {
        copy.verified_identity->exp_unix.reset();
        copy.verified_identity->verified_at_unix = 0;
    }
    for (auto& host : copy.host_apps)
        if (host.health) host.health->probed_at_unix = 0;

    json::Value value;
    try {
        value = copy;
    } catch (const json::Value::exception& e) {
        return std::unexpected(json::Error{e.what()});
    }
    if (auto& proxy = value["local_proxy"]; proxy.is_object()) {
        proxy.erase("probed_at_unix");
        proxy.erase("latency_ms");
    }
    if (auto& servers = value["mcp_auth"]; servers.is_array())
        for (auto& server : servers)
            if (server.is_object())
                for (const char* key : {"probed_at_unix", "latency_ms", "session_id"}) server.erase(key);
    return value;
}

}  // namespace ostrel::gui::emit
