// The built executable run as a user runs it: a private HOME/XDG tree, no desktop keyring, the
// test gateway over real sockets, and a configuration naming it.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brand.hpp"
#include "brand_record.hpp"
#include "buildinfo.hpp"
#include "support/build_path.hpp"
#include "support/child_process.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_identity_routes.hpp"
#include "support/pty_process.hpp"
#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::testing {

// A PAT this build accepts, ending in `tail`.
inline std::string well_formed_pat(std::string_view tail) {
    return fmt::format("{}{}.{}", buildinfo::pat_prefix(), std::string(40, 'a'), tail);
}

class CommandProcess : public ::testing::Test {
protected:
    void SetUp() override {
        gateway.start();
        add_identity_routes(gateway);
        tree = scratch_home(dir.path());
        tree["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus").string();
    }

    std::filesystem::path config_folder() const { return dir / "config" / std::string(app::brand_record.short_slug); }
    std::filesystem::path config_file() const {
        return config_folder() / std::string(app::brand_record.config_file_name);
    }
    // The configuration naming the test gateway, with `more` after it.
    void write_config(std::string_view more = {}) const {
        std::filesystem::create_directories(config_folder());
        write_file(config_file(), fmt::format("gateway_url = \"{}\"\n{}", gateway.base_url(), more));
    }

    // An org-plugins folder "org-plugins" of its own, and the configuration naming the test
    // gateway with `public_key` as the operator's manifest key.
    void trust_manifests(std::string_view public_key) {
        tree[brand::env_var("ORG_PLUGINS_SYSTEM", app::brand_record)] = (dir / "org-plugins").string();
        std::filesystem::create_directories(dir / "org-plugins");
        write_config(fmt::format("\n[sync]\n\n[sync.trust]\ngateway = \"{}\"\nkey = \"{}\"\nsource = \"operator\"\n",
                                 gateway.base_url(), public_key));
    }

    struct Outcome {
        int code = -1;
        std::string out, err;
    };
    // Runs the executable with `args`, standard input from `input` (or opened from `input_path`,
    // /dev/null without either); no output may show a PAT.
    Outcome run(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt,
                std::filesystem::path input_path = {}) const {
        const auto out = dir / "stdout", err = stderr_file();
        if (input) {
            input_path = dir / "stdin";
            write_file(input_path, *input);
        }
        Outcome outcome;
        {
            ChildProcess child(command(args), err.string(), out.string(), input_path.string(), environment());
            const auto status = child.wait(std::chrono::seconds(60));
            if (status && WIFEXITED(*status)) outcome.code = WEXITSTATUS(*status);
        }
        outcome.out = read_file(out);
        outcome.err = read_file(err);
        expect_no_pat(outcome);
        return outcome;
    }

    // Starts the executable with `args` at a terminal; its standard error goes to stderr_file().
    PtyProcess at_terminal(const std::vector<std::string>& args) const {
        return PtyProcess(command(args), environment(), stderr_file().string());
    }
    std::filesystem::path stderr_file() const { return dir / "stderr"; }
    // Waits for the terminal's process to end: its exit code, everything it printed at the
    // terminal and its standard error; no output may show a PAT.
    Outcome finish(PtyProcess& terminal) const {
        Outcome outcome;
        const auto status = terminal.finish();
        if (status && WIFEXITED(*status)) outcome.code = WEXITSTATUS(*status);
        outcome.out = terminal.output();
        outcome.err = read_file(stderr_file());
        expect_no_pat(outcome);
        return outcome;
    }

    void expect_no_pat(const Outcome& outcome) const {
        for (const auto& shown : {outcome.out, outcome.err})
            for (const auto& pat : {account.pat, account.device_pat}) EXPECT_EQ(shown.find(pat), std::string::npos);
    }

    std::vector<std::string> command(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{ostrel::testing::executable()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    std::vector<std::string> environment() const {
        std::vector<std::string> environment;
        for (const auto& [name, value] : tree) environment.push_back(name + "=" + value);
        return environment;
    }

    TempDir dir;
    std::map<std::string, std::string> tree;
    TestGateway gateway;
    // The device PAT a code exchange hands out mints tokens too.
    AuthAccount account{.pat = well_formed_pat("user"),
                        .device_pat = well_formed_pat("device"),
                        .any_well_formed_pat = true,
                        .user = "user-1",
                        .device_link_path = std::string(app::brand_record.device_link_path)};
    AuthRoutes auth{gateway, account};
};

}  // namespace ostrel::testing
