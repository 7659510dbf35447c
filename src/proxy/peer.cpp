/*
 * Finds out who is serving a port on 127.0.0.1. probe_whoami connects, sends a small HTTP request
 * and reads the identity from the JSON answer, then asks the system which user owns the listening
 * socket. The port counts as ours only when both the install id and the user match, since the
 * answer alone is just what the listener says of itself. The socket's owner comes from the
 * kernel's netlink diagnostics, with the /proc/net tables as fallback. The calls block, so they
 * belong on a thread that may wait.
 */
#include "proxy/peer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "identifiers/text.hpp"
#include "json/strict.hpp"
#include "json/try.hpp"
#include "net/blocking_tcp.hpp"
#include "obs/event.hpp"
#include "platform/owner_only.hpp"
#include "proxy_probe/http.hpp"

namespace ostrel::proxy::identity {

// Every key required; others ignored.
std::expected<WhoAmI, json::Error> json_read(const json::Value& v, json::Tag<WhoAmI>) {
    const auto fields = TRY(json::Fields::open(v, "WhoAmI"));
    WhoAmI out;
    out.schema = TRY(fields.required<std::uint32_t>("schema"));
    out.product = TRY(fields.required<std::string>("product"));
    out.install_id = TRY(fields.required<std::string>("install_id"));
    out.config_dir = TRY(fields.required<std::string>("config_dir"));
    out.port = TRY(fields.required<std::uint16_t>("port"));
    out.pid = TRY(fields.required<std::uint32_t>("pid"));
    out.version = TRY(fields.required<std::string>("version"));
    out.started_at_unix = TRY(fields.required<std::uint64_t>("started_at_unix"));
    return out;
}

}  // namespace ostrel::proxy::identity

