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

#include "brand_record.hpp"
#include "buildinfo.hpp"
#include "support/child_process.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_identity_routes.hpp"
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

    struct Outcome {
        int code = -1;
        std::string out, err;
    };
    // Runs the executable with `args`, standard input from `input`; no output may show a PAT.
    Outcome run(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) const {
        std::vector<std::string> environment;
        for (const auto& [name, value] : tree) environment.push_back(name + "=" + value);
        std::vector<std::string> argv{OSTREL_BINARY_DIR "/app/ostrel"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto out = dir / "stdout", err = dir / "stderr", in = dir / "stdin";
        if (input) write_file(in, *input);
        Outcome outcome;
        {
            ChildProcess child(argv, err.string(), out.string(), input ? in.string() : std::string{}, environment);
            const auto status = child.wait(std::chrono::seconds(60));
            if (status && WIFEXITED(*status)) outcome.code = WEXITSTATUS(*status);
        }
        outcome.out = read_file(out);
        outcome.err = read_file(err);
        for (const auto& shown : {outcome.out, outcome.err})
            for (const auto& pat : {account.pat, account.device_pat}) EXPECT_EQ(shown.find(pat), std::string::npos);
        return outcome;
    }

    TempDir dir;
    std::map<std::string, std::string> tree;
    TestGateway gateway;
    // The device PAT a code exchange hands out mints tokens too.
    AuthAccount account{.pat = well_formed_pat("user"), .device_pat = well_formed_pat("device"), .any_well_formed_pat = true};
    AuthRoutes auth{gateway, account};
};

}  // namespace ostrel::testing
