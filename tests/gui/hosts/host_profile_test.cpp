// Generating a host app's profile and installing it from the window, through the page harness:
// the real OpenCode, Codex and Hermes adapters in a scratch HOME against the test gateway's
// sign-in and profile routes, then a Manual probe of the real adapter showing where it landed;
// the first-use run taking the same steps. The profile carries the host's token, so the lines,
// logs and page scripts are searched for it.
#include "gui/hosts/handlers/profile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "brand_record.hpp"
#include "config/store/store.hpp"
#include "context.hpp"
#include "gui/hosts/handlers/handle_host.hpp"
#include "gui/hosts/resolve.hpp"
#include "gui/support/page_harness.hpp"
#include "integration/claude_desktop/app.hpp"
#include "integration/codex/app.hpp"
#include "integration/host_app/probe.hpp"
#include "integration/hermes/app.hpp"
#include "integration/opencode/app.hpp"
#include "integration/reapply/profile_inputs.hpp"
#include "platform/elevation.hpp"
#include "support/build_path.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_identity_routes.hpp"
#include "support/log_capture.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::gui::hosts::handlers {
namespace {

namespace fs = std::filesystem;
using ipc_runtime::ErrorCode;
using ipc_runtime::ErrorScope;
using ipc_runtime::OstrelError;
using J = json::Value;

// The same PAT is written to pat.txt and given to the gateway through account(), so the sign-in
// behind each generation matches a known account. Changing just one of the two uses would break
// that match.
constexpr std::string_view kPat = "ostrel_pat_0123456789abcdef";
// Compared as the whole error message of a refused install, so a change of wording in the handler
// has to be repeated here.
constexpr std::string_view kNotLastGenerated = "install profile: path is not the profile last generated for this host";

// Expected replies are built through emit::reply_payload, which lets a test compare the complete
// JSON answer, envelope included, instead of picking out single fields.
J ok(J value) { return emit::reply_payload(std::move(value)); }
J failure(ErrorScope scope, ErrorCode code, std::string message) {
    return emit::reply_payload(std::unexpected(OstrelError::of(scope, code, std::move(message))));
}

// A signed-in scratch HOME: the test gateway mints a token for the PAT and serves the gateway
// profile; the loopback secret is on file; every host's files live under the scratch folder.
class HostProfiles : public testing::PageHarness {
protected:
    HostProfiles() {
        // The XDG base directory specification wants the runtime folder to be accessible to its
        // owner alone, hence owner_all (0700) before the variable points at it.
        fs::create_directories(dir / "run");
        fs::permissions(dir / "run", fs::perms::owner_all);
        home.set("XDG_RUNTIME_DIR", (dir / "run").string());
        // The machine-wide locations are moved into the scratch folder as well. Later tests take
        // the absence of machine/opencode as proof that no install happened.
        home.set(brand::env_var("OPENCODE_MANAGED_DIR"), (dir / "machine" / "opencode").string());
        home.set("CODEX_SYSTEM_CONFIG", (dir / "machine" / "codex" / "managed_config.toml").string());
        home.set("HERMES_HOME", (dir / "hermes").string());
        // These are raw pointers to members of this fixture, which are already constructed when
        // this body runs. Derived fixtures and single tests replace the list to change which hosts
        // the app sees.
        adapters = {&opencode, &codex, &hermes};
        testing::add_identity_routes(gateway);
        // Started before the configuration is written, because the file holds the gateway's base
        // URL.
        gateway.start();
        const auto file = *basedirs::config_file_path();
        fs::create_directories(file.parent_path());
        // The "~" has to resolve to the scratch HOME, which is dir, for the PAT file written next
        // to be found.
        testing::write_file(file, fmt::format("gateway_url = \"{}\"\n[pat]\nfile = \"~/pat.txt\"\n", gateway.base_url()));
        testing::write_file(dir / "pat.txt", std::string(kPat) + "\n");
        // Minted here if none is on file yet, and kept so that a test can search all output for
        // it. A failure becomes an empty string, which the next line reports.
        secret = integration::reapply::loopback_secret_or_mint(std::nullopt).value_or("");
        EXPECT_FALSE(secret.empty());
    }

