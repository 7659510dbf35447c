/*
 * Checks what gets written into, and removed from, an installed plugin's directory: the hook file
 * with its URLs and bearer tokens, the plugin.json that points to it, and .mcp.json. The hook file
 * tests share a fixture whose write() runs write_hook_file on a temporary directory, verifies the
 * receipt and file mode, and returns the parsed file. They alter the fixture's loopback settings
 * before a write to change the outcome. JSON is mostly compared as dumped text from ordered_json,
 * so key order counts as well as content.
 */
#include "sync/apply/hooks.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "digest.hpp"
#include "proxy/scoped_token.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/apply/loopback.hpp"
#include "sync/apply/plugin.hpp"

namespace ostrel::sync::apply::hooks {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::read_file;
const auto write_file = testing::write_file_in;

// The governance test searches the written file for this text, so it has to be distinctive enough
// not to turn up there by chance.
constexpr auto kSecret = "loopback-secret-canary-0123456789abcdefghijk";

// The id has to parse, or value() fails before the test proper starts; the digest is just a
// well-formed one made from a dummy string.
manifest::PluginEntry plugin(std::string id, manifest::PluginHooksRef selection) {
    return {identifiers::PluginId::parse(id).value(), "1", identifiers::Sha256Digest::parse(sha256_hex("x")).value(),
            {}, std::move(selection), std::nullopt};
}

manifest::PluginHooksRef selection(bool governance, bool comms, std::vector<std::string> include = {}) {
    return {governance, comms, false, std::move(include)};
}

// The id must match the one in a plugin's include list for the hook to be picked up; the command
// is expected in the file word for word.
manifest::HookEntry stop_hook() {
    return {identifiers::HookId::parse("h-stop").value(), "stop", "", "1", manifest::HookEvent::Stop, "", "run-me --now",
            false, std::nullopt, manifest::HookCategory::Custom, {}, identifiers::Sha256Digest::parse(sha256_hex("h")).value()};
}

class HookFileTest : public ::testing::Test {
protected:
    // GoogleTest's ASSERT macros need a function returning void, so a failed receipt is only
    // recorded here and the `if` keeps it from being dereferenced.
    ordered_json write(const manifest::PluginEntry& entry, std::vector<manifest::HookEntry> payload = {}) {
        const auto receipt = write_hook_file(loopback, entry, dir.path(), payload);
        EXPECT_TRUE(receipt) << receipt.error().text();
        const auto text = read_file(dir / "hooks/hooks.json");
        if (receipt) {
            EXPECT_EQ(receipt->path, dir / "hooks/hooks.json");
            EXPECT_EQ(receipt->sha256, sha256_hex(text));
        }
        // The file can hold bearer tokens, so nobody but its owner may read it.
        EXPECT_EQ(testing::mode_of(dir / "hooks/hooks.json"), 0600u);
        return ordered_json::parse(text);
    }

    testing::TempDir dir;
    LoopbackHooks loopback{48217, kSecret, {}, std::nullopt};
};

TEST_F(HookFileTest, GovernanceGivesThirteenEventsInByteOrder) {
    const auto file = write(plugin("p1", selection(true, false)));
    const auto& events = file.at("hooks");
    // ordered_json iterates in the order of the file, so this list shows the order on disk. Plain
    // json would sort the keys itself and hide a wrong order.
    std::vector<std::string> names;
    for (const auto& [name, _] : events.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Notification", "PermissionRequest", "PostToolUse", "PostToolUseFailure",
                                               "PreToolUse", "SessionEnd", "SessionStart", "Stop", "SubagentStart",
                                               "SubagentStop", "TaskCompleted", "TeammateIdle", "UserPromptSubmit"}));
    // The token depends on the secret and the plugin id, so the expected header is derived the
    // same way instead of being spelled out.
    const auto bearer = "Bearer " + proxy::scoped_token::hook_token(kSecret, "p1");
    // PreToolUse goes to the govern URL and has no "async" key, whereas Stop below goes to the
    // track URL with "async" set to true.
    EXPECT_EQ(events.at("PreToolUse").dump(),
              ordered_json::parse(R"([{"matcher":"*","hooks":[{"type":"http","url":"http://127.0.0.1:48217/api/public/hooks/govern?plugin_id=p1","headers":{"Authorization":")" +
                                  bearer + R"("},"allowedEnvVars":[],"timeout":10}]}])")
                  .dump());
    EXPECT_EQ(events.at("Stop").dump(),
              ordered_json::parse(R"([{"matcher":"*","hooks":[{"type":"http","url":"http://127.0.0.1:48217/api/public/hooks/track?plugin_id=p1","headers":{"Authorization":")" +
                                  bearer + R"("},"allowedEnvVars":[],"timeout":10,"async":true}]}])")
                  .dump());
    // The token is derived; the secret itself is never written.
    EXPECT_EQ(read_file(dir / "hooks/hooks.json").find(kSecret), std::string::npos);
}

