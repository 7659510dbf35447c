// The `proxy` command as the built executable, served on the real port range in front of the
// test gateway, in a temporary HOME/XDG tree; stopped with the signals a terminal and a service
// manager send.
#include "cli/proxy.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brand.hpp"
#include "brand_record.hpp"
#include "buildinfo.hpp"
#include "models/host.hpp"
#include "proxy/scoped_token.hpp"
#include "support/child_process.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_inference_routes.hpp"
#include "support/http_client.hpp"
#include "support/proxy_process.hpp"
#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProxyPortsCommand : public ::testing::Test {
protected:
    void SetUp() override {
        gateway.start();
        tree = testing::scratch_home(dir.path());
        testing::write_file(dir / "home" / "pat.txt", account.pat);
        ::chmod((dir / "home" / "pat.txt").c_str(), 0600);
        write_config(fmt::format("gateway_url = \"{}\"\n[pat]\nfile = \"~/pat.txt\"\n", gateway.base_url()));
    }

    void write_config(std::string_view text) {
        fs::create_directories(folder());
        testing::write_file(folder() / std::string(app::brand_record.config_file_name), text);
    }

    std::map<std::string, std::string, std::less<>> vars() const {
        return {tree.begin(), tree.end()};
    }

    std::unique_ptr<testing::ProxyProcess> start(std::string name = "proxy", std::vector<std::string> launcher = {}) {
        std::vector<std::string> environment;
        for (const auto& [key, value] : vars()) environment.push_back(key + "=" + value);
        return std::make_unique<testing::ProxyProcess>(dir, environment, std::move(name), std::move(launcher));
    }

    // The executable's configuration folder, where its port record and loopback secret live.
    fs::path folder() const { return dir / "config" / std::string(app::brand_record.short_slug); }
    fs::path record_path() const { return folder() / "ostrel-proxy.json"; }
    std::string secret() const {
        auto text = testing::read_file(folder() / "ostrel-loopback.key");
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
        return text;
    }
    nlohmann::json record() const { return nlohmann::json::parse(testing::read_file(record_path())); }

    struct Detached {
        int code = -1;
        std::string out, err;
    };
    // Runs the executable with `args` as cron or CI would: in a session of its own, so with no
    // terminal, and standard input from /dev/null.
    Detached detached(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/usr/bin/setsid", "--wait", testing::executable()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> environment;
        for (const auto& [key, value] : vars()) environment.push_back(key + "=" + value);
        Detached outcome;
        {
            testing::ChildProcess child(argv, (dir / "detached.err").string(), (dir / "detached.out").string(), {},
                                        environment);
            const auto status = child.wait(60s);
            if (status && WIFEXITED(*status)) outcome.code = WEXITSTATUS(*status);
        }
        outcome.out = testing::read_file(dir / "detached.out");
        outcome.err = testing::read_file(dir / "detached.err");
        return outcome;
    }

    testing::AuthAccount account;
    testing::TestGateway gateway;
    testing::AuthRoutes auth{gateway, account};
    testing::InferenceRoutes inference{gateway, auth};
    testing::TempDir dir;
    // HOME and the XDG variables of the tree under `dir`, made by SetUp.
    std::map<std::string, std::string> tree;
};

