// The validation report and its checks over a temporary HOME/XDG tree, a policy store whose
// hives are temporary folders, and the test gateway.
#include "validate/validation.hpp"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/chain.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "config/profile.hpp"
#include "context.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"
#include "sysproc.hpp"

namespace ostrel::validate {
namespace {

namespace fs = std::filesystem;
using config::store::PolicyEntry;
using config::store::PolicyHive;
using config::store::PolicyKey;

class Validation : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<config::store::RegistryPolicyStore>(
            config::store::StoreLayout{dir / "machine", dir / "user", "SOFTWARE\\Policies\\test"});
        gateway.start();
    }

    void put(PolicyHive hive, std::vector<std::pair<std::string, std::string>> values) const {
        std::vector<PolicyEntry> entries;
        for (auto& [name, value] : values) entries.push_back(PolicyEntry{name, value});
        ASSERT_TRUE(store->write_values(hive, PolicyKey::Claude, entries));
    }

    fs::path config_file() const { return *basedirs::config_file_path(); }
    void write_config(std::string_view text) const {
        fs::create_directories(config_file().parent_path());
        testing::write_file(config_file(), text);
    }
    std::string gateway_config() const { return fmt::format("gateway_url = \"{}\"\n", gateway.base_url()); }

    // The lines of the policy checks alone.
    std::vector<CheckLine> policy_lines() const {
        ValidationReport report;
        check_cowork_prerequisites(report, *store, dir / "claude-code");
        return report.lines;
    }

    ValidationReport run() const {
        auto app = context::OstrelContext::create(context::ProxyMode::Attach, store);
        EXPECT_TRUE(app);
        auto validating = run_validation({.http = (*app)->http_client(), .store = *store, .elevated = false,
                                          .claude_code_dir = dir / "claude-code"});
        auto report = (*app)->block_on(std::move(validating));
        EXPECT_TRUE(report);
        return std::move(*report);
    }

    testing::TempDir dir;
    testing::ScopedHome home{dir};
    std::shared_ptr<config::store::RegistryPolicyStore> store;
    testing::TestGateway gateway;
};

const CheckLine* find(const std::vector<CheckLine>& lines, std::string_view label) {
    for (const auto& line : lines)
        if (line.label == label) return &line;
    return nullptr;
}

TEST(ValidationReportText, TagsEachLineAndEndsWithTheVerdict) {
    const auto slug = brand::current().app_slug;
    ValidationReport passing;
    passing.ok("a", "1");
    passing.warn("b", "2");
    passing.info("c", "3");
    EXPECT_FALSE(passing.any_failed);
    EXPECT_EQ(report_text(passing), fmt::format("{} validate\n  [ok]   a: 1\n  [warn] b: 2\n         c: 3\n\nResult: OK\n", slug));

    ValidationReport failing = passing;
    failing.fail("d", "4");
    failing.ok("e", "5");
    EXPECT_TRUE(failing.any_failed);
    EXPECT_EQ(report_text(failing),
              fmt::format("{} validate\n  [ok]   a: 1\n  [warn] b: 2\n         c: 3\n  [fail] d: 4\n  [ok]   e: 5\n\n"
                          "Result: FAIL — one or more critical checks did not pass.\n",
                          slug));
    EXPECT_EQ(report_text(ValidationReport{}), fmt::format("{} validate\n\nResult: OK\n", slug));
}

