/*
 * Drives the open_url coroutine to its end with an xdg-open found through the PATH of the given
 * environment. An opener that fails within the grace period is an error carrying its status, one
 * still running afterwards counts as success, and one that is not on PATH is reported as NotFound.
 */
#include "platform/open_url.hpp"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "support/fake_opener.hpp"
#include "support/run_coroutine.hpp"

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;

class OpenUrlTest : public ::testing::Test {
protected:
    // Runs the coroutine on the fixture's runtime and returns its result, so the tests can stay
    // plain functions.
    std::expected<void, io::Error> open(std::string url, Environment env, std::chrono::milliseconds grace = kOpenerGrace) {
        return runtime.run(open_url(std::move(url), std::move(env), grace));
    }

    testing::AsyncRuntime runtime;
    testing::FakeOpener opener;
};

TEST_F(OpenUrlTest, TheUrlIsTheOpenersOneArgumentAndNoDescriptorOfOursGoesAlong) {
    // A listening socket the opener (and a browser it starts) must not inherit.
    boost::asio::ip::tcp::acceptor listener(runtime.io, {boost::asio::ip::address_v4::loopback(), 0});
    // The ampersand, semicolon, quotes and $(...) would each split or change the address in a
    // shell; the opener must record it as one unchanged line.
    const std::string url = "https://gw.example.com/x?a=1&b=$(touch pwned);c='q' \"d\"";
    const auto opened = open(url, opener.env());
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opener.await_file("opened"), url + "\n");
    EXPECT_EQ(opener.await_file("fds"), "");
}

TEST_F(OpenUrlTest, FailuresOfTheOpener) {
    opener.fail_with(3);
    // A grace no loaded machine outlasts: the failing opener must be seen to end, not assumed opened.
    const auto failed = open("https://gw.example.com/", opener.env(), 60s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "xdg-open exited with status 3");

    const auto missing = open("https://gw.example.com/", Environment({{"PATH", (opener.dir / "none").string()}}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, io::ErrorKind::NotFound);
    EXPECT_EQ(missing.error().text(), "xdg-open not found on PATH");
}

TEST_F(OpenUrlTest, AnOpenerStillRunningAfterTheGraceCountsAsOpened) {
    testing::TempDir dir;
    // The script's 2 seconds lie well beyond the 100ms grace, and the 1500ms limit below falls
    // between them. A call that waited for the script to end would take at least 2000ms and fail
    // the check.
    testing::write_file(dir / "xdg-open", "#!/bin/sh\nsleep 2\n");
    std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
    const auto started = std::chrono::steady_clock::now();
    const auto opened = open("https://gw.example.com/", Environment({{"PATH", dir.path().string()}}), 100ms);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

}  // namespace
}  // namespace ostrel::platform
