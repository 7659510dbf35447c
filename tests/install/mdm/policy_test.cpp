/*
 * Exercises the rendering of the desktop policy: inputs, environment variables and the brand
 * record go in, and an ordered list of named, typed values comes out. The render helper turns that
 * list into names and registry text for comparison, and render_error does the same for failures
 * while checking that the host token is not in the message. Most tests start from the minimal
 * inputs() and change one thing, so a difference in the result can be traced to it. The last group
 * covers the smaller functions for egress hosts, slugs, the authorization header and the recorded
 * slug list.
 */
#include "install/mdm/policy.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/mdm/sync.hpp"
#include "support/log_capture.hpp"

namespace ostrel::install::mdm::policy {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// A distinctive text that can be searched for in messages and logs; a common word could match by
// accident.
constexpr std::string_view kToken = "canary-host-token-7f3a9c";
// Built through the brand, so the tests keep working when the brand's variable prefix changes.
const std::string kEgressVar = brand::env_var("EGRESS_ALLOWED_HOSTS");

// Sets just the address and the token. The optional fields stay unset, which the tests on defaults
// and left-out values rely on.
RenderInputs inputs() {
    RenderInputs in;
    in.loopback_base_url = "http://127.0.0.1:48217";
    in.host_token = std::string(kToken);
    return in;
}

// Variables come from the given map, so a test states each one it depends on.
platform::Environment env(Vars vars = {}) { return platform::Environment(std::move(vars)); }

// Anything that is neither Text nor Flag is called Json, so a further alternative in the variant
// would be reported as Json until it gets a line here.
std::string kind_of(const ValueEntry& entry) {
    if (std::holds_alternative<Text>(entry.value)) return "Text";
    if (std::holds_alternative<Flag>(entry.value)) return "Flag";
    return "Json";
}

// name → registry text, and the names in order.
struct Rendered {
    std::vector<ValueEntry> entries;
    // Keeps order and repeats, both of which the map below would lose.
    std::vector<std::string> names;
    std::map<std::string, std::string> text;
};

// A failure is reported with EXPECT because ASSERT cannot be used in a function that returns a
// value. The caller then gets an empty Rendered, and a later text.at() throws.
Rendered render(const RenderInputs& in, const platform::Environment& e = env(),
                const brand::Brand& b = brand::current()) {
    auto values = render_values(in, std::nullopt, e, b);
    // The error may be read just when there is no value, hence the conditional.
    EXPECT_TRUE(values) << (values ? "" : values.error().text());
    Rendered out;
    if (!values) return out;
    out.entries = *values;
    for (const auto& entry : *values) {
        out.names.push_back(entry.name);
        out.text[entry.name] = sync::registry_text(entry);
    }
    return out;
}

std::string render_error(const RenderInputs& in, const platform::Environment& e = env()) {
    auto values = render_values(in, std::nullopt, e);
    EXPECT_FALSE(values);
    if (values) return "";
    // Placed in the helper so that every failure test also checks for a leaked token.
    EXPECT_EQ(values.error().text().find(kToken), std::string::npos) << values.error().text();
    return values.error().text();
}

TEST(RenderValues, TheValuesInTheirOrderAndKinds) {
    auto in = inputs();
    // Given with x-z first; the expected text below has the headers sorted by name.
    in.custom_headers = {{"x-z", "1"}, {"x-inference-protocol", "claude,openai"}};
    in.organization_uuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // An empty list is not the same as an unset one: it is written as [], while an unset one
    // leaves the value out.
    in.mcp_servers = std::vector<ManagedMcpEntry>{};
    const auto r = render(in);

    // A vector, because the order is part of what is checked. Numbers such as timeouts are carried
    // as Text, switches as Flag, and lists or objects as Json.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"inferenceProvider", "Text"},
        {"inferenceGatewayBaseUrl", "Text"},
        {"inferenceGatewayApiKey", "Text"},
        {"inferenceGatewayAuthScheme", "Text"},
        {"inferenceModels", "Json"},
        {"disableEssentialTelemetry", "Flag"},
        {"disableNonessentialTelemetry", "Flag"},
        {"disableNonessentialServices", "Flag"},
        {"disableDeploymentModeChooser", "Flag"},
        {"isLocalDevMcpEnabled", "Flag"},
        // The fleet defaults of the desktop settings catalog, in catalog order.
        {"inferenceStreamIdleTimeoutSec", "Text"},
        {"modelDiscoveryEnabled", "Flag"},
        {"modelPrefer1mContext", "Flag"},
        {"alwaysStartWithDefaultModel", "Flag"},
        {"chatAdvancedFileAnalysisEnabled", "Flag"},
        {"disableBundledSkills", "Flag"},
        {"builtinToolPolicy", "Json"},
        {"mcpToolTimeoutSec", "Text"},
        {"disableAutoUpdates", "Flag"},
        {"autoUpdaterEnforcementHours", "Text"},
        {"relaunchEnforcementHours", "Text"},
        {"configRecheckIntervalMinutes", "Text"},
        {"otlpEndpoint", "Text"},
        {"otlpProtocol", "Text"},
        {"otlpAuthMode", "Text"},
        {"otlpDesktopLogLevel", "Text"},
        {"otlpTracesEnabled", "Flag"},
        {"otlpContentCapture", "Json"},
        {"coworkEgressAllowedHosts", "Json"},
        {"allowedWorkspaceFolders", "Json"},
        {"inferenceCustomHeaders", "Json"},
        {"deploymentOrganizationUuid", "Text"},
        {"managedMcpServers", "Json"},
    };
    std::vector<std::pair<std::string, std::string>> actual;
    for (const auto& entry : r.entries) actual.emplace_back(entry.name, kind_of(entry));
    EXPECT_EQ(actual, expected);

