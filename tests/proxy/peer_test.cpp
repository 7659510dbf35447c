/*
 * Checks how a probe of a local port classifies whoever answers there, and how the account owning
 * a listener is looked up. The probe tests put up a scripted listener with a prepared answer, or
 * pick a closed port, and compare the resulting kind. The lookup tests run two implementations on
 * the same port and expect equal results. One test joins both halves: a child process under
 * another account replays our install id, and the owner decides the outcome.
 */
#include "proxy/peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/owner_only.hpp"
#include "support/forked_child.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_listener.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::proxy::peer {
namespace {

using testing::ScriptedListener;
using K = PeerProbe::Kind;

constexpr std::string_view kOwnId = "ownInstall1";

// Builds a complete answer in which only the install id and the product vary, the two fields the
// classification tests turn on. The rest is fixed so that tests can compare it, such as pid 4242.
identity::WhoAmI peer_whoami(std::string install_id, std::string product = "nimbrel-ostrel") {
    return identity::WhoAmI{.schema = 1,
                            .product = std::move(product),
                            .install_id = std::move(install_id),
                            .config_dir = "/home/other/.config/ostrel",
                            .port = 48217,
                            .pid = 4242,
                            .version = "1.0.0",
                            .started_at_unix = 1'700'000'000};
}

// A refused connection is an ordinary result, so it is reported through the kind alone.
TEST(ProbeWhoami, ClosedPortIsNothingListeningWithoutALogEvent) {
    testing::LogCapture logs;
    EXPECT_EQ(probe_whoami(testing::closed_port(), kOwnId).kind, K::NothingListening);
    EXPECT_TRUE(logs.events().empty());
}

TEST(ProbeWhoami, SendsTheExactRequestAndTellsOursFromAnotherInstall) {
    ScriptedListener ours(testing::whoami_answer(peer_whoami(std::string(kOwnId))));
    const auto probe = probe_whoami(ours.port(), kOwnId);
    EXPECT_EQ(probe.kind, K::Ours);
    ASSERT_TRUE(probe.whoami);
    EXPECT_EQ(probe.whoami->pid, 4242u);
    // Comparing the whole vector also proves that a good answer takes a single request. It has to
    // happen before the last probe of this test, which reaches the same listener again.
    EXPECT_EQ(ours.requests(), std::vector<std::string>{
                                   "GET /__ostrel/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAccept: "
                                   "application/json\r\nUser-Agent: nimbrel-ostrel-probe\r\n\r\n"});

    ScriptedListener other(testing::whoami_answer(peer_whoami("otherInst22")));
    const auto foreign = probe_whoami(other.port(), kOwnId);
    EXPECT_EQ(foreign.kind, K::OtherInstall);
    // The other install's details are handed on with the result, so a caller can tell which one
    // holds the port.
    EXPECT_EQ(foreign.whoami->config_dir, "/home/other/.config/ostrel");

    // Our own id unknown: nothing can be ours.
    EXPECT_EQ(probe_whoami(ours.port(), "unknown").kind, K::OtherInstall);
}

TEST(ProbeWhoami, AnythingButAWhoamiOfOurProductIsUnidentified) {
    // The cases are an error status, a body that is not JSON, JSON lacking most fields, our id
    // under another product, two ids that identify nobody, and a response cut off inside its
    // headers.
    for (const auto& answer :
         {std::string("HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"),
          testing::json_answer("not json"), testing::json_answer(R"({"schema":1,"product":"nimbrel-ostrel"})"),
          testing::whoami_answer(peer_whoami(std::string(kOwnId), "other")),
          testing::whoami_answer(peer_whoami("unknown")), testing::whoami_answer(peer_whoami("")),
          std::string("HTTP/1.1 200 OK\r\ncontent-type: application/json")}) {
        testing::LogCapture logs;
        ScriptedListener listener(answer);
        EXPECT_EQ(probe_whoami(listener.port(), kOwnId).kind, K::Unidentified) << answer;
    }
}

TEST(ProbeWhoami, SilentListenerIsUnidentifiedAfterTwoAttempts) {
    testing::LogCapture logs;
    ScriptedListener silent("");
    EXPECT_EQ(probe_whoami(silent.port(), kOwnId).kind, K::Unidentified);
    // A peer that accepts but does not answer gets a second attempt, and each failed attempt
    // leaves one log event.
    EXPECT_EQ(silent.requests().size(), 2u);
    const auto failed = logs.with_message("whoami probe attempt failed");
    ASSERT_EQ(failed.size(), 2u);
    // The prefix places the failure at reading: connecting and sending had already worked.
    EXPECT_TRUE(failed[0].field("error")->starts_with("read probe: ")) << *failed[0].field("error");
}

// Whoami answers anyone: a listener of another account that replays our install id must not
// pass for our own proxy.
TEST(ProbeWhoami, OurIdFromAnotherUsersListenerIsAnotherInstall) {
    OSTREL_REQUIRE_ROOT();
    testing::ForkedChild child([](const testing::ForkedChild::Link& link) {
        // The group has to change first, because after setuid the process no longer has the right
        // to change it.
        if (::setgid(testing::kNobody) != 0 || ::setuid(testing::kNobody) != 0) {
            link.report("setuid failed");
            return;
        }
        // Opened only after the switch, so that the kernel records the socket under the other
        // account.
        ScriptedListener replay(testing::whoami_answer(peer_whoami(std::string(kOwnId))));
        link.report(std::to_string(replay.port()));
        // Keeps the child, and with it the listener, alive until the parent calls release().
        link.park();
    });
    const auto line = child.next_report();
    // Checked before std::stoi, which would throw on this text.
    ASSERT_NE(line, "setuid failed");
    const auto port = static_cast<std::uint16_t>(std::stoi(line));
    EXPECT_EQ(listener_uid(port), testing::kNobody);
    EXPECT_EQ(listener_uid_from_tables(port), testing::kNobody);
    const auto probe = probe_whoami(port, kOwnId);
    // The same answer gives Ours when the listener runs under our own account, so here the owner
    // alone tips the result.
    EXPECT_EQ(probe.kind, K::OtherInstall);
    child.release();
}

TEST(ListenerUid, FindsTheOwnerOfALoopbackListener) {
    ScriptedListener listener("x");
    const auto closed = testing::closed_port();
    // The kernel's diagnostics and the connection tables agree.
    for (const auto lookup : {&listener_uid, &listener_uid_from_tables}) {
        EXPECT_EQ(lookup(listener.port()), ::geteuid());
        EXPECT_EQ(lookup(closed), std::nullopt);
    }
}

// IPv6 listeners count on the any address and on ::ffff:127.0.0.1, not on ::1 (the proxy's
// address is 127.0.0.1).
TEST(ListenerUid, ReadsIpv6Listeners) {
    // The flag says whether a listener on this address should be found when looking for one that
    // serves 127.0.0.1.
    struct Case {
        const char* address;
        bool found;
    };
    for (const auto& c : {Case{"::", true}, Case{"::ffff:127.0.0.1", true}, Case{"::1", false}}) {
        const platform::Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(fd.get(), 0);
        // The zeroed port makes bind pick a free one, which getsockname reads back below.
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        ASSERT_EQ(::inet_pton(AF_INET6, c.address, &address.sin6_addr), 1);
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << c.address;
        ASSERT_EQ(::listen(fd.get(), 1), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        const auto port = ntohs(address.sin6_port);
        // For ::1 no owner is wanted even though a listener does hold the port. The explicit
        // optional gives both branches a common type.
        const auto want = c.found ? std::optional<uid_t>(::geteuid()) : std::nullopt;
        EXPECT_EQ(listener_uid(port), want) << c.address;
        EXPECT_EQ(listener_uid_from_tables(port), want) << c.address;
    }
}

}  // namespace
}  // namespace ostrel::proxy::peer