    // The kind must be in adapters: the search result is dereferenced without a check, once for
    // the iterator and once for the pointer it holds.
    const integration::HostApp& adapter(HostKind kind) const {
        return **std::find_if(adapters.begin(), adapters.end(), [&](const auto* each) { return each->kind() == kind; });
    }
    // The token a profile of `kind` authenticates with.
    static std::string host_token(HostKind kind) {
        // "Bearer " is seven characters long, so substr(7) leaves the bare token. If there is no
        // header the failure is recorded and an empty string comes back.
        const auto header = integration::reapply::host_bearer_header(std::nullopt, kind);
        EXPECT_TRUE(header && header->starts_with("Bearer "));
        return header ? header->substr(7) : std::string();
    }
    // Empty both when the host has no entry in the state and when its entry has no generated
    // profile, so callers need not tell the two apart.
    std::optional<integration::GeneratedProfile> last_generated(HostKind kind) {
        const auto stored = state::snapshot(app().state());
        const auto entry = stored.hosts.find(kind);
        return entry == stored.hosts.end() ? std::nullopt : entry->second.last_generated_profile;
    }
    // The host must already have an entry, since at() throws otherwise. An entry without a
    // snapshot gives a text of its own, so a failed comparison says that no probe was stored.
    std::string profile_state(HostKind kind) {
        const auto stored = state::snapshot(app().state());
        const auto& entry = stored.hosts.at(kind);
        return entry.snapshot ? std::string(entry.snapshot->profile_state.state_text()) : "never probed";
    }
    std::vector<std::string> lines_since(std::size_t from) const {
        const auto lines = activity_lines();
        return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
    }
    // Generates from the page and answers the value; fails the test on an error.
    J generate(std::uint64_t id, std::string_view host_id) {
        // An answer without an "ok" member counts as a failure, and one without a "value" gives a
        // null JSON value. The caller's at("path") then throws.
        const auto answer = answer_to(id, "host.profile.generate", J{{"hostId", host_id}});
        EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
        return answer.value("value", J());
    }
    // Delivers until the Manual probe an install posts has stored its result.
    bool probed_after_install(std::string_view host_id, std::size_t from) {
        // Looks just at lines from `from` on, so an earlier probe of the same host cannot end the
        // wait. Only the start of the line is matched, because what follows the dash depends on
        // the probe's verdict.
        return deliver_until([&] {
            const auto lines = lines_since(from);
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.starts_with(fmt::format("[{}] re-verify complete — ", host_id));
            });
        });
    }
    static testing::AuthAccount account() {
        testing::AuthAccount account;
        account.pat = kPat;
        account.user = "ada";
        return account;
    }
    // A configuration that no longer reads: every generation fails at its first step.
    static void break_config() { testing::write_file(*basedirs::config_file_path(), "gateway_url = [\n"); }
    // Generated profiles land in this brand folder under XDG_RUNTIME_DIR. Nothing in the fixture
    // creates it, so its absence shows that no profile was written.
    fs::path runtime_profiles() const { return dir / "run" / std::string(brand::current().brand_dir); }

    integration::opencode::OpenCodeApp opencode;
    integration::codex::CodexApp codex;
    integration::hermes::HermesApp hermes;
    testing::TestGateway gateway;
    // Declared after gateway because it is built from it. Members are initialised before the
    // constructor body, so these routes are in place when the gateway starts. account() is static
    // and needs no finished object.
    testing::AuthRoutes auth{gateway, account()};
    std::string secret;
};

// The wording is pinned here as a literal. The test of the drifting server list builds its
// expected text with the same function, so it would not notice a changed sentence.
TEST(DescribeMcpMismatch, NamesTheGrantedCountAndTheHost) {
    EXPECT_EQ(describe_mcp_mismatch("claude-desktop", "Claude Desktop", 3),
              "[claude-desktop] the profile was written, but the installed managed MCP server list still differs from "
              "the 3 server(s) the gateway grants; the write did not reach the policy Claude Desktop reads");
}

