// The argument entry's order (answers before the context, then mode and context) and the
// dispatcher's routing, with a context builder that records what it was asked.
#include "cli/main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brand.hpp"
#include "cli/dispatch.hpp"
#include "cli/help.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::cli {
namespace {

using testing::LogCapture;
using testing::ScopedHome;

using context::ProxyMode;

// Builds a real context over temporary folders unless told to fail.
struct Builder {
    // Without a failure text every build yields a real context; with one, every build fails with
    // that text as its error.
    explicit Builder(std::optional<std::string> failure = std::nullopt) : failure(std::move(failure)) {}

    std::optional<ProxyMode> mode;  // set when the build was asked for
    // Counted apart from `mode`, which would look the same after one build or several.
    int builds = 0;
    std::optional<std::string> failure;
    // The context's HOME and XDG folders all lie under this folder, so keep the Builder alive for
    // as long as a context it built is in use.
    testing::TempDir dir;

    // Records the request before it looks at `failure`, so a refused build still shows that it was
    // asked for and in which mode.
    std::expected<std::shared_ptr<context::OstrelContext>, context::RuntimeError> build(ProxyMode asked) {
        mode = asked;
        ++builds;
        if (failure) return std::unexpected(context::RuntimeError{*failure});
        context::BuildOptions options;
        // The folders are handed over in the options, so building a context needs no change to the
        // variables of the test process itself.
        options.environment = platform::Environment({{"HOME", dir.path().string()},
                                                     {"XDG_CONFIG_HOME", (dir / "config").string()},
                                                     {"XDG_DATA_HOME", (dir / "data").string()},
                                                     {"XDG_STATE_HOME", (dir / "state").string()},
                                                     {"XDG_CACHE_HOME", (dir / "cache").string()}});
        return context::build(asked, options);
    }

    // The callback captures `this`: it must not outlive the Builder, and what it records is read
    // from that same object afterwards.
    BuildContext fn() {
        return [this](ProxyMode asked) { return build(asked); };
    }
};

// Keeps warnings only, in the order logged. The tests compare the whole list, so an extra or
// repeated warning fails them as surely as a missing one.
std::vector<std::string> warnings(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& e : log.events())
        if (e.level == obs::Level::Warn) out.push_back(e.message);
    return out;
}