TEST_F(Validation, AnEmptyMachineFailsOnTheRequiredPolicyValues) {
    using L = CheckLevel;
    std::vector<CheckLine> expected{
        {L::Fail, "policy allowedWorkspaceFolders",
         "missing — Cowork blocks on request_cowork_directory. Sync and approve the admin prompt."},
        {L::Fail, "policy inferenceProvider",
         "missing — Cowork is not routed through the gateway. Sync and approve the admin prompt."},
        {L::Fail, "policy inferenceGatewayBaseUrl",
         "missing — with inferenceProvider=gateway Cowork refuses to start any task. Sync and approve the admin "
         "prompt."},
        {L::Fail, "policy inferenceGatewayApiKey",
         "missing — Cowork cannot authenticate to the gateway. Sync and approve the admin prompt."},
        {L::Warn, "policy managedMcpServers", "not written — sync"},
    };
    for (const auto* name : {"disableEssentialTelemetry", "disableNonessentialTelemetry", "disableNonessentialServices",
                             "disableAutoUpdates", "disableDeploymentModeChooser", "isLocalDevMcpEnabled"})
        expected.push_back({L::Warn, fmt::format("policy {}", name), "not set — sync to enforce"});
    expected.push_back({L::Ok, "policy disabledBuiltinTools", "absent"});
    expected.push_back({L::Ok, "policy builtinToolPolicy", "absent"});
    if (const auto workspace = basedirs::workspace_dir())
        expected.push_back({L::Fail, "workspace dir",
                            fmt::format("{} missing — Cowork will prompt for it. Sync.", workspace->string())});
    expected.push_back({L::Ok, "claude code policy dir", "absent"});
    EXPECT_EQ(policy_lines(), expected);

    write_config(gateway_config());
    const auto report = run();
    const auto hive = find(report.lines, "claude policy hive");
    ASSERT_TRUE(hive);
    EXPECT_EQ(*hive, (CheckLine{L::Warn, "claude policy hive",
                                "no Claude policy in HKLM or HKCU — sync has not written one yet"}));
    EXPECT_TRUE(report.any_failed);
    EXPECT_TRUE(report_text(report).ends_with("\nResult: FAIL — one or more critical checks did not pass.\n"));
    const auto& brand = brand::current();
    EXPECT_EQ(report.lines.front(), (CheckLine{L::Info, "binary", fmt::format("{} v{} (linux-x86_64)", brand.app_slug,
                                                                              brand.version)}));
}

TEST_F(Validation, PolicyValuesAreJudgedByTheirStoredText) {
    using L = CheckLevel;
    const struct {
        std::string name;
        std::string value;
        CheckLine line;
    } cases[] = {
        {"disableAutoUpdates", " true ", {L::Info, "policy disableAutoUpdates", " true "}},
        {"disableAutoUpdates", "false",
         {L::Fail, "policy disableAutoUpdates", "is false, expected true — sync to correct"}},
        {"disableNonessentialServices", "false", {L::Info, "policy disableNonessentialServices", "false"}},
        {"disabledBuiltinTools", "Bash,WebFetch",
         {L::Fail, "policy disabledBuiltinTools", "names Bash (Bash,WebFetch) — Cowork shell denied; remove it"}},
        {"disabledBuiltinTools", "bash", {L::Info, "policy disabledBuiltinTools", "bash"}},
        {"builtinToolPolicy", "{\"Bash\":\"deny\"}",
         {L::Fail, "policy builtinToolPolicy", "names Bash ({\"Bash\":\"deny\"}) — Cowork shell denied; remove it"}},
        {"managedMcpServers", " [] ", {L::Info, "policy managedMcpServers", "none in manifest"}},
        {"managedMcpServers", "[{\"name\":\"docs\"}]", {L::Ok, "policy managedMcpServers", "set"}},
        {"inferenceProvider", "gateway", {L::Ok, "policy inferenceProvider", "set"}},
        {"inferenceProvider", "  ",
         {L::Fail, "policy inferenceProvider",
          "missing — Cowork is not routed through the gateway. Sync and approve the admin prompt."}},
    };
    for (const auto& c : cases) {
        put(PolicyHive::Machine, {{c.name, c.value}});
        const auto lines = policy_lines();
        const auto* line = find(lines, c.line.label);
        ASSERT_TRUE(line) << c.name;
        EXPECT_EQ(*line, c.line) << c.name << " = " << c.value;
    }
}