// The banner names the port served and the Claude Code host token, which drives a model request
// through to the gateway; the loopback secret itself is never printed. Either stop signal
// removes the record and ends with the stop line.
TEST_F(ProxyPortsCommand, ServesWithTheBannerAndStopsCleanlyOnEitherSignal) {
    const auto slug = std::string(app::brand_record.app_slug);
    for (const int stop : {SIGINT, SIGTERM}) {
        auto served = start();
        ASSERT_TRUE(served->wait_for_banner()) << served->stdout_text() << served->stderr_text();
        const auto port = record().at("port").get<std::uint16_t>();
        EXPECT_EQ(record().at("pid").get<int>(), served->child.pid());
        const auto key = secret();
        ASSERT_FALSE(key.empty());
        const auto token = ostrel::proxy::scoped_token::host_token(key, models::HostKind::ClaudeCode);
        const auto url = fmt::format("http://127.0.0.1:{}", port);
        EXPECT_EQ(served->stdout_text(), proxy::banner(slug, url, token));
        EXPECT_EQ(served->stdout_text().find(key), std::string::npos);
        EXPECT_EQ(served->stderr_text().find(key), std::string::npos);

        const auto answer = testing::http_request(
            port, "POST", "/v1/messages", {{"authorization", "Bearer " + token}, {"content-type", "application/json"}},
            R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})");
        EXPECT_EQ(answer.status, 200u) << answer.body;
        const auto seen = gateway.requests_to("/v1/messages");
        ASSERT_FALSE(seen.empty());
        EXPECT_TRUE(seen.back().headers.get("authorization").value_or("").starts_with("Bearer gw-"));

        served->child.signal(stop);
        EXPECT_EQ(served->exit_code(30s), 0) << served->stderr_text();
        EXPECT_EQ(served->stdout_text(), proxy::banner(slug, url, token) + "\n" + slug + " proxy stopped.\n");
        EXPECT_FALSE(fs::exists(record_path())) << stop;
        gateway.clear();
    }
}

// A second `proxy` of the same install finds the first serving and leaves it be; once another
// process has taken the record over, stopping the first leaves that record in place.
TEST_F(ProxyPortsCommand, ASecondProxyLeavesTheFirstAndAStopLeavesAnotherProcesssRecord) {
    const auto slug = std::string(app::brand_record.app_slug);
    auto first = start("first");
    ASSERT_TRUE(first->wait_for_banner()) << first->stdout_text() << first->stderr_text();
    const auto port = record().at("port").get<std::uint16_t>();

    auto second = start("second");
    EXPECT_EQ(second->exit_code(60s), 0) << second->stderr_text();
    EXPECT_EQ(second->stdout_text(),
              fmt::format("{} proxy is already running on 127.0.0.1:{} (pid {}, config {}) — nothing to do.\n", slug, port,
                          first->child.pid(), record().at("config_dir").get<std::string>()));
    EXPECT_EQ(record().at("pid").get<int>(), first->child.pid());

    auto taken = record();
    taken["pid"] = ::getpid();
    testing::write_file(record_path(), taken.dump(2));
    first->child.signal(SIGINT);
    EXPECT_EQ(first->exit_code(30s), 0) << first->stderr_text();
    EXPECT_TRUE(first->stdout_text().ends_with("\n" + slug + " proxy stopped.\n"));
    ASSERT_TRUE(fs::exists(record_path()));
    EXPECT_EQ(record(), taken);
}

// A connection open on 127.0.0.1:port, or -1.
int open_connection(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Whether the peer has closed `fd` (end of stream or reset), without waiting.
bool closed_by_peer(int fd) {
    char byte = 0;
    const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Connections that never send a whole request head, and one that idles after its answer, are
// closed by the proxy once its head wait (shortened to 3 s here, waited for real) has passed,
// so they cannot hold its descriptors forever; a model request among them is answered at once.
TEST_F(ProxyPortsCommand, IdleAndHalfSentConnectionsAreClosedAfterTheHeadWait) {
    tree[brand::env_var("PROXY_HEAD_WAIT_MS", app::brand_record)] = "3000";
    auto served = start();
    ASSERT_TRUE(served->wait_for_banner()) << served->stdout_text() << served->stderr_text();
    const auto port = record().at("port").get<std::uint16_t>();
    const auto token = ostrel::proxy::scoped_token::host_token(secret(), models::HostKind::ClaudeCode);
    const testing::Headers headers{{"authorization", "Bearer " + token}, {"content-type", "application/json"}};
    const std::string body = R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})";

    testing::HttpConnection kept(port, 120s);
    ASSERT_EQ(kept.send("POST", "/v1/messages", headers, body).status, 200u);
    std::vector<int> silent, half_sent;
    for (int i = 0; i < 200; ++i) {
        const int fd = open_connection(port);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        if (i % 2 == 0) {
            silent.push_back(fd);
            continue;
        }
        const std::string_view part = "POST /v1/messages HTTP/1.1\r\nhost: 127.0.0.1\r\n";
        ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
        half_sent.push_back(fd);
    }
    EXPECT_EQ(testing::http_request(port, "POST", "/v1/messages", headers, body).status, 200u);

    const auto all_closed = [](const std::vector<int>& fds) { return std::ranges::all_of(fds, closed_by_peer); };
    for (auto until = std::chrono::steady_clock::now() + 120s;
         std::chrono::steady_clock::now() < until && !(all_closed(silent) && all_closed(half_sent));) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(all_closed(silent));
    EXPECT_TRUE(all_closed(half_sent));
    EXPECT_ANY_THROW(kept.send("POST", "/v1/messages", headers, body));
    for (const int fd : silent) ::close(fd);
    for (const int fd : half_sent) ::close(fd);
}

