/*
 * Carries a probe from its first answer to a finished result. A classic server is taken through
 * "initialize", the initialized notification and "tools/list"; a stateless one goes to list_tools
 * directly. Both paths share one Exchange, whose base is copied into each result and then
 * completed with state, status, latency and error. Failures come back as results too:
 * transport_failure when no answer came, error_response when the status ends the probe, a protocol
 * error when the tools list cannot be fetched or read. The coroutines hold the Exchange by
 * reference, so the caller must keep it alive until they finish.
 */
#include "proxy/mcp_probe/handshake.hpp"

#include <fmt/format.h>

#include "brand.hpp"
#include "identifiers/text.hpp"
#include "json/strict.hpp"

namespace ostrel::proxy::mcp_probe::handshake {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;
constexpr std::size_t kExcerptBytes = 200;

struct Tool {
    std::string name;
    std::optional<std::string> description;
};
// A missing list stays distinct from an empty one: the first is reported as an error, the second
// gives an authenticated result without tools.
struct ToolsListResult {
    std::optional<std::vector<Tool>> tools;
};
struct JsonRpcError {
    std::int64_t code = 0;
    std::string message;
};
// Both members are optional, so an answer carrying only an error still reads and parse_tools_list
// can report its code and message.
struct ToolsListResponse {
    std::optional<ToolsListResult> result;
    std::optional<JsonRpcError> error;
};

std::expected<Tool, json::Error> json_read(const json::Value& v, json::Tag<Tool>) {
    const auto f = TRY(json::Fields::open(v, "Tool"));
    auto name = TRY(f.required<std::string>("name"));
    auto description = TRY(f.optional<std::string>("description"));
    return Tool{std::move(name), std::move(description)};
}
std::expected<ToolsListResult, json::Error> json_read(const json::Value& v, json::Tag<ToolsListResult>) {
    const auto f = TRY(json::Fields::open(v, "ToolsListResult"));
    auto tools = TRY(f.optional<std::vector<Tool>>("tools"));
    return ToolsListResult{std::move(tools)};
}
std::expected<JsonRpcError, json::Error> json_read(const json::Value& v, json::Tag<JsonRpcError>) {
    const auto f = TRY(json::Fields::open(v, "JsonRpcError"));
    const auto code = TRY(f.required<std::int64_t>("code"));
    auto message = TRY(f.required<std::string>("message"));
    return JsonRpcError{code, std::move(message)};
}
std::expected<ToolsListResponse, json::Error> json_read(const json::Value& v, json::Tag<ToolsListResponse>) {
    const auto f = TRY(json::Fields::open(v, "ToolsListResponse"));
    auto result = TRY(f.optional<ToolsListResult>("result"));
    auto error = TRY(f.optional<JsonRpcError>("error"));
    return ToolsListResponse{std::move(result), std::move(error)};
}

std::string content_type(const net::Response& answer) { return answer.headers.get("content-type").value_or(""); }

// Covers 4xx and 5xx alone: 400 and 599 fail, 399 does not.
bool failed_status(std::uint16_t status) { return status >= 400 && status <= 599; }

// What the HTTP client would say of an answer refused by its status.
std::string status_error(const net::Response& answer) {
    return fmt::format("HTTP status {} for url ({})", answer.status, answer.url);
}

std::string jsonrpc_request(std::int64_t id, std::string_view method, json::Value params) {
    json::Value body = json::Value::object();
    body["jsonrpc"] = "2.0";
    body["id"] = id;
    body["method"] = method;
    body["params"] = std::move(params);
    return body.dump();
}

// `status` and `latency_ms` belong to the earlier answer that settled how to go on, not to the
// request that failed; what went wrong with that one is told in `error`.
McpServerAuth protocol_error(const Exchange& exchange, std::string error, std::int64_t status,
                             std::uint64_t latency_ms) {
    auto result = exchange.base;
    result.state = McpAuthState::ProtocolError;
    result.error = std::move(error);
    result.http_status = status;
    result.latency_ms = latency_ms;
    return result;
}

// A session id worth sending back: visible header text, not blank.
std::optional<std::string> session_of(const net::Response& answer) {
    auto value = answer.headers.get("mcp-session-id");
    // White space around the id is tolerated by this check, white space inside it is not: "a b" is
    // refused. A refused id counts as none named, and the handshake goes on without a session
    // header.
    if (!value || identifiers::is_blank(*value) || identifiers::has_whitespace_or_control(identifiers::trim_unicode(*value)))
        return std::nullopt;
    return value;
}

}  // namespace