    // A selection covering each kind. The telemetry endpoint is derived from the loopback address
    // by adding /otel, and flags are spelled true and false.
    const std::map<std::string, std::string> texts = {
        {"inferenceProvider", "gateway"},
        {"inferenceGatewayBaseUrl", "http://127.0.0.1:48217"},
        {"inferenceGatewayApiKey", std::string(kToken)},
        {"inferenceGatewayAuthScheme", "bearer"},
        {"inferenceModels", R"(["claude-sonnet-5[1m]"])"},
        {"disableEssentialTelemetry", "true"},
        {"disableNonessentialServices", "false"},
        {"isLocalDevMcpEnabled", "false"},
        {"inferenceStreamIdleTimeoutSec", "300"},
        {"builtinToolPolicy", R"({"WebSearch":"allow","WebFetch":"allow"})"},
        {"otlpEndpoint", "http://127.0.0.1:48217/otel"},
        {"coworkEgressAllowedHosts", R"(["*"])"},
        {"inferenceCustomHeaders", R"({"x-inference-protocol":"claude,openai","x-z":"1"})"},
        {"deploymentOrganizationUuid", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {"managedMcpServers", "[]"},
    };
    for (const auto& [name, text] : texts) EXPECT_EQ(r.text.at(name), text) << name;

    // Every name a rendering writes is one the program owns, so that reading back and removing
    // the policy finds it.
    for (const auto& name : r.names)
        EXPECT_NE(std::ranges::find(kOwnedValueNames, name), kOwnedValueNames.end()) << name;
}

TEST(RenderValues, OptionalValuesAreLeftOutWhenTheInputsHaveNone) {
    const auto r = render(inputs());
    for (const auto* name : {"inferenceCustomHeaders", "deploymentOrganizationUuid", "managedMcpServers"})
        EXPECT_EQ(r.text.count(name), 0u) << name;
    // The three optional values come after all the others, so without them the last fixed value
    // ends the list.
    EXPECT_EQ(r.names.back(), "allowedWorkspaceFolders");
}

TEST(RenderValues, ModelListText) {
    // Unset, empty and blank text mean the default model, but "[]" is a deliberate empty list and
    // is kept. Valid lists are parsed and written again, which drops the extra blanks.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, R"(["claude-sonnet-5[1m]"])"},
        {"", R"(["claude-sonnet-5[1m]"])"},
        {" \n\t", R"(["claude-sonnet-5[1m]"])"},
        {R"([ "m1", "m2[1m]" ])", R"(["m1","m2[1m]"])"},
        {"[]", "[]"},
    };
    for (const auto& [models, text] : cases) {
        auto in = inputs();
        in.models = models;
        EXPECT_EQ(render(in).text.at("inferenceModels"), text) << models.value_or("<none>");
    }
    // A bare word, a list with a number in it, an object, and a list that is never closed. None of
    // them may fall back to the default.
    for (const auto* bad : {"m1", R"(["m1", 2])", R"({"m1": 1})", "[\"m1\""}) {
        auto in = inputs();
        in.models = bad;
        auto values = render_values(in, std::nullopt, env());
        ASSERT_FALSE(values) << bad;
        const auto* e = values.error().as<InstallError::ConfigJson>();
        ASSERT_NE(e, nullptr) << values.error().text();
        // The key is the name of the policy value, so the message points to the setting at fault.
        EXPECT_EQ(e->key, "inferenceModels");
        EXPECT_TRUE(values.error().text().starts_with("invalid policy configuration: inferenceModels: "))
            << values.error().text();
    }
}

