// Runs a host-app agent that scripts/e2e-setup installed under the test build, in a private
// tree: its own HOME and XDG folders, an environment of only what the test gives, and its
// output captured in files.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brand.hpp"
#include "brand_record.hpp"
#include "buildinfo.hpp"
#include "support/build_path.hpp"
#include "support/child_process.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_inference_routes.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::testing {

// The agent's command as installed, or none when it is missing.
inline std::optional<std::filesystem::path> installed_agent(std::string_view command) {
    const auto path = std::filesystem::path(build_path("e2e-agents")) / "node_modules" / ".bin" / command;
    if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
    return path;
}

// Why a test of `command` skips.
inline std::string missing_agent(std::string_view command) {
    return std::string(command) + " is not installed under " + build_path("e2e-agents") +
           ": scripts/e2e-setup installs it from npm (it says why when it cannot)";
}

// The reply the agents' gateway gives every model request.
inline constexpr std::string_view kAgentReply = "The e2e gateway says hello.";

// A started test gateway with sign-in and the model routes, answering kAgentReply.
struct AgentGateway {
    AgentGateway() {
        inference.set_reply({.text = std::string(kAgentReply)});
        gateway.start();
    }

    // A gateway token, as a sign-in with the account's PAT gets it.
    std::string token() {
        const auto answer =
            http_request(gateway.port(), "POST", "/v1/auth/ostrel/pat", {{"authorization", "Bearer " + account.pat}});
        if (answer.status != 200) throw std::runtime_error("PAT sign-in answered " + std::to_string(answer.status));
        return nlohmann::json::parse(answer.body).at("token").get<std::string>();
    }

    // With a PAT of this build's form, so `login` takes it too.
    static AuthAccount e2e_account() {
        AuthAccount account;
        account.pat = std::string(buildinfo::pat_prefix()) + std::string(40, 'a') + ".e2e";
        return account;
    }

    AuthAccount account = e2e_account();
    TestGateway gateway;
    AuthRoutes auth{gateway, account};
    InferenceRoutes inference{gateway, auth};
};

// "'text'" with every "'" written "'\''", so a shell reads `text` back whole.
inline std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct AgentRun {
    // The exit status; none when the agent was killed or did not end in time.
    std::optional<int> exit_code;
    std::string out;
    std::string err;
};

inline std::string describe(const AgentRun& run) {
    return fmt::format("exit {}\nstdout:\n{}\nstderr:\n{}", run.exit_code ? std::to_string(*run.exit_code) : "none",
                       run.out, run.err);
}

// The agent ended well with the gateway's reply on its standard output, and every request it
// sent to `path` carried `authorization`.
inline void expect_answered(const AgentRun& run, const TestGateway& gateway, std::string_view path,
                            const std::string& authorization) {
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_NE(run.out.find(kAgentReply), std::string::npos) << describe(run);
    const auto requests = gateway.requests_to(path);
    ASSERT_FALSE(requests.empty()) << path;
    for (const auto& request : requests)
        EXPECT_EQ(request.headers.get("authorization"), authorization) << request.target;
}

// The block `claude plugin list` or `claude plugin marketplace list` prints for `key`: from its
// line to the next entry.
inline std::string entry_block(const std::string& listing, const std::string& key) {
    const auto start = listing.find("❯ " + key + "\n");
    if (start == std::string::npos) return {};
    const auto end = listing.find("❯ ", start + 1);
    return listing.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A private tree for one agent run: "home" (HOME and the XDG folders under it), "work" (where
// the agent starts) and the files a test writes beside them.
class AgentTree {
public:
    AgentTree() {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(work());
    }

    std::filesystem::path home() const { return dir / "home"; }
    std::filesystem::path work() const { return dir / "work"; }

    // Writes `name` in the tree, readable by its owner only (0600) from its creation.
    std::filesystem::path write_private(std::string_view name, std::string_view content) const {
        const auto path = dir / name;
        std::filesystem::remove(path);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
        const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::close(fd);
        if (!written) throw std::runtime_error("could not write " + path.string());
        return path;
    }

    // HOME and the XDG folders in the tree, a plain PATH, and the executable's machine policy
    // folders kept in the tree too (the suite runs as root).
    std::map<std::string, std::string> environment() const {
        return {
            {"HOME", home().string()},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"XDG_CONFIG_HOME", (home() / ".config").string()},
            {"XDG_DATA_HOME", (home() / ".local" / "share").string()},
            {"XDG_STATE_HOME", (home() / ".local" / "state").string()},
            {"XDG_CACHE_HOME", (home() / ".cache").string()},
            {brand::env_var("MACHINE_POLICY_DIR", app::brand_record), (dir / "machine" / "policy").string()},
            {brand::env_var("CLAUDE_CODE_MANAGED_DIR", app::brand_record), (dir / "machine" / "claude-code").string()},
            {brand::env_var("OPENCODE_MANAGED_DIR", app::brand_record), (dir / "machine" / "opencode").string()},
            {brand::env_var("CODEX_MANAGED_DIR", app::brand_record), (dir / "machine" / "codex").string()},
            {brand::env_var("ORG_PLUGINS_SYSTEM", app::brand_record), (dir / "machine" / "org-plugins").string()},
        };
    }

    // Runs `argv` in "work" with environment() and `vars` over it as its whole environment, its
    // standard input empty; kills it after `limit`.
    AgentRun run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& vars,
                 std::chrono::seconds limit = std::chrono::seconds(180)) const {
        auto all = environment();
        for (const auto& [name, value] : vars) all[name] = value;
        std::vector<std::string> words;
        for (const auto& [name, value] : all) words.push_back(name + "=" + value);

        const auto out = dir / "agent.out";
        const auto err = dir / "agent.err";
        AgentRun run;
        {
            ChildProcess child(argv, err.string(), out.string(), {}, words, work().string());
            const auto status = child.wait(limit);
            if (status && WIFEXITED(*status)) run.exit_code = WEXITSTATUS(*status);
        }
        run.out = read_file(out);
        run.err = read_file(err);
        return run;
    }

    // `ostrel proxy` serving for the tree with environment() and `vars` over it, kept in
    // `proxy`; true once it printed its banner ("proxy.out"), false when it ended first or did
    // not within a minute (its reasons in "proxy.err").
    bool start_proxy(std::optional<ChildProcess>& proxy, const std::map<std::string, std::string>& vars = {}) const {
        auto all = environment();
        for (const auto& [name, value] : vars) all[name] = value;
        std::vector<std::string> words;
        for (const auto& [name, value] : all) words.push_back(name + "=" + value);
        proxy.emplace(std::vector<std::string>{ostrel::testing::executable(), "proxy"}, (dir / "proxy.err").string(),
                      (dir / "proxy.out").string(), std::string{}, words);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (read_file(dir / "proxy.out").find("Press Ctrl-C to stop.\n") == std::string::npos)
            if (std::chrono::steady_clock::now() >= until || proxy->wait(std::chrono::milliseconds(100))) return false;
        return true;
    }

    TempDir dir;
};

}  // namespace ostrel::testing