namespace ostrel::proxy::peer {

namespace {

namespace tcp = net::blocking_tcp;
using proxy_probe::http::LocalProbeError;
using K = LocalProbeError::Kind;

constexpr std::size_t kChunk = 1024;
// Reading goes on while the buffer holds no more than this, so with chunks of 1024 bytes it ends
// at 9215 bytes at most.
constexpr std::size_t kMaxAnswer = 8191;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// The content length the head announces, if it announces one that parses.
std::optional<std::size_t> content_length(std::string_view head) {
    std::size_t at = 0;
    // Goes through the head line by line; the status line has no colon in "HTTP/1.1 200 OK" and is
    // skipped like other headers. After the last line `at` lies past the end, which stops the
    // loop.
    while (at < head.size()) {
        auto end = head.find("\r\n", at);
        if (end == std::string_view::npos) end = head.size();
        const auto line = head.substr(at, end - at);
        at = end + 2;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || identifiers::ascii_lower(line.substr(0, colon)) != "content-length") continue;
        const auto value = trim(line.substr(colon + 1));
        std::size_t n = 0;
        bool ok = !value.empty();
        // `ok` turns false at the first character that is not a digit and stays so, and `n` is
        // used only while it is true. For "42", `n` becomes 4 and then 42.
        for (const char c : value) ok = ok && c >= '0' && c <= '9', n = n * 10 + static_cast<std::size_t>(c - '0');
        if (ok) return n;
    }
    return std::nullopt;
}

// The answer's body text, after one exchange on a connected socket.
std::expected<std::string, LocalProbeError> exchange(int fd) {
    // Without these limits a listener that accepts the connection but stays silent would hold the
    // calling thread.
    if (auto set = tcp::set_read_timeout(fd, proxy_probe::http::kIoTimeout); !set)
        return std::unexpected(LocalProbeError{K::Read, set.error().text()});
    if (auto set = tcp::set_write_timeout(fd, proxy_probe::http::kIoTimeout); !set)
        return std::unexpected(LocalProbeError{K::Write, set.error().text()});
    if (auto sent = tcp::send_all(fd, whoami_request()); !sent)
        return std::unexpected(LocalProbeError{K::Write, sent.error().text()});
    std::string buffer;
    while (buffer.size() <= kMaxAnswer) {
        std::array<char, kChunk> chunk{};
        const auto got = tcp::receive(fd, chunk);
        if (!got) return std::unexpected(LocalProbeError{K::Read, got.error().text()});
        // The peer has closed the connection; what has arrived so far is judged below.
        if (*got == 0) break;
        buffer.append(chunk.data(), *got);
        // The whole buffer is searched each time, because the blank line may be split between two
        // chunks.
        if (const auto end = buffer.find(kHeadEnd); end != std::string::npos) {
            const auto length = content_length(std::string_view(buffer).substr(0, end));
            // Ends the read without waiting for the close. With the head ending at offset 100 and
            // a length of 250, that is at 354 bytes: 100, 4 for the blank line and 250. Without a
            // length, reading goes on to the close or the size limit.
            if (length && buffer.size() - end - kHeadEnd.size() >= *length) break;
        }
    }
    // Done only after the loop, since the announced length counts raw bytes and replacing invalid
    // ones can change the size. For the same reason the end of the head is searched again below.
    buffer = identifiers::utf8_lossy(buffer);
    // Words split at white space; the status is the second.
    std::istringstream words(buffer);
    std::string version;
    std::string status;
    words >> version >> status;
    if (status != "200") return std::unexpected(LocalProbeError{K::IdentityStatus, {}});
    const auto end = buffer.find(kHeadEnd);
    if (end == std::string::npos) return std::unexpected(LocalProbeError{K::IdentityBody, {}});
    return buffer.substr(end + kHeadEnd.size());
}

// Scans one /proc/net/tcp* table for a listening socket on `port` at 127.0.0.1 or the any
// address; its uid column.
std::optional<uid_t> scan(const char* table, std::uint16_t port, bool v6) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    // The table shows ports as four upper-case hex digits: 8080 is "1F90".
    const std::string port_hex = fmt::format("{:04X}", port);
    const std::vector<std::string> addresses =
        v6 ? std::vector<std::string>{"00000000000000000000000000000000", "0000000000000000FFFF00000100007F"}
           : std::vector<std::string>{"0100007F", "00000000"};
    // A table that cannot be opened yields no lines, so the outcome is the same as for no listener
    // found.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        uid_t uid = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (state != "0A") continue;  // LISTEN
        const auto colon = local.find(':');
        if (colon == std::string::npos || local.substr(colon + 1) != port_hex) continue;
        const auto address = local.substr(0, colon);
        for (const auto& wanted : addresses)
            if (address == wanted) return uid;
    }
    return std::nullopt;
}

// Whether a listener's local address is 127.0.0.1 or the any address (IPv4), or the any
// address or ::ffff:127.0.0.1 (IPv6).
bool loopback_or_any(const inet_diag_msg& socket) {
    // The words are in network byte order, which is why the constants compared with them go
    // through htonl. An IPv4 address fills only the first word.
    const auto* words = socket.id.idiag_src;
    if (socket.idiag_family == AF_INET) return words[0] == 0 || words[0] == htonl(INADDR_LOOPBACK);
    const bool any = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
    const bool mapped_loopback =
        words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) && words[3] == htonl(INADDR_LOOPBACK);
    return any || mapped_loopback;
}

