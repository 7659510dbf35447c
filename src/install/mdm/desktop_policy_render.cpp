/*
 * Turns the signed section into a flat list of named policy values. The section is validated
 * first, then its settings text is parsed and looked up key by key while walking the catalog, so
 * the catalog decides the order and supplies the defaults. Telemetry keys are skipped in that
 * walk; render_telemetry appends them afterwards, taking just the log level and the traces switch
 * from the section and fixing the rest itself.
 */
#include "install/mdm/desktop_policy_render.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ostrel::install::mdm::desktop_policy {

// The size is part of the type the header declares, so adding a key means changing 142 in both
// places. Too many entries fail to compile, but too few leave empty strings at the end. The otlp
// keys are listed although signed_values skips them before its lookup here.
const std::array<std::string_view, 142> kRegisteredSettings = {
    "inferenceCustomHeaders", "inferenceSessionLifetimeSec", "inferenceCredentialHelper",
    "inferenceCredentialHelperWindows", "inferenceCredentialHelperArgs", "inferenceCredentialHelperTtlSec",
    "inferenceCredentialHelperTimeoutSec", "inferenceCredentialHelperSilentRefreshEnabled", "egressProxyUrl",
    "egressProxyPacUrl", "coworkVmIpv6Enabled", "userContentRendererUrl", "inferenceProvider",
    "inferenceCredentialKind", "inferenceAnthropicApiKey", "inferenceBedrockRegion", "inferenceBedrockBaseUrl",
    "inferenceBedrockServiceTier", "inferenceBedrockBearerToken", "inferenceBedrockSsoStartUrl",
    "inferenceBedrockSsoRegion", "inferenceBedrockSsoAccountId", "inferenceBedrockSsoRoleName",
    "inferenceBedrockProfile", "inferenceBedrockAwsDir", "inferenceBedrockAwsCliPath", "inferenceFoundryResource",
    "inferenceFoundryBaseUrl", "inferenceFoundryApiKey", "inferenceFoundryTenantId", "inferenceFoundryClientId",
    "inferenceFoundryAuthFlow", "inferenceGatewayBaseUrl", "inferenceStreamIdleTimeoutSec", "inferenceGatewayApiKey",
    "inferenceGatewayAuthScheme", "inferenceGatewayOidcAuthFlow", "inferenceGatewayOidc", "inferenceIdpAuthFlow",
    "inferenceIdpOidc", "modelDiscoveryEnabled", "modelPrefer1mContext", "inferenceModels", "defaultModelEffort",
    "alwaysStartWithDefaultModel", "inferenceModelPricingEnabled", "inferenceModelPricingMultiplier",
    "inferenceModelPricing", "modelCatalogEnabled", "modelCatalogUrl", "inferenceVertexProjectId",
    "inferenceVertexRegion", "inferenceVertexBaseUrl", "inferenceVertexOAuthClientId",
    "inferenceVertexOAuthClientSecret", "inferenceVertexOAuthScopes", "inferenceVertexOAuthLoginHint",
    "inferenceVertexWorkforceAudience", "inferenceVertexWorkforceUserProject", "inferenceVertexWorkforceAuthFlow",
    "inferenceVertexWorkforceOidc", "inferenceVertexCredentialsFile", "disableDeploymentModeChooser",
    "disableDeepLinkRegistration", "builtinBrowserEnabled", "builtinBrowserDefaultDomainPolicy",
    "builtinBrowserAllowedDomains", "builtinBrowserBlockedDomains", "chatTabEnabled",
    "chatAdvancedFileAnalysisEnabled", "isClaudeCodeForDesktopEnabled", "sshHostAllowlist", "sshClientPath",
    "sshTransport", "coworkTabEnabled", "userPluginMarketplacesEnabled", "userPluginUploadsEnabled",
    "disabledBuiltinTools", "disableBundledSkills", "skillCreationEnabled", "scheduledTasksEnabled",
    "keepAwakeEnabled", "builtinToolPolicy", "autoModeEnabled", "disableBypassPermissionsMode", "toolSearchEnabled",
    "skipWebFetchPreflight", "allowedWorkspaceFolders", "blockReadsOutsideWorkingDirectories",
    "coworkEgressAllowedHosts", "requireCoworkFullVmSandbox", "organizationInstructions", "claudeAiImport",
    "microsoftAuthBroker", "isDesktopExtensionEnabled", "isDesktopExtensionSignatureRequired", "managedMcpServers",
    "mcpPersistentAlwaysAllowEnabled", "mcpScheduledTaskApprovalLifetimeDays", "isLocalDevMcpEnabled",
    "allowedPluginMcpServers", "deniedPluginMcpServers", "mcpToolTimeoutSec", "deploymentOrganizationUuid",
    "disableEssentialTelemetry", "disableNonessentialTelemetry", "disableNonessentialServices", "disableAutoUpdates",
    "autoUpdaterEnforcementHours", "updateViaUpdatesHost", "relaunchEnforcementHours", "configRecheckIntervalMinutes",
    "disableLocalConfigCache", "otlpEndpoint", "otlpProtocol", "otlpHeaders", "otlpAuthMode", "otlpHeadersHelper",
    "otlpResourceAttributes", "otlpDesktopLogLevel", "otlpContentCapture", "otlpTracesEnabled",
    "chatSessionRetentionDays", "coworkSessionRetentionDays", "codeSessionRetentionDays", "sessionRetentionHold",
    "inferenceMaxTokensPerWindow", "inferenceTokenWindowHours", "endUserAttribution", "deploymentDisplayName",
    "deploymentDisplaySubtitle", "disableConfigDeprecationWarnings", "banner", "disableFeatureDiscovery",
    "orgPluginSettings", "allowedPluginMarketplaces", "bootstrapEnabled", "bootstrapUrl", "bootstrapOidc",
    "bootstrapHeaders", "bootstrapHeadersHelper", "trustBootstrapDelivery",
};

