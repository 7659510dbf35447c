// The signed desktop policy: its check against the shipped catalog, the shipped catalog
// itself, the policy read back from a kept manifest envelope, and Claude Desktop versions.
#include "install/mdm/desktop_policy.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "config/store/windows_registry.hpp"
#include "install/mdm/desktop_policy_read.hpp"
#include "install/mdm/desktop_policy_render.hpp"
#include "install/mdm/policy.hpp"
#include "install/mdm/sync.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/manifest_fixture.hpp"
#include "sync/registry_refresh.hpp"

namespace ostrel::install::mdm::desktop_policy {
namespace {

namespace fs = std::filesystem;

// Version 1 is the version that validate() accepts for a section with settings, so cases built
// with this reach the checks on the settings themselves.
Raw section(std::string settings) { return Raw{1, std::move(settings)}; }

// Folds success and failure into one string, so that a table row can state either "ok" or the
// exact message.
std::string outcome(const Raw& raw) {
    const auto valid = validate(raw);
    return valid ? std::string("ok") : valid.error().text();
}

// Pins the exact message for each kind of refusal. Version 0 passes only while nothing is set,
// that is without settings or with "{}". Version 2 is refused even when empty, and before the
// settings are looked at: with "[1]" as its settings it still reports the version and not the
// missing object.
TEST(Validate, EachSettingAgainstTheCatalog) {
    // One character over the limit of 3000.
    const std::string long_text(3001, 'a');
    // 3000 characters but 6000 bytes. It must pass, which shows that the limit counts scalar
    // values and not bytes.
    const std::string scalars_3000 = [] {
        std::string text;
        for (int i = 0; i < 3000; ++i) text += "\xc3\xa9";  // two bytes, one scalar value
        return text;
    }();
    // The timeout's bounds are inclusive: 59 and 3601 fail, 60 and 3600 pass. A negative number
    // fails as "requires integer" and not as out of range. In a price row the fields present are
    // checked before the missing ones, so a row with an unknown "discount" reports that field
    // although its prices are missing too. For otlpContentCapture the enum check comes first:
    // "everything" is an unknown value, while "userPrompts" is a known one that the metadata-only
    // rule then refuses.
    const std::vector<std::pair<Raw, std::string>> cases = {
        {Raw{0, std::nullopt}, "ok"},
        {Raw{0, "{}"}, "ok"},
        {Raw{1, std::nullopt}, "ok"},
        {Raw{0, R"({"mcpToolTimeoutSec": 300})"}, "desktop_policy requires schema_version: 1"},
        {Raw{2, std::nullopt}, "desktop_policy requires schema_version: 1"},
        {Raw{2, "[1]"}, "desktop_policy requires schema_version: 1"},
        {section("[1]"), "settings requires object"},
        {section(R"({"inferenceProvider": "gateway"})"),
         "inferenceProvider is controlled by the Ostrel or inapplicable to gateway mode"},
        {section(R"({"inferenceBedrockRegion": "eu-west-1"})"),
         "inferenceBedrockRegion is controlled by the Ostrel or inapplicable to gateway mode"},
        {section(R"({"otlpEndpoint": "https://collector.example"})"),
         "otlpEndpoint is controlled by the Ostrel or inapplicable to gateway mode"},
        {section(R"({"otlpAuthMode": "none"})"), "otlpAuthMode is controlled by the Ostrel or inapplicable to gateway mode"},
        {section(R"({"otlpHeaders": {}})"), "otlpHeaders is controlled by the Ostrel or inapplicable to gateway mode"},
        {section(R"({"otlpHeadersHelper": "x"})"),
         "otlpHeadersHelper is controlled by the Ostrel or inapplicable to gateway mode"},
        {section(R"({"otlpResourceAttributes": {}})"),
         "otlpResourceAttributes is controlled by the Ostrel or inapplicable to gateway mode"},
        {section(R"({"otlpDesktopLogLevel": "debug", "otlpTracesEnabled": false})"), "ok"},
        {section(R"({"otlpDesktopLogLevel": "verbose"})"), "otlpDesktopLogLevel has an unsupported enum value"},
        {section(R"({"inferenceGatewayHeaders": {}})"),
         "unsupported Desktop setting inferenceGatewayHeaders; use the documented current spelling"},
        // Key order decides which failure is reported, not the order in the document.
        {section(R"({"zzz": 1, "inferenceProvider": "gateway"})"),
         "inferenceProvider is controlled by the Ostrel or inapplicable to gateway mode"},
        {section(R"({"mcpToolTimeoutSec": 59})"), "mcpToolTimeoutSec is outside its documented range"},
        {section(R"({"mcpToolTimeoutSec": 60})"), "ok"},
        {section(R"({"mcpToolTimeoutSec": 3600})"), "ok"},
        {section(R"({"mcpToolTimeoutSec": 3601})"), "mcpToolTimeoutSec is outside its documented range"},
        {section(R"({"mcpToolTimeoutSec": -5})"), "mcpToolTimeoutSec requires integer"},
        {section(R"({"mcpToolTimeoutSec": 300.5})"), "mcpToolTimeoutSec requires integer"},
        {section(R"({"mcpToolTimeoutSec": "300"})"), "mcpToolTimeoutSec requires integer"},
        {section(R"({"inferenceModelPricingMultiplier": 1.5})"), "ok"},
        {section(R"({"inferenceModelPricingMultiplier": 2})"),
         "inferenceModelPricingMultiplier is outside its documented range"},
        {section(R"({"modelDiscoveryEnabled": "true"})"), "modelDiscoveryEnabled requires boolean"},
        {section(R"({"sshHostAllowlist": ["a", 1]})"), "sshHostAllowlist requires string[]"},
        {section(R"({"defaultModelEffort": "extreme"})"), "defaultModelEffort has an unsupported enum value"},
        {section(R"({"defaultModelEffort": "xhigh"})"), "ok"},
        {section(R"({"inferenceModelPricing": [{"name": "m", "inputPerMtok": 3, "outputPerMtok": 15,)"
                 R"( "cacheReadPerMtok": 0.3, "cacheWritePerMtok": 3.75}]})"),
         "ok"},
        {section(R"({"inferenceModelPricing": [{"name": "m", "inputPerMtok": 3, "outputPerMtok": 15,)"
                 R"( "cacheReadPerMtok": 0.3}]})"),
         "inferenceModelPricing rows require a name and all four prices"},
        {section(R"({"inferenceModelPricing": [{"name": "m", "inputPerMtok": -1, "outputPerMtok": 15,)"
                 R"( "cacheReadPerMtok": 0.3, "cacheWritePerMtok": 3.75}]})"),
         "unsupported or invalid field inferenceModelPricing.inputPerMtok"},
        {section(R"({"inferenceModelPricing": [{"name": "m", "discount": 1}]})"),
         "unsupported or invalid field inferenceModelPricing.discount"},
        {section(R"({"inferenceModelPricing": [{"name": 7}]})"), "unsupported or invalid field inferenceModelPricing.name"},
        {section(R"({"claudeAiImport": {"enabled": true, "bannerBehavior": "blink"}})"),
         "unsupported or invalid field claudeAiImport.bannerBehavior"},
        {section(R"({"claudeAiImport": {"enabled": true, "bannerBehavior": "show"}})"), "ok"},
        {section(R"({"allowedPluginMcpServers": [{"serverUrl": "https://mcp.example"}]})"), "ok"},
        {section(R"({"allowedPluginMcpServers": [{}]})"), "allowedPluginMcpServers rows require serverUrl"},
        {section(R"({"deniedPluginMcpServers": [{"serverUrl": "https://a"}, {}]})"),
         "deniedPluginMcpServers rows require serverUrl"},
        {section(R"({"builtinToolPolicy": {"WebSearch": "blocked"}})"),
         "builtinToolPolicy decisions must be allow or ask; use disabledBuiltinTools to deny tools"},
        {section(R"({"builtinToolPolicy": {"WebSearch": "ask", "WebFetch": "allow"}})"), "ok"},
        {section(fmt::format(R"({{"organizationInstructions": "{}"}})", long_text)),
         "organizationInstructions must not exceed 3000 characters"},
        {section(fmt::format(R"({{"organizationInstructions": "{}"}})", scalars_3000)), "ok"},
        {section(R"({"otlpContentCapture": ["userPrompts"]})"),
         "Desktop telemetry is metadata-only; otlpContentCapture must be empty"},
        {section(R"({"otlpContentCapture": ["everything"]})"), "otlpContentCapture has an unsupported enum value"},
        {section(R"({"otlpContentCapture": []})"), "ok"},
    };
    // The settings text labels a failing row; value_or covers the rows that have none.
    for (const auto& [raw, expected] : cases) EXPECT_EQ(outcome(raw), expected) << raw.settings.value_or("(none)");
}

// The renderer must not rely on its caller having validated the section: a timeout of 59, below
// the minimum of 60, is refused here too.
TEST(Validate, RenderingChecksTheSectionAgain) {
    const auto values = render_signed_settings(section(R"({"mcpToolTimeoutSec": 59})"));
    ASSERT_FALSE(values);
    const auto* refused = values.error().as<InstallError::DesktopPolicy>();
    ASSERT_NE(refused, nullptr) << values.error().text();
    // The policy error wraps the validation error, so a caller can still tell the kind of refusal
    // without comparing message texts.
    EXPECT_NE(refused->source.as<DesktopPolicyError::OutOfRange>(), nullptr);
    EXPECT_EQ(values.error().text(), "mcpToolTimeoutSec is outside its documented range");
}

// Pins the content of the shipped catalog, so that a change to it shows up here as a difference in
// counts, ranges, value lists or defaults and has to be made on purpose.
TEST(SettingsCatalog, ShippedDocumentHoldsWhatTheProgramRelieson) {
    const auto& catalog = settings_catalog();
    ASSERT_TRUE(catalog) << catalog.error().text();
    // Compares addresses: settings_catalog() has to hand out the very object the models code
    // holds, not a second copy that could differ from it.
    EXPECT_EQ(&catalog, &models::desktop_settings_catalog());
    EXPECT_EQ(catalog->schema_version, 1u);
    // The two tallies below each have to add up to this number, so a new setting changes three
    // places in this test.
    ASSERT_EQ(catalog->settings.size(), 142u);

    std::map<std::string, int> types;
    std::map<std::string, int> dispositions;
    std::map<std::string, std::tuple<std::optional<std::uint64_t>, std::optional<std::uint64_t>>> ranges;
    std::map<std::string, std::vector<std::string>> values;
    std::map<std::string, std::string> defaults;
    for (const auto& s : catalog->settings) {
        ++types[s.type];
        ++dispositions[s.disposition];
        // version_at_least answers false for a text it cannot parse, so a setting with an
        // unreadable minimum would count as unsupported by whatever Desktop version it is compared
        // with.
        EXPECT_TRUE(s.min_version && parse_desktop_version(*s.min_version)) << s.key;
        // One bound is enough to be listed. The optionals keep a missing bound apart from a bound
        // of 0, such as the minimum of relaunchEnforcementHours.
        if (s.min || s.max) ranges[s.key] = {s.min, s.max};
        if (!s.values.empty()) values[s.key] = s.values;
        // Stored as JSON text, which keeps the types apart: the string default appears with its
        // quotes as "info", a number or boolean without.
        if (s.default_value) defaults[s.key] = s.default_value->dump();
    }
    // 43 + 43 + 15 + 14 + 11 + 8 + 6 + 1 + 1 gives the 142 settings.
    EXPECT_EQ(types, (std::map<std::string, int>{{"string", 43}, {"boolean", 43}, {"enum", 15}, {"integer", 14},
                                                 {"object", 11}, {"object[]", 8}, {"string[]", 6}, {"number", 1},
                                                 {"enum[]", 1}}));
    // 56 + 15 + 34 + 37 gives 142 again, so no setting has a disposition outside these four.
    EXPECT_EQ(dispositions, (std::map<std::string, int>{{"operator-configurable", 56},
                                                        {"default", 15},
                                                        {"ostrel-owned", 34},
                                                        {"inapplicable", 37}}));
    using R = std::tuple<std::optional<std::uint64_t>, std::optional<std::uint64_t>>;
    // Twelve settings have bounds, fewer than the 15 of type integer or number, so a numeric
    // setting may go without a range.
    EXPECT_EQ(ranges, (std::map<std::string, R>{
                          {"inferenceCredentialHelperTimeoutSec", {1, 600}},
                          {"inferenceStreamIdleTimeoutSec", {300, 1800}},
                          {"inferenceModelPricingMultiplier", {0, 1}},
                          {"mcpScheduledTaskApprovalLifetimeDays", {0, 3650}},
                          {"mcpToolTimeoutSec", {60, 3600}},
                          {"autoUpdaterEnforcementHours", {1, 72}},
                          {"relaunchEnforcementHours", {0, 336}},
                          {"configRecheckIntervalMinutes", {2, 30}},
                          {"chatSessionRetentionDays", {1, 3650}},
                          {"coworkSessionRetentionDays", {1, 3650}},
                          {"codeSessionRetentionDays", {1, 3650}},
                          {"inferenceTokenWindowHours", {1, 720}},
                      }));
    using V = std::vector<std::string>;
    // Sixteen lists, matching the 15 settings of type enum and the single enum[]. The lists are
    // vectors, so the order of the values is pinned as well.
    EXPECT_EQ(values, (std::map<std::string, V>{
                          {"inferenceProvider", V{"gateway", "anthropic", "bedrock", "mantle", "vertex", "foundry"}},
                          {"inferenceCredentialKind",
                           V{"static", "helper-script", "interactive", "vendor-profile", "workforce", "external-idp"}},
                          {"inferenceBedrockServiceTier", V{"flex", "priority"}},
                          {"inferenceFoundryAuthFlow", V{"device-code", "browser", "broker"}},
                          {"inferenceGatewayAuthScheme", V{"bearer", "x-api-key"}},
                          {"inferenceGatewayOidcAuthFlow", V{"browser", "broker"}},
                          {"inferenceIdpAuthFlow", V{"browser", "broker"}},
                          {"defaultModelEffort", V{"low", "medium", "high", "xhigh", "max"}},
                          {"inferenceVertexWorkforceAuthFlow", V{"browser", "broker"}},
                          {"builtinBrowserDefaultDomainPolicy", V{"allow", "block"}},
                          {"sshTransport", V{"auto", "system-openssh", "builtin"}},
                          {"microsoftAuthBroker", V{"auto", "disabled", "required"}},
                          {"otlpProtocol", V{"http/protobuf", "http/json", "grpc"}},
                          {"otlpAuthMode", V{"none", "inference-credential"}},
                          {"otlpDesktopLogLevel", V{"off", "error", "warn", "info", "debug"}},
                          {"otlpContentCapture",
                           V{"userPrompts", "assistantResponses", "toolDetails", "toolContent", "rawApiBodies"}},
                      }));
    // Fifteen defaults, the same number as settings with the "default" disposition. An empty list
    // is a default of its own: otlpContentCapture is "[]" and not absent.
    EXPECT_EQ(defaults, (std::map<std::string, std::string>{
                            {"otlpDesktopLogLevel", R"("info")"},
                            {"otlpContentCapture", "[]"},
                            {"inferenceStreamIdleTimeoutSec", "300"},
                            {"mcpToolTimeoutSec", "300"},
                            {"autoUpdaterEnforcementHours", "72"},
                            {"relaunchEnforcementHours", "24"},
                            {"configRecheckIntervalMinutes", "2"},
                            {"modelDiscoveryEnabled", "false"},
                            {"modelPrefer1mContext", "true"},
                            {"alwaysStartWithDefaultModel", "true"},
                            {"chatAdvancedFileAnalysisEnabled", "true"},
                            {"disableBundledSkills", "false"},
                            {"builtinToolPolicy", R"({"WebSearch":"allow","WebFetch":"allow"})"},
                            {"disableAutoUpdates", "false"},
                            {"otlpTracesEnabled", "true"},
                        }));
}

TEST(DesktopVersion, ComparesWholeNumberComponents) {
    // Surrounding white space is ignored, so a version text that ends in a newline still parses.
    EXPECT_EQ(parse_desktop_version(" 1.8089.0\n"), (std::vector<std::uint64_t>{1, 8089, 0}));
    // Missing components count as zero, so 1.8089 and 1.8089.0 are equal and each is at least the
    // other.
    EXPECT_TRUE(version_at_least("1.8089.0", "1.8089"));
    EXPECT_TRUE(version_at_least("1.8089", "1.8089.0"));
    // As text "1.10628.0" would sort before "1.9659.0"; as numbers 10628 is greater than 9659.
    EXPECT_TRUE(version_at_least("1.10628.0", "1.9659.0"));
    EXPECT_FALSE(version_at_least("1.9659.0", "1.10628.0"));
    // The first component that differs decides, so 2 beats 1 however large the later components
    // are.
    EXPECT_TRUE(version_at_least("2.0", "1.99999.9"));
    EXPECT_FALSE(version_at_least("1.8089.0", "1.8089.1"));
}

// A text that does not parse makes the answer false on either side, even when both texts are
// equal. Empty text, an empty component as in "1..2" and a sign as in "-1" all count as invalid.
TEST(DesktopVersion, TextThatIsNoVersionIsNeverAtLeastAnything) {
    // Has to exist before the first comparison, as the warnings are counted afterwards.
    testing::LogCapture log;
    for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
             {"1.x", "1.0"}, {"1.0", "1.x"}, {"1.x", "1.x"}, {"", "0"}, {"1..2", "0"}, {"-1", "0"}}) {
        EXPECT_FALSE(version_at_least(a, b)) << a << " " << b;
    }
    // One line per invalid text: both sides of "1.x" against "1.x" are reported.
    const auto warnings = log.with_message("invalid Desktop version");
    // Six pairs give seven warnings because only the third has two invalid texts. The right side
    // must therefore be parsed even after the left one has failed.
    ASSERT_EQ(warnings.size(), 7u);
    EXPECT_EQ(warnings[0].level, obs::Level::Warn);
    EXPECT_EQ(warnings[0].field("version"), "1.x");
    EXPECT_EQ(warnings[0].field("error"), "version component `x` is not a whole number");
    // The second component does not fit into 64 bits; such a number makes the text invalid and is
    // neither wrapped nor capped.
    EXPECT_EQ(parse_desktop_version("1.99999999999999999999999"), std::nullopt);
}

// The probe is shared by the whole process, so the first expectation holds only while no earlier
// test has left its own probe behind.
TEST(DesktopVersion, NoneInstalledUnlessAProbeSaysOtherwise) {
    EXPECT_EQ(installed_desktop_version(), std::nullopt);
    const auto previous = replace_desktop_version_probe([] { return std::optional<std::string>("1.10628.0"); });
    EXPECT_EQ(installed_desktop_version(), "1.10628.0");
    // Puts the old probe back for the tests that run later in this process; the last expectation
    // proves that the swap was undone.
    replace_desktop_version_probe(previous);
    EXPECT_EQ(installed_desktop_version(), std::nullopt);
}

// A home whose configuration names the gateway, with the manifest envelope a sync kept under
// its state folder and a machine policy root beside it.
class KeptPolicy : public ::testing::Test {
protected:
    // The configuration, the pins and, by default, the kept envelope all name this gateway. A
    // policy is found only when the envelope's gateway matches it, so tests that need a mismatch
    // pass another one to keep().
    static constexpr std::string_view kGateway = "https://gw.example/api";

    // Settings, state and home all point below the temporary folder, and the configuration file is
    // named outright through the brand's own variable. Nothing is created here; configure() and
    // keep() make the folders they need.
    platform::Environment env() const {
        return platform::Environment(std::map<std::string, std::string, std::less<>>{
            {"HOME", (dir / "home").string()},
            {"XDG_STATE_HOME", (dir / "state").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {brand::env_var("CONFIG"), config_file().string()},
        });
    }
    fs::path config_file() const { return dir / "config" / "ostrel.toml"; }
    // Folders take the place of the machine and user registry hives. machine_pin() writes below
    // the same "machine" folder and under the same policy key, and the two must stay in step or
    // the pin is not found.
    config::store::StoreLayout layout() const {
        return {dir / "machine", dir / "user", std::string(brand::policy_key())};
    }

    // gateway_url has to come before `extra`: in TOML a key written after a [sync.trust] header
    // would belong to that table. Called without `extra`, it leaves a configuration with a gateway
    // and no pin.
    void configure(std::string extra = "") const {
        fs::create_directories(config_file().parent_path());
        std::ofstream(config_file()) << fmt::format("gateway_url = \"{}\"\n{}", kGateway, extra);
    }
    // Returns text to pass to configure(). The pin carries its gateway as well as the key, since a
    // key is trusted for one gateway only.
    std::string file_pin(std::string_view key) const {
        return fmt::format("[sync.trust]\ngateway = \"{}\"\nkey = \"{}\"\nsource = \"operator\"\n", kGateway, key);
    }
    // Pins the key the way a machine policy would, leaving the configuration file without one.
    void machine_pin(std::string_view key) const {
        namespace reg = config::store::windows_registry;
        const json::Value record{{"gateway", kGateway}, {"key", key}, {"source", "policy"}};
        // The data of a REG_SZ value is a string, so the record goes in as JSON text inside the
        // JSON of the values file and is escaped a second time by the outer dump().
        const json::Value values{{"manifestTrust", {{"type", "REG_SZ"}, {"data", record.dump()}}}};
        const auto folder = reg::key_folder(reg::Hive{config::store::PolicyHive::Machine, dir / "machine"},
                                            brand::policy_key());
        fs::create_directories(folder);
        std::ofstream(folder / reg::kValuesFile) << values.dump();
    }

    // The envelope of the fixture manifest with `policy` as its desktop_policy (null: none),
    // signed by the test gateway and kept as a sync keeps it.
    void keep(const json::Value& policy, std::string_view gateway = kGateway) const {
        // Parsed anew on each call, so a policy from an earlier keep() in the same test cannot
        // linger in the document.
        auto document = json::Value::parse(testing::kManifestPayload);
        // Null leaves the member out altogether. An empty object is still a policy section, and
        // the tests expect a different result for it.
        if (!policy.is_null()) document["desktop_policy"] = policy;
        // The signature is made over this exact text, so the policy has to be in the document
        // before this call; a later change would not be covered.
        const auto envelope = routes.envelope(document.dump());
        const auto metadata = ostrel::sync::registry_refresh::ensure_metadata_dir(env());
        // A failed ASSERT leaves only keep(), not the test that called it. The test goes on with
        // the failure recorded.
        ASSERT_TRUE(metadata) << metadata.error().text();
        const auto kept = ostrel::sync::registry_refresh::write_envelope_record(
            *metadata, gateway, {envelope["payload"], envelope["signature"]}, "\"e1\"");
        ASSERT_TRUE(kept) << kept.error().text();
    }

    // Three outcomes are possible: an error, a success without a policy, and a success with one.
    // The tests check the outer result before they look at the inner one.
    std::expected<std::optional<Raw>, InstallError> read() const { return read_signed_policy(env(), layout()); }

    testing::TempDir dir;
    // Signs the envelopes that keep() writes. Its public key is the one to pin when the signature
    // is meant to verify.
    testing::ManifestRoutes routes;
    // Shares its name with the policy namespace. `policy::RenderInputs` still works inside the
    // tests because lookup before `::` ignores variables, while a bare `policy` means this
    // section. Its 900 differs from the default of 300, so a test can tell which of the two was
    // used.
    const json::Value policy{{"schema_version", 1}, {"settings", {{"mcpToolTimeoutSec", 900}}}};
};

TEST_F(KeptPolicy, PinnedInTheConfigurationFile) {
    configure(file_pin(routes.public_key()));
    // A pin without a kept envelope is the state before any sync: it gives no policy and no error.
    auto none = read();
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(*none, std::nullopt);

    keep(policy);
    const auto read_back = read();
    ASSERT_TRUE(read_back) << read_back.error().text();
    // The settings come back as compact JSON text, without the space that a hand-written document
    // might have.
    EXPECT_EQ(*read_back, (Raw{1, R"({"mcpToolTimeoutSec":900})"}));

    // A section without a schema_version reads as version 1 without settings, which is not the
    // same as no section. Each keep() replaces the envelope of the one before.
    keep(json::Value::object());
    EXPECT_EQ(read().value(), (Raw{1, std::nullopt}));
    keep(nullptr);
    EXPECT_EQ(read().value(), std::nullopt);
}

TEST_F(KeptPolicy, PinnedByTheMachinePolicyAndRenderedIntoTheValues) {
    // No pin in the file, so the key can come only from the machine policy written next.
    configure();
    machine_pin(routes.public_key());
    // Case of scheme and host, the default port 443 and a trailing slash must not matter when the
    // envelope's gateway is matched with the configured one.
    keep(policy, "HTTPS://GW.example:443/api/");  // the same gateway in another spelling

    policy::RenderInputs inputs;
    inputs.loopback_base_url = "http://127.0.0.1:48217";
    inputs.host_token = "t";
    inputs.egress_hosts = std::vector<std::string>{"h"};
    // m1 has a first limit of 1,000,000, and the model list checked below offers it twice, as m1
    // and as m1[1m].
    const std::map<std::string, gateway::profile_fetch::AdvertisedLimits> limits = {{"m1", {1'000'000, 1}}};
    auto values = sync::inference_models_value(std::vector<std::string>{"m1"}, limits, inputs, env(), layout());
    ASSERT_TRUE(values) << values.error().text();
    std::map<std::string, std::string> lines;
    for (const auto& line : sync::reg_sz_lines(*values)) lines[line.name] = line.text;
    // 900 can come only from the signed section, so this one line covers the pin, the signature,
    // the gateway match and the rendering together.
    EXPECT_EQ(lines["mcpToolTimeoutSec"], "900");
    EXPECT_EQ(lines["inferenceModels"], R"(["m1","m1[1m]"])");
    EXPECT_EQ(lines["coworkEgressAllowedHosts"], R"(["h"])");

    // Without a model list the default model is offered.
    values = sync::inference_models_value(std::nullopt, limits, inputs, env(), layout());
    ASSERT_TRUE(values) << values.error().text();
    // Read by position, so this line depends on the order in which the values are rendered.
    EXPECT_EQ(sync::registry_text((*values)[4]), R"(["claude-sonnet-5[1m]"])");
}

// The signature is good and the key is pinned, so the gateway is the only thing that differs. That
// counts as having no policy and is not an error, as a machine may have been moved from one
// gateway to another.
TEST_F(KeptPolicy, AnEnvelopeOfAnotherGatewayIsNoPolicy) {
    configure(file_pin(routes.public_key()));
    keep(policy, "https://other.example/api");
    const auto read_back = read();
    ASSERT_TRUE(read_back) << read_back.error().text();
    EXPECT_EQ(*read_back, std::nullopt);

    // Rendering then writes the fleet defaults only.
    policy::RenderInputs inputs;
    inputs.loopback_base_url = "http://127.0.0.1:1";
    inputs.egress_hosts = std::vector<std::string>{"h"};
    const auto values = policy::render_desktop_policy(inputs, env(), layout());
    ASSERT_TRUE(values) << values.error().text();
    const auto timeout = std::ranges::find(*values, "mcpToolTimeoutSec", &policy::ValueEntry::name);
    // Fatal, because the next line dereferences the iterator and the end must not be dereferenced.
    ASSERT_NE(timeout, values->end());
    // The default, not the 900 of the kept section: nothing from the other gateway's policy
    // reaches the values.
    EXPECT_EQ(sync::registry_text(*timeout), "300");
}

// The envelope matches the gateway, but neither the file nor the machine policy pins a key to
// check it with. That has to be an error, because treating it as no policy would silently drop
// signed settings.
TEST_F(KeptPolicy, WithoutAPinTheKeptPolicyIsRefused) {
    configure();
    keep(policy);
    const auto read_back = read();
    ASSERT_FALSE(read_back);
    EXPECT_EQ(read_back.error().text(),
              "invalid policy configuration: desktop_policy: signed manifest has no gateway-bound signing key");
}

TEST_F(KeptPolicy, ASignatureUnderAnotherKeyIsRefused) {
    // A second instance with a key of its own. Its key is pinned for the right gateway, so the pin
    // is found and it is the signature check that fails.
    const testing::ManifestRoutes other;
    configure(file_pin(other.public_key()));
    keep(policy);
    const auto read_back = read();
    ASSERT_FALSE(read_back);
    EXPECT_NE(read_back.error().as<InstallError::Manifest>(), nullptr) << read_back.error().text();

    policy::RenderInputs inputs;
    // Rendering fails as a whole here. It does not fall back to the fleet defaults as it does for
    // an envelope of another gateway.
    EXPECT_FALSE(policy::render_desktop_policy(inputs, env(), layout()));
}

TEST_F(KeptPolicy, AnUnreadableEnvelopeNamesTheMetadataFolder) {
    configure(file_pin(routes.public_key()));
    // Resolves the path only, so the folder has to be created before the write. The broken file is
    // written directly, since keep() can produce only well-formed envelopes.
    const auto metadata = *basedirs::metadata_dir(env());
    fs::create_directories(metadata);
    std::ofstream(metadata / "manifest-envelope.json") << "{not json";
    const auto read_back = read();
    ASSERT_FALSE(read_back);
    // The error names the folder, not the file in it. Only the prefix is compared, which leaves
    // the parser's own wording free to change.
    const auto prefix = fmt::format("read signed Desktop policy {}: ", metadata.string());
    EXPECT_TRUE(read_back.error().text().starts_with(prefix)) << read_back.error().text();
}

}  // namespace
}  // namespace ostrel::install::mdm::desktop_policy