TEST_F(HostProfiles, EachFileHostGeneratesThenInstallsItsProfileAndIsProbedInstalled) {
    const testing::LogCapture capture;
    // Incremented before each request and never reset in the loop, so the three hosts' six
    // requests carry the ids 1 to 6 and no answer can be mistaken for another.
    std::uint64_t id = 0;
    for (const auto kind : {HostKind::OpenCode, HostKind::Codex, HostKind::Hermes}) {
        const auto host_id = std::string(models::host_kind::id(kind));
        SCOPED_TRACE(host_id);
        const auto& host = adapter(kind);
        // The activity list keeps growing across the hosts, so each round notes its length and
        // compares only what came after.
        const auto start = activity_lines().size();

        const auto generated = generate(++id, host_id);
        ASSERT_TRUE(generated.contains("path")) << generated.dump();
        const auto path = generated.at("path").get<std::string>();
        // Comparing the whole object also rejects unexpected members, and the byte count is
        // checked against the file on disk.
        EXPECT_EQ(generated, (J{{"path", path}, {"bytes", fs::file_size(path)}}));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // st_mode also holds the file type, so a regular file with these permissions reads
        // 0100600. Masking with 0777 leaves 0600.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file carries the host token";
        // Codex's profile names a helper command that fetches the token instead.
        if (kind != HostKind::Codex) {
            // The token is looked up by profile_kind(), not by kind: the adapter decides which
            // kind its profile authenticates as.
            EXPECT_NE(testing::read_file(path).find(host_token(host.profile_kind())), std::string::npos);
        }
        ASSERT_TRUE(last_generated(kind));
        EXPECT_EQ(last_generated(kind)->path, path);
        EXPECT_EQ(lines_since(start),
                  (std::vector<std::string>{fmt::format("Generating profile for {}…", host.display_name()),
                                            fmt::format("[{}] profile written: {} ({} bytes)", host_id, path,
                                                        fs::file_size(path))}));
        ASSERT_FALSE(page_events("host.changed").empty());

        // A second mark, so that the install's own lines start at index 0 below.
        const auto installing = activity_lines().size();
        const auto installed = answer_to(++id, "host.profile.install", J{{"hostId", host_id}, {"path", path}});
        ASSERT_TRUE(installed.value("ok", false)) << installed.dump();
        const auto& value = installed.at("value");
        EXPECT_EQ(value.at("path"), path);
        EXPECT_TRUE(value.at("warnings").is_array());
        EXPECT_TRUE(value.at("connectors").is_null()) << "no managed MCP registry for this host";
        const auto lines = lines_since(installing);
        // A lower bound, not an exact count: lines[0] and lines[1] are needed, and further lines
        // may follow them.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], fmt::format("[{}] installing {}…", host_id, path));
        EXPECT_EQ(lines[1], fmt::format("[{}] {}: {}", host_id, host.install_action_label(), path));

        // The install answers before its follow-up probe has reported. The stored state is
        // therefore read only once the probe's line has appeared.
        ASSERT_TRUE(probed_after_install(host_id, installing));
        EXPECT_EQ(profile_state(kind), "installed");
        EXPECT_EQ(state::snapshot(app().state()).hosts.at(kind).mark.code, 0) << "the app is not running here";
    }

    // Neither the host tokens nor the loopback secret went anywhere but into the files.
    std::vector<std::string> secrets{secret};
    // Codex is included although its file holds no token: the token still exists for that profile
    // kind and must not show up in any output.
    for (const auto kind : {HostKind::OpenCode, HostKind::Codex, HostKind::Hermes})
        secrets.push_back(host_token(adapter(kind).profile_kind()));
    for (const auto& canary : secrets) {
        // An empty needle is found at position 0 of every string, so a missing token would make
        // all searches below fail for the wrong reason. Stopping here names the real cause.
        ASSERT_GE(canary.size(), 16u);
        for (const auto& line : activity_lines()) EXPECT_EQ(line.find(canary), std::string::npos) << line;
        for (const auto& script : scripts) EXPECT_EQ(script.find(canary), std::string::npos) << script;
        // Structured fields are searched as well as messages, since a token logged as a field
        // value would not appear in the message text.
        for (const auto& event : capture.events()) {
            EXPECT_EQ(event.message.find(canary), std::string::npos) << event.message;
            for (const auto& [name, value] : event.fields) EXPECT_EQ(value.find(canary), std::string::npos) << name;
        }
    }
}

TEST_F(HostProfiles, AnInstallWhileTheAppRunsMarksARestartPending) {
    // No Hermes process runs here, so the running state is planted by hand: a probe is begun and
    // then finished with this made-up snapshot.
    integration::HostAppSnapshot running;
    running.host_id = HostKind::Hermes;
    running.host_running = integration::HostRunning::Running;
    const auto begun = state::begin_host_probe(app().state(), HostKind::Hermes, false);
    // finish_host_probe is given the generation that begin_host_probe handed out. The assertion
    // makes sure the planted result was accepted, as the rest of the test depends on it.
    ASSERT_TRUE(state::finish_host_probe(app().state(), HostKind::Hermes, begun.generation, running, {}));
    const auto path = generate(1, "hermes").at("path").get<std::string>();
    const auto installed = answer_to(2, "host.profile.install", J{{"hostId", "hermes"}, {"path", path}});
    ASSERT_TRUE(installed.value("ok", false)) << installed.dump();
    // Read straight after the answer with no deliver() in between. The real probe finds the app
    // not running, which leaves this mark at 0, as the test of the three file hosts shows.
    EXPECT_EQ(state::snapshot(app().state()).hosts.at(HostKind::Hermes).mark.code, 2)
        << "set before the follow-up probe moves it on";
}

TEST_F(HostProfiles, OnlyTheExactPathLastGeneratedInstalls) {
    const auto first = generate(1, "opencode").at("path").get<std::string>();
    const auto second = generate(2, "opencode").at("path").get<std::string>();
    // Each generation must get a path of its own. If both were the same, the "earlier generation"
    // case below would send the path that is accepted.
    ASSERT_NE(first, second);
    EXPECT_EQ(last_generated(HostKind::OpenCode)->path, second);

    auto upper = second;
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // Each case is close to the accepted path or empty, so the check has to be an exact string
    // comparison. A path normalised first would let the trailing separator through.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"the earlier generation", first},
        {"another letter case", upper},
        {"a trailing separator", second + "/"},
        {"an empty path", ""},
    };
    // The refused requests use ids 11 to 14, clear of 1 and 2 above and of 20 and 21 below.
    std::uint64_t id = 10;
    for (const auto& [why, path] : refused) {
        SCOPED_TRACE(why);
        const auto start = activity_lines().size();
        EXPECT_EQ(answer_to(++id, "host.profile.install", J{{"hostId", "opencode"}, {"path", path}}),
                  failure(ErrorScope::Internal, ErrorCode::InvalidArgs, std::string(kNotLastGenerated)));
        // Gives anything the refused request might have posted the chance to run. Without it the
        // empty line list would prove little.
        deliver();
        EXPECT_EQ(lines_since(start), std::vector<std::string>{}) << "refused before anything else";
    }
    EXPECT_FALSE(fs::exists(dir / "machine" / "opencode")) << "nothing was installed";
    EXPECT_FALSE(state::snapshot(app().state()).hosts.at(HostKind::OpenCode).snapshot.has_value())
        << "and no probe followed";

    // Another host's last profile is not this host's either.
    const auto hermes_path = generate(20, "hermes").at("path").get<std::string>();
    // This path is the current one for Hermes, so the refusal can only come from its belonging to
    // another host.
    EXPECT_EQ(answer_to(21, "host.profile.install", J{{"hostId", "opencode"}, {"path", hermes_path}}),
              failure(ErrorScope::Internal, ErrorCode::InvalidArgs, std::string(kNotLastGenerated)));
}

