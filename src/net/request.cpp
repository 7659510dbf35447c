/*
 * Small setters for a request; json_body leaves any `shared_body` or `form` in place.
 */
#include "net/request.hpp"

namespace ostrel::net {

void Request::bearer_auth(std::string_view token) { headers.set("Authorization", "Bearer " + std::string(token)); }

void Request::json_body(std::string text) {
    headers.set("Content-Type", "application/json");
    body = std::move(text);
}

}  // namespace ostrel::net
