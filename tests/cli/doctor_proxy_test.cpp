// The doctor's proxy lines and the diagnostics report against real `proxy` processes, each in a
// temporary HOME/XDG tree of its own, on the proxy's real port range.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brand.hpp"
#include "brand_record.hpp"
#include "command_process.hpp"
#include "config/store/store.hpp"
#include "proxy/secret.hpp"

namespace ostrel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A canary in the Desktop profile under a secret-like key: the report may show its length only.
constexpr std::string_view kDesktopKey = "desktop-key-canary-4f1c2a9e";

class ProxyPortsDoctor : public testing::CommandProcess {
protected:
    void SetUp() override {
        CommandProcess::SetUp();
        tree[brand::env_var("PAT", app::brand_record)] = account.pat;
        write_config();
    }
    void TearDown() override {
        for (auto& proxy : proxies) {
            proxy->signal(SIGTERM);
            proxy->wait(20s);
        }
    }

    // Starts `proxy` with `environment` (after `prefix`, a program that runs it) and waits
    // until its port record names a port.
    void start_proxy(const std::vector<std::string>& environment, const fs::path& record,
                     std::vector<std::string> prefix = {}) {
        const auto proxy = command({"proxy"});
        prefix.insert(prefix.end(), proxy.begin(), proxy.end());
        proxies.push_back(std::make_unique<testing::ChildProcess>(prefix, (dir / "proxy.err").string(),
                                                                  (dir / "proxy.out").string(), "", environment));
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            if (testing::read_file(dir / "proxy.out").find("Press Ctrl-C to stop.\n") != std::string::npos &&
                fs::exists(record))
                return;
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the proxy did not start: " << testing::read_file(dir / "proxy.err");
    }
    void start_own_proxy() { start_proxy(environment(), config_folder() / "ostrel-proxy.json"); }

    // Another install in the HOME `other`, configured for the same gateway: its folder.
    fs::path other_install(const testing::TempDir& other) const {
        const auto folder = other / "config" / std::string(app::brand_record.short_slug);
        fs::create_directories(folder);
        testing::write_file(folder / std::string(app::brand_record.config_file_name),
                            fmt::format("gateway_url = \"{}\"\n", gateway.base_url()));
        return folder;
    }
    // The environment of that install, signed in with the same PAT.
    std::vector<std::string> other_environment(const testing::TempDir& other) const {
        auto vars = testing::scratch_home(other.path());
        vars["DBUS_SESSION_BUS_ADDRESS"] = tree.at("DBUS_SESSION_BUS_ADDRESS");
        vars[brand::env_var("PAT", app::brand_record)] = account.pat;
        std::vector<std::string> environment;
        for (const auto& [name, value] : vars) environment.push_back(name + "=" + value);
        return environment;
    }

    // Claude Desktop's per-user policy as a profile written for `port` would leave it.
    void write_desktop_profile(std::uint16_t port) const {
        // The executable's own hives, which its brand names.
        config::store::RegistryPolicyStore store(config::store::StoreLayout{
            tree.at(brand::env_var("MACHINE_POLICY_DIR", app::brand_record)),
            config_folder() / "policy", fmt::format("SOFTWARE\\Policies\\{}", app::brand_record.short_slug)});
        const std::vector<config::store::PolicyEntry> entries{
            {"inferenceGatewayBaseUrl", config::store::PolicyValue(fmt::format("http://127.0.0.1:{}", port))},
            {"inferenceGatewayApiKey", config::store::PolicyValue(std::string(kDesktopKey))},
        };
        ASSERT_TRUE(store.write_values(config::store::PolicyHive::User, config::store::PolicyKey::Claude, entries));
    }

    // The detail of the named line of a doctor report; empty when there is none.
    static std::string line(const std::string& report, std::string_view name) {
        const auto head = fmt::format("] {:<28} ", name);
        const auto at = report.find(head);
        if (at == std::string::npos) return {};
        const auto start = at - 5;
        return report.substr(start, report.find('\n', at) - start);
    }
    std::string secret() const {
        auto text = testing::read_file(config_folder() / "ostrel-loopback.key");
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
        return text;
    }

    std::vector<std::unique_ptr<testing::ChildProcess>> proxies;
};