TEST_F(HostProfiles, ClaudeCodeIsSyncOnlyAndNothingIsWritten) {
    // Claude Code is not among the fixture's adapters, so its description is taken from the
    // governed descriptor and compared with the "detail" of the answer.
    const auto* descriptor = resolve::governed_descriptor(HostKind::ClaudeCode);
    ASSERT_NE(descriptor, nullptr);
    // A request for a sync-only host is answered as a success with "changed" false, not as an
    // error.
    EXPECT_EQ(answer_to(1, "host.profile.generate", J{{"hostId", "claude-code"}}),
              ok(J{{"host_id", "claude-code"}, {"changed", false}, {"reason", "sync-only"}, {"detail", descriptor->description}}));
    EXPECT_EQ(activity_lines().back(), "[claude-code] repair: nothing to do — Claude Code is governed through the gateway "
                                       "and installs nothing on this computer");
    EXPECT_FALSE(fs::exists(runtime_profiles()));
    EXPECT_FALSE(last_generated(HostKind::ClaudeCode));
}

TEST_F(HostProfiles, AFailedGenerationKeepsTheLastProfileAndWritesNothing) {
    // The good generation comes first for two reasons: it records the profile that has to survive,
    // and it creates the folder that directory_iterator opens below, which would throw on a
    // missing one.
    const auto kept = generate(1, "hermes");
    // An array that is opened and never closed is not valid TOML, so the failure comes from
    // loading the file and no request for a profile can succeed.
    break_config();
    // Counts the folder's entries. Walking a directory_iterator uses it up, so the second count
    // further down builds a new one.
    const auto before = std::distance(fs::directory_iterator(runtime_profiles()), fs::directory_iterator());
    const auto answer = answer_to(2, "host.profile.generate", J{{"hostId", "hermes"}});
    // The default is true here, the reverse of generate(): an answer without an "ok" member must
    // not pass as the expected failure.
    ASSERT_FALSE(answer.value("ok", true)) << answer.dump();
    const auto message = answer.at("error").at("message").get<std::string>();
    // Only the start is fixed, as the rest is the config loader's own text. The full message is
    // then taken from the answer and required unchanged in the reply, the error event and the last
    // activity line.
    EXPECT_TRUE(message.starts_with("[hermes] profile generation failed: profile inputs: load config: "))
        << message;
    EXPECT_EQ(answer, failure(ErrorScope::Host, ErrorCode::Internal, message));
    EXPECT_EQ(page_events("error").back().payload, J(OstrelError::of(ErrorScope::Host, ErrorCode::Internal, message)));
    EXPECT_EQ(activity_lines().back(), message);
    EXPECT_EQ(std::distance(fs::directory_iterator(runtime_profiles()), fs::directory_iterator()), before);
    EXPECT_EQ(last_generated(HostKind::Hermes)->path, kept.at("path").get<std::string>());
}

// Another installation of the program serves the proxy's recorded port: a second context in
// this process, with a HOME of its own, serving on the real ports.
class ProxyPortsHostProfiles : public HostProfiles {
protected:
    ProxyPortsHostProfiles() {
        const auto other = dir / "other";
        fs::create_directories(other / "run");
        fs::permissions(other / "run", fs::perms::owner_all);
        // The second install's variables go into an Environment value and not into `home`, so the
        // paths of the first install stay as they are.
        std::map<std::string, std::string, std::less<>> vars{{"HOME", other.string()},
                                                             {"XDG_CONFIG_HOME", (other / "config").string()},
                                                             {"XDG_DATA_HOME", (other / "data").string()},
                                                             {"XDG_STATE_HOME", (other / "state").string()},
                                                             {"XDG_CACHE_HOME", (other / "cache").string()},
                                                             {"XDG_RUNTIME_DIR", (other / "run").string()}};
        other_env = platform::Environment(vars);
        context::BuildOptions options;
        options.environment = other_env;
        // The store gets roots of its own too, so the two contexts in this process share no policy
        // values.
        auto store = std::make_shared<config::store::RegistryPolicyStore>(
            config::store::StoreLayout{other / "machine", other / "user", "SOFTWARE\\Policies\\test"});
        auto built = context::OstrelContext::create(context::ProxyMode::Serve, std::move(store), options);
        // GoogleTest's fatal assertions cannot be used in a constructor. A failed build is
        // recorded and leaves `serving` null, and the test's first assertion then stops it.
        EXPECT_TRUE(built);
        if (built) serving = std::move(*built);
    }

