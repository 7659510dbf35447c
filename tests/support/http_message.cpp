#include "support/http_message.hpp"

namespace ostrel::testing {

Response Response::json(unsigned status, const nlohmann::json& body) {
    return Response{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

Response Response::redirect(unsigned status, std::string location) {
    return Response{.status = status, .headers = {{"Location", std::move(location)}}, .body = {}};
}

}  // namespace ostrel::testing
