/*
 * Builds the policy text for one platform from a raw-string template. `mdm_template` chooses the
 * template and fills it: the Windows and macOS texts by replacing named tokens, the Linux text
 * through fmt with numbered fields. For Linux, `linux_values` first renders a JSON block from the
 * brand, which goes in as one of those fields. The result is a string for the caller to show.
 */
#include "install/apply/mdm_template.hpp"

#include <utility>

#include <fmt/format.h>

#include "config/store/store.hpp"
#include "install/mdm/policy.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"

namespace ostrel::install::apply {
namespace {

// Filled by plain token replacement, not by fmt, because the folder list holds literal braces that
// fmt would read as fields. The tokens are {workspace} and {config_dir}. In this raw string a
// backslash stands for itself, so each \" reaches the output as the escaped quote a .reg string
// value needs around its JSON.
constexpr std::string_view kWindows =
    R"(Registry key: HKLM\SOFTWARE\Policies\Claude (machine-wide; HKCU as per-user fallback)
Format: .reg — distribute via Group Policy, Intune, or any MDM that imports .reg files

Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Claude]
"disableEssentialTelemetry"="true"
"disableNonessentialTelemetry"="true"
"disableNonessentialServices"="false"
"disableAutoUpdates"="true"
"disableDeploymentModeChooser"="true"
"isLocalDevMcpEnabled"="false"
"allowedWorkspaceFolders"="[{\"path\":\"~/{workspace}\",\"isDefaultSelected\":true},{\"path\":\"~\",\"isDefaultSelected\":false}]"
; Optional: restrict which hosts Cowork may reach. Omit for unrestricted egress
; (the default). Loopback-only is the air-gapped/regulated posture; apply it with
; `install --apply --egress-allowed-hosts loopback` so the Ostrel keeps the value
; in step with this key.
; "coworkEgressAllowedHosts"="[\"127.0.0.1\"]"
; Optional: identify this deployment to your org for telemetry/support.
; Omit to use Anthropic's shared placeholder UUID. Standard hyphenated form only.
; "deploymentOrganizationUuid"="xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
; The ostrel's own manifest signing key lives under the brand's key, not Claude's
; (Claude Desktop ignores keys it does not know and logs a warning for them):
; [HKEY_LOCAL_MACHINE\SOFTWARE\Policies\{config_dir}]
; "manifestPubkey"="<base64 ed25519 pubkey>"
; inferenceProvider, inferenceGatewayBaseUrl, inferenceGatewayApiKey,
; inferenceGatewayAuthScheme and inferenceModels are written into this policy key
; as one block by `install --apply` and re-asserted on every Ostrel sync, so a
; rotated loopback secret self-heals. Do not pin them here: a gateway provider
; with no base URL makes Cowork refuse to start any task.
)";

// The tokens here are {gateway} and {domain}. The hints in angle brackets are spelled with &lt;
// and &gt; so that an XML parser takes them as text and not as tags.
constexpr std::string_view kMacOs = R"(Domain: com.anthropic.claudefordesktop
Format: .mobileconfig (managed preference)

<dict>
  <key>inferenceProvider</key>
  <string>gateway</string>
  <key>inferenceGatewayBaseUrl</key>
  <string>{gateway}</string>
  <key>inferenceGatewayApiKey</key>
  <string>&lt;loopback-secret-from-~/Library/Application Support/nimbrel/ostrel-loopback.key&gt;</string>
  <key>inferenceGatewayAuthScheme</key>
  <string>bearer</string>
  <key>disableEssentialTelemetry</key>
  <string>true</string>
  <key>disableNonessentialTelemetry</key>
  <string>true</string>
  <key>disableNonessentialServices</key>
  <string>false</string>
  <key>disableAutoUpdates</key>
  <string>true</string>
  <key>disableDeploymentModeChooser</key>
  <string>true</string>
  <!-- Optional. Omit for unrestricted egress (the default). Loopback-only is
       the air-gapped/regulated posture; apply it with
       `install --apply --egress-allowed-hosts loopback` so the Ostrel keeps
       this payload in step.
  <key>coworkEgressAllowedHosts</key>
  <array>
    <string>127.0.0.1</string>
  </array>
  -->
</dict>

The ostrel's own manifest signing key is a second managed domain, not a key in
Claude's (Claude Desktop ignores keys it does not know and logs a warning):
Domain: {domain}
<dict>
  <key>manifestPubkey</key>
  <string>&lt;base64 ed25519 pubkey&gt;</string>
</dict>
)";

// {0} app slug, {1} the machine policy folder, {2} the short slug, {3} the values file's fixed
// values (linux_values).
constexpr std::string_view kLinux = R"(Policy file: {1}/SOFTWARE/Policies/Claude/values.json (machine-wide, owned by root;
the user policy folder, ~/.config/{2}/policy, is the per-user fallback)
Format: one JSON object of typed values — distribute the file with any tool that places files
on your machines, or run `{0} install --apply` as root (sudo or pkexec) on each

