// The personal provider keys of the test gateway: credential slots kept in memory, none
// holding a key at first. Every route answers 401 {"error":"unauthorized"} to a request
// without a bearer token; otherwise:
//   GET    /v1/me/provider-credentials         -> 200 the slots as a JSON array, in order
//   PUT    /v1/me/provider-credentials/{slot}  {"api_key": key[, "label": text]} -> 200 the slot,
//          now configured with `created_at`; 400 invalid_body without a string api_key
//   DELETE /v1/me/provider-credentials/{slot}  -> 204 when it held a key, else 404 not_found
// {slot} is percent-decoded as one path segment; an unknown slot answers 404 not_found.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_gateway.hpp"

namespace ostrel::testing {

inline constexpr std::string_view provider_keys_stored_at = "2026-03-01T07:30:00Z";

class ProviderKeyRoutes {
public:
    // Adds the routes to `gateway`; they keep answering after this object is gone.
    explicit ProviderKeyRoutes(TestGateway& gateway, std::vector<std::string> slots = {"anthropic", "openai"});

    // The key stored in `slot`, if any.
    std::optional<std::string> key(std::string_view slot) const;

private:
    struct Slot {
        std::string name;
        std::optional<std::string> key;
        std::optional<std::string> label;
        nlohmann::json status() const;
    };
    struct State {
        mutable std::mutex mutex;
        std::vector<Slot> slots;
        Slot* find(std::string_view name);
    };
    std::shared_ptr<State> state_;
};

}  // namespace ostrel::testing
