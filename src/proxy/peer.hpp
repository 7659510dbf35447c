// The whoami probe: who listens on a loopback port, asked before anybody trusts or binds it.
// A blocking exchange of at most two attempts, each bounded by 1.5 s for connect, write and
// every read. It never fails: every problem becomes one of the outcomes.
//
// `Ours` needs more than the same install id in the answer: whoami answers anyone, so the
// listening socket must also belong to this user (an install id replayed by another account
// must not win the secret our host apps send to that port); otherwise it is `OtherInstall`.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/bind.hpp"
#include "proxy/identity.hpp"

namespace ostrel::proxy::peer {

struct PeerProbe {
    enum class Kind { Ours, OtherInstall, Unidentified, NothingListening };
    Kind kind = Kind::NothingListening;
    // The peer's answer for Ours and OtherInstall.
    std::optional<identity::WhoAmI> whoami;

    friend bool operator==(const PeerProbe&, const PeerProbe&) = default;
};

// The exact request bytes.
std::string whoami_request();

// The user owning the IPv4 or IPv6 socket listening on 127.0.0.1:`port` (or on any address
// at that port); none when none is found. Asked of the kernel's socket diagnostics, which list
// the listening sockets alone; reading /proc/net/tcp walks every connection slot of the machine
// (their number grows with its memory: 262,144 with 24 GiB, about a millisecond of every start
// that attaches to a running proxy), so it is only the answer of a kernel without them.
std::optional<uid_t> listener_uid(std::uint16_t port);

// The same, always read from /proc/net/tcp and /proc/net/tcp6.
std::optional<uid_t> listener_uid_from_tables(std::uint16_t port);

PeerProbe probe_whoami(std::uint16_t port, std::string_view own_install_id);

// probe_whoami on the record's port, the record's install id taken as our own.
PeerProbe probe_record(const bind::PortRecord& record);

}  // namespace ostrel::proxy::peer