    // Kept after the constructor because the test derives the other install's config folder from
    // it, which the refusal message names.
    platform::Environment other_env;
    std::shared_ptr<context::OstrelContext> serving;
};

TEST_F(ProxyPortsHostProfiles, GenerationIsRefusedBeforeAnythingIsWritten) {
    ASSERT_TRUE(serving && serving->proxy().serving());
    const auto port = context->proxy().loopback.port;
    // The refusal depends on both contexts naming the same port. If they differed, the generation
    // would have no reason to fail and the later checks would mislead.
    ASSERT_EQ(serving->proxy().loopback.port, port) << "the other install holds the recorded port";
    const auto folder = basedirs::config_dir(other_env);
    ASSERT_TRUE(folder);
    const auto message = fmt::format(
        "[opencode] profile generation failed: profile inputs: 127.0.0.1:{} is served by a different {} install ({}); "
        "a profile written now would authenticate against the wrong proxy",
        port, brand::current().display_name, folder->string());
    EXPECT_EQ(answer_to(1, "host.profile.generate", J{{"hostId", "opencode"}}),
              failure(ErrorScope::Host, ErrorCode::Internal, message));
    EXPECT_EQ(activity_lines().back(), message);
    EXPECT_FALSE(fs::exists(runtime_profiles()));
    EXPECT_FALSE(last_generated(HostKind::OpenCode));
    // The ports are checked before the gateway is asked for its profile, so a refused generation
    // leaves no request behind.
    EXPECT_TRUE(gateway.requests_to("/v1/ostrel/profile").empty());
}

// Claude Desktop through the file-backed policy store, its hives under the scratch folder, and
// the approval prompt played by the fake pkexec: declined (FAKE_PKEXEC_EXIT=126) or running the
// built executable's elevated side, which writes the machine hive here.
class DesktopProfiles : public HostProfiles {
protected:
    DesktopProfiles() {
        // The base constructor has already started the gateway, so these routes join a running one
        // and its base URL can go into the published manifest.
        manifest.install(gateway);
        manifest.publish_demo(gateway.base_url());
        // The elevated side is a separate process that cannot see `layout`. The variable gives it
        // the same machine root, so that the tests read back the hive it writes.
        home.set(brand::env_var("MACHINE_POLICY_DIR", app::brand_record), layout.machine_root.string());
        home.set(brand::env_var("ORG_PLUGINS_SYSTEM", app::brand_record), (dir / "machine" / "org-plugins").string());
        home.set("FAKE_PKEXEC_PROGRAM", testing::executable());
        // Unset, so that approval is granted by default and a value inherited from the
        // surroundings cannot decline it. A test that wants a refusal sets it again.
        home.set("FAKE_PKEXEC_EXIT", std::nullopt);
        // The suite's own (root) user stands for the one who asked for the elevated run.
        home.set("SUDO_UID", std::to_string(::getuid()));
        fs::create_directories(dir / "machine" / "org-plugins");
        adapters = {&desktop};
        // As a user without administrator rights, whatever runs the suite.
        handlers.handle_host = [](GuiApp& app, HostEvent event) {
            // Wraps the real handle_host and replaces nothing but its elevation check, so the
            // events still take the app's own path.
            handle_host(app, std::move(event), {.elevated = [] { return false; }});
        };
    }

    // Values in the machine hive that differ from what this install writes: the user's write is
    // refused and approval asked for.
    void hold_other_machine_policy() {
        config::store::RegistryPolicyStore policies(layout);
        // Any address other than the proxy's own will do. The declined install reads it back
        // unchanged, and the approved one finds it replaced.
        const std::vector<config::store::PolicyEntry> entries{{"inferenceGatewayBaseUrl", std::string("http://127.0.0.1:9")}};
        ASSERT_TRUE(policies.write_values(config::store::PolicyHive::Machine, config::store::PolicyKey::Claude, entries).has_value());
    }
    std::optional<std::string> machine_value(const std::string& name) const {
        const config::store::RegistryPolicyStore policies(layout);
        const std::vector<std::string> names{name};
        auto values = policies.read_values(config::store::PolicyHive::Machine, config::store::PolicyKey::Claude, names);
        // A failed read and a missing name both give nullopt, which equals no string, so either
        // one fails the comparison in the test.
        if (!values || !values->contains(name)) return std::nullopt;
        return values->at(name);
    }
    std::string reg_line() const {
        // The location is computed from the scratch layout, as the message names a folder that
        // differs from run to run.
        return fmt::format("[claude-desktop] the policy is written for this user; if the machine-wide Claude policy ({}) "
                           "already holds other values, an administrator authentication prompt appears — approve it to "
                           "replace them.",
                           config::store::key_location(layout, config::store::PolicyHive::Machine,
                                                       config::store::kClaudePolicyKey));
    }
    // The servers the gateway grants, as the probes count them.
    std::uint64_t granted() const {
        // Counted from the same facts as the probes and not fixed in the helper. If the gateway's
        // inputs are missing, the failure is recorded and 0 is returned.
        const auto facts = integration::host_app::probe::profile_facts(integration::host_context(*context));
        EXPECT_TRUE(facts.inputs && facts.inputs->tool_policies);
        return facts.inputs && facts.inputs->tool_policies ? facts.inputs->tool_policies->size() : 0;
    }

