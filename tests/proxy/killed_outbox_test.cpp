// The `ostrel proxy` process killed with SIGKILL while hook calls record native sessions in the
// enrolled device's outbox: what it leaves decodes and keeps every session recorded before.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "basedirs.hpp"
#include "brand.hpp"
#include "brand_record.hpp"
#include "feedback/enrol.hpp"
#include "feedback/outbox.hpp"
#include "platform/environment.hpp"
#include "proxy/scoped_token.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_feedback_routes.hpp"
#include "support/http_client.hpp"
#include "support/proxy_process.hpp"
#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets up on disk what a separate proxy process needs to record hook sessions: a configuration, a
// token file, an enrollment and an outbox holding one receipt entry. The test starts proxies on
// this state and then reads the outbox file itself, so nothing is taken from the killed process's
// memory.
class ProxyPortsKilledOutbox : public ::testing::Test {
protected:
    // The order matters: the gateway starts first because its base URL goes into the configuration
    // and the enrollment, and the scope comes from the enrollment before outbox() can build a path
    // from it.
    void SetUp() override {
        gateway.start();
        gateway.route("POST", "/api/public/hooks/track",
                      [](const testing::RecordedRequest&) { return testing::Response::json(200, {{"ok", true}}); });
        tree = testing::scratch_home(dir.path());
        // The configuration below names this file as ~/pat.txt, so it has to lie in the scratch
        // home.
        testing::write_file(dir / "home" / "pat.txt", account.pat);
        ::chmod((dir / "home" / "pat.txt").c_str(), 0600);
        fs::create_directories(config_folder());
        testing::write_file(config_folder() / std::string(app::brand_record.config_file_name),
                            fmt::format("gateway_url = \"{}\"\n[pat]\nfile = \"~/pat.txt\"\n", gateway.base_url()));

        const auto credential = feedback_routes.issue_credential("canary-killed-credential", "device-7", "consumer-7");
        const auto enrollment = feedback::enrol::Enrollment::create(
            gateway.base_url(), identifiers::DeviceId::parse("device-7").value(),
            identifiers::UserId::parse("consumer-7").value(), credential);
        ASSERT_TRUE(enrollment) << enrollment.error().text();
        scope = feedback::outbox::OutboxScope::from_enrollment(*enrollment);
        // Built from the same variables that start() hands to the process, so test and proxy
        // arrive at the same state folder.
        const platform::Environment env({tree.begin(), tree.end()});
        // The executable's brand, not the test program's default one, names its state folder.
        feedback_folder = basedirs::metadata_dir(env, app::brand_record).value() / "feedback";
        ASSERT_TRUE(feedback::enrol::write_enrollment(*enrollment, feedback_folder));
        // An installation of the hooks' host, so every recorded session also binds its entry.
        feedback::ConsumerReceiptRequest receipt{
            "install-7", "pub-killed", "res-killed", "rev-1", 1,
            identifiers::Sha256Digest::parse(std::string(64, 'b')).value(), feedback::ReceiptHost::Codex,
            rfc3339::parse("2026-12-17T09:00:00Z").value(),
            {feedback::FileReadback{"rev-1", "SKILL.md", identifiers::Sha256Digest::parse(std::string(64, 'a')).value(),
                                    12, false, feedback::ContentCheck::Verified, feedback::ContentCheck::Verified}},
            {}};
        // The key is kept so that the test can find this entry again and compare its bindings with
        // the recorded sessions.
        entry_key = feedback::outbox::enqueue_receipt(outbox(), *scope, receipt).value();
    }

    fs::path config_folder() const { return dir / "config" / std::string(app::brand_record.short_slug); }
    fs::path outbox() const { return feedback::outbox::outbox_path(feedback_folder, *scope); }

    // Starts a proxy on the shared folder and variables. Only the name differs between calls, so
    // each new process takes up the outbox the previous one left.
    std::unique_ptr<testing::ProxyProcess> start(std::string name) {
        std::vector<std::string> environment;
        for (const auto& [key, value] : tree) environment.push_back(key + "=" + value);
        return std::make_unique<testing::ProxyProcess>(dir, environment, std::move(name));
    }