TEST_F(ProxyPortsDoctor, OursOnTheFirstChoicePortAndTheDiagnosticsAttachedToIt) {
    write_desktop_profile(48217);
    start_own_proxy();
    const auto doctor = run({"doctor"});
    EXPECT_TRUE(line(doctor.out, "inference proxy").starts_with("[OK  ] inference proxy              "
                                                                "http://127.0.0.1:48217 responding ("))
        << doctor.out;
    EXPECT_EQ(line(doctor.out, "client config port"),
              "[OK  ] client config port           Claude Desktop points at 127.0.0.1:48217")
        << doctor.out;

    const auto report = run({"diagnostics"});
    EXPECT_EQ(report.code, 0) << report.err;
    const auto& out = report.out;
    const auto slug = app::brand_record.app_slug;
    EXPECT_TRUE(out.starts_with(fmt::format("{} {}\ncommit:    ", slug, app::brand_record.version))) << out;
    for (const auto* head : {"\nbranch:    ", "\ncommitted: ", "\nbuilt:     ", "\nprofile:   debug\n",
                             "\nos:        linux x86_64\n\npaths:\n  log dir:    "})
        EXPECT_NE(out.find(head), std::string::npos) << head << " in\n" << out;
    EXPECT_NE(out.find("\n  role:       attached (this process does not serve)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("\n  port 48217: ours (pid {}, {})\n", proxies[0]->pid(), config_folder().string())),
              std::string::npos)
        << out;
    const auto key = secret();
    ASSERT_FALSE(key.empty());
    EXPECT_NE(out.find(fmt::format("\n  secret fp:  {}\n", ostrel::proxy::secret::fingerprint(key))), std::string::npos) << out;
    // The profile holds the key's fingerprint, and the report only that text's length.
    EXPECT_NE(out.find("\n    inferenceGatewayApiKey = <19 chars>\n"), std::string::npos) << out;
    for (const std::string_view secret_text : {std::string_view(key), kDesktopKey, std::string_view(account.pat)})
        EXPECT_EQ(out.find(secret_text), std::string::npos) << secret_text;
    for (const auto* section : {"\nport file:\n", "\nconfig dir:\n", "\norg-plugins:\n", "\nhost profiles:\n",
                                "\nworking dirs:\n", "\nsingle instance:\n", "\nupdate:\n",
                                "\nclaude desktop policy:\n", "\nostrel processes:\n"})
        EXPECT_NE(out.find(section), std::string::npos) << section;
    // The serving proxy is found by the executable's own name, whatever the brand's slug.
    const auto image = fs::canonical(testing::executable());
    EXPECT_NE(out.find(fmt::format("\n  {} {}\n", image.filename().string(), image.string())), std::string::npos)
        << out;
}

TEST_F(ProxyPortsDoctor, AFallbackPortWarnsAndProfilesForTheFirstChoiceFail) {
    // Something that never answers holds the first-choice port.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(48217);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Taken is all the case needs: when another program already holds the port, it stays so.
    const bool bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ASSERT_TRUE(bound || errno == EADDRINUSE) << std::strerror(errno);
    if (bound) {
        ASSERT_EQ(::listen(listener, 8), 0);
    }
    write_desktop_profile(48217);
    start_own_proxy();
    const auto doctor = run({"doctor"});
    ::close(listener);
    // The next free port of the range; another program on the machine may hold some of them.
    const auto port = nlohmann::json::parse(testing::read_file(config_folder() / "ostrel-proxy.json"))["port"].get<int>();
    EXPECT_GT(port, 48217);
    const auto proxy = line(doctor.out, "inference proxy");
    EXPECT_TRUE(proxy.starts_with(
        fmt::format("[WARN] inference proxy              http://127.0.0.1:{} responding (", port)))
        << doctor.out;
    EXPECT_TRUE(proxy.ends_with("ms) — this is a fallback port; port 48217 was taken when the proxy started. Client "
                                "config written for the default port will be rejected."))
        << proxy;
    EXPECT_EQ(line(doctor.out, "client config port"),
              fmt::format("[FAIL] client config port           Claude Desktop is configured for 127.0.0.1:48217 but the "
                          "proxy is on {} — this produces 403 'bad loopback secret'. Fix with `{} install --apply`, "
                          "then restart Claude Desktop.",
                          port, app::brand_record.app_slug))
        << doctor.out;
    EXPECT_EQ(doctor.code, 11);
}

TEST_F(ProxyPortsDoctor, AnotherInstallsProxyFailsNamingItsFolderAndNoneWarns) {
    const auto nothing = run({"doctor"});
    EXPECT_EQ(line(nothing.out, "inference proxy"),
              fmt::format("[WARN] inference proxy              nothing listening on http://127.0.0.1:48217 — start it "
                          "with `{} proxy`",
                          app::brand_record.app_slug));

    // Another HOME on the same machine serves the first-choice port.
    const testing::TempDir other;
    const auto other_folder = other_install(other);
    start_proxy(other_environment(other), other_folder / "ostrel-proxy.json");

    const auto doctor = run({"doctor"});
    const auto& brand = app::brand_record;
    EXPECT_EQ(line(doctor.out, "inference proxy"),
              fmt::format("[FAIL] inference proxy              http://127.0.0.1:48217 is answering, but it belongs to a "
                          "different {} install ({}). Requests from this install are rejected with 403. Restart one "
                          "of them so they take different ports, then run `{} install --apply`.",
                          brand.display_name, other_folder.string(), brand.app_slug))
        << doctor.out;
    const auto report = run({"diagnostics"});
    EXPECT_NE(report.out.find(fmt::format("\n  port 48217: ANOTHER INSTALL (pid {}, {}) — another account on this "
                                          "computer runs the ostrel\n",
                                          proxies[0]->pid(), other_folder.string())),
              std::string::npos)
        << report.out;
}

// On a shared machine another account's proxy may hold the first-choice port: that is no fault
// of this install, so the line warns and names that account's folder.
TEST_F(ProxyPortsDoctor, AnotherAccountsProxyWarnsNamingItsFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "serving as another account needs root (CI runs as root)";
    constexpr uid_t kNobody = 65534;
    const testing::TempDir other;
    const auto other_folder = other_install(other);
    const auto environment = other_environment(other);
    // That account owns its whole HOME.
    for (const auto& entry : fs::recursive_directory_iterator(other.path()))
        ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    ASSERT_EQ(::chown(other.path().c_str(), kNobody, kNobody), 0);
    start_proxy(environment, other_folder / "ostrel-proxy.json",
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});

    const auto doctor = run({"doctor"});
    EXPECT_EQ(line(doctor.out, "inference proxy"),
              fmt::format("[WARN] inference proxy              http://127.0.0.1:48217 is answering, but it belongs to "
                          "another account's {} install ({}) on this machine; this install's proxy takes the next free "
                          "port of the range when it starts",
                          app::brand_record.display_name, other_folder.string()))
        << doctor.out;
}

}  // namespace
}  // namespace ostrel::cli