// The status code of the answer read from `fd`, or 0 when none came within `limit`.
unsigned status_within(int fd, std::chrono::seconds limit) {
    const timeval wait{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string head;
    char bytes[512];
    while (head.find("\r\n") == std::string::npos) {
        const auto n = ::recv(fd, bytes, sizeof bytes, 0);
        if (n <= 0) return 0;
        head.append(bytes, static_cast<std::size_t>(n));
    }
    unsigned status = 0;
    return std::sscanf(head.c_str(), "HTTP/1.1 %u", &status) == 1 ? status : 0;
}

// With the descriptor limit at 128, connections that idle or send half a head, opened faster
// than the head wait reaps them, give way to the requests behind them in the listen queue: a
// model request after each wave of 200 is answered long before the head wait, and a request
// whose head was read while its body was still on the way is not among those closed.
TEST_F(ProxyPortsCommand, IdleConnectionsGiveWayToRequestsUnderALowDescriptorLimit) {
    auto served = start("proxy", {"/usr/bin/prlimit", "--nofile=128", "--"});
    ASSERT_TRUE(served->wait_for_banner()) << served->stdout_text() << served->stderr_text();
    const auto port = record().at("port").get<std::uint16_t>();
    const auto token = ostrel::proxy::scoped_token::host_token(secret(), models::HostKind::ClaudeCode);
    const testing::Headers headers{{"authorization", "Bearer " + token}, {"content-type", "application/json"}};
    const std::string body = R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})";

    const int slow = open_connection(port);
    ASSERT_GE(slow, 0) << std::strerror(errno);
    const auto slow_head = fmt::format(
        "POST /v1/messages HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer {}\r\n"
        "content-type: application/json\r\ncontent-length: {}\r\n\r\n{}",
        token, body.size(), body.substr(0, 10));
    ASSERT_EQ(::send(slow, slow_head.data(), slow_head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(slow_head.size()));

    std::vector<int> idle;
    for (int wave = 0; wave < 3; ++wave) {
        for (int i = 0; i < 200; ++i) {
            const int fd = open_connection(port);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            idle.push_back(fd);
            if (i % 2 == 0) continue;
            const std::string_view part = "POST /v1/messages HTTP/1.1\r\nhost: 127.0.0.1\r\n";
            ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
        }
        testing::HttpConnection request(port, 10s);
        EXPECT_EQ(request.send("POST", "/v1/messages", headers, body).status, 200u) << "wave " << wave;
    }
    const auto rest = body.substr(10);
    ASSERT_EQ(::send(slow, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
    EXPECT_EQ(status_within(slow, 10s), 200u);
    ::close(slow);
    for (const int fd : idle) ::close(fd);
}

TEST_F(ProxyPortsCommand, AProxyThatCannotStartSaysWhyAndEndsWith1) {
    write_config("gateway_url = [\n");
    auto served = start();
    EXPECT_EQ(served->exit_code(60s), 1);
    EXPECT_EQ(served->stdout_text(), "");
    EXPECT_NE(served->stderr_text().find("proxy: failed to start: config unreadable; refusing to serve against defaults: "),
              std::string::npos)
        << served->stderr_text();
    EXPECT_FALSE(fs::exists(record_path()));
}

// Without a terminal and without a display there is no window to show: a bare start runs the
// default command and prints the token envelope.
TEST_F(ProxyPortsCommand, ABareStartWithNeitherTerminalNorDisplayRunsTheDefaultCommand) {
    const auto outcome = detached({});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    const auto envelope = nlohmann::json::parse(outcome.out, nullptr, false);
    ASSERT_TRUE(envelope.is_object()) << outcome.out;
    EXPECT_TRUE(envelope.contains("token")) << outcome.out;
    EXPECT_FALSE(fs::exists(record_path()));
}

// A start that serves the proxy and then ends without a window (the display named does not
// answer) takes its port record with it, so later commands are not sent to a dead port.
TEST_F(ProxyPortsCommand, AWindowThatCannotStartLeavesNoPortRecord) {
    tree["DISPLAY"] = ":99";
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"gui"}}) {
        const auto outcome = detached(args);
        EXPECT_EQ(outcome.code, 1) << outcome.err;
        EXPECT_NE(outcome.err.find("gui: failed to build event loop: "), std::string::npos) << outcome.err;
        EXPECT_FALSE(fs::exists(record_path())) << args.size();
    }
}