namespace {

using policy::Flag;
using policy::Json;
using policy::Text;
using policy::ValueEntry;

constexpr std::string_view kSection = "desktop_policy";

InstallError section_error(json::Error source) {
    return InstallError{InstallError::ConfigJson{std::string(kSection), std::move(source)}};
}

// The section's settings as an object; an absent section or one without settings is empty.
std::expected<json::Value, InstallError> settings_of(const std::optional<Raw>& section) {
    // An empty object spares the callers a separate case: their lookups find nothing and the
    // defaults apply.
    if (!section || !section->settings) return json::Value::object();
    auto settings = json::parse(*section->settings);
    if (!settings) return std::unexpected(section_error(std::move(settings.error())));
    // Text such as "[1]" is valid JSON yet holds no settings by key, and the callers look keys up
    // in the result without testing its type again.
    if (!settings->is_object()) return std::unexpected(section_error(json::invalid_type(*settings, "a map")));
    return std::move(*settings);
}

// Examples: true gives Flag true, the string "info" gives Text without quotes, the number 3600
// gives Text "3600", and arrays, objects and null stay Json.
ValueEntry entry(std::string_view key, const json::Value& value) {
    if (value.is_boolean()) return {std::string(key), Flag{value.get<bool>()}};
    if (value.is_string()) return {std::string(key), Text{value.get<std::string>()}};
    if (value.is_number()) return {std::string(key), Text{value.dump()}};
    return {std::string(key), Json{value}};
}

// The loop runs over the catalog, so a key in `settings` that the catalog lacks would be dropped
// without a word. Callers therefore validate first, which refuses such keys.
std::expected<std::vector<ValueEntry>, InstallError> signed_values(const json::Value& settings,
                                                                   const models::DesktopSettingsCatalog& catalog) {
    std::vector<ValueEntry> values;
    for (const auto& setting : catalog.settings) {
        // Skipping the whole prefix here keeps render_telemetry from adding a second entry under
        // the same name.
        if (setting.key.starts_with("otlp")) continue;
        const auto set = settings.find(setting.key);
        // Points into `settings` or the catalog, both of which outlive the loop. The later tests
        // look at the pointer and not at the value, so a setting of false or 0 still wins over the
        // catalog default.
        const json::Value* value = set != settings.end() ? &*set : nullptr;
        if (!value && setting.default_value) value = &*setting.default_value;
        if (!value) continue;
        // Reached only once a value exists: a catalog setting missing from the list is passed over
        // while it has neither a set value nor a default, and fails the whole render as soon as it
        // has one.
        if (std::ranges::find(kRegisteredSettings, setting.key) == kRegisteredSettings.end())
            return std::unexpected(InstallError{
                InstallError::InvalidConfig{std::string(kSection), fmt::format("unregistered setting {}", setting.key)}});
        values.push_back(entry(setting.key, *value));
    }
    return values;
}

// Gives a pointer because std::expected cannot hold a reference. It refers to the catalog kept for
// the whole process, so callers need not copy it; the error is copied, as the stored result is
// const.
std::expected<const models::DesktopSettingsCatalog*, InstallError> shipped_catalog() {
    const auto& catalog = settings_catalog();
    if (!catalog) return std::unexpected(section_error(catalog.error()));
    return &*catalog;
}

}  // namespace

