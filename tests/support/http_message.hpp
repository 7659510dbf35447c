// HTTP message parts shared by the test gateway and the test client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/headers.hpp"

namespace ostrel::testing {

// Header fields in wire order, names as sent; lookups ignore the case of names.
using Headers = net::Headers;

// What the test gateway does in place of a plain answer.
enum class Fault {
    None,
    Hang,       // never answers; holds the connection until the client closes it or the gateway stops
    Drop,       // closes the connection without an answer
    StallBody,  // sends the head and `body` announcing one byte more, then holds the connection like Hang
    CutHead,    // sends the status line alone and closes the connection
};

// One piece of a streamed body, written as one chunk once `gap` has passed (on a timer). When
// `make` is set, it is called after the gap and its text is written instead of `bytes`, so a
// piece can carry the moment it was written.
struct StreamPiece {
    std::chrono::microseconds gap{0};
    std::string bytes;
    std::function<std::string()> make;
};

class LiveStream;

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // Waited before anything is written.
    std::chrono::milliseconds delay{0};
    Fault fault = Fault::None;
    // That many 'x' after `body`, counted in the content-length and written in pieces
    // without ever being held whole: an oversized body.
    std::uint64_t filler_bytes = 0;

    // Streamed (chunked encoding): the head goes out first, then `body` as the first chunk
    // when it is not empty, then `pieces` in order, then what a test feeds `live` until it
    // ends; without `live` the body ends after the last piece. Each piece is written as it
    // comes, so a piece may split an event or a character. `filler_bytes` and StallBody do not
    // apply; after a clean end the connection serves the next request.
    bool streamed = false;
    std::vector<StreamPiece> pieces{};
    std::shared_ptr<LiveStream> live{};

    // A response whose body is `body` serialised, with content-type application/json.
    static Response json(unsigned status, const nlohmann::json& body);
    // `status` (301, 302, 303, 307, 308) with "Location: {location}" and no body.
    static Response redirect(unsigned status, std::string location);
    // A streamed 200 with that content-type and those pieces.
    static Response stream(std::string content_type, std::vector<StreamPiece> pieces);
    // A streamed 200 with that content-type whose body a test feeds through `live`.
    static Response stream(std::string content_type, std::shared_ptr<LiveStream> live);
};

}  // namespace ostrel::testing