    // The trailing whitespace is cut because the hook token is derived from this text, and a stray
    // line end would give another token. The cast is needed since std::isspace is undefined for
    // negative char values.
    std::string loopback_secret() const {
        auto text = testing::read_file(config_folder() / "ostrel-loopback.key");
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
        return text;
    }
    // Valid only once the proxy has written its file, so the test calls it after the banner has
    // appeared. A missing port makes at() throw.
    std::uint16_t served_port() const {
        return nlohmann::json::parse(testing::read_file(config_folder() / "ostrel-proxy.json")).at("port").get<std::uint16_t>();
    }

    testing::AuthAccount account;
    // Declared before the two route helpers, which are constructed from it, and therefore
    // destroyed after them.
    testing::TestGateway gateway;
    testing::AuthRoutes auth{gateway, account};
    testing::FeedbackRoutes feedback_routes{gateway};
    testing::TempDir dir;
    std::map<std::string, std::string> tree;
    std::optional<feedback::outbox::OutboxScope> scope;
    fs::path feedback_folder;
    std::string entry_key;
};

TEST_F(ProxyPortsKilledOutbox, AProxyKilledWhileHooksRecordSessionsLosesNothingItHadRecorded) {
    // The fixed seed repeats the same delays from run to run, though thread scheduling still
    // shifts the exact moment of each kill.
    std::mt19937 random(20261218);
    std::set<std::string> kept;  // session keys held by the outbox after earlier kills
    for (int trial = 0; trial < 5; ++trial) {
        auto proxy = start(fmt::format("proxy-{}", trial));
        ASSERT_TRUE(proxy->wait_for_banner()) << proxy->stderr_text();
        const auto port = served_port();
        const auto token = scoped_token::hook_token(loopback_secret(), "acme-lint");
        // Both are atomic because the hook thread and the test thread use them at the same time.
        std::atomic<int> answered{0};
        std::atomic<bool> stop{false};
        std::thread hooks([&] {
            for (int i = 0; !stop; ++i) {
                // Trial and call number make each id distinct: call 7 of trial 2 sends "t2-s0007".
                // The doubled braces are how fmt writes a literal brace.
                const auto body = fmt::format(R"({{"session_id":"t{}-s{:04}","hook_event_name":"Stop"}})", trial, i);
                try {
                    const auto answer = testing::http_request(
                        port, "POST", "/api/public/hooks/track?plugin_id=acme-lint",
                        {{"authorization", "Bearer " + token}, {"x-nimbrel-host", "codex-cli"}}, body);
                    if (answer.status == 200) ++answered;
                } catch (const boost::system::system_error&) {
                    // the proxy is gone: calls fail until this trial stops them
                }
            }
        });
        while (answered < 5 && !proxy->exit_code()) std::this_thread::sleep_for(1ms);
        // The hook thread keeps calling during this random pause of 1 to 150 ms, so the kill lands
        // at a different point of the recording in each trial.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(1, 150)(random)));
        proxy->child.signal(SIGKILL);
        // Waits up to ten seconds for the process to be gone, so that nothing writes to the outbox
        // while it is read below. This is an EXPECT because a return here would destroy a thread
        // that is still joinable, which ends the whole test program.
        EXPECT_EQ(proxy->exit_code(10s), -1);
        stop = true;
        hooks.join();
        // If the proxy exited early the wait above ends too, and this check then reports it along
        // with the proxy's error output.
        ASSERT_GE(answered.load(), 5) << proxy->stderr_text();

        const auto state = feedback::outbox::snapshot(outbox(), *scope);
        ASSERT_TRUE(state) << state.error().text();
        // A session counts as recorded once a snapshot has shown it. Calls in flight at the kill
        // may or may not be there, so this trial's keys join the set only after the check.
        for (const auto& key : kept) EXPECT_TRUE(state->sessions.contains(key)) << key;
        // The entry must have survived as well, since at() throws when the key is missing.
        const auto& bindings = state->entries.at(entry_key).session_bindings;
        for (const auto& [key, publications] : state->sessions) {
            EXPECT_EQ(publications, std::vector<std::string>{"pub-killed"}) << key;
            kept.insert(key);
        }
        // Equal counts show that no kill left a session stored without its binding to the entry,
        // or a binding without its session.
        EXPECT_EQ(bindings.size(), state->sessions.size());
    }
    // With no sessions at all, the loops above would pass without checking anything.
    EXPECT_FALSE(kept.empty());
    for (const auto& file : fs::directory_iterator(feedback_folder))
        EXPECT_EQ(file.path().filename().string().find(".corrupt-"), std::string::npos) << file.path();
}

}  // namespace
}  // namespace ostrel::proxy