TEST_F(Validation, TheApiKeyIsNeverShown) {
    constexpr std::string_view key = "sk-canary-inference-key";
    put(PolicyHive::User, {{"inferenceGatewayApiKey", std::string(key)}, {"inferenceGatewayBaseUrl", "https://x.test"}});
    write_config(gateway_config());
    const auto text = report_text(run());
    EXPECT_NE(text.find("policy inferenceGatewayApiKey: set\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(key), std::string::npos) << text;
}

TEST_F(Validation, TheHiveStateFollowsWhereThePolicyLives) {
    using L = CheckLevel;
    using Values = std::vector<std::pair<std::string, std::string>>;
    const Values policy{{"inferenceGatewayBaseUrl", "https://a.test"}, {"managedMcpServers", "[]"}};
    const Values other{{"inferenceGatewayBaseUrl", "https://a.test"}, {"managedMcpServers", "[{\"name\":\"x\"}]"}};
    const struct {
        Values machine;
        Values user;
        bool elevated;
        HiveState state;
        CheckLevel level;
    } cases[] = {
        {{}, {}, false, HiveState::Absent, L::Warn},
        {policy, {}, false, HiveState::MachineOnly, L::Ok},
        {{}, policy, false, HiveState::UserOnly, L::Ok},
        {{}, policy, true, HiveState::UserOnlyElevated, L::Warn},
        {policy, policy, false, HiveState::Matching, L::Ok},
        {policy, other, false, HiveState::Shadowed, L::Fail},
    };
    for (const auto& c : cases) {
        const testing::TempDir hives;
        store = std::make_shared<config::store::RegistryPolicyStore>(
            config::store::StoreLayout{hives / "machine", hives / "user", "SOFTWARE\\Policies\\test"});
        if (!c.machine.empty()) put(PolicyHive::Machine, c.machine);
        if (!c.user.empty()) put(PolicyHive::User, c.user);
        const auto state = claude_policy_hive_state(*store, c.elevated);
        ASSERT_TRUE(state);
        EXPECT_EQ(*state, c.state) << describe(c.state);
        ValidationReport report;
        check_claude_policy_hive(report, *store, c.elevated);
        EXPECT_EQ(report.lines, (std::vector<CheckLine>{{c.level, "claude policy hive", std::string(describe(c.state))}}));
    }
    EXPECT_EQ(describe(HiveState::Shadowed),
              "HKLM shadows a different HKCU policy — Claude reads HKLM only; repair as administrator from the app, or "
              "re-run `install --apply` as Administrator");
}

TEST_F(Validation, TheClaudeCodePolicyFolderNamesTheFilesThatShadowCowork) {
    using L = CheckLevel;
    const auto folder = dir / "claude-code";
    const auto mcp = folder / "managed-mcp.json";
    const auto settings = folder / "managed-settings.json";
    constexpr auto own_mcp = R"({"mcpServers": {"docs": {"url": "http://127.0.0.1:48217/mcp/docs"}}})";
    constexpr auto own_allowlist = R"({"model": "x", "allowedMcpServers": [{"serverUrl": "http://localhost:48217/mcp/a/"}]})";
    const struct {
        std::optional<std::string> mcp;
        std::optional<std::string> settings;
        std::vector<CheckLine> lines;
    } cases[] = {
        {std::nullopt, std::nullopt, {{L::Ok, "claude code policy dir", "no MCP policy files"}}},
        {own_mcp, std::nullopt,
         {{L::Fail, "claude code policy dir",
           fmt::format("{} holds managed-mcp.json — Cowork tools shadowed; sync removes them", folder.string())}}},
        {own_mcp, own_allowlist,
         {{L::Fail, "claude code policy dir",
           fmt::format("{} holds managed-mcp.json, managed-settings.json — Cowork tools shadowed; sync removes them",
                       folder.string())}}},
        {R"({"mcpServers": {"corp": {"url": "https://mcp.corp.example/x"}}})",
         R"({"allowedMcpServers": [{"serverUrl": "https://mcp.corp.example/x"}]})",
         {{L::Warn, "claude code policy dir",
           fmt::format("{} is an MCP policy the ostrel did not write; sync leaves it in place", mcp.string())},
          {L::Warn, "claude code policy dir",
           fmt::format("{} carries an MCP allowlist the ostrel did not write; sync leaves it in place",
                       settings.string())},
          {L::Ok, "claude code policy dir", "no MCP policy files"}}},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        if (c.mcp) testing::write_file(mcp, *c.mcp);
        if (c.settings) testing::write_file(settings, *c.settings);
        std::vector<CheckLine> lines;
        for (const auto& line : policy_lines())
            if (line.label == "claude code policy dir") lines.push_back(line);
        EXPECT_EQ(lines, c.lines) << c.mcp.value_or("-") << " / " << c.settings.value_or("-");
    }
}

TEST_F(Validation, TheConfigFolderMustBeThisAccounts) {
    const auto folder = config_file().parent_path();
    ValidationReport absent;
    check_config_dir_owner(absent);
    EXPECT_EQ(absent.lines, (std::vector<CheckLine>{{CheckLevel::Ok, "config dir owner",
                                                     fmt::format("{} is this account's", folder.string())}}));
    EXPECT_EQ(config_dir_owner(folder), (DirOwner{DirOwner::Kind::Absent, {}}));

    fs::create_directories(folder);
    EXPECT_EQ(config_dir_owner(folder), (DirOwner{DirOwner::Kind::CurrentUser, {}}));

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another account";
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(config_dir_owner(folder), (DirOwner{DirOwner::Kind::Other, "S-1-22-1-65534"}));
    ValidationReport foreign;
    check_config_dir_owner(foreign);
    EXPECT_EQ(foreign.lines,
              (std::vector<CheckLine>{{CheckLevel::Fail, "config dir owner",
                                       fmt::format("{} is owned by S-1-22-1-65534, not this account — repair as "
                                                   "administrator or delete the folder as an administrator and sign in "
                                                   "again",
                                                   folder.string())}}));
}

TEST_F(Validation, TheGatewayTheCachedTokenAndThePin) {
    testing::AuthAccount account;
    testing::AuthRoutes auth{gateway, account};
    const testing::ManifestRoutes manifest;
    write_config(gateway_config());
    home.set(brand::env_var("PAT"), account.pat);

    using L = CheckLevel;
    auto report = run();
    EXPECT_EQ(*find(report.lines, "gateway_url"), (CheckLine{L::Ok, "gateway_url", gateway.base_url()}));
    EXPECT_EQ(*find(report.lines, "gateway /health"), (CheckLine{L::Ok, "gateway /health", "reachable"}));
    EXPECT_EQ(*find(report.lines, "cached token"),
              (CheckLine{L::Warn, "cached token",
                         "absent, expired, or minted for another gateway — helper will probe providers on next run"}));
    EXPECT_EQ(*find(report.lines, "pinned manifest pubkey"),
              (CheckLine{L::Fail, "pinned manifest pubkey",
                         "not pinned — provide it out of band via MDM (`install --apply --pubkey <base64>`) or rerun "
                         "`sync --allow-tofu`"}));

    // A token from the real credential chain, and the gateway's key pinned in the file.
    {
        auto app = context::OstrelContext::create(context::ProxyMode::Attach, store);
        ASSERT_TRUE(app);
        const auto config = config::profile::load_with_default_gateway();
        ASSERT_TRUE(config);
        auto minting = auth::bearer_token(*config, "session-1", (*app)->http_client());
        const auto minted = (*app)->block_on(std::move(minting));
        ASSERT_TRUE(minted && *minted);
    }
    write_config(gateway_config() + fmt::format("[sync.trust]\ngateway = \"{}\"\nkey = \"{}\"\nsource = \"operator\"\n",
                                                gateway.base_url(), manifest.public_key()));
    gateway.route("GET", "/health", [](const testing::RecordedRequest&) {
        return testing::Response::json(503, {{"error", "down"}});
    });
    report = run();
    const auto* token = find(report.lines, "cached token");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->level, L::Ok);
    EXPECT_TRUE(token->value.starts_with(fmt::format("ttl={}s, len=", account.ttl))) << token->value;
    EXPECT_EQ(*find(report.lines, "pinned manifest pubkey"),
              (CheckLine{L::Ok, "pinned manifest pubkey",
                         fmt::format("{} chars, from the config file", manifest.public_key().size())}));
    const auto* health = find(report.lines, "gateway /health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->level, L::Fail);
    EXPECT_NE(health->value.find("503"), std::string::npos) << health->value;
    const auto text = report_text(report);
    EXPECT_EQ(text.find(account.pat), std::string::npos) << text;
    EXPECT_EQ(text.find("gw-1"), std::string::npos) << text;
}

TEST_F(Validation, AConfigurationThatDoesNotLoadIsReportedWhereItIsNeeded) {
    write_config("gateway_url = 5\n");
    const auto report = run();
    std::vector<CheckLine> config_lines;
    for (const auto& line : report.lines)
        if (line.label == "config" || line.label == "manifest pubkey") config_lines.push_back(line);
    ASSERT_EQ(config_lines.size(), 3u);
    EXPECT_EQ(config_lines[0].label, "config");
    EXPECT_EQ(config_lines[1], config_lines[0]);
    EXPECT_EQ(config_lines[2].label, "manifest pubkey");
    for (const auto& line : config_lines) EXPECT_EQ(line.level, CheckLevel::Fail);
    EXPECT_EQ(find(report.lines, "gateway /health"), nullptr);
}

}  // namespace
}  // namespace ostrel::validate
