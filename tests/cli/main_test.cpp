// The argument entry's order (answers before the context, then mode and context) and the
// dispatcher's routing, with a context builder that records what it was asked.
#include "cli/main.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "cli/dispatch.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::cli {
namespace {

using testing::LogCapture;

using context::ProxyMode;

// Builds a real context over temporary folders unless told to fail.
struct Builder {
    explicit Builder(std::optional<std::string> failure = std::nullopt) : failure(std::move(failure)) {}

    std::optional<ProxyMode> mode;  // set when the build was asked for
    std::optional<std::string> failure;
    testing::TempDir dir;

    std::expected<std::shared_ptr<context::OstrelContext>, context::RuntimeError> build(ProxyMode asked) {
        mode = asked;
        if (failure) return std::unexpected(context::RuntimeError{*failure});
        context::BuildOptions options;
        options.environment = platform::Environment({{"HOME", dir.path().string()},
                                                     {"XDG_CONFIG_HOME", (dir / "config").string()},
                                                     {"XDG_DATA_HOME", (dir / "data").string()},
                                                     {"XDG_STATE_HOME", (dir / "state").string()},
                                                     {"XDG_CACHE_HOME", (dir / "cache").string()}});
        return context::build(asked, options);
    }

    BuildContext fn() {
        return [this](ProxyMode asked) { return build(asked); };
    }
};

std::vector<std::string> warnings(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& e : log.events())
        if (e.level == obs::Level::Warn) out.push_back(e.message);
    return out;
}

TEST(CliMain, AnswersAndUsageErrorsComeBeforeTheContext) {
    struct Case {
        std::vector<std::string> args;
        std::uint8_t exit_code;
    };
    const Case cases[] = {
        {{"ostrel", "--version"}, 0}, {{"ostrel", "-V", "x"}, 0},         {{"ostrel", "version"}, 0},
        {{"ostrel", "help"}, 0},      {{"ostrel", "-h"}, 0},              {{"ostrel", "--help"}, 0},
        {{"ostrel", "sync", "--help"}, 64}, {{"ostrel", "logout", "extra"}, 64},
    };
    for (const auto& c : cases) {
        Builder builder("must not be built");
        EXPECT_EQ(main(c.args, false, builder.fn()), c.exit_code) << c.args[1];
        EXPECT_FALSE(builder.mode) << c.args[1];
    }
}

TEST(CliMain, TheModeDecidesHowTheContextIsBuiltAndAFailedBuildEndsWith70) {
    struct Case {
        std::vector<std::string> args;
        bool no_console;
        ProxyMode mode;
    };
    const Case cases[] = {
        {{"ostrel"}, true, ProxyMode::Serve},                 // GUI mode
        {{"ostrel"}, false, ProxyMode::Attach},               // `run` from a terminal
        {{"ostrel", "gui"}, false, ProxyMode::Serve},
        {{"ostrel", "proxy"}, true, ProxyMode::Serve},
        {{"ostrel", "run"}, true, ProxyMode::Attach},
        {{"ostrel", "status"}, false, ProxyMode::Attach},
        {{"ostrel", "frob", "--x"}, false, ProxyMode::Attach},  // unknown words pass the grammar unchecked
    };
    for (const auto& c : cases) {
        LogCapture log;
        Builder builder("no runtime");
        EXPECT_EQ(main(c.args, c.no_console, builder.fn()), 70);
        EXPECT_EQ(builder.mode, c.mode) << c.args.size() << c.no_console;
        EXPECT_EQ(warnings(log), std::vector<std::string>{"runtime init failed: no runtime"});
    }
}

TEST(CliMain, TheDispatcherAnswersUnknownWordsAndRefusesCommandsThisBuildLacks) {
    struct Case {
        std::vector<std::string> args;
        std::uint8_t exit_code;
        std::string warning;
    };
    const Case cases[] = {
        {{"ostrel", "frob"}, 64, "unknown command: frob"},
        {{"ostrel", "dev-web", "--port", "8080"}, 64, "unknown command: dev-web"},
        {{"ostrel", "Status"}, 64, "unknown command: Status"},
        {{"ostrel"}, 70, "run: not available in this build"},
        {{"ostrel", "credential-helper", "--host=codex"}, 70, "credential-helper: not available in this build"},
        {{"ostrel", "doctor"}, 70, "doctor: not available in this build"},
        {{"ostrel", "comms-drain"}, 70, "comms-drain: not available in this build"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Builder builder;
        EXPECT_EQ(main(c.args, false, builder.fn()), c.exit_code) << c.warning;
        EXPECT_TRUE(builder.mode) << c.warning;
        EXPECT_EQ(warnings(log), std::vector<std::string>{c.warning});
    }
}

// `proxy` is always built to serve; a context that only attaches is a fault of the caller.
TEST(CliMain, TheProxyCommandInAnAttachingContextIsAnInternalError) {
    LogCapture log;
    const std::vector<std::string> args{"ostrel", "proxy"};
    Builder builder;
    auto app = builder.build(ProxyMode::Attach);
    ASSERT_TRUE(app) << app.error().text;
    EXPECT_EQ(dispatch("proxy", args, std::move(*app)), 70);
    EXPECT_EQ(warnings(log),
              std::vector<std::string>{"proxy: internal error — the proxy command was started in attach mode"});
}

TEST(CliMain, NoWordRunsTheDefaultCommand) {
    LogCapture log;
    const std::vector<std::string> args{"ostrel"};
    Builder builder;
    auto app = builder.build(ProxyMode::Attach);
    ASSERT_TRUE(app) << app.error().text;
    EXPECT_EQ(dispatch(std::nullopt, args, std::move(*app)), 70);
    EXPECT_EQ(warnings(log), std::vector<std::string>{"run: not available in this build"});
}

}  // namespace
}  // namespace ostrel::cli
