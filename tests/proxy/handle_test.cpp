/*
 * Runs the proxy's serve, attach_recorded and swap_runtime_config calls against real loopback
 * ports and a temporary configuration tree. A test typically builds inputs from an install, makes
 * the call, then checks the role the handle came back with, its loopback endpoint, the reported
 * faults and the port record on disk. The outcome turns on who already holds the first port of the
 * range: nobody, the same install, another install, or a listener that cannot be identified. The
 * later tests cover broken configuration, stale records and swapping configuration in a live
 * handle.
 */
#include "proxy/handle.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "proxy/peer.hpp"
#include "proxy/token_home.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_inference_routes.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_listener.hpp"
#include "support/temp_dir.hpp"
#include "support/threaded_runtime.hpp"

namespace ostrel::proxy::handle {
namespace {

using testing::ScriptedListener;

using Runtime = testing::ThreadedRuntime;

// One install: its own configuration tree and install id.
struct Install {
    // Must stay above env, whose initializer reads the directory's path; members are initialized
    // in declaration order.
    testing::TempDir home;
    platform::Environment env{{{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home / "config").string()}}};
    std::string id;

    explicit Install(std::string install_id) : id(std::move(install_id)) {}

    // The inputs carry executors of the given runtime, so that runtime has to outlive whatever is
    // started from them.
    ProxyInputs inputs(Runtime& runtime, bind::PortRange ports) const {
        ProxyInputs in;
        in.install_id = id;
        in.executor = runtime.io.get_executor();
        in.blocking = runtime.blocking.get_executor();
        in.env = env;
        in.ports = ports;
        return in;
    }
};

// Keeps order and duplicates, so comparing the result with a one-element list also proves that no
// second fault was reported.
std::vector<std::string_view> labels(const Faults& faults) {
    std::vector<std::string_view> out;
    for (const auto& fault : faults) out.push_back(fault.label);
    return out;
}

class Handle : public ::testing::Test {
protected:
    // The range includes both ends: with first = 40000 it runs from 40000 to 40009, ten ports. The
    // cast is needed because first + 9 is an int, which braces will not narrow implicitly.
    Handle() : first(testing::free_port_run(10)), ports{first, static_cast<std::uint16_t>(first + 9)} {}

