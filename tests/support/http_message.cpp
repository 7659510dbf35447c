/*
 * Builds common answers: the plain ones are complete in themselves, while the streamed ones leave
 * `body` empty, so the first chunk comes from the pieces or from `live`.
 */
#include "support/http_message.hpp"

namespace ostrel::testing {

Response Response::json(unsigned status, const nlohmann::json& body) {
    return Response{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

Response Response::redirect(unsigned status, std::string location) {
    return Response{.status = status, .headers = {{"Location", std::move(location)}}, .body = {}};
}

Response Response::stream(std::string content_type, std::vector<StreamPiece> pieces) {
    Response response{.status = 200, .headers = {{"Content-Type", std::move(content_type)}}, .body = {}};
    response.streamed = true;
    response.pieces = std::move(pieces);
    return response;
}

// Ownership of `live` is shared, so a test can keep its own pointer and feed the stream while the
// response is in use.
Response Response::stream(std::string content_type, std::shared_ptr<LiveStream> live) {
    Response response{.status = 200, .headers = {{"Content-Type", std::move(content_type)}}, .body = {}};
    response.streamed = true;
    response.live = std::move(live);
    return response;
}

}  // namespace ostrel::testing
