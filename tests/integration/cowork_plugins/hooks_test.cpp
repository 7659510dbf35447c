/*
 * Runs stamp_hooks_for_host on hooks.json files in a temporary folder and looks at the text that
 * comes back. The call reads a file into the fields it knows and writes it out again, so the tests
 * check what the rewrite keeps, what it drops and how it is laid out. A missing file is a success
 * that creates nothing, while a file that does not read as hooks gives an error and keeps its
 * bytes.
 */
#include "integration/cowork_plugins/hooks.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostrel::integration::cowork_plugins {
namespace {

using models::HostKind;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

// Unknown keys sit at each level of the input: "note" at the root, "extra" in a matcher group,
// "shell" and "retries" in the hooks.
TEST(StampHooks, HttpEntriesNameTheHostLoseTheDeviceCredentialAndUnknownKeys) {
    const testing::TempDir dir;
    const auto path = dir / "hooks.json";
    write_file(path, R"({
  "note": "dropped",
  "hooks": {
    "Stop": [{"matcher": "", "extra": 1, "hooks": [
      {"timeout": 5, "command": "echo done", "event": "Stop", "type": "command", "shell": "sh"}
    ]}],
    "PreToolUse": [{"matcher": "Bash", "hooks": [
      {"type": "http", "url": "http://127.0.0.1:9/hooks/a", "timeout": 30, "allowedEnvVars": [],
       "headers": {"x-nimbrel-device-credential": "canary-device", "authorization": "Bearer hook-token",
                   "x-nimbrel-host": "claude-desktop"},
       "retries": 3}
    ]}]
  }
})");
    // The file already names claude-desktop, so stamping for ClaudeCode has to replace that value
    // and not merely fill a gap.
    ASSERT_TRUE(stamp_hooks_for_host(path, HostKind::ClaudeCode));

    // The full text pins the layout. Events come out sorted, PreToolUse before Stop although the
    // input has them the other way round, and the keys of a hook follow a fixed order starting
    // with "type". The command hook has no headers and is given none.
    EXPECT_EQ(read_file(path), R"({
  "hooks": {
    "PreToolUse": [
      {
        "matcher": "Bash",
        "hooks": [
          {
            "type": "http",
            "url": "http://127.0.0.1:9/hooks/a",
            "headers": {
              "authorization": "Bearer hook-token",
              "x-nimbrel-host": "claude-code"
            },
            "allowedEnvVars": [],
            "timeout": 30
          }
        ]
      }
    ],
    "Stop": [
      {
        "matcher": "",
        "hooks": [
          {
            "type": "command",
            "command": "echo done",
            "timeout": 5,
            "event": "Stop"
          }
        ]
      }
    ]
  }
})");
    // The headers carry hook tokens.
    EXPECT_EQ(mode_of(path), 0600);
}

TEST(StampHooks, ClaudeDesktopGetsItsOwnIdAndAMissingFileIsNothingToDo) {
    const testing::TempDir dir;
    const auto path = dir / "hooks.json";
    ASSERT_TRUE(stamp_hooks_for_host(path, HostKind::ClaudeDesktop));
    EXPECT_FALSE(std::filesystem::exists(path));

    // This http hook carries the optional "async" and "event", which must survive; the one in the
    // test above has neither, and its output leaves them out.
    write_file(path, R"({"hooks": {"Stop": [{"matcher": "", "hooks": [
        {"type": "http", "url": "u", "headers": {}, "allowedEnvVars": ["HOME"], "timeout": 1, "async": true,
         "event": "Stop"}]}]}})");
    ASSERT_TRUE(stamp_hooks_for_host(path, HostKind::ClaudeDesktop));
    const auto text = read_file(path);
    EXPECT_NE(text.find(R"("x-nimbrel-host": "claude-desktop")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("async": true)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("event": "Stop")"), std::string::npos) << text;
}

TEST(StampHooks, FilesThatDoNotReadAsHooksFailAndStayUntouched) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view cause;
    };
    // Required fields depend on the type: "event" is needed for a command hook, while an http hook
    // may leave it out but needs "timeout" and "allowedEnvVars".
    const Case cases[] = {
        {"command without event", R"({"hooks": {"Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "x"}]}]}})",
         "missing field `event`"},
        {"http without timeout",
         R"({"hooks": {"Stop": [{"matcher": "", "hooks": [{"type": "http", "url": "u", "headers": {}, "allowedEnvVars": []}]}]}})",
         "missing field `timeout`"},
        {"http without allowedEnvVars",
         R"({"hooks": {"Stop": [{"matcher": "", "hooks": [{"type": "http", "url": "u", "headers": {}, "timeout": 1}]}]}})",
         "missing field `allowedEnvVars`"},
        {"unknown type", R"({"hooks": {"Stop": [{"matcher": "", "hooks": [{"type": "prompt", "prompt": "p"}]}]}})",
         "unknown variant `prompt`, expected `http` or `command`"},
        {"no hooks key", R"({"Stop": []})", "missing field `hooks`"},
        {"not JSON", "hooks", ""},
    };
    const testing::TempDir dir;
    const auto path = dir / "hooks.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.text);
        const auto stamped = stamp_hooks_for_host(path, HostKind::ClaudeCode);
        ASSERT_FALSE(stamped);
        const auto text = stamped.error().text();
        EXPECT_TRUE(text.starts_with("io error in parse " + path.string() + ": ")) << text;
        EXPECT_NE(text.find(c.cause), std::string::npos) << text;
        // A parse failure is reported as an Io error of kind InvalidData. as<>() gives null for
        // another alternative, so this check has to come before the dereference below.
        ASSERT_NE(stamped.error().as<sync::ApplyError::Io>(), nullptr);
        EXPECT_EQ(stamped.error().as<sync::ApplyError::Io>()->source.kind, io::ErrorKind::InvalidData);
        // The same bytes after the error show that the file is read in full before it is
        // overwritten.
        EXPECT_EQ(read_file(path), c.text);
    }
}

}  // namespace
}  // namespace ostrel::integration::cowork_plugins