std::expected<std::vector<ValueEntry>, InstallError> render_signed_settings(const std::optional<Raw>& section) {
    const auto* catalog = TRY(shipped_catalog());
    return render_signed_settings(section, *catalog);
}

// An absent section is validated as version 0 without settings, the one form in which version 0 is
// accepted. It therefore passes and yields the catalog defaults alone.
std::expected<std::vector<ValueEntry>, InstallError> render_signed_settings(
    const std::optional<Raw>& section, const models::DesktopSettingsCatalog& catalog) {
    // The manifest decode already refused a bad section; a section from anywhere else is
    // checked here, so nothing unchecked reaches the policy.
    if (auto valid = validate(section.value_or(Raw{0, std::nullopt}), catalog); !valid)
        return std::unexpected(InstallError{InstallError::DesktopPolicy{std::move(valid.error())}});
    // `validate` returns no parsed form and Raw keeps the settings as text, so they are parsed
    // here.
    const auto settings = TRY(settings_of(section));
    return signed_values(settings, catalog);
}

std::expected<std::vector<ValueEntry>, InstallError> render_telemetry(const policy::RenderInputs& inputs,
                                                                      const std::optional<Raw>& section) {
    auto values = TRY(render_signed_settings(section));
    const auto settings = TRY(settings_of(section));

    // A view into `inputs`, so trimming leaves the input as it was. A base ending in "//" loses
    // both slashes, and exactly one stands before "otel" below.
    std::string_view base = inputs.loopback_base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    // Looked up in `settings` and not in `values`, since signed_values left the otlp keys out.
    const auto level = settings.find("otlpDesktopLogLevel");
    const auto traces = settings.find("otlpTracesEnabled");

    // These three do not consult the section: an otlpEndpoint of its own would have no effect
    // here.
    values.push_back({"otlpEndpoint", Text{fmt::format("{}/otel", base)}});
    values.push_back({"otlpProtocol", Text{"http/protobuf"}});
    values.push_back({"otlpAuthMode", Text{"inference-credential"}});
    // A missing value, or one that is not a string, falls back to "info". The catalog's default
    // for this key is not consulted, and the same goes for otlpTracesEnabled below.
    values.push_back({"otlpDesktopLogLevel",
                      Text{level != settings.end() && level->is_string() ? level->get<std::string>() : "info"}});
    values.push_back(
        {"otlpTracesEnabled", Flag{traces != settings.end() && traces->is_boolean() ? traces->get<bool>() : true}});
    // Written as an explicit empty list, matching the rule that validate applies to the section's
    // own value.
    values.push_back({"otlpContentCapture", Json{json::Value::array()}});
    return values;
}

}  // namespace ostrel::install::mdm::desktop_policy