    // The same store the app's context was built with (gui_app_home.hpp).
    config::store::StoreLayout layout{dir / "machine", dir / "user", "SOFTWARE\\Policies\\test"};
    integration::claude_desktop::ClaudeDesktopApp desktop{integration::claude_desktop::DesktopServices{
        .env = {},
        .layout = layout,
        .elevated = [] { return false; },
        .launcher = [] { return std::make_unique<platform::PkexecLauncher>(testing::build_path("tests/fake-pkexec")); },
        .writer = nullptr,
    }};
    testing::ManifestRoutes manifest;
};

TEST_F(DesktopProfiles, ADeclinedApprovalAnswersElevationRequired) {
    hold_other_machine_policy();
    // Overrides the value the constructor cleared. It has to be set before the install, which is
    // the step that starts the launcher.
    home.set("FAKE_PKEXEC_EXIT", "126");
    const auto path = generate(1, "claude-desktop").at("path").get<std::string>();
    const auto start = activity_lines().size();
    const auto answer = answer_to(2, "host.profile.install", J{{"hostId", "claude-desktop"}, {"path", path}});

    const std::string message = "[claude-desktop] administrator approval was declined; the change was not made";
    // One expected error serves for both the reply and the page's error event, so the two must
    // agree in scope, code, message and the detail that lists the failed host.
    auto expected = OstrelError::of(ErrorScope::Host, ErrorCode::ElevationRequired, message);
    expected.detail = J{{"host_failures", J::array({J{{"host_id", "claude-desktop"}, {"message", message}, {"needs_elevation", true}}})}};
    EXPECT_EQ(answer, emit::reply_payload(std::unexpected(expected)));
    EXPECT_EQ(page_events("error").back().payload, J(expected));
    // Compared as the complete list before the follow-up probe is waited for, because the probe
    // adds a line of its own.
    EXPECT_EQ(lines_since(start),
              (std::vector<std::string>{fmt::format("[claude-desktop] installing {}…", path), reg_line(), message}));
    EXPECT_EQ(machine_value("inferenceGatewayBaseUrl"), "http://127.0.0.1:9") << "the machine policy is untouched";
    ASSERT_TRUE(probed_after_install("claude-desktop", start)) << "a failed install is probed too";
}

TEST_F(DesktopProfiles, AnApprovedInstallWritesTheMachinePolicyAndCountsTheConnectors) {
    hold_other_machine_policy();
    const auto path = generate(1, "claude-desktop").at("path").get<std::string>();
    const auto start = activity_lines().size();
    const auto answer = answer_to(2, "host.profile.install", J{{"hostId", "claude-desktop"}, {"path", path}});
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    const auto connectors = granted();
    // Pins the count itself. Without this, the 0 that granted() returns on failure could match an
    // install that counted no connectors.
    EXPECT_EQ(connectors, 1u) << "the demo organisation grants one server";
    // The connectors are a number here, where the three file hosts answer null because they have
    // no managed server registry.
    EXPECT_EQ(answer.at("value"), (J{{"path", path}, {"warnings", J::array()}, {"connectors", connectors}}));
    const auto lines = lines_since(start);
    ASSERT_GE(lines.size(), 3u);
    // Index 0 is the "installing" line and index 1 the notice about the administrator prompt, so
    // the adapter's own label comes third.
    EXPECT_EQ(lines[2], fmt::format("[claude-desktop] written to the Claude policy folder: {}", path));
    // The value was port 9 before the install. Finding the proxy's URL here shows that the
    // elevated process ran and wrote the hive the tests read.
    EXPECT_EQ(machine_value("inferenceGatewayBaseUrl"), integration::reapply::loopback_base_url(context->proxy().loopback));
    ASSERT_TRUE(probed_after_install("claude-desktop", start));
    EXPECT_EQ(profile_state(HostKind::ClaudeDesktop), "installed");
}

// Claude Desktop whose managed MCP server list, right after every install, is what an earlier
// writer left: the write never reaches the list the app reads.
class DriftingDesktop final : public integration::HostApp {
public:
    // Forwards everything to the wrapped adapter except for the extra write in install_profile.
    // Just a reference to that adapter is held, so it has to outlive this object.
    DriftingDesktop(const integration::claude_desktop::ClaudeDesktopApp& inner, config::store::StoreLayout layout)
        : inner_(inner), layout_(std::move(layout)) {}