    // Handles go before the runtime they run on.
    Runtime runtime;
    // Declared before ports because the range is computed from it.
    std::uint16_t first;
    bind::PortRange ports;
    Install install{"installAAAA"};
    Faults faults;
};

TEST_F(Handle, ServesOnTheFirstFreePortAndPublishesIt) {
    // Has to exist before serve runs, since the listening message counted below is logged during
    // that call.
    testing::LogCapture logs;
    auto handle = serve(install.inputs(runtime, ports), faults);
    ASSERT_TRUE(handle.serving()) << fmt::format("{}", handle);
    EXPECT_TRUE(faults.empty());
    EXPECT_EQ(handle.loopback.port, first);
    EXPECT_TRUE(handle.loopback.confirmed);
    // Stops the test here if there is no secret, because the redaction check below dereferences
    // it.
    ASSERT_TRUE(handle.loopback.secret);
    EXPECT_EQ(handle.loopback.base_url(), fmt::format("http://127.0.0.1:{}", first));
    EXPECT_TRUE(handle.token_cache);
    EXPECT_TRUE(handle.session_id && handle.session_id->starts_with("sess_"));

    const auto debug = fmt::format("{}", handle);
    EXPECT_EQ(debug, fmt::format("ProxyHandle {{ role: Serving, loopback: LoopbackEndpoint {{ port: {}, secret: "
                                 "<redacted>, confirmed: true }} }}",
                                 first));
    // Searches for the real secret, so the redaction check still holds if the expected text above
    // is ever changed.
    EXPECT_EQ(debug.find(*handle.loopback.secret), std::string::npos);

    // There are two layers here: value() unwraps the outcome of the read, and the record inside
    // can still be absent when none was written.
    const auto record = bind::read_port_record(install.id, ports, install.env).value();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->port, first);
    // The proxy runs inside the test process, so the recorded pid is the test's own.
    EXPECT_EQ(record->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(logs.with_message(fmt::format("proxy: listening on localhost:{}", first)).size(), 1u);

    // The served proxy answers whoami as this install.
    EXPECT_EQ(peer::probe_whoami(first, install.id).kind, peer::PeerProbe::Kind::Ours);
}

// What a test that needs a forwarding proxy does: a configuration naming the gateway and a
// PAT, then serve.
TEST_F(Handle, TheServedProxyForwardsToTheConfiguredGateway) {
    testing::TestGateway gateway;
    gateway.start();
    const std::string pat = "ostrel_pat_served0123456789abcd";
    testing::AuthAccount account;
    account.pat = pat;
    testing::AuthRoutes auth(gateway, account);
    testing::InferenceRoutes inference(gateway, auth);
    testing::TokenHome home;
    home.configure(gateway.base_url(), pat);

    auto inputs = install.inputs(runtime, ports);
    // Replaces the fixture's tree with the one configured above, while the install id and ports
    // stay. The client settings hold their own environment, which inputs() does not fill, so it is
    // set separately.
    inputs.env = home.env();
    inputs.client_base.environment = home.env();
    auto handle = serve(std::move(inputs), faults);
    ASSERT_TRUE(handle.serving()) << fmt::format("{}", handle);

    const auto answer = testing::http_request(handle.loopback.port, "POST", "/v1/messages",
                                              {{"authorization", "Bearer " + *handle.loopback.secret}},
                                              R"({"model":"m","messages":[]})");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    const auto seen = gateway.requests_to("/v1/messages");
    // Exactly one request also rules out a retry, and the assertion guards the index below.
    ASSERT_EQ(seen.size(), 1u);
    // The client sent the loopback secret, yet the gateway must see a different credential that is
    // not the configured PAT either: the proxy replaces the header instead of passing it on.
    EXPECT_EQ(seen[0].headers.get("authorization"), "Bearer gw-1");
    EXPECT_EQ(inference.answered(), 1u);
}

TEST_F(Handle, SecondOwnerOfTheSameInstallUsesTheRunningProxy) {
    auto owner = serve(install.inputs(runtime, ports), faults);
    ASSERT_TRUE(owner.serving());
    // Raw file contents taken before the second call, to show later that it did not rewrite the
    // owner's record.
    const auto record_before = testing::read_file(*bind::proxy_port_path(install.env));

    Faults second_faults;
    auto second = serve(install.inputs(runtime, ports), second_faults);
    const auto* running = std::get_if<AlreadyRunning>(&second.role);
    ASSERT_TRUE(running) << fmt::format("{}", second);
    EXPECT_EQ(running->port, first);
    EXPECT_EQ(running->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(running->config_dir, identity::config_dir_display(install.env));
    EXPECT_EQ(second.loopback.port, first);
    // The second handle learns where the proxy listens, but the secret and the token cache stay
    // with the handle that serves.
    EXPECT_FALSE(second.loopback.secret);
    EXPECT_TRUE(second.loopback.confirmed);
    EXPECT_FALSE(second.token_cache);
    EXPECT_TRUE(second_faults.empty());
    EXPECT_EQ(testing::read_file(*bind::proxy_port_path(install.env)), record_before);

    // Attach mode finds it through the record.
    Faults attach_faults;
    // Relies on owner still being in scope. Once its proxy is gone, the record leads nowhere and
    // attaching falls back to the default port.
    const auto attached = attach_recorded(install.inputs(runtime, ports), attach_faults);
    EXPECT_TRUE(std::holds_alternative<Attached>(attached.role));
    EXPECT_EQ(attached.loopback.port, first);
    EXPECT_TRUE(attached.loopback.confirmed);
    EXPECT_TRUE(attach_faults.empty());
}

TEST_F(Handle, PortOfAnotherInstallIsSkippedWithAFault) {
    // Has its own home directory, so its configuration and port record stay apart from the
    // fixture's.
    Install other("installBBBB");
    Faults other_faults;
    auto foreign = serve(other.inputs(runtime, ports), other_faults);
    ASSERT_TRUE(foreign.serving());
    ASSERT_EQ(foreign.loopback.port, first);

    testing::LogCapture logs;
    auto handle = serve(install.inputs(runtime, ports), faults);
    ASSERT_TRUE(handle.serving()) << fmt::format("{}", handle);
    // With first = 40000, the other install keeps 40000 and this one moves on to 40001.
    EXPECT_EQ(handle.loopback.port, first + 1);
    ASSERT_EQ(labels(faults), std::vector<std::string_view>{"proxy port"});
    EXPECT_TRUE(faults[0].detail.starts_with(fmt::format("127.0.0.1:{} is served by another ", first)));
    EXPECT_NE(faults[0].detail.find(identity::config_dir_display(other.env)), std::string::npos);
    EXPECT_EQ(logs.with_message(fmt::format("proxy: {}; trying the next port", faults[0].detail)).size(), 1u);
    bool warned = false;
    // Matches by prefix because only the start of the warning is pinned here; the text may
    // continue after the 403.
    for (const auto& event : logs.events())
        warned = warned || event.message.starts_with(fmt::format(
                               "proxy: port {} was taken by another listener; listening on {} instead.\n       "
                               "Client configs written for port {} will be rejected with 403",
                               first, first + 1, first));
    EXPECT_TRUE(warned);
}

TEST_F(Handle, UnidentifiedListenerIsSkippedWithoutAFault) {
    // It answers HTTP but not as an install, so there is no owner to name. The port is skipped
    // with a log line only, whereas another install's port also yields a fault.
    ScriptedListener stranger("HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n", first);
    testing::LogCapture logs;
    auto handle = serve(install.inputs(runtime, ports), faults);
    ASSERT_TRUE(handle.serving());
    EXPECT_EQ(handle.loopback.port, first + 1);
    EXPECT_TRUE(faults.empty());
    EXPECT_EQ(logs.with_message(fmt::format("proxy: port {} is held by an unidentified listener; trying the next port",
                                            first))
                  .size(),
              1u);
}

TEST_F(Handle, TenForeignPortsLeaveNothingToBind) {
    // Keeps the listeners open until the test ends; a port released early could be bound by serve.
    std::vector<std::unique_ptr<ScriptedListener>> strangers;
    for (std::uint16_t p = ports.first; p <= ports.last; ++p)
        strangers.push_back(std::make_unique<ScriptedListener>("HTTP/1.1 404 Not Found\r\n\r\n", p));
    auto handle = serve(install.inputs(runtime, ports), faults);
    const auto* failed = std::get_if<Failed>(&handle.role);
    ASSERT_TRUE(failed);
    std::vector<std::string> tried;
    for (std::uint16_t p = ports.first; p <= ports.last; ++p) tried.push_back(std::to_string(p));
    EXPECT_EQ(failed->error.text(), fmt::format("no candidate port could be bound (tried [{}]): no candidate port "
                                                "could be bound",
                                                fmt::join(tried, ", ")));
    // A failed handle still carries an endpoint, but it is the default port and not one from the
    // range that was tried.
    EXPECT_EQ(handle.loopback.port, 48217);
    EXPECT_FALSE(handle.loopback.secret);
    // A failed serve writes no record, so a later attach is not sent to a port that was never
    // bound.
    EXPECT_FALSE(bind::read_port_record(install.id, ports, install.env).value());
}

TEST_F(Handle, UnreadableConfigRefusesToServe) {
    const auto path = *basedirs::config_file_path(install.env);
    std::filesystem::create_directories(path.parent_path());
    // The array is never closed, so the file exists but cannot be parsed.
    testing::write_file(path, "gateway_url = [\n");
    auto handle = serve(install.inputs(runtime, ports), faults);
    const auto* failed = std::get_if<Failed>(&handle.role);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->error.text().starts_with("config unreadable; refusing to serve against defaults: "));
    EXPECT_EQ(labels(faults), std::vector<std::string_view>{"config"});
    EXPECT_FALSE(bind::proxy_port_path(install.env) && std::filesystem::exists(*bind::proxy_port_path(install.env)));
    // Even a failed handle holds a loaded configuration with a gateway, so reading it needs no
    // special case.
    EXPECT_TRUE(handle.runtime->load()->gateway);

    // Attach mode goes on with the default gateway.
    Faults attach_faults;
    // Same broken file and same fault as above, but a different outcome: serving refuses,
    // attaching continues.
    const auto attached = attach_recorded(install.inputs(runtime, ports), attach_faults);
    EXPECT_TRUE(std::holds_alternative<Attached>(attached.role));
    EXPECT_EQ(labels(attach_faults), std::vector<std::string_view>{"config"});
}

TEST_F(Handle, AttachWithoutALiveRecordUsesTheDefaultPort) {
    // No record.
    auto attached = attach_recorded(install.inputs(runtime, ports), faults);
    EXPECT_EQ(attached.loopback.port, 48217);
    EXPECT_FALSE(attached.loopback.confirmed);
    EXPECT_TRUE(faults.empty());

    // A record whose port nothing serves any more.
    ASSERT_TRUE(bind::write_port_record(first, install.id, install.env));
    testing::LogCapture logs;
    // Nothing listens on the recorded port, so this case is logged and the default port is used.
    attached = attach_recorded(install.inputs(runtime, ports), faults);
    EXPECT_EQ(attached.loopback.port, 48217);
    const auto unreachable = logs.with_message("our recorded proxy port is unreachable; abandoning the record");
    ASSERT_EQ(unreachable.size(), 1u);
    EXPECT_EQ(unreachable[0].field("port"), std::to_string(first));

    // A record whose port an unidentified listener holds.
    ScriptedListener stranger("HTTP/1.1 404 Not Found\r\n\r\n", first);
    // No record is written again before this call, yet the fault names the recorded port:
    // abandoning a record above did not remove it from disk.
    attached = attach_recorded(install.inputs(runtime, ports), faults);
    EXPECT_EQ(attached.loopback.port, 48217);
    ASSERT_EQ(labels(faults), std::vector<std::string_view>{"proxy port file"});
    EXPECT_EQ(faults[0].detail, fmt::format("recorded proxy port {} belongs to an unidentified listener", first));
}

TEST_F(Handle, SwapRuntimeConfigChangesTheGatewayForEveryHolder) {
    auto attached = attach_recorded(install.inputs(runtime, ports), faults);
    // Taken before the swap. Seeing the new gateway through it shows that the swap replaces the
    // contents every holder shares, not just the handle's own pointer.
    const auto holder = attached.runtime;
    const auto path = *basedirs::config_file_path(install.env);
    std::filesystem::create_directories(path.parent_path());
    testing::write_file(path, "gateway_url = \"https://gateway.example.test\"\n");
    ASSERT_TRUE(swap_runtime_config(attached));
    EXPECT_EQ(*holder->load()->gateway, "https://gateway.example.test");
    EXPECT_FALSE(attached.token_cache);

    testing::write_file(path, "gateway_url = [\n");
    // A file that cannot be parsed makes the swap return false and leaves the last good
    // configuration in place, as the next check confirms.
    EXPECT_FALSE(swap_runtime_config(attached));
    EXPECT_EQ(*holder->load()->gateway, "https://gateway.example.test");
}

}  // namespace
}  // namespace ostrel::proxy::handle