TEST(RenderValues, EgressHostsFromTheBrandVariableOrTheCaller) {
    const std::pair<std::optional<std::string>, std::string> from_variable[] = {
        {std::nullopt, R"(["*"])"},
        {"LoopBack,,x", R"(["127.0.0.1","x"])"},
        {" a.example , loopback ,b ", R"(["a.example","127.0.0.1","b"])"},
        {"\xff\xfe", R"(["*"])"},  // not UTF-8: as if unset
    };
    for (const auto& [value, text] : from_variable) {
        Vars vars;
        // Added conditionally, since a variable that is absent is a different case from one that
        // is set but empty.
        if (value) vars.emplace(kEgressVar, *value);
        EXPECT_EQ(render(inputs(), env(vars)).text.at("coworkEgressAllowedHosts"), text) << value.value_or("<unset>");
    }
    // A variable that is set but names no host is an error, not a reason to use the ["*"] default,
    // which would allow every host. The message quotes the text untrimmed.
    EXPECT_EQ(render_error(inputs(), env({{kEgressVar, " , , "}})), R"(egress allow-list " , , " names no host)");

    // The caller's list wins over the variable and is used as given.
    auto in = inputs();
    in.egress_hosts = std::vector<std::string>{"LoopBack", "y"};
    EXPECT_EQ(render(in, env({{kEgressVar, "x"}})).text.at("coworkEgressAllowedHosts"), R"(["LoopBack","y"])");
    // An empty list from the caller is refused too, instead of being taken as "not given".
    in.egress_hosts = std::vector<std::string>{};
    EXPECT_EQ(render_error(in), R"(egress allow-list "" names no host)");
}

TEST(RenderValues, WorkspaceFoldersFollowTheBrandRecord) {
    // Works on a copy, so the brand seen by other tests does not change.
    brand::Brand named = brand::current();
    named.workspace_folder = "Acme Work";
    // A named folder adds two entries ahead of the home folder, itself and its Drive subfolder,
    // and is the one selected by default.
    EXPECT_EQ(render(inputs(), env(), named).text.at("allowedWorkspaceFolders"),
              R"([{"path":"~/Acme Work","isDefaultSelected":true},)"
              R"({"path":"~/Acme Work/Drive","isDefaultSelected":false},)"
              R"({"path":"~","isDefaultSelected":false}])");

    brand::Brand none = brand::current();
    // Without a name the home folder is the sole entry, and it is still not preselected.
    none.workspace_folder = "";
    EXPECT_EQ(render(inputs(), env(), none).text.at("allowedWorkspaceFolders"),
              R"([{"path":"~","isDefaultSelected":false}])");
}

TEST(RenderValues, OrganizationUuidMustBeHyphenated) {
    // Both cases of hex digits are accepted, and the text is written as given, not lowered.
    for (const auto* good : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
        auto in = inputs();
        in.organization_uuid = good;
        EXPECT_EQ(render(in).text.at("deploymentOrganizationUuid"), good);
    }
    // These are other spellings of a UUID, a digit that is not hex, and an empty text. The one
    // with its last hyphen moved to the end keeps the right length and number of hyphens, so the
    // positions must be checked as well.
    for (const auto* bad : {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", "67e5504410b1426f9247bb680e5fe0c8",
                            "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0cg",
                            "67e55044-10b1-426f-9247bb680e5fe0c8-", ""}) {
        auto in = inputs();
        in.organization_uuid = bad;
        EXPECT_EQ(render_error(in),
                  fmt::format("invalid policy configuration: deploymentOrganizationUuid: {} is not a hyphenated UUID", bad));
    }
}