// The builder is set to fail, so a row that reached it would leave `mode` set and end with the
// failed build's 70 instead of its own code.
TEST(CliMain, AnswersAndUsageErrorsComeBeforeTheContext) {
    struct Case {
        std::vector<std::string> args;
        std::uint8_t exit_code;
    };
    // Extra words do not spoil an answer (`-V x` still gives 0), but a known command's arguments
    // are checked: `logout extra` gives 64. `--help` answers only as the first word, so `sync
    // --help` is a usage error too.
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

// Since every build fails here, no command runs and each row ends with 70; what differs between
// rows is the mode asked for.
TEST(CliMain, TheModeDecidesHowTheContextIsBuiltAndAFailedBuildEndsWith70) {
    struct Case {
        std::vector<std::string> args;
        bool no_console;
        ProxyMode mode;
        // Rows that leave this out run with DISPLAY set to `:0`; the row giving nullopt runs with
        // it unset.
        std::optional<std::string> display = ":0";
    };
    const Case cases[] = {
        {{"ostrel"}, true, ProxyMode::Serve},                   // GUI mode
        {{"ostrel"}, true, ProxyMode::Attach, std::nullopt},    // no window to show: `run`
        {{"ostrel"}, false, ProxyMode::Attach},                 // `run` from a terminal
        {{"ostrel", "gui"}, false, ProxyMode::Serve},
        {{"ostrel", "proxy"}, true, ProxyMode::Serve},
        {{"ostrel", "run"}, true, ProxyMode::Attach},
        {{"ostrel", "status"}, false, ProxyMode::Attach},
        {{"ostrel", "frob", "--x"}, false, ProxyMode::Attach},  // unknown words pass the grammar unchecked
    };
    for (const auto& c : cases) {
        const testing::TempDir home;
        ScopedHome scoped(home);
        scoped.set("DISPLAY", c.display);
        // Cleared in each row, so a Wayland session on the machine running the tests cannot stand
        // in for the display that a row leaves out.
        scoped.set("WAYLAND_DISPLAY", std::nullopt);
        // A fresh capture for each row; with a shared one, the second row would find two warnings
        // and fail.
        LogCapture log;
        Builder builder("no runtime");
        EXPECT_EQ(main(c.args, c.no_console, builder.fn()), 70);
        EXPECT_EQ(builder.mode, c.mode) << c.args.size() << c.no_console;
        EXPECT_EQ(warnings(log), std::vector<std::string>{"runtime init failed: no runtime"});
    }
}

// Here the build succeeds and the refusal comes after it, so `mode` is set even for a word nobody
// knows. Command names are matched by case: `Status` is unknown although `status` exists.
TEST(CliMain, TheDispatcherAnswersUnknownWordsAndCommandFailures) {
    struct Case {
        std::vector<std::string> args;
        std::uint8_t exit_code;
        std::string warning;
    };
    const Case cases[] = {
        {{"ostrel", "frob"}, 64, "unknown command: frob"},
        {{"ostrel", "dev-web", "--port", "8080"}, 64, "unknown command: dev-web"},
        {{"ostrel", "Status"}, 64, "unknown command: Status"},
        {{"ostrel", "device-enroll"},
         1,
         "device-enroll: device enrollment is required; use --token-file with an administrator-issued device "
         "credential"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Builder builder;
        EXPECT_EQ(main(c.args, false, builder.fn()), c.exit_code) << c.warning;
        EXPECT_TRUE(builder.mode) << c.warning;
        EXPECT_EQ(warnings(log), std::vector<std::string>{c.warning});
    }
}

// The prompt hook must answer even where no context can be built: it never asks for one.
TEST(CliMain, CommsDrainSucceedsWithoutAContext) {
    const testing::TempDir dir;
    // The hook reads standard input, so it gets an empty JSON object from a file instead of
    // whatever the test runner was started with.
    testing::write_file(dir / "hook.json", "{}");
    // Keeps the real standard input so that it can be put back after the call; later tests in this
    // process share descriptor 0.
    const int saved = ::dup(STDIN_FILENO);
    const int input = ::open((dir / "hook.json").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(input, 0);
    // On success dup2 returns the target descriptor. Descriptor 0 then refers to the open file by
    // itself, so `input` can be closed before the command reads.
    ASSERT_EQ(::dup2(input, STDIN_FILENO), STDIN_FILENO);
    ::close(input);
    LogCapture log;
    Builder builder("no runtime");
    const auto code = main({"ostrel", "comms-drain"}, false, builder.fn());
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(builder.mode);
    EXPECT_TRUE(warnings(log).empty());
}

// `proxy` is always built to serve; a context that only attaches is a fault of the caller.
TEST(CliMain, TheProxyCommandInAnAttachingContextIsAnInternalError) {
    LogCapture log;
    const std::vector<std::string> args{"ostrel", "proxy"};
    Builder builder;
    // Builds the context directly and calls dispatch, because main asks for Serve when the word is
    // `proxy` and could not produce this mismatch.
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
    // The scoped home and the context use the same folder, so both see a home with no credential
    // in it.
    const ScopedHome home(builder.dir);
    auto app = builder.build(ProxyMode::Attach);
    ASSERT_TRUE(app) << app.error().text;
    // A home with no credential: run's own answer.
    EXPECT_EQ(dispatch(std::nullopt, args, std::move(*app)), 5);
    EXPECT_EQ(warnings(log), std::vector<std::string>{fmt::format(
                                 "no credential available; run `{} login <{}>` first", brand::current().app_slug,
                                 pat_hint())});
}

// Agents run the credential helper before each request: only Claude Desktop's answer is worth
// a runtime.
TEST(CliMain, OnlyTheClaudeDesktopHelperBuildsTheContext) {
    // The build count tells apart rows that an exit code alone would not explain: codex-cli
    // answers 0 from the secret file or 70 without it, both with no build, while claude-desktop
    // builds once and then ends with 5. `Codex` is refused with 64 even though the secret is
    // there.
    const struct {
        const char* host;
        bool secret;
        int builds;
        std::uint8_t exit_code;
    } cases[] = {
        {"--host=codex-cli", true, 0, 0},
        {"--host=codex-cli", false, 0, 70},
        {"--host=claude-desktop", true, 1, 5},  // no credential in this home
        {"--host=Codex", true, 0, 64},
    };
    for (const auto& c : cases) {
        Builder builder;
        const ScopedHome home(builder.dir);
        const auto folder = builder.dir / "config" / std::string(brand::current().short_slug);
        // Made in every row, so the row without a secret lacks just the file and not its folder.
        std::filesystem::create_directories(folder);
        if (c.secret) testing::write_file(folder / "ostrel-loopback.key", "c2BbsxR6ORSkzlHavP1rb8VnqYwoUClhyNVhiv46BNL\n");
        EXPECT_EQ(main({"ostrel", "credential-helper", c.host}, false, builder.fn()), c.exit_code) << c.host;
        EXPECT_EQ(builder.builds, c.builds) << c.host;
    }
}

}  // namespace
}  // namespace ostrel::cli
