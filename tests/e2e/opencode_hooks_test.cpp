// The OpenCode hook plugin as a sync writes it, run under Node: imported as a module, set up with
// a stand-in for OpenCode's plugin API and with fetch recorded, then driven through a session.
#include <unistd.h>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/agent_run.hpp"
#include "integration/opencode/managed_resources/hook_script.hpp"
#include "proxy/session_namespace.hpp"

namespace ostrel::testing {
namespace {

namespace hook_script = integration::opencode::managed_resources::hook_script;

constexpr std::string_view kAuthorization = "Bearer canary-hook-token";
// The %26 is an encoded ampersand inside plugin_id. Each report's URL is compared whole with this
// text, so the script has to carry it through unchanged: decoded, the value would end at "acme"
// and "review" would become a second query parameter.
constexpr std::string_view kTrackUrl = "http://127.0.0.1:48217/api/public/hooks/track?plugin_id=acme%26review";

// Tries three fixed folders in order and ignores PATH. An empty result makes the test skip rather
// than fail.
std::optional<std::filesystem::path> find_node() {
    for (const auto* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
        const auto path = std::filesystem::path(dir) / "node";
        // X_OK asks for execute permission, not mere existence, so a node file that cannot be run
        // is passed over and the next folder is tried.
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

// Sets the plugin up, drives it and prints what it sent and what it did to a model request.
constexpr std::string_view kDriver = R"js(
const sent = [];
globalThis.fetch = async (url, init) => {
  sent.push({ url, headers: init.headers, body: JSON.parse(init.body), aborts: init.signal instanceof AbortSignal });
  return new Response("{}");
};
const hooks = {};
let watching = null;
const disposed = [];
const api = {
  session: { hook: (name, fn) => { hooks[name] = fn; return () => disposed.push(name); } },
  tool: { hook: (name, fn) => { hooks[name] = fn; return { dispose: () => disposed.push(name) }; } },
  event: { subscribe: (fn) => { watching = fn; return () => disposed.push("events"); } },
};
const plugin = (await import(process.argv[2])).default;
const stop = plugin.setup(api);

await watching({ type: "session.created", id: "ev-1", data: { sessionID: "ses_1", location: { directory: "/work/project" } } });
await watching({ type: "session.created", data: {} });
await watching({ type: "message.updated", data: { sessionID: "ses_1" } });
const request = { sessionID: "ses_1", headers: {} };
await hooks["http.request"](request);
const messages = [
  { id: "msg-1", role: "user", content: [{ type: "text", text: "first" }, { type: "file" }, { type: "text", text: "line" }] },
  { id: "msg-2", role: "assistant", content: "answer" },
];
await hooks["context"]({ sessionID: "ses_1", messages });
await hooks["context"]({ sessionID: "ses_1", messages });
await hooks["context"]({ sessionID: "ses_1", messages: [...messages, { role: "user", content: "   " }] });
await hooks["execute.after"]({ sessionID: "ses_1", tool: "bash", callID: "call-1", args: { command: "ls" },
  status: "completed", result: { title: "List", output: { files: 2 }, metadata: { exit: 0 } } });
await hooks["execute.after"]({ sessionID: "ses_1", tool: "edit", callID: "call-2", args: "not an object",
  status: "error", error: new Error("denied"), result: { title: "ignored" } });
await hooks["execute.after"]({ sessionID: "ses_1", tool: "skill", callID: "call-3", args: { name: "code-review", extra: 1 }, status: "completed", result: { output: "ok" } });
await hooks["execute.after"]({ sessionID: "ses_1", tool: "skill", callID: "call-4", args: { name: "constructor" }, status: "running" });
await hooks["execute.after"]({ sessionID: "ses_1", tool: "skill", callID: "call-5", args: {}, status: "completed" });
await hooks["execute.after"]({ sessionID: "ses_1", tool: "", callID: "call-6", status: "completed" });
await watching({ type: "session.idle", data: { sessionID: "ses_1" } });
await watching({ type: "session.deleted", id: "ev-3", data: { sessionID: "ses_1" } });
await watching({ type: "session.created", id: "ev-4", data: { sessionID: "ses_2" } });
stop();
console.log(JSON.stringify({ id: plugin.id, sent, request, disposed }));
)js";

// Derives the expected session id apart from the script's JavaScript: a name-based SHA-1 UUID over
// the namespace and the native id. The same id gives the same UUID each time, provided the script
// is rendered with this same namespace.
std::string session_uuid(std::string_view native) {
    boost::uuids::name_generator_sha1 derive(proxy::session_namespace);
    // The length is passed because a string_view need not end in a null byte, and one extra byte
    // in the hash would give a different UUID.
    return boost::uuids::to_string(derive(native.data(), native.size()));
}

// The checks index into the sent reports by position, which follows the order of the calls in
// kDriver. A reporting call added or moved there shifts every index after it.
TEST(OpenCodeHookPlugin, ReportsSessionsPromptsAndToolsLikeTheProxyNamesThem) {
    const auto node = find_node();
    if (!node) GTEST_SKIP() << "node is not installed: scripts/e2e-setup installs it";
    AgentTree tree;
    // The map holds one skill only, so the driver's "constructor" skill has no entry and takes the
    // fallback name checked below.
    const hook_script::Values values{
        .track_url = std::string(kTrackUrl),
        .authorization = std::string(kAuthorization),
        .skill_map = nlohmann::ordered_json::parse(R"({"code-review":"acme-review:code-review"})"),
        .session_namespace = boost::uuids::to_string(proxy::session_namespace),
    };
    const auto script = hook_script::render(hook_script::script_template(), values);
    ASSERT_TRUE(script) << script.error();
    // ".mjs": Node reads the module as OpenCode does, whatever package.json is above it.
    write_file(tree.dir / "nimbrel-hooks.mjs", *script);
    write_file(tree.dir / "driver.mjs", kDriver);

    // Node counts itself as argv[0] and the driver as argv[1], so the rendered plugin is the
    // process.argv[2] that the driver imports.
    const auto run = tree.run({node->string(), (tree.dir / "driver.mjs").string(), (tree.dir / "nimbrel-hooks.mjs").string()}, {},
                              std::chrono::seconds(60));
    // Checked before parsing: an exception in the driver ends Node with a non-zero code before its
    // one console.log, leaving no JSON to read.
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    const auto result = nlohmann::json::parse(run.out);
    EXPECT_EQ(result["id"], "nimbrel.hooks");
    EXPECT_EQ(result["disposed"], nlohmann::json::parse(R"(["events", "http.request", "context", "execute.after"])"));

    const auto uuid = session_uuid("ses_1");
    // The driver ignores the hook's return value and prints the object it passed in, so the header
    // must be set on that object itself.
    EXPECT_EQ(result["request"]["headers"]["x-opencode-session"], uuid);

    const auto& sent = result["sent"];
    std::vector<std::string> names;
    for (const auto& report : sent) {
        names.push_back(report["body"]["hook_event_name"]);
        EXPECT_EQ(report["url"], kTrackUrl);
        EXPECT_EQ(report["aborts"], true);
        EXPECT_EQ(report["headers"]["content-type"], "application/json");
        EXPECT_EQ(report["headers"]["authorization"], kAuthorization);
        EXPECT_EQ(report["headers"]["x-nimbrel-host"], "opencode");
        EXPECT_EQ(report["body"]["native_host"], "opencode");
    }
    // Nothing is sent for the session.created without a session id, message.updated, the repeated
    // messages, the blank prompt, the skill call without a name or the call with an empty tool
    // name. It is an ASSERT because the checks below index up to sent[8].
    ASSERT_EQ(names, (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "PostToolUse", "PostToolUse",
                                               "PostToolUse", "PostToolUse", "Stop", "SessionEnd", "SessionStart"}));

    const auto& start = sent[0];
    // Whole-object equality, so an unexpected extra field fails as well as a missing one.
    EXPECT_EQ(start["body"], nlohmann::json({{"hook_event_name", "SessionStart"},
                                             {"session_id", uuid},
                                             {"native_session_id", "ses_1"},
                                             {"cwd", "/work/project"},
                                             {"native_host", "opencode"},
                                             {"event_id", "ev-1"}}));
    EXPECT_EQ(start["headers"]["x-ingestion-event-id"], "ev-1");

    const auto& prompt = sent[1]["body"];
    // Text parts are joined with a newline and the file part between them is skipped: "first",
    // file, "line" gives "first\nline".
    EXPECT_EQ(prompt["prompt"], "first\nline");
    EXPECT_EQ(prompt["prompt_id"], "msg-1");
    // The context call names no folder; this one is remembered from the session.created event.
    EXPECT_EQ(prompt["cwd"], "/work/project");
    EXPECT_EQ(sent[1]["headers"]["x-ingestion-event-id"], "msg-1");

    const auto& bash = sent[2]["body"];
    EXPECT_EQ(bash["tool_name"], "bash");
    EXPECT_EQ(bash["tool_input"], nlohmann::json({{"command", "ls"}}));
    EXPECT_EQ(bash["tool_use_id"], "call-1");
    // An output that is not a string is sent as JSON text, so {files: 2} becomes {"files":2} in
    // quotes, while metadata stays an object.
    EXPECT_EQ(bash["tool_response"], nlohmann::json({{"title", "List"}, {"output", R"({"files":2})"}, {"metadata", {{"exit", 0}}}}));
    EXPECT_EQ(sent[2]["headers"]["x-ingestion-event-id"], "call-1");

    const auto& failed = sent[3]["body"];
    // The driver passed a string as args, which is replaced by an empty object.
    EXPECT_EQ(failed["tool_input"], nlohmann::json::object());
    // The output is the Error's message alone, without the "Error: " prefix that converting the
    // object to a string would add.
    EXPECT_EQ(failed["tool_response"], nlohmann::json({{"output", "denied"}})) << "title and metadata come only from a completed call";

    // The driver also passed extra: 1; only the name is reported for a skill.
    EXPECT_EQ(sent[4]["body"]["tool_input"], nlohmann::json({{"name", "code-review"}}));
    EXPECT_EQ(sent[4]["body"]["skill_ref"], "acme-review:code-review");
    // Every plain JavaScript object inherits a "constructor" property, so the map lookup must
    // accept own keys only. A miss gives "opencode:" plus the skill's name.
    EXPECT_EQ(sent[5]["body"]["skill_ref"], "opencode:constructor");
    // This call had no result, and the output is still present as an empty string.
    EXPECT_EQ(sent[5]["body"]["tool_response"]["output"], "");

    const auto& idle = sent[6]["body"];
    // The idle event came without an id, so one is built from the session id and event type plus a
    // suffix. Only the prefix is compared; rfind from position 0 matches at the start alone.
    EXPECT_EQ(idle["event_id"].get<std::string>().rfind("ses_1:session.idle:", 0), 0u) << idle;
    EXPECT_EQ(sent[7]["body"]["event_id"], "ev-3");
    // A deleted session's folder is forgotten; a session without one reports the process's.
    EXPECT_EQ(sent[8]["body"]["session_id"], session_uuid("ses_2"));
    EXPECT_EQ(sent[8]["body"]["cwd"], tree.work().string());
}

}  // namespace
}  // namespace ostrel::testing