TEST_F(HookFileTest, CommsDrainQuotesTheExecutableForAShell) {
    // The space, $HOME, the backquotes and the single quote would each be changed by a shell if
    // the path went in unquoted.
    loopback.executable = fs::path("/opt/my app/$HOME/`id`/it's/ostrel");
    const auto file = write(plugin("p1", selection(true, true)));
    // A single quote cannot be escaped inside single quotes, so it's becomes 'it'\''s': close the
    // quotes, add an escaped quote, open them again.
    const std::string command = R"('/opt/my app/$HOME/`id`/it'\''s/ostrel' comms-drain)";
    const auto& prompt = file.at("hooks").at("UserPromptSubmit");
    // With governance and comms both selected the event carries two groups, and the drain command
    // is the second.
    ASSERT_EQ(prompt.size(), 2u);
    EXPECT_EQ(prompt[1].dump(),
              ordered_json::parse(R"({"matcher":"*","hooks":[{"type":"command","command":)" + ordered_json(command).dump() +
                                  R"(,"timeout":10,"event":"UserPromptSubmit"}]})")
                  .dump());
    const auto& stop = file.at("hooks").at("Stop");
    ASSERT_EQ(stop.size(), 2u);
    // The drain is async on Stop, while the UserPromptSubmit entry above has no such key.
    EXPECT_EQ(stop[1].at("hooks")[0].at("async"), true);
    // What a shell makes of it is the path, one word.
    const auto probe = "printf '%s' " + command.substr(0, command.size() - std::string(" comms-drain").size());
    std::string out;
    // printf applies its format to each argument in turn, so a path split at its space would come
    // back without the space. If the pipe cannot be opened, `out` stays empty and the comparison
    // fails.
    if (FILE* pipe = ::popen(probe.c_str(), "r")) {
        char buffer[256];
        while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    EXPECT_EQ(out, loopback.executable->string());
}

TEST_F(HookFileTest, IncludedHooksAndUnknownIds) {
    // Has to exist before write() runs, or the warning would be missed.
    testing::LogCapture logs;
    // Only h-stop is in the payload. The unknown h-none must not make the write fail; it is left
    // out of the file and named in one warning.
    const auto file = write(plugin("p1", selection(false, false, {"h-stop", "h-none"})), {stop_hook()});
    EXPECT_EQ(file.dump(),
              R"({"hooks":{"Stop":[{"matcher":"*","hooks":[{"type":"command","command":"run-me --now","event":"Stop"}]}]}})");
    const auto warned = logs.with_message("plugin references a hook that is not in the manifest; skipping");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("hook_id"), "h-none");
}

TEST_F(HookFileTest, NoSelectionWritesAnEmptyHooksObject) {
    // The file is still created, which matters because the rewritten plugin.json refers to
    // ./hooks/hooks.json.
    EXPECT_EQ(write(plugin("p1", selection(false, false))).dump(), R"({"hooks":{}})");
}

// Every pass writes the hook files; one whose content would not change stays the same file,
// and a new loopback secret (other bearer headers) still reaches it.
TEST_F(HookFileTest, AnUnchangedFileIsLeftInPlaceAndAChangedOneReplaced) {
    const auto entry = plugin("p1", selection(true, false));
    const auto first = write(entry);
    struct stat before {};
    ASSERT_EQ(::stat((dir / "hooks/hooks.json").c_str(), &before), 0);
    EXPECT_EQ(write(entry), first);
    struct stat same {};
    ASSERT_EQ(::stat((dir / "hooks/hooks.json").c_str(), &same), 0);
    // Equal content cannot tell a file left alone from one replaced by an identical copy; the
    // inode number can.
    EXPECT_EQ(same.st_ino, before.st_ino);

    // Only the secret differs, which changes the derived token and with it each Authorization
    // header.
    loopback = LoopbackHooks{48217, "loopback-secret-canary-other-0123456789abcdef", {}, std::nullopt};
    EXPECT_NE(write(entry), first);
    struct stat replaced {};
    ASSERT_EQ(::stat((dir / "hooks/hooks.json").c_str(), &replaced), 0);
    // A new inode shows that another file took the old one's place; truncating and writing in
    // place would have kept the number.
    EXPECT_NE(replaced.st_ino, before.st_ino);
}

