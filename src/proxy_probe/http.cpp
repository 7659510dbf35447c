/*
 * Checks whether a proxy answers at a URL by sending one HEAD request over a blocking socket and
 * reading the status code from the first bytes of the answer. probe_health runs the steps in
 * order: split the URL into host and port, resolve the host, connect, exchange. The first step
 * that fails sets the state and the error text and ends the probe, so a result is returned in each
 * case. port_listening is a lighter check that stops after connecting. The work is done on the
 * calling thread, which waits for it.
 */
#include "proxy_probe/http.hpp"

#include <array>
#include <cerrno>
#include <charconv>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "feedback/activity_log.hpp"
#include "identifiers/text.hpp"
#include "net/blocking_tcp.hpp"
#include "parse_unsigned.hpp"

namespace ostrel::proxy_probe::http {

namespace {

namespace tcp = net::blocking_tcp;

constexpr std::size_t kAnswerBytes = 64;
// "HTTP/1.1 200" is exactly 12 bytes, so a shorter piece of such an answer cannot hold the whole
// status code.
constexpr std::size_t kShortestAnswer = 12;

std::expected<std::uint16_t, std::string> parse_u16(std::string_view text) {
    const auto value = parse_unsigned(text, 65535);
    if (!value) return std::unexpected(value.error());
    return static_cast<std::uint16_t>(*value);
}

// Where in `bytes` the first invalid UTF-8 sequence starts, if anywhere.
std::optional<std::size_t> invalid_utf8_at(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The top bits of the lead byte give the sequence length: 0xC3 shifted right by 5 is 6, so
        // two bytes. A continuation byte in lead position gives 0 and is invalid.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (len == 0 || i + len > bytes.size()) return i;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xc0) != 0x80) return i;
        i += len;
    }
    return std::nullopt;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// The status code of the answer on `fd` after the request was sent.
std::expected<std::uint16_t, LocalProbeError> exchange(int fd, std::string_view host) {
    using K = LocalProbeError::Kind;
    // Set before any traffic, so that a peer which accepts the connection and then stays silent
    // cannot block the thread for good.
    if (auto set = tcp::set_read_timeout(fd, kIoTimeout); !set) return std::unexpected(LocalProbeError{K::Read, set.error().text()});
    if (auto set = tcp::set_write_timeout(fd, kIoTimeout); !set)
        return std::unexpected(LocalProbeError{K::Write, set.error().text()});
    if (auto sent = tcp::send_all(fd, health_request(host)); !sent)
        return std::unexpected(LocalProbeError{K::Write, sent.error().text()});
    std::array<char, kAnswerBytes> buffer{};
    const auto got = tcp::receive(fd, buffer);
    if (!got) return std::unexpected(LocalProbeError{K::Read, got.error().text()});
    // One receive is made; if it brings 5 bytes, the probe ends with "short response: 5 bytes".
    if (*got < kShortestAnswer) return std::unexpected(LocalProbeError{K::ShortAnswer, std::to_string(*got)});
    const std::string_view answer(buffer.data(), *got);
    // Checked before the words are cut, because a bad status word is quoted in the error text.
    // That text reaches to_json through health.error, and nlohmann::json by default throws when it
    // dumps a string with invalid UTF-8.
    if (const auto bad = invalid_utf8_at(answer))
        return std::unexpected(LocalProbeError{K::StatusNotUtf8, fmt::format("invalid utf-8 sequence from index {}", *bad)});
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // Cuts out the first two words: "HTTP/1.1 200 OK" gives "HTTP/1.1" and "200". The second stays
    // empty when the answer has one word only.
    std::size_t at = 0;
    std::string_view words[2];
    for (auto& word : words) {
        while (at < answer.size() && space(answer[at])) ++at;
        const auto begin = at;
        while (at < answer.size() && !space(answer[at])) ++at;
        word = answer.substr(begin, at - begin);
    }
    if (words[1].empty()) return std::unexpected(LocalProbeError{K::NoStatusCode, {}});
    auto status = parse_u16(words[1]);
    if (!status) return std::unexpected(LocalProbeError{K::BadStatusCode, status.error(), std::string(words[1])});
    return *status;
}

}  // namespace

// The kind decides what detail holds: a byte count for ShortAnswer, the URL for NoScheme, the
// scheme for OtherScheme, otherwise the cause where one is printed. word is the rejected text,
// used for BadStatusCode and BadPort.
std::string LocalProbeError::text() const {
    switch (kind) {
        case Kind::Write: return "write probe: " + detail;
        case Kind::Read: return "read probe: " + detail;
        case Kind::IdentityStatus: return "identity endpoint did not return 200";
        case Kind::IdentityBody: return "no body in identity response";
        case Kind::ShortAnswer: return fmt::format("short response: {} bytes", detail);
        case Kind::StatusNotUtf8: return "non-utf8 status: " + detail;
        case Kind::NoStatusCode: return "missing status code";
        case Kind::BadStatusCode: return fmt::format("bad status code '{}': {}", word, detail);
        case Kind::BadPort: return fmt::format("port '{}' is not a number: {}", word, detail);
        case Kind::NoScheme: return "missing scheme in " + detail;
        case Kind::OtherScheme: return "unsupported scheme: " + detail;
        case Kind::NoHost: return "missing host";
    }
    return {};
}

std::string_view state_word(HealthState state) {
    switch (state) {
        case HealthState::Unknown: return "unknown";
        case HealthState::Unconfigured: return "unconfigured";
        case HealthState::Listening: return "listening";
        case HealthState::Refused: return "refused";
        case HealthState::Timeout: return "timeout";
        case HealthState::HttpError: return "http-error";
    }
    return "unknown";
}

// Unset values are written as null instead of being left out, so a reader finds the same six keys
// after every probe.
void to_json(nlohmann::json& out, const ProxyHealth& health) {
    out = nlohmann::json::object();
    out["url"] = health.url ? nlohmann::json(*health.url) : nlohmann::json();
    out["state"] = state_word(health.state);
    out["http_status"] = health.http_status ? nlohmann::json(*health.http_status) : nlohmann::json();
    out["latency_ms"] = health.latency_ms ? nlohmann::json(*health.latency_ms) : nlohmann::json();
    out["error"] = health.error ? nlohmann::json(*health.error) : nlohmann::json();
    out["probed_at_unix"] = health.probed_at_unix;
}

std::expected<std::pair<std::string, std::uint16_t>, LocalProbeError> parse_target(std::string_view url) {
    using K = LocalProbeError::Kind;
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::unexpected(LocalProbeError{K::NoScheme, std::string(url)});
    const auto scheme = identifiers::ascii_lower(url.substr(0, sep));
    std::uint16_t port = 0;
    if (scheme == "http") port = 80;
    else if (scheme == "https") port = 443;
    else return std::unexpected(LocalProbeError{K::OtherScheme, scheme});
    auto authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find('/'));
    if (authority.empty()) return std::unexpected(LocalProbeError{K::NoHost, {}});
    // The last colon is taken because an IPv6 host has colons of its own: "[::1]:8080" splits into
    // "[::1]" and "8080".
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::pair{std::string(authority), port};
    if (const auto host = authority.substr(0, colon); host.ends_with(']') && !host.starts_with('['))
        return std::pair{std::string(authority), port};
    const auto port_text = authority.substr(colon + 1);
    auto parsed = parse_u16(port_text);
    if (!parsed) return std::unexpected(LocalProbeError{K::BadPort, parsed.error(), std::string(port_text)});
    return std::pair{std::string(authority.substr(0, colon)), *parsed};
}

