// One request for the HTTP client. The client adds "accept: */*" when no accept header is
// given, sends no user-agent and never logs a header value, so a bearer token stays out of
// every log line; on a redirect to another origin it drops the credentials (see client.hpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/headers.hpp"

namespace ostrel::net {

// One part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::string content_type;
    // The filename parameter; none is sent without one.
    std::optional<std::string> file_name;
    // The part's bytes: `data`, or when `data_file` is set, that file's content, read as the
    // part is sent (never held whole; its size is taken when the request is set up).
    std::string data;
    std::optional<std::filesystem::path> data_file;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    // Sent with its content-length when present; POST, PUT and PATCH without one send an empty body.
    std::optional<std::string> body;
    // A body held once for several sends (a replay, a resend), never copied; when set it is
    // sent in place of `body`.
    std::shared_ptr<const std::string> shared_body;
    // Sent as multipart/form-data, the parts in order, in place of `body` and `shared_body`; the
    // content type with its boundary is set for it.
    std::optional<std::vector<FormPart>> form;
    // Opens a new connection for this request instead of reusing a pooled one.
    bool fresh_connection = false;
    // False: a redirect is the response, head and body, like any other status (a relay
    // hands it to its own client, which decides whether to follow it).
    bool follow_redirects = true;
    // Replaces the client's total time-out for this request, redirects and body included;
    // zero means no total limit (the connect time-out still holds).
    std::optional<std::chrono::milliseconds> timeout;
    // Fails the transfer as a time-out when not one byte moves either way for this long
    // (whole seconds, at least one); for transfers too large for a total limit.
    std::optional<std::chrono::seconds> stall_limit;

    // "Authorization: Bearer {token}".
    void bearer_auth(std::string_view token);
    // `text` as the body, with "content-type: application/json".
    void json_body(std::string text);
    bool has_body() const { return body || shared_body || form; }
};

}  // namespace ostrel::net