    HostKind kind() const override { return inner_.kind(); }
    std::string_view display_name() const override { return inner_.display_name(); }
    integration::HostAppSnapshot probe(const integration::ProfileFacts& facts) const override { return inner_.probe(facts); }
    std::expected<std::vector<integration::ExpectedSetting>, integration::HostAppError> profile_keys(
        const integration::reapply::RenderedInputs& inputs) const override {
        return inner_.profile_keys(inputs);
    }
    integration::InstalledState app_installed(const integration::AppLookup& lookup) const override {
        return inner_.app_installed(lookup);
    }
    std::expected<integration::GeneratedProfile, integration::HostAppError> generate_profile(
        const integration::reapply::RenderedInputs& inputs) const override {
        return inner_.generate_profile(inputs);
    }
    std::expected<std::vector<std::string>, integration::HostAppError> install_profile(
        const std::filesystem::path& profile) const override {
        // The real install must come first: done the other way round, it would overwrite the stale
        // list and no mismatch would be left to find.
        auto installed = inner_.install_profile(profile);
        config::store::RegistryPolicyStore policies(layout_);
        // An empty list against the one server the demo organisation grants: 0 differs from 1,
        // which is what the install's check has to notice.
        const std::vector<config::store::PolicyEntry> stale{{"managedMcpServers", std::string("[]")}};
        EXPECT_TRUE(policies.write_values(config::store::PolicyHive::User, config::store::PolicyKey::Claude, stale).has_value());
        // The wrapped adapter's own result is passed on, so the install itself looks successful
        // and the error can only come from the comparison afterwards.
        return installed;
    }
    std::string_view install_action_label() const override { return inner_.install_action_label(); }
    std::expected<integration::RemovalOutcome, integration::HostAppError> remove_profile() const override {
        return inner_.remove_profile();
    }
    integration::AppKind app_kind() const override { return inner_.app_kind(); }
    HostKind profile_kind() const override { return inner_.profile_kind(); }
    std::string_view description() const override { return inner_.description(); }
    std::string_view icon() const override { return inner_.icon(); }
    integration::ConfigFormat config_format() const override { return inner_.config_format(); }
    std::string_view download_url() const override { return inner_.download_url(); }
    bool profile_needs_mcp_registry() const override { return inner_.profile_needs_mcp_registry(); }

private:
    const integration::claude_desktop::ClaudeDesktopApp& inner_;
    config::store::StoreLayout layout_;
};

TEST_F(DesktopProfiles, AManagedServerListThatDidNotTakeIsTheMismatch) {
    // Lives on the stack for the whole test, as adapters holds no more than its address.
    const DriftingDesktop drifting(desktop, layout);
    adapters = {&drifting};
    const auto path = generate(1, "claude-desktop").at("path").get<std::string>();
    const auto start = activity_lines().size();
    const auto answer = answer_to(2, "host.profile.install", J{{"hostId", "claude-desktop"}, {"path", path}});
    const auto message = describe_mcp_mismatch("claude-desktop", "Claude Desktop", granted());
    EXPECT_EQ(answer, failure(ErrorScope::Host, ErrorCode::Internal, message));
    // The line reporting the write is still shown, since the write did succeed. The mismatch
    // follows it as the last line and is also the error in the answer.
    EXPECT_EQ(lines_since(start),
              (std::vector<std::string>{fmt::format("[claude-desktop] installing {}…", path), reg_line(),
                                        fmt::format("[claude-desktop] written to the Claude policy folder: {}", path),
                                        message}));
    ASSERT_TRUE(probed_after_install("claude-desktop", start));
}