TEST(RenderValues, ManagedMcpServersCarryTheHostTokenAndTheirToolPolicy) {
    auto in = inputs();
    // docs has no tool decisions, so its object must have no toolPolicy key. The second server
    // lists its tools out of order to show that they are written sorted.
    in.mcp_servers = std::vector<ManagedMcpEntry>{
        {"docs", "http://127.0.0.1:48217/mcp/docs", {}},
        {"jira-cloud-eu", "http://127.0.0.1:48217/mcp/jira-cloud-eu", {{"list", "allow"}, {"delete", "blocked"}}},
    };
    // Doubled braces are literal ones for fmt, and {0} puts the same token into both headers.
    EXPECT_EQ(render(in).text.at("managedMcpServers"),
              fmt::format(R"([{{"name":"docs","url":"http://127.0.0.1:48217/mcp/docs","transport":"http",)"
                          R"("headers":{{"Authorization":"Bearer {0}"}}}},)"
                          R"({{"name":"jira-cloud-eu","url":"http://127.0.0.1:48217/mcp/jira-cloud-eu",)"
                          R"("transport":"http","headers":{{"Authorization":"Bearer {0}"}},)"
                          R"("toolPolicy":{{"delete":"blocked","list":"allow"}}}}])",
                          kToken));
}

TEST(RenderValues, TheHostTokenStaysOutOfEveryFailureAndLogLine) {
    // Must exist before the first rendering, or the events of that call would be missed.
    testing::LogCapture log;
    auto servers = inputs();
    servers.mcp_servers = std::vector<ManagedMcpEntry>{{"s", "http://127.0.0.1:1/mcp/s", {{"a", "allow"}}}};
    // A successful rendering puts the token into a header, so its log lines need checking as much
    // as those of the failures.
    EXPECT_FALSE(render(servers).entries.empty());
    // Every failure the inputs can cause, each with the canary token in place.
    auto models = inputs();
    models.models = "[1]";
    auto uuid = inputs();
    uuid.organization_uuid = "x";
    auto egress = inputs();
    egress.egress_hosts = std::vector<std::string>{};
    // render_error searches each message for the token; the loop below does the same for the log
    // events.
    for (const auto& in : {models, uuid, egress}) EXPECT_FALSE(render_error(in).empty());
    for (const auto& event : log.events()) {
        EXPECT_EQ(event.message.find(kToken), std::string::npos);
        for (const auto& [name, value] : event.fields) EXPECT_EQ(value.find(kToken), std::string::npos) << name;
    }
}

TEST(PolicyNames, EgressHostListText) {
    // loopback is replaced when it is the whole item, so loopback.example and loopbacks pass
    // through unchanged.
    const std::pair<std::string_view, std::vector<std::string>> cases[] = {
        {"a", {"a"}},
        {"LOOPBACK", {"127.0.0.1"}},
        {"loopback.example, loopbacks", {"loopback.example", "loopbacks"}},
        {",a,,b,", {"a", "b"}},
        {"\u00a0a\u2003", {"a"}},  // Unicode blanks are trimmed too
    };
    for (const auto& [text, hosts] : cases) EXPECT_EQ(parse_egress_hosts(text), hosts) << text;
    // The error carries the original text, blanks included, which is what lets the rendering quote
    // it in its own message.
    for (const auto* none : {"", ",", " , , ", "\t"})
        EXPECT_EQ(parse_egress_hosts(none), std::unexpected(std::string(none))) << none;
}

TEST(PolicyNames, SlugsAndTheAuthorizationHeader) {
    // Runs of other characters shrink to one hyphen and outer ones are cut, while an underscore is
    // kept. "!!!" leaves nothing, so a fixed name stands in for an empty slug.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"  My Server!! (EU) ", "my-server-eu"},
        {"!!!", "mcp-server"},
        {"GitHub_2", "github_2"},
    };
    for (const auto& [name, slug] : cases) EXPECT_EQ(mcp_server_slug(name), slug) << name;

    // The value is passed through as it is; the Bearer prefix has to be supplied by the caller.
    EXPECT_EQ(authorization_header("Bearer t"), (std::map<std::string, std::string>{{"Authorization", "Bearer t"}}));
}

TEST(PolicyNames, RecordedReadsBothFormsAndWritesTheObject) {
    // Slugs keep their stored order and unknown keys are ignored, whereas a missing slugs key or a
    // plain string in its place is an error.
    EXPECT_EQ(json::read_text<Recorded>(R"({"slugs": ["b", "a"], "other": 1})"), (Recorded{{"b", "a"}}));
    EXPECT_EQ(json::read_text<Recorded>(R"([["x"]])"), (Recorded{{"x"}}));
    EXPECT_FALSE(json::read_text<Recorded>("{}"));
    EXPECT_FALSE(json::read_text<Recorded>(R"({"slugs": "a"})"));

    json::Value out;
    to_json(out, Recorded{{"b", "a"}});
    EXPECT_EQ(out.dump(), R"({"slugs":["b","a"]})");
}

}  // namespace
}  // namespace ostrel::install::mdm::policy
