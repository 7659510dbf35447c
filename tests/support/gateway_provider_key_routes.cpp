/*
 * Serves credential slots from memory through a list, a store and a delete route. The handlers and
 * key() share one State through a shared pointer, and each takes its mutex before touching the
 * slots. The constructor fixes the set of slots; requests only fill or empty the key and label of
 * a slot that exists.
 */
#include "support/gateway_provider_key_routes.hpp"

#include <algorithm>

#include <boost/url/pct_string_view.hpp>

#include "support/gateway_identity_routes.hpp"

namespace ostrel::testing {

namespace {

constexpr std::string_view collection = "/v1/me/provider-credentials";

Response refused(unsigned status, std::string_view error) { return Response::json(status, {{"error", error}}); }

// The decoded slot name after the collection's "/"; nothing when it is not one segment.
std::optional<std::string> slot_name(const RecordedRequest& request) {
    // substr throws on a path shorter than the collection and its slash, so this needs a request
    // matched by that prefix.
    const std::string_view segment = std::string_view(request.path).substr(collection.size() + 1);
    // Checked before decoding: "a/b" is refused, while "a%2Fb" passes as one segment and decodes
    // to "a/b".
    if (segment.find('/') != std::string_view::npos) return std::nullopt;
    // A malformed escape such as "%zz" comes back as an error here, which the handlers turn into
    // 404.
    const auto encoded = boost::urls::make_pct_string_view(segment);
    if (!encoded) return std::nullopt;
    return encoded->decode();
}

}  // namespace

nlohmann::json ProviderKeyRoutes::Slot::status() const {
    // Tells only whether a key is stored; the key itself stays out of the answer.
    nlohmann::json status = {{"credential", name}, {"configured", key.has_value()}};
    if (label) status["label"] = *label;
    if (key) status["created_at"] = provider_keys_stored_at;
    return status;
}

// The caller must hold the mutex. The pointer stays valid because the vector does not grow once
// the routes are added.
ProviderKeyRoutes::Slot* ProviderKeyRoutes::State::find(std::string_view name) {
    const auto it = std::find_if(slots.begin(), slots.end(), [&](const Slot& slot) { return slot.name == name; });
    return it == slots.end() ? nullptr : &*it;
}

ProviderKeyRoutes::ProviderKeyRoutes(TestGateway& gateway, std::vector<std::string> slots)
    : state_(std::make_shared<State>()) {
    for (auto& name : slots) state_->slots.push_back(Slot{std::move(name), std::nullopt, std::nullopt});
    const std::string prefix = std::string(collection) + "/";

    gateway.route("GET", std::string(collection), signed_in([state = state_](const RecordedRequest&) {
                      const std::lock_guard lock(state->mutex);
                      auto list = nlohmann::json::array();
                      for (const auto& slot : state->slots) list.push_back(slot.status());
                      return Response::json(200, list);
                  }));
    gateway.route_prefix("PUT", prefix, signed_in([state = state_](const RecordedRequest& request) {
                             // With exceptions off, broken JSON parses to a discarded value that
                             // is not an object, so it gets 400. The body is checked first: a bad
                             // body for an unknown slot is 400, not 404.
                             const auto body = nlohmann::json::parse(request.body, nullptr, false);
                             if (!body.is_object() || !body.contains("api_key") || !body["api_key"].is_string())
                                 return refused(400, "invalid_body");
                             const auto name = slot_name(request);
                             const std::lock_guard lock(state->mutex);
                             Slot* slot = name ? state->find(*name) : nullptr;
                             if (!slot) return refused(404, "not_found");
                             slot->key = body["api_key"].get<std::string>();
                             // A store replaces the whole slot, so an earlier label does not
                             // outlive its key.
                             slot->label.reset();
                             if (body.contains("label") && body["label"].is_string())
                                 slot->label = body["label"].get<std::string>();
                             return Response::json(200, slot->status());
                         }));
    gateway.route_prefix("DELETE", prefix, signed_in([state = state_](const RecordedRequest& request) {
                             const auto name = slot_name(request);
                             const std::lock_guard lock(state->mutex);
                             Slot* slot = name ? state->find(*name) : nullptr;
                             if (!slot || !slot->key) return refused(404, "not_found");
                             slot->key.reset();
                             slot->label.reset();
                             Response response;
                             response.status = 204;
                             return response;
                         }));
}

// Returns a copy made under the lock. An unknown slot and an empty one look the same.
std::optional<std::string> ProviderKeyRoutes::key(std::string_view slot) const {
    const std::lock_guard lock(state_->mutex);
    const Slot* found = state_->find(slot);
    return found ? found->key : std::nullopt;
}

}  // namespace ostrel::testing