std::optional<boost::asio::ip::tcp::endpoint> resolve_target(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto host = std::string(address.substr(0, colon));
    // The resolver wants an IPv6 address without brackets, so "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    const auto found = resolver.resolve(host, std::string(address.substr(colon + 1)), ec);
    if (ec || found.empty()) return std::nullopt;
    return found.begin()->endpoint();
}

std::string health_request(std::string_view host) {
    // The blank line ends the request head; without it the server would keep waiting for headers.
    // HEAD asks for no body, and "Connection: close" asks the server to close after its answer.
    return fmt::format("HEAD /healthz HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nUser-Agent: nimbrel-ostrel-probe\r\n\r\n",
                       host);
}

ProxyHealth probe_health(const std::optional<std::string>& url) {
    ProxyHealth health;
    health.probed_at_unix = feedback::unix_now().seconds;
    if (!url || url->empty()) {
        health.state = HealthState::Unconfigured;
        return health;
    }
    health.url = *url;
    // Started before parsing and resolving, so the latency covers the name lookup as well as
    // connect and exchange.
    const auto started = std::chrono::steady_clock::now();
    const auto target = parse_target(*url);
    if (!target) {
        // No connection was tried, so latency_ms stays unset.
        health.state = HealthState::HttpError;
        health.error = target.error().text();
        return health;
    }
    const auto address = fmt::format("{}:{}", target->first, target->second);
    const auto endpoint = resolve_target(address);
    if (!endpoint) {
        health.state = HealthState::HttpError;
        health.error = "cannot resolve " + address;
        return health;
    }
    auto fd = tcp::connect(*endpoint, kConnectTimeout);
    if (!fd) {
        const int code = fd.error().os_code;
        // Refusal and time-out are told apart only for the connect step; a time-out inside
        // exchange is reported as HttpError below.
        health.state = code == ECONNREFUSED ? HealthState::Refused
                       : code == ETIMEDOUT  ? HealthState::Timeout
                                            : HealthState::HttpError;
        health.error = fd.error().text();
        health.latency_ms = elapsed_ms(started);
        return health;
    }
    const auto status = exchange(fd->get(), target->first);
    health.latency_ms = elapsed_ms(started);
    if (!status) {
        health.state = HealthState::HttpError;
        health.error = status.error().text();
        return health;
    }
    // Any status that parses counts, so a 503 gives Listening with http_status 503.
    health.state = HealthState::Listening;
    health.http_status = *status;
    return health;
}

std::expected<void, io::Error> port_listening(std::uint16_t port) {
    // Only IPv4 loopback is tried and no request is sent; a completed connect is the whole proof.
    const boost::asio::ip::tcp::endpoint target(boost::asio::ip::address_v4::loopback(), port);
    auto fd = tcp::connect(target, kListeningTimeout);
    if (!fd) return std::unexpected(std::move(fd).error());
    return {};
}

}  // namespace ostrel::proxy_probe::http
