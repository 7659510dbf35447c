// Commands run as the built executable with hostile files in a temporary HOME: nesting far past
// what a reader walks, and paths naming a device or a FIFO. Each ends with its error, never with
// a crash or a hang.
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brand.hpp"
#include "cli/command_process.hpp"

namespace ostrel::cli {
namespace {

namespace fs = std::filesystem;

class HostileFiles : public testing::CommandProcess {
protected:
    // Ran to its end (no signal, no hang); what it printed.
    std::string ended(const std::vector<std::string>& args) const {
        const auto outcome = run(args);
        EXPECT_NE(outcome.code, -1) << fmt::format("{} did not exit", fmt::join(args, " "));
        return outcome.out + outcome.err;
    }
};

TEST_F(HostileFiles, DeepClaudeSettingsEndEveryCommand) {
    write_config();
    const auto settings = dir / "home" / ".claude" / "settings.json";
    fs::create_directories(settings.parent_path());
    testing::write_file(settings, std::string(100'000, '['));
    for (const auto& command : {"status", "doctor", "whoami"}) ended({command});
}

TEST_F(HostileFiles, DeepConfigurationKeyIsMalformed) {
    std::string key = "k";
    for (int i = 1; i < 100'000; ++i) key += ".k";
    write_config(key + " = 1\n");
    for (const auto& command : {"status", "doctor"}) ended({command});
    const auto shown = ended({"whoami"});
    EXPECT_NE(shown.find(config_file().string() +
                         " is not valid TOML: nesting deeper than 512 levels (line 2, column 1024)"),
              std::string::npos)
        << shown;
}

TEST_F(HostileFiles, ConfigurationThatIsNoRegularFileIsRefused) {
    const auto fifo = dir / "config.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& path : {fifo.string(), std::string("/dev/zero"), std::string("/dev/urandom")}) {
        tree[brand::env_var("CONFIG", app::brand_record)] = path;
        ended({"status"});
        const auto shown = ended({"whoami"});
        EXPECT_NE(shown.find(fmt::format("read {}: not a regular file", path)), std::string::npos) << shown;
    }
}

TEST_F(HostileFiles, PatFileThatIsNoRegularFileIsRefused) {
    write_config("[pat]\nfile = \"/dev/zero\"\n");
    const auto shown = ended({"whoami"});
    EXPECT_NE(shown.find("/dev/zero: not a regular file"), std::string::npos) << shown;
}

}  // namespace
}  // namespace ostrel::cli