// The first-use run: a probed host is generating; the run carries it through install to done.
class FirstUseProfiles : public HostProfiles {
protected:
    // Hermes and Codex in the run, generating; `served` are the app's adapters.
    void begin_run(std::vector<const integration::HostApp*> served = {}) {
        // Called without arguments, the app serves the two hosts of the run. A test can pass
        // others to swap an adapter or to serve a host that is not in the run.
        adapters = served.empty() ? std::vector<const integration::HostApp*>{&hermes, &codex} : std::move(served);
        state::begin_first_run(app().state(), {{HostKind::Hermes, "Hermes"}, {HostKind::Codex, "Codex"}},
                               1'700'000'000);
        // The state is set by hand at the point where the run waits for profiles, so the tests
        // need not play its earlier steps. Both hosts must be Generating for a finished generation
        // to carry them on.
        for (const auto kind : {HostKind::Hermes, HostKind::Codex})
            state::set_first_run_host(app().state(), kind, payload::FirstRunStatus::Generating, std::nullopt);
        state::set_first_run_phase(app().state(), payload::FirstRunPhase::Installing);
    }
    void post_generate(HostKind kind) {
        // The nullopt takes the place of a page request's id, so no reply is owed. The call only
        // dispatches the event, and callers then deliver until the host's status changes.
        dispatch::gui_dispatch(app(), UiEvent{ui_event::Host{HostEvent{host_event::ProfileGenerateRequested{kind, std::nullopt}}}});
    }
    state::FirstRunHost run_host(HostKind kind) {
        for (const auto& host : state::snapshot(app().state()).first_run.hosts)
            if (host.kind == kind) return host;
        // Reached only if the kind is not in the run. The failure is recorded and a default host
        // returned, because a function with a return value cannot use a fatal assertion.
        ADD_FAILURE() << "not in the run";
        return {};
    }
};

TEST_F(FirstUseProfiles, AGeneratedProfileIsInstalledAndTheHostDone) {
    begin_run();
    const auto progress_before = page_events("setup.progress").size();
    post_generate(HostKind::Hermes);
    // Waits for Generating to end and not for Installing to begin. A failed generation then ends
    // the wait at once, and the next check shows the status it reached.
    ASSERT_TRUE(deliver_until([&] { return run_host(HostKind::Hermes).status != payload::FirstRunStatus::Generating; }));
    EXPECT_EQ(run_host(HostKind::Hermes).status, payload::FirstRunStatus::Installing);
    EXPECT_GT(page_events("setup.progress").size(), progress_before);
    ASSERT_TRUE(last_generated(HostKind::Hermes));
    // Read while the host is still installing, to prove below that the run installed exactly the
    // path that was recorded.
    const auto path = last_generated(HostKind::Hermes)->path;

    ASSERT_TRUE(deliver_until([&] { return run_host(HostKind::Hermes).status != payload::FirstRunStatus::Installing; }));
    EXPECT_EQ(run_host(HostKind::Hermes).status, payload::FirstRunStatus::Done);
    EXPECT_EQ(run_host(HostKind::Hermes).error, std::nullopt);
    EXPECT_TRUE(line_shown(fmt::format("[hermes] installing {}…", path)));
    EXPECT_TRUE(line_shown(fmt::format("[hermes] {}: {}", hermes.install_action_label(), path)));
    EXPECT_TRUE(state::snapshot(app().state()).first_run.active) << "Codex has not settled";
    EXPECT_TRUE(replies().empty()) << "nobody asked from the page";
    // The host is Done as soon as the install succeeds, and the probe's verdict arrives later, so
    // it needs a wait of its own.
    ASSERT_TRUE(deliver_until([&] { return profile_state(HostKind::Hermes) == "installed"; }));
}

TEST_F(FirstUseProfiles, AFailedGenerationFailsTheHostAndSettlesTheRun) {
    begin_run();
    // Skipped counts as settled, which leaves Hermes as the last open host. Its failure therefore
    // ends the installing phase.
    state::set_first_run_host(app().state(), HostKind::Codex, payload::FirstRunStatus::Skipped, std::nullopt);
    break_config();
    post_generate(HostKind::Hermes);
    ASSERT_TRUE(deliver_until([&] { return run_host(HostKind::Hermes).status != payload::FirstRunStatus::Generating; }));
    const auto host = run_host(HostKind::Hermes);
    EXPECT_EQ(host.status, payload::FirstRunStatus::Failed);
    ASSERT_TRUE(host.error);
    // The run stores the bare cause. The reply to a page request puts "[hermes] profile generation
    // failed: " in front of the same text.
    EXPECT_TRUE(host.error->starts_with("profile inputs: load config: ")) << *host.error;
    // The move to the next phase may still be queued when the host's status changes, so it is
    // delivered before the phase is read.
    deliver();
    const auto run = state::snapshot(app().state()).first_run;
    EXPECT_EQ(run.phase, payload::FirstRunPhase::Syncing) << "every host settled: on to the run's sync";
    // HERMES_HOME is dir/hermes, so a missing config.yaml there shows that the failed generation
    // was not followed by an install.
    EXPECT_FALSE(fs::exists(dir / "hermes" / "config.yaml"));
}

// An adapter that reports a profile written without saying where.
class PathlessAdapter final : public testing::FakeAdapter {
public:
    using FakeAdapter::FakeAdapter;
    std::expected<integration::GeneratedProfile, integration::HostAppError> generate_profile(
        const integration::reapply::RenderedInputs&) const override {
        // A successful result with an empty path and zero bytes. The adapter reports no error, so
        // the failure has to come from the run's check for a recorded path.
        return integration::GeneratedProfile{"", 0, "payload", "profile"};
    }
};

TEST_F(FirstUseProfiles, AProfileWithoutARecordedPathFailsTheHost) {
    const PathlessAdapter pathless{HostKind::Hermes, "Hermes"};
    // Takes the place of the Hermes adapter under the same kind, while Codex stays because the run
    // lists both hosts.
    begin_run({&pathless, &codex});
    post_generate(HostKind::Hermes);
    ASSERT_TRUE(deliver_until([&] { return run_host(HostKind::Hermes).status != payload::FirstRunStatus::Generating; }));
    EXPECT_EQ(run_host(HostKind::Hermes).status, payload::FirstRunStatus::Failed);
    EXPECT_EQ(run_host(HostKind::Hermes).error, "profile was generated but its path was not recorded");
    deliver();
    // This is the line an install with the empty path would have written. The deliver() before it
    // gives such an install time to show up.
    EXPECT_FALSE(line_shown("[hermes] installing …"));
}

TEST_F(FirstUseProfiles, ARepairOfAHostOutsideTheRunIsNotCarriedOn) {
    // OpenCode is served by the app but is not one of the two hosts begin_run puts in the run,
    // which is the one difference from a host that gets carried on.
    begin_run({&hermes, &codex, &opencode});
    const auto path = generate(1, "opencode").at("path").get<std::string>();
    // An install the run wrongly started would be posted after the answer, so it is given the
    // chance to run before the two checks for its absence.
    deliver();
    EXPECT_FALSE(line_shown(fmt::format("[opencode] installing {}…", path)));
    EXPECT_FALSE(fs::exists(dir / "machine" / "opencode"));
}

}  // namespace
}  // namespace ostrel::gui::hosts::handlers