// The uid of the first TCP socket of `family` listening on `port` at a loopback-or-any address,
// from the kernel's socket diagnostics: only the listening sockets are listed. Unexpected (no
// value) when the query itself fails, as on a kernel without socket diagnostics.
std::expected<std::optional<uid_t>, int> diagnose_listener(std::uint16_t port, std::uint8_t family) {
    const platform::Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return std::unexpected(errno);
    // Header and request go to the kernel as one message, so they must lie directly after one
    // another.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = family;
    query.request.sdiag_protocol = IPPROTO_TCP;
    // The field is a bit mask of states, with one bit per state number.
    query.request.idiag_states = 1u << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof query))
        return std::unexpected(errno);
    std::optional<uid_t> found;
    // Aligned for nlmsghdr, because the messages are read in place through a cast.
    alignas(nlmsghdr) std::array<char, 16384> buffer;
    for (;;) {
        sockaddr_nl sender{};
        socklen_t sender_size = sizeof sender;
        const auto got = ::recvfrom(fd.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender),
                                    &sender_size);
        // An interrupted call is no failure; the same read is made again.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::unexpected(got < 0 ? errno : EPROTO);
        // The answer decides whom the loopback secret goes to: only the kernel's counts.
        if (sender.nl_pid != 0) continue;
        auto left = static_cast<unsigned>(got);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            // The only way out with an answer. The dump may span several reads, and a hit found
            // early is returned only once the kernel has closed the list, so an error in between
            // discards it.
            if (message->nlmsg_type == NLMSG_DONE) return found;
            if (message->nlmsg_type == NLMSG_ERROR) return std::unexpected(EPROTO);
            const auto& socket = *static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            if (!found && ntohs(socket.id.idiag_sport) == port && loopback_or_any(socket)) found = socket.idiag_uid;
        }
    }
}

}  // namespace

std::string whoami_request() {
    // Asking for the connection to be closed lets exchange find the end of an answer that
    // announces no length.
    return "GET /__ostrel/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAccept: "
           "application/json\r\nUser-Agent: nimbrel-ostrel-probe\r\n\r\n";
}

std::optional<uid_t> listener_uid(std::uint16_t port) {
    const auto v4 = diagnose_listener(port, AF_INET);
    // If the first query fails, both tables are read instead. If only the IPv6 query fails, its
    // table alone is read, as IPv4 has already been answered with no listener.
    if (!v4) return listener_uid_from_tables(port);
    if (*v4) return *v4;
    const auto v6 = diagnose_listener(port, AF_INET6);
    if (!v6) return scan("/proc/net/tcp6", port, true);
    return *v6;
}

std::optional<uid_t> listener_uid_from_tables(std::uint16_t port) {
    if (auto uid = scan("/proc/net/tcp", port, false)) return uid;
    return scan("/proc/net/tcp6", port, true);
}

PeerProbe probe_whoami(std::uint16_t port, std::string_view own_install_id) {
    const auto target = proxy_probe::http::resolve_target(fmt::format("127.0.0.1:{}", port));
    if (!target) return PeerProbe{};
    std::optional<std::string> body;
    // A failed exchange is tried once more on a new connection. A failed connect is not repeated
    // and ends the probe at once.
    for (int attempt = 0; attempt < 2 && !body; ++attempt) {
        auto fd = tcp::connect(*target, proxy_probe::http::kConnectTimeout);
        if (!fd) return PeerProbe{};
        auto answer = exchange(fd->get());
        if (answer) body = std::move(*answer);
        else
            LOG_DEBUG("nimbrel_ostrel::proxy::peer", "whoami probe attempt failed", {"port", port},
                      {"error", answer.error().text()});
    }
    if (!body) return PeerProbe{PeerProbe::Kind::Unidentified, std::nullopt};
    auto whoami = json::read_text<identity::WhoAmI>(*body);
    // Any other program may answer on this port, so a body that does not read, names another
    // product or has no known install id leaves the peer unidentified.
    if (!whoami || whoami->product != "nimbrel-ostrel" || !bind::known_install_id(whoami->install_id))
        return PeerProbe{PeerProbe::Kind::Unidentified, std::nullopt};
    // Our own id must be a known one too, so two equal but unknown ids do not make the same
    // install.
    const bool same_install = bind::known_install_id(own_install_id) && whoami->install_id == own_install_id;
    // When no owner is found, the empty optional compares unequal to any uid, so the peer is not
    // taken for ours.
    const bool same_user = listener_uid(port) == ::geteuid();
    const auto kind = same_install && same_user ? PeerProbe::Kind::Ours : PeerProbe::Kind::OtherInstall;
    return PeerProbe{kind, std::move(*whoami)};
}

PeerProbe probe_record(const bind::PortRecord& record) { return probe_whoami(record.port, record.install_id); }

}  // namespace ostrel::proxy::peer
