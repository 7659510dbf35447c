/*
 * Builds the ordered list of named policy values from the render inputs, the signed desktop
 * policy, the environment and the brand. render_desktop_policy reads the signed policy and hands
 * it to render_values, which calls the small helpers for models, egress hosts, workspace folders
 * and MCP servers. The first failure ends the rendering, so a caller gets a full list or an error,
 * not a partial list. The slug function and the JSON form of Recorded stand apart from that path
 * and serve the record of written MCP entries.
 */
#include "install/mdm/policy.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "identifiers/text.hpp"
#include "identifiers/uuid.hpp"
#include "install/mdm/desktop_policy_read.hpp"
#include "install/mdm/desktop_policy_render.hpp"

namespace ostrel::install::mdm::policy {

namespace {

using identifiers::ascii_iequals;

// Parsing into a vector of strings and building the JSON anew lets only an array of texts through.
// Blank text such as "  " gives the one default model, while "[]" is not blank and so does not
// bring the default in.
std::expected<json::Value, InstallError> models_value(const std::optional<std::string>& text) {
    if (!text || identifiers::is_blank(*text)) return json::Value::array({kDefaultModel});
    auto ids = json::read_text<std::vector<std::string>>(*text);
    if (!ids) return std::unexpected(InstallError{InstallError::ConfigJson{"inferenceModels", std::move(ids.error())}});
    return json::Value(*ids);
}

// The sources are tried in order: the inputs, the environment variable, then "*" when the variable
// is unset. A list given in the inputs ends the search even when it is empty, and is then an
// error; falling through could turn "no hosts" into every host. Likewise a variable holding only
// "," fails in parse_egress_hosts and does not become "*".
std::expected<std::vector<std::string>, InstallError> egress_hosts(const RenderInputs& inputs,
                                                                  const platform::Environment& env,
                                                                  const brand::Brand& brand) {
    if (inputs.egress_hosts) {
        if (inputs.egress_hosts->empty()) return std::unexpected(InstallError{InstallError::Egress{""}});
        return *inputs.egress_hosts;
    }
    const auto text = env.get(brand::env_var("EGRESS_ALLOWED_HOSTS", brand));
    if (!text || !identifiers::is_valid_utf8(*text)) return std::vector<std::string>{"*"};
    auto hosts = parse_egress_hosts(*text);
    if (!hosts) return std::unexpected(InstallError{InstallError::Egress{std::move(hosts.error())}});
    return std::move(*hosts);
}

// The length and hyphen tests come before the parse and settle the written form: 32 bare hex
// digits, or a UUID in braces at 38 characters, are turned down without reaching parse_uuid.
std::expected<void, InstallError> check_organization_uuid(std::string_view text) {
    if (text.size() == 36 && std::ranges::count(text, '-') == 4 && identifiers::parse_uuid(text)) return {};
    return std::unexpected(InstallError{
        InstallError::InvalidConfig{"deploymentOrganizationUuid", fmt::format("{} is not a hyphenated UUID", text)}});
}

// Each entry carries the same bearer token, so the returned JSON holds the host token in clear and
// must stay out of logs and error texts. An empty tool policy leaves "toolPolicy" out instead of
// writing an empty object.
json::Value mcp_servers_value(const std::vector<ManagedMcpEntry>& servers, std::string_view host_token) {
    const auto authorization = fmt::format("Bearer {}", host_token);
    auto list = json::Value::array();
    for (const auto& server : servers) {
        json::Value entry;
        entry["name"] = server.id;
        entry["url"] = server.url;
        entry["transport"] = "http";
        entry["headers"] = authorization_header(authorization);
        if (!server.tool_policy.empty()) entry["toolPolicy"] = server.tool_policy;
        list.push_back(std::move(entry));
    }
    return list;
}

}  // namespace

// For a workspace folder "Work" the result is "~/Work" (selected), "~/Work/Drive" and "~". Without
// one, "~" is the only entry and nothing is selected by default.
json::Value workspace_folders(const brand::Brand& brand) {
    auto folders = json::Value::array();
    const auto folder = [](std::string path, bool selected) {
        json::Value entry;
        entry["path"] = std::move(path);
        entry["isDefaultSelected"] = selected;
        return entry;
    };
    if (!brand.workspace_folder.empty()) {
        const auto base = fmt::format("~/{}", brand.workspace_folder);
        folders.push_back(folder(base, true));
        folders.push_back(folder(base + "/Drive", false));
    }
    folders.push_back(folder("~", false));
    return folders;
}

std::expected<std::vector<ValueEntry>, InstallError> render_values(const RenderInputs& inputs,
                                                                   const std::optional<desktop_policy::Raw>& signed_policy,
                                                                   const platform::Environment& env,
                                                                   const brand::Brand& brand) {
    auto models = TRY(models_value(inputs.models));
    std::vector<ValueEntry> values{
        {"inferenceProvider", Text{"gateway"}},
        {"inferenceGatewayBaseUrl", Text{inputs.loopback_base_url}},
        {"inferenceGatewayApiKey", Text{inputs.host_token}},
        {"inferenceGatewayAuthScheme", Text{"bearer"}},
        {"inferenceModels", Json{std::move(models)}},
        {"disableEssentialTelemetry", Flag{true}},
        {"disableNonessentialTelemetry", Flag{true}},
        {"disableNonessentialServices", Flag{false}},
        {"disableDeploymentModeChooser", Flag{true}},
        {"isLocalDevMcpEnabled", Flag{false}},
    };
    // The telemetry values are appended after the fixed switches; the order of the pushes in this
    // function is the order of the result.
    auto settings = TRY(desktop_policy::render_telemetry(inputs, signed_policy));
    std::ranges::move(settings, std::back_inserter(values));

    auto hosts = TRY(egress_hosts(inputs, env, brand));
    values.push_back({"coworkEgressAllowedHosts", Json{json::Value(std::move(hosts))}});
    values.push_back({"allowedWorkspaceFolders", Json{workspace_folders(brand)}});
    if (!inputs.custom_headers.empty())
        values.push_back({"inferenceCustomHeaders", Json{json::Value(inputs.custom_headers)}});
    if (inputs.organization_uuid) {
        // The check runs before the push, and the text is then passed on as given, without
        // changing its letter case.
        TRY(check_organization_uuid(*inputs.organization_uuid));
        values.push_back({"deploymentOrganizationUuid", Text{*inputs.organization_uuid}});
    }
    // Presence decides here, not size: an empty server list is still written, as [], while an
    // absent one leaves the value out.
    if (inputs.mcp_servers)
        values.push_back({"managedMcpServers", Json{mcp_servers_value(*inputs.mcp_servers, inputs.host_token)}});
    return values;
}

std::expected<std::vector<ValueEntry>, InstallError> render_desktop_policy(const RenderInputs& inputs) {
    const platform::Environment env;
    return render_desktop_policy(inputs, env, config::store::default_layout(env));
}

std::expected<std::vector<ValueEntry>, InstallError> render_desktop_policy(const RenderInputs& inputs,
                                                                           const platform::Environment& env,
                                                                           const config::store::StoreLayout& layout,
                                                                           const brand::Brand& brand) {
    // The signed policy is read first, so its failure is reported before any fault in the inputs.
    const auto signed_policy = TRY(desktop_policy::read_signed_policy(env, layout));
    return render_values(inputs, signed_policy, env, brand);
}

// The caller supplies the scheme as well: mcp_servers_value passes "Bearer " followed by the
// token.
std::map<std::string, std::string> authorization_header(std::string_view value) {
    return {{"Authorization", std::string(value)}};
}

std::expected<std::vector<std::string>, std::string> parse_egress_hosts(std::string_view text) {
    std::vector<std::string> hosts;
    std::string_view rest = text;
    while (true) {
        const auto comma = rest.find(',');
        // When no comma is left, `comma` is npos and substr takes the whole remainder, so the last
        // piece needs no case of its own.
        const auto piece = identifiers::trim_unicode(rest.substr(0, comma));
        if (ascii_iequals(piece, "loopback")) hosts.emplace_back("127.0.0.1");
        else if (!piece.empty()) hosts.emplace_back(piece);
        // This exit must stay ahead of remove_prefix: npos + 1 wraps to 0, which would remove
        // nothing and repeat the last piece forever.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (hosts.empty()) return std::unexpected(std::string(text));
    return hosts;
}

// "Café  1!" becomes "caf-1": both bytes of "é" and the two spaces form one run, written as a
// single "-" when "1" arrives, and the "!" is never followed by a kept byte. The mapping is not
// one to one, since "A b" and "a-b" both give "a-b".
std::string mcp_server_slug(std::string_view name) {
    std::string slug;
    slug.reserve(name.size());
    bool pending_separator = false;
    for (const char c : name) {
        const bool upper = c >= 'A' && c <= 'Z';
        const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!upper && !kept) {
            // A separator is only remembered here and written before the next kept byte. Requiring
            // a non-empty slug drops leading ones, and one still pending at the end is never
            // written.
            pending_separator = !slug.empty();
            continue;
        }
        if (pending_separator) slug.push_back('-');
        pending_separator = false;
        slug.push_back(upper ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return slug.empty() ? std::string("mcp-server") : slug;
}

// The JSON library reads the inner name and value pair as an object member, so an empty record
// still gives {"slugs": []}.
void to_json(json::Value& out, const Recorded& recorded) { out = json::Value{{"slugs", recorded.slugs}}; }

std::expected<Recorded, json::Error> json_read(const json::Value& v, json::Tag<Recorded>) {
    const auto f = TRY(json::Fields::open(v, "Recorded", {"slugs"}));
    // "slugs" is required, so an object without it is an error and read_mcp_sidecar does not take
    // it for an empty record.
    auto slugs = TRY(f.required<std::vector<std::string>>("slugs"));
    return Recorded{std::move(slugs)};
}

}  // namespace ostrel::install::mdm::policy