// Letters, digits and - . _ ~ stay as they are. In the second id an unescaped & would start
// another parameter and # a fragment; the space becomes %20, not a plus sign.
TEST(HookUrls, PluginIdsArePercentEncodedInTheQuery) {
    EXPECT_EQ(loopback::tracking_url("http://127.0.0.1:1", "a-b.c_d~9"),
              "http://127.0.0.1:1/api/public/hooks/track?plugin_id=a-b.c_d~9");
    EXPECT_EQ(loopback::governance_url("http://127.0.0.1:1", "a&b#c=d%e f"),
              "http://127.0.0.1:1/api/public/hooks/govern?plugin_id=a%26b%23c%3Dd%25e%20f");
}

TEST(PluginJson, RewrittenInPlaceUntouchedWhenAlreadySoOrMalformed) {
    testing::TempDir dir;
    using Kind = plugin::PluginJsonState::Kind;
    // No plugin.json at all is a state of its own, not an error.
    EXPECT_EQ(plugin::rewrite_plugin_json(dir.path())->kind, Kind::Missing);

    // The directory name without the leading dot is accepted too.
    write_file(dir / "claude-plugin/plugin.json", R"({"installationPreference": "optional", "name": "p"})");
    ASSERT_EQ(plugin::rewrite_plugin_json(dir.path())->kind, Kind::Ok);
    // An existing key keeps its place and only its value changes, "hooks" is appended at the end,
    // and the result is indented by two spaces with no final newline.
    EXPECT_EQ(read_file(dir / "claude-plugin/plugin.json"),
              "{\n  \"installationPreference\": \"required\",\n  \"name\": \"p\",\n  \"hooks\": \"./hooks/hooks.json\"\n}");

    // The spacing and key order differ from what a rewrite would produce, so identical bytes
    // afterwards show that the text was not reformatted.
    const std::string already = R"({ "hooks":"./hooks/hooks.json","installationPreference":"required" })";
    write_file(dir / ".claude-plugin/plugin.json", already);
    ASSERT_EQ(plugin::rewrite_plugin_json(dir.path())->kind, Kind::Ok);
    EXPECT_EQ(read_file(dir / ".claude-plugin/plugin.json"), already);

    // The first text is valid JSON but no object, the second does not parse. Both come back as a
    // state, not as a failed result, and the file keeps its bytes. The undotted file from above is
    // still there, so the path in `detail` also shows that the dotted one takes precedence.
    for (const std::string bad : {"[1, 2]", "{not json"}) {
        write_file(dir / ".claude-plugin/plugin.json", bad);
        const auto state = plugin::rewrite_plugin_json(dir.path());
        ASSERT_TRUE(state);
        EXPECT_EQ(state->kind, Kind::Unreadable);
        EXPECT_TRUE(state->detail.starts_with((dir / ".claude-plugin/plugin.json").string() + " is not ")) << state->detail;
        EXPECT_EQ(read_file(dir / ".claude-plugin/plugin.json"), bad);
    }
}

TEST(McpFile, NamesAreKeptInOrderAndTheFileDeletedReadableOrNot) {
    testing::TempDir dir;
    // "z" comes before "a" so that sorted names would fail the check, and the extra "other" key
    // must not save the file from deletion.
    write_file(dir / ".mcp.json", R"({"mcpServers": {"z": {}, "a": {}}, "other": 1})");
    const auto read = plugin::strip_mcp_file(dir.path());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->names, (std::vector<std::string>{"z", "a"}));
    EXPECT_FALSE(read->unreadable);
    EXPECT_FALSE(fs::exists(dir / ".mcp.json"));
    // With the file gone, a second call succeeds and reports no servers, so repeating it does no
    // harm.
    const auto none = plugin::strip_mcp_file(dir.path());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->names.empty());
    EXPECT_FALSE(none->unreadable);

    // Servers that cannot be read are unknown, and the file goes all the same.
    for (const auto& [text, cause] : std::vector<std::pair<std::string, std::string>>{
             {"{broken", "parse error at line 1"},
             {"[1]", "expected a JSON object"},
             {R"({"mcpServers": ["a"]})", "\"mcpServers\" is not an object"},
             {"{\"mcpServers\": {\"\xff\": {}}}", "stream did not contain valid UTF-8"}}) {
        // Each round has to put the file back, since the call before it deleted it.
        write_file(dir / ".mcp.json", text);
        const auto bad = plugin::strip_mcp_file(dir.path());
        ASSERT_TRUE(bad) << text;
        EXPECT_TRUE(bad->names.empty()) << text;
        // Empty names alone would look like a file without servers; `unreadable` is what tells the
        // two apart.
        ASSERT_TRUE(bad->unreadable) << text;
        // Only the start is compared, which leaves room for further detail after the cause.
        EXPECT_TRUE(bad->unreadable->starts_with(cause)) << *bad->unreadable;
        EXPECT_FALSE(fs::exists(dir / ".mcp.json")) << text;
    }
}

}  // namespace
}  // namespace ostrel::sync::apply::hooks