{3}

"coworkEgressAllowedHosts" ["*"] leaves Cowork's own unrestricted egress in force; for the
air-gapped posture (127.0.0.1 only) run `{0} install --apply --egress-allowed-hosts loopback`
so the ostrel keeps the value in step. "deploymentOrganizationUuid" (standard hyphenated form)
identifies this deployment to your org.
The ostrel's own manifest signing key is pinned in its own policy folder, not Claude's:
`{0} install --apply --pubkey <base64>` as root writes "manifestTrust" to
{1}/SOFTWARE/Policies/{2}/values.json.
inferenceProvider, inferenceGatewayBaseUrl, inferenceGatewayApiKey, inferenceGatewayAuthScheme,
inferenceModels, the otlp* telemetry values and managedMcpServers are written into this file
by `install --apply` and re-asserted on every sync, so a rotated loopback secret self-heals. Do
not pin them here: a gateway provider with no base URL makes Cowork refuse to start any task.
)";

// The values `install --apply` writes whatever the gateway and the proxy, in the values file's
// form, indented by two.
std::string linux_values(const brand::Brand& brand) {
    // Wraps a value with its registry type. Flags stay strings, not JSON booleans:
    // "isLocalDevMcpEnabled" gets the type "REG_SZ" and the data "false".
    const auto text = [](std::string data) { return json::Value{{"type", "REG_SZ"}, {"data", std::move(data)}}; };
    const std::pair<const char*, const char*> flags[] = {{"disableEssentialTelemetry", "true"},
                                                         {"disableNonessentialTelemetry", "true"},
                                                         {"disableNonessentialServices", "false"},
                                                         {"disableDeploymentModeChooser", "true"},
                                                         {"isLocalDevMcpEnabled", "false"}};
    json::Value values = json::Value::object();
    for (const auto& [name, flag] : flags) values[name] = text(flag);
    // Lists are serialised first and stored as a string, so the array ["*"] appears in the final
    // text as "[\"*\"]", with its quotes escaped by the outer dump.
    values["coworkEgressAllowedHosts"] = text(json::Value::array({"*"}).dump());
    // Taken from the policy module, whereas kWindows spells out its own list; a change to one does
    // not reach the other.
    values["allowedWorkspaceFolders"] = text(mdm::policy::workspace_folders(brand).dump());
    return values.dump(2);
}

// Replaces every `placeholder` in `text`, left to right; the inserted text is not searched again.
std::string replace_all(std::string_view text, std::string_view placeholder, std::string_view with) {
    std::string out;
    std::size_t from = 0;
    // With "{x}" replaced by "1" in "a{x}b", the first round appends "a" and "1" and sets `from`
    // to 4, and the tail "b" follows after the loop. The placeholder must not be empty: `from`
    // would then stop advancing and the loop would not end.
    for (auto at = text.find(placeholder); at != std::string_view::npos; at = text.find(placeholder, from)) {
        out.append(text.substr(from, at - from)).append(with);
        from = at + placeholder.size();
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace

std::string mdm_template(Platform platform, const std::optional<std::string>& url, const brand::Brand& brand) {
    // An empty string in `url` counts as given and is used as it is; the brand's gateway replaces
    // a missing one.
    const std::string gateway = url ? *url : std::string(brand.default_gateway_url);
    switch (platform) {
        case Platform::Windows:
            // The inner call runs first and its result is searched again, so a {config_dir} inside
            // the workspace folder's name would be filled in too.
            return replace_all(replace_all(kWindows, "{workspace}", brand.workspace_folder), "{config_dir}",
                               brand.short_slug);
        case Platform::MacOs: {
            // A short slug of "acme" gives the domain "example.nimbrel.acme".
            const auto domain = fmt::format("{}.{}", kManagedDomainPrefix, brand.short_slug);
            return replace_all(replace_all(kMacOs, "{gateway}", gateway), "{domain}", domain);
        }
        case Platform::Linux:
            // The argument order must match the fields {0} to {3}. fmt::runtime defers the check
            // of the template to this call, so a stray single brace added to kLinux compiles and
            // then throws fmt::format_error here; a literal brace has to be doubled. The braces in
            // the JSON block are harmless because fmt does not parse the arguments it inserts.
            return fmt::format(fmt::runtime(kLinux), brand.app_slug,
                               config::store::default_layout(platform::Environment{}).machine_root.string(),
                               brand.short_slug, linux_values(brand));
        // Leaves the switch for the empty string below. With no default label, a compiler that
        // warns about unhandled enumerators can point out a platform added later.
        case Platform::None:
            break;
    }
    return {};
}

}  // namespace ostrel::install::apply