// In this build there is no window to sign in with: the latched answer names `login`, and a
// login with the very same PAT releases the serving proxy's latch.
TEST_F(ProxyPortsCommand, ALoginWithTheSamePatReleasesAServingProxysLatch) {
    const auto slug = std::string(app::brand_record.app_slug);
    // A PAT `login` accepts, on disk before the proxy starts.
    account.pat = std::string(buildinfo::pat_prefix()) + "sample." + std::string(40, 'a');
    testing::write_file(dir / "home" / "pat.txt", account.pat);
    gateway.route("POST", "/v1/auth/ostrel/pat", [](const testing::RecordedRequest&) {
        return testing::Response::json(401, {{"error", "invalid_pat"}});
    });
    auto served = start();
    ASSERT_TRUE(served->wait_for_banner()) << served->stdout_text() << served->stderr_text();
    const auto port = record().at("port").get<std::uint16_t>();
    const auto token = ostrel::proxy::scoped_token::host_token(secret(), models::HostKind::ClaudeCode);
    const auto ask = [&] {
        return testing::http_request(port, "POST", "/v1/messages",
                                     {{"authorization", "Bearer " + token}, {"content-type", "application/json"}},
                                     R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})");
    };
    EXPECT_EQ(ask().status, 503u);
    const auto latched = ask();
    EXPECT_EQ(latched.status, 503u);
    EXPECT_EQ(latched.body,
              fmt::format("authentication unavailable: no JWT available — sign in with `{} login`\n", slug));

    // The gateway takes the PAT again; nothing on disk will differ after the login.
    const testing::AuthRoutes accepting{gateway, account};
    const testing::InferenceRoutes answering{gateway, accepting};
    std::vector<std::string> environment;
    for (const auto& [key, value] : vars()) environment.push_back(key + "=" + value);
    testing::ChildProcess login({testing::executable(), "login", account.pat, "--no-reapply"},
                                (dir / "login.err").string(), (dir / "login.out").string(), {}, environment);
    const auto status = login.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << testing::read_file(dir / "login.err");
    const auto answer = ask();
    EXPECT_EQ(answer.status, 200u) << answer.body;
    served->child.signal(SIGTERM);
    EXPECT_EQ(served->exit_code(30s), 0);
}

}  // namespace
}  // namespace ostrel::cli
