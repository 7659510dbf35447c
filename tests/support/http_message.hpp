// HTTP message parts shared by the test gateway and the test client.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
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
};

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

    // A response whose body is `body` serialised, with content-type application/json.
    static Response json(unsigned status, const nlohmann::json& body);
    // `status` (301, 302, 303, 307, 308) with "Location: {location}" and no body.
    static Response redirect(unsigned status, std::string location);
};

}  // namespace ostrel::testing