json::Value client_info() {
    json::Value info = json::Value::object();
    info["name"] = kClientName;
    info["version"] = brand::current().version;
    return info;
}

// Stateless requests have no session to remember the client by, so "server/discover" and
// "tools/list" each carry the revision, capabilities and client info themselves.
json::Value meta_params() {
    json::Value meta = json::Value::object();
    meta["io.modelcontextprotocol/protocolVersion"] = kStatelessRevision;
    meta["io.modelcontextprotocol/clientCapabilities"] = json::Value::object();
    meta["io.modelcontextprotocol/clientInfo"] = client_info();
    json::Value params = json::Value::object();
    params["_meta"] = std::move(meta);
    return params;
}

std::uint64_t Exchange::elapsed_ms() const {
    // The steady clock keeps the difference from going negative when the system time is changed
    // during a probe.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

net::Request Exchange::request(std::string body, std::vector<std::pair<std::string, std::string>> extra) const {
    net::Request request;
    request.method = "POST";
    request.url = url;
    request.bearer_auth(secret);
    request.json_body(std::move(body));
    // The server may answer in either form, so both are accepted here and event_stream_json later
    // brings them to one.
    request.headers.set("accept", "application/json, text/event-stream");
    for (auto& [name, value] : extra) request.headers.set(std::move(name), std::move(value));
    return request;
}

// Only the status and the session header of the answer are used; its body is not read. Any status
// outside 200 to 299 ends the probe in error_response.
asio::awaitable<McpServerAuth> initialize(const Exchange& exchange) {
    json::Value params = json::Value::object();
    params["protocolVersion"] = kClassicRevision;
    params["capabilities"] = json::Value::object();
    params["clientInfo"] = client_info();
    auto request = exchange.request(jsonrpc_request(1, "initialize", std::move(params)));
    auto sent = co_await exchange.client.send(std::move(request));
    if (!sent) co_return transport_failure(exchange, sent.error());
    if (sent->status < 200 || sent->status > 299) co_return co_await error_response(exchange, std::move(*sent));
    // Taken before list_tools runs, so the reported latency covers the time up to this answer and
    // not the two requests that follow.
    const auto latency = exchange.elapsed_ms();
    auto session = session_of(*sent);
    const std::int64_t status = sent->status;
    co_return co_await list_tools(exchange, std::move(session), true, status, latency);
}

// `status` and `latency_ms` come from the answer that led here and go into every result, failures
// included. If "initialize" got 200 and "tools/list" then gets 500, the result has http_status 200
// and the 500 appears in the error text.
asio::awaitable<McpServerAuth> list_tools(const Exchange& exchange, std::optional<std::string> session_id, bool classic,
                                          std::int64_t status, std::uint64_t latency_ms) {
    const auto transport = [&](std::string detail) {
        return protocol_error(exchange, fmt::format("MCP tools/list transport: {}", detail), status, latency_ms);
    };
    // Stays empty when the server named no session. The notification gets a copy, because the
    // classic "tools/list" below needs the same header again.
    std::vector<std::pair<std::string, std::string>> session_header;
    if (session_id) session_header.emplace_back("mcp-session-id", *session_id);

    if (classic) {
        // A JSON-RPC notification has no id and expects no result, so only its status is checked.
        // It has to go out before "tools/list", since it tells the server that the handshake is
        // complete.
        json::Value note = json::Value::object();
        note["jsonrpc"] = "2.0";
        note["method"] = "notifications/initialized";
        auto request = exchange.request(note.dump(), session_header);
        auto sent = co_await exchange.client.send(std::move(request));
        if (!sent) co_return transport(sent.error().text());
        if (failed_status(sent->status)) co_return transport(status_error(*sent));
    }

    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    if (classic) {
        body = jsonrpc_request(2, "tools/list", json::Value::object());
        headers = session_header;
    } else {
        // Without a session, the method and revision go in headers as well as in the body.
        body = jsonrpc_request(2, "tools/list", meta_params());
        headers = {{"mcp-method", "tools/list"}, {"mcp-protocol-version", std::string(kStatelessRevision)}};
    }
    auto request = exchange.request(std::move(body), std::move(headers));
    auto sent = co_await exchange.client.send(std::move(request));
    if (!sent) co_return transport(sent.error().text());
    if (failed_status(sent->status)) co_return transport(status_error(*sent));
    const auto type = content_type(*sent);
    auto text = co_await sent->body.read_all(kBodyLimit);
    if (!text) co_return transport(text.error().text());

    auto tools = parse_tools_list(type, *text);
    if (!tools) co_return protocol_error(exchange, std::move(tools).error(), status, latency_ms);
    auto result = exchange.base;
    result.state = McpAuthState::Authenticated;
    result.tools = std::move(*tools);
    result.http_status = status;
    result.latency_ms = latency_ms;
    // A session id is reported only for the classic handshake, whatever the caller passed.
    result.session_id = classic ? std::move(session_id) : std::nullopt;
    co_return result;
}

// The status alone decides the state. The body only supplies the error text, so a body that cannot
// be read leaves the state as it was and changes just the message.
asio::awaitable<McpServerAuth> error_response(const Exchange& exchange, net::Response answer) {
    auto result = exchange.base;
    // Measured before the body is read, so a slow error body does not count.
    result.latency_ms = exchange.elapsed_ms();
    result.http_status = answer.status;
    switch (answer.status) {
        case 401: result.state = McpAuthState::GatewayUnauthorized; break;
        case 403: result.state = McpAuthState::LoopbackMismatch; break;
        case 404: result.state = McpAuthState::NotRegistered; break;
        default: result.state = McpAuthState::UpstreamError; break;
    }
    auto body = co_await answer.body.read_prefix(kBodyLimit);
    result.error = body ? excerpt(identifiers::utf8_lossy(*body))
                        : fmt::format("response body unreadable: {}", body.error().text());
    co_return result;
}

McpServerAuth transport_failure(const Exchange& exchange, const net::HttpError& error) {
    auto result = exchange.base;
    // The time-out is tested first, so an error that is both a time-out and a failed connect is
    // reported as a time-out. http_status stays unset, as there was no answer to take it from.
    if (error.is_timeout()) result.state = McpAuthState::ProbeTimeout;
    else if (error.kind == net::HttpError::Kind::Connect) result.state = McpAuthState::ProxyUnreachable;
    else result.state = McpAuthState::ProtocolError;
    result.error = error.text();
    result.latency_ms = exchange.elapsed_ms();
    return result;
}

std::expected<std::vector<McpTool>, std::string> parse_tools_list(std::string_view content_type, std::string_view body) {
    const auto parsed = json::read_text<ToolsListResponse>(event_stream_json(content_type, body));
    if (!parsed) return std::unexpected(fmt::format("MCP tools/list response: {}", parsed.error().text()));
    // The error goes before the result: an answer holding both counts as failed.
    if (parsed->error)
        return std::unexpected(
            fmt::format("MCP tools/list returned JSON-RPC error {}: {}", parsed->error->code, parsed->error->message));
    if (!parsed->result || !parsed->result->tools)
        return std::unexpected(std::string("MCP tools/list response did not contain a result.tools array"));
    std::vector<McpTool> tools;
    for (const auto& tool : *parsed->result->tools) tools.push_back(McpTool{tool.name, tool.description});
    return tools;
}

std::string event_stream_json(std::string_view content_type, std::string_view body) {
    if (content_type.find("text/event-stream") == std::string_view::npos) return std::string(body);
    std::string joined;
    bool first = true;
    while (!body.empty()) {
        const auto end = body.find('\n');
        auto line = body.substr(0, end);
        // `line` has to be cut off before `body` moves past it. A last line without a newline
        // leaves `body` empty, which ends the loop.
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Other fields, comments and blank lines are skipped. "event: message\r\ndata: {}\r\n\r\n"
        // therefore yields "{}".
        if (!line.starts_with("data:")) continue;
        line.remove_prefix(5);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        // `first` is kept apart from `joined` being empty, so an empty first data line still gets
        // its newline before the next one.
        if (!first) joined.push_back('\n');
        joined.append(line);
        first = false;
    }
    return joined;
}

std::string excerpt(std::string_view body) {
    const auto trimmed = identifiers::trim_unicode(body);
    if (trimmed.size() <= kExcerptBytes) return std::string(trimmed);
    // Steps back until the first byte dropped starts a character. With a three-byte character at
    // offsets 199 to 201, byte 200 is a continuation, so the cut moves to 199 and the whole
    // character is left out. Indexing at `cut` is in range because the text is longer than 200
    // bytes here.
    std::size_t cut = kExcerptBytes;
    while (cut > 0 && identifiers::is_utf8_continuation(trimmed[cut])) --cut;
    return fmt::format("{}…", trimmed.substr(0, cut));
}

}  // namespace ostrel::proxy::mcp_probe::handshake
