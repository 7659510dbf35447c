/*
 * Puts the program's provider, model and policies into OpenCode's user configuration, takes them
 * out again and reports how the present state compares with the expected one. generate_profile
 * exports a file that install_profile reads, deletes and merges into the user's JSON. Installing
 * and removing share the strip functions, since an install first takes out the program's earlier
 * values. The token has its own file, which the configuration only names. profile_keys and probe
 * flatten expected and actual settings through one key table. Where an administrator's
 * configuration has the provider, only the token is installed and compared.
 */
#include "integration/opencode/profile.hpp"

#include <algorithm>
#include <chrono>
#include <ranges>
#include <system_error>

#include <fmt/format.h>

#include "fsutil/files.hpp"
#include "identifiers/text.hpp"
#include "install/mdm/mcp_sidecar.hpp"
#include "integration/app_launch/lookup.hpp"
#include "integration/host_app/probe.hpp"
#include "integration/opencode/managed_resources.hpp"
#include "integration/opencode/paths.hpp"
#include "integration/opencode/version.hpp"
#include "integration/reapply.hpp"
#include "proxy/secret.hpp"
#include "sysproc.hpp"

namespace ostrel::integration::opencode {

namespace {

namespace fs = std::filesystem;
using sync::manifest::Policy;
using sync::manifest::PolicyAction;
using sync::manifest::PolicyEffect;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kPackage = "aisdk:@ai-sdk/openai-compatible";
constexpr std::string_view kDesktopFragment = "@opencodedesktop";

// Dotted paths that walk() follows through the configuration. The token's key must stay last: with
// an administrator's configuration, profile_keys and probe take only last(1) of this table. Its
// value is never read from the user's file but put in by add_token_fingerprint.
constexpr std::array<ProfileKey, 9> kProfileKeys = {{
    {"providers.nimbrel.package", SettingClass::Plain},
    {"providers.nimbrel.name", SettingClass::Plain},
    {"providers.nimbrel.settings.baseURL", SettingClass::BaseUrl},
    {"providers.nimbrel.settings.headers.x-inference-protocol", SettingClass::Plain},
    {"providers.nimbrel.settings.apiKey", SettingClass::Plain},
    {"providers.nimbrel.models", SettingClass::Models},
    {"model", SettingClass::Models},
    {"policies", SettingClass::Plain},
    {kTokenSetting, SettingClass::ApiKey},
}};

HostAppError io_failure(io::Error error) { return HostAppError{HostAppError::Io{std::move(error)}}; }

HostAppError invalid_data(std::string message) {
    return io_failure(io::error(io::ErrorKind::InvalidData, std::move(message)));
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Through a link, changing only what differs from the file's present content and keeping the
// user's mode; a new file private and pretty with two-space indentation and a trailing line
// feed. The config names the token file, and auth.json holds OpenCode's own keys.
std::expected<void, io::Error> write_json_file(const fs::path& path, const json::Value& value) {
    auto written = reapply::write_json_atomic(path, value, "\n");
    if (written) return {};
    // An I/O failure keeps its own kind; any other failure to apply the value is reported as
    // InvalidData with its text.
    if (const auto* io = written.error().as<reapply::ApplyError::Io>()) return std::unexpected(io->source);
    return std::unexpected(io::error(io::ErrorKind::InvalidData, written.error().text()));
}

// Writes the object back, or deletes the file when nothing is left of it.
std::expected<void, HostAppError> write_or_delete(const fs::path& path, const json::Value& object) {
    auto done = object.empty() ? fsutil::remove_file_if_exists(path) : write_json_file(path, object);
    if (!done) return std::unexpected(io_failure(std::move(done).error()));
    return {};
}

// Removes `key` from `object` when `strip` leaves the object under it empty.
template <class Strip>
void strip_under(json::Value& object, std::string_view key, Strip strip) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_object()) return;
    strip(*found);
    // An object that was already empty before the strip goes too, so "providers": {} does not
    // survive an install or a removal.
    if (found->empty()) object.erase(found);
}

std::expected<std::vector<std::string>, HostAppError> owned_mcp_names(const fs::path& user_config) {
    // The record's path is derived from the user configuration's path, so callers pass the very
    // file they are about to edit.
    auto names = install::mdm::policy::read_mcp_sidecar(install::mdm::policy::mcp_sidecar_path(user_config));
    if (!names) return std::unexpected(io_failure(io::other(names.error().text())));
    return std::move(*names);
}

// Moves `key` of `object` back behind the key that preceded it in `before`, so a value that
// install takes out and puts back keeps its place in the user's file.
void restore_place(json::Value& object, const json::Value& before, std::string_view key) {
    // A key that is new to the file stays where it was added, and a key that is gone stays gone.
    if (!object.contains(key) || !before.contains(key)) return;
    std::optional<std::string> predecessor;
    // Finds the nearest earlier key that still exists. With before = {a, model, b} and object =
    // {a, b, model}, the predecessor is "a" and the result is {a, model, b}. If "a" has been
    // removed as well, there is no predecessor and the key goes first.
    for (const auto& [name, value] : before.items()) {
        if (name == key) break;
        if (object.contains(name)) predecessor = name;
    }
    json::Value placed = json::Value::object();
    if (!predecessor) placed[std::string(key)] = object[std::string(key)];
    for (auto& [name, value] : object.items()) {
        if (name == key) continue;
        placed[name] = value;
        if (name == predecessor) placed[std::string(key)] = object[std::string(key)];
    }
    object = std::move(placed);
}

bool has_provider(const json::Value& config) {
    if (!config.is_object()) return false;
    // Accepts both the present member "providers" and the older "provider", so an administrator's
    // file in either form counts.
    for (const auto* key : {"providers", "provider"})
        if (auto found = config.find(key); found != config.end() && found->is_object() && found->contains(kProviderName))
            return true;
    return false;
}

// A managed candidate's text without "//" comment lines, as JSON.
std::optional<json::Value> read_commented_json(const fs::path& path) {
    auto text = fsutil::read_to_string_if_exists(path);
    // An unreadable file, a missing one and, below, one that does not parse all give nothing, so
    // managed_provider_source passes over such a candidate without an error.
    if (!text || !*text) return std::nullopt;
    std::string kept;
    for (const auto line : std::views::split(std::string_view(without_bom(**text)), '\n')) {
        const std::string_view view(line.begin(), line.end());
        const auto first = view.find_first_not_of(" \t\r");
        // Only lines that begin with "//" after blanks are dropped. A "//" further along a line
        // stays, which keeps a URL inside a value whole.
        if (first != std::string_view::npos && view.substr(first).starts_with("//")) continue;
        kept.append(view);
        kept += '\n';
    }
    auto parsed = json::parse(kept, json::kLastWinsEverywhere);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Returns a pointer into root, valid only while root is left unchanged, or null as soon as a part
// is missing or its parent is not an object. The split is on every dot, so a member whose own name
// has a dot cannot be reached.
const json::Value* walk(const json::Value& root, std::string_view dotted) {
    const json::Value* at = &root;
    for (const auto part : std::views::split(dotted, '.')) {
        if (!at->is_object()) return nullptr;
        auto found = at->find(std::string_view(part.begin(), part.end()));
        if (found == at->end()) return nullptr;
        at = &*found;
    }
    return at;
}

std::string value_text(const json::Value& value) {
    if (value.is_string()) return value.get<std::string>();
    // An object is reduced to its sorted member names: models {"b": …, "a": …} become "a, b". The
    // order in the file therefore does not matter, and neither does a change inside a model's
    // entry, such as its limit.
    if (value.is_object()) {
        std::vector<std::string> names;
        for (const auto& [name, member] : value.items()) names.push_back(name);
        std::ranges::sort(names);
        std::string joined;
        for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
        return joined;
    }
    // Arrays are printed whole, so for "policies" the order of elements and of their members is
    // part of the text. own_policy returns the program's own form to make the member order match.
    return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::optional<std::string> read_token(const fs::path& path) {
    auto text = fsutil::read_to_string_if_exists(path);
    // A token file that cannot be read is treated like one that does not exist: the probe then has
    // no token setting.
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
}

// One of the program's two policies, by value (the order of a policy's members does not
// matter), in the form the program writes it.
std::optional<json::Value> own_policy(const json::Value& element) {
    // nlohmann::json keeps object members sorted by name, so converting both sides makes the
    // comparison blind to member order. An additional member makes the policy unequal, and it then
    // counts as the user's.
    for (const auto& policy : provider_policies())
        if (json::Value canonical(policy); nlohmann::json(canonical) == nlohmann::json(element)) return canonical;
    return std::nullopt;
}

// The user's own policies stay beside the program's and never make the profile stale: the
// probe sees only the program's, in the order the file has them.
void judge_own_policies_only(json::Value& config) {
    auto policies = config.find("policies");
    if (policies == config.end() || !policies->is_array()) return;
    // When the array holds none of the program's policies the setting becomes an empty array
    // instead of disappearing, so the probe still collects a value for it, "[]".
    json::Value own = json::Value::array();
    for (const auto& element : *policies)
        if (auto canonical = own_policy(element)) own.push_back(std::move(*canonical));
    *policies = std::move(own);
}

std::uint64_t now_unix() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

std::string_view without_bom(std::string_view text) {
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    return text;
}

void to_json(json::Value& out, const ModelLimit& limit) {
    out = json::Value::object();
    out["context"] = limit.context;
    out["output"] = limit.output;
}

// An absent name or limit is left out rather than written as null; the other printers below treat
// their optional and empty members the same way.
void to_json(json::Value& out, const ModelEntry& entry) {
    out = json::Value::object();
    out["modelID"] = entry.model_id;
    if (entry.name) out["name"] = *entry.name;
    if (entry.limit) out["limit"] = *entry.limit;
}

void to_json(json::Value& out, const ProviderSettings& settings) {
    out = json::Value::object();
    out["baseURL"] = settings.base_url;
    out["apiKey"] = settings.api_key;
    if (!settings.headers.empty()) out["headers"] = settings.headers;
}

void to_json(json::Value& out, const Provider& provider) {
    out = json::Value::object();
    out["name"] = provider.name;
    out["package"] = provider.package;
    out["settings"] = provider.settings;
    if (!provider.models.empty()) out["models"] = provider.models;
}

void to_json(json::Value& out, const OpenCodeConfig& config) {
    out = json::Value::object();
    out["$schema"] = config.schema;
    if (config.model) out["model"] = *config.model;
    if (config.update) out["update"] = *config.update;
    if (config.share) out["share"] = *config.share;
    if (!config.providers.empty()) out["providers"] = config.providers;
    if (!config.policies.empty()) out["policies"] = config.policies;
}

// The denial of every provider comes first and the exception for the program's own after it.
// own_policy recognises exactly these values, so after a change here policies installed in the
// earlier form would count as the user's and no longer be removed.
std::array<Policy, 2> provider_policies() {
    return {Policy{PolicyEffect::Deny, PolicyAction::ProviderUse, "*"},
            Policy{PolicyEffect::Allow, PolicyAction::ProviderUse, std::string(kProviderName)}};
}

OpenCodeConfig render_config(const reapply::RenderedInputs& inputs, const platform::Environment& env) {
    OpenCodeConfig config{std::string(kSchemaUrl), std::nullopt, "disable", "disabled", {}, {}};
    std::string_view base = inputs.base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    // The apiKey setting is a "{file:…}" reference to the token file, not the token itself. The
    // path comes from env, so the profile has to be installed under the same environment for the
    // reference to match the file install_profile writes.
    Provider provider{std::string(kProviderName), std::string(kPackage),
                      ProviderSettings{fmt::format("{}/v1", base), fmt::format("{{file:{}}}", token_path(env).string()),
                                       inputs.extra_headers},
                      {}};
    for (const auto& model : inputs.models) {
        ModelEntry entry{model, std::nullopt, std::nullopt};
        if (auto name = inputs.model_names.find(model); name != inputs.model_names.end()) entry.name = name->second;
        if (auto limit = inputs.model_limits.find(model); limit != inputs.model_limits.end())
            entry.limit = ModelLimit{limit->second.context_window, limit->second.max_output_tokens};
        provider.models[model] = std::move(entry);
    }
    config.providers[std::string(kProviderName)] = std::move(provider);
    const auto policies = provider_policies();
    config.policies.assign(policies.begin(), policies.end());
    // The default counts only when it is among the offered models. With models [a, b], default b
    // gives "nimbrel/b", while default c or no default gives "nimbrel/a"; without models the
    // member is left out.
    if (inputs.default_model && std::ranges::find(inputs.models, *inputs.default_model) != inputs.models.end())
        config.model = fmt::format("{}/{}", kProviderName, *inputs.default_model);
    else if (!inputs.models.empty()) config.model = fmt::format("{}/{}", kProviderName, inputs.models.front());
    return config;
}

std::expected<json::Value, io::Error> read_user_config(const fs::path& path) {
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return std::unexpected(std::move(text).error());
    // A missing file and a blank one both read as an empty object, so an install can start from
    // nothing. Anything else must parse to an object, because callers write the result back over
    // the file. The credential store is read through here too.
    if (!*text) return json::Value::object();
    const auto body = without_bom(**text);
    if (is_blank(body)) return json::Value::object();
    auto parsed = json::parse(body, json::kLastWinsEverywhere);
    if (!parsed)
        return std::unexpected(io::error(io::ErrorKind::InvalidData,
                                         fmt::format("parse {}: {}", path.string(), parsed.error().text())));
    if (!parsed->is_object())
        return std::unexpected(io::error(io::ErrorKind::InvalidData,
                                         fmt::format("{} is not a JSON object; refusing to overwrite", path.string())));
    return std::move(*parsed);
}

// Takes out what install_profile puts in, and leaves everything else. It has to run before new
// values are merged, or the program's policies would pile up with each install.
void strip_own_values(json::Value& config) {
    if (!config.is_object()) return;
    strip_under(config, "providers", [](json::Value& providers) { providers.erase(kProviderName); });
    // The slash belongs to the prefix: "nimbrel/a" is removed, but a model of a provider called
    // "nimbrel-x" is the user's and stays.
    if (auto model = config.find("model");
        model != config.end() && model->is_string() && model->get_ref<const std::string&>().starts_with("nimbrel/"))
        config.erase(model);
    if (auto policies = config.find("policies"); policies != config.end() && policies->is_array()) {
        json::Value kept = json::Value::array();
        // Policies are matched by value, so one the user wrote that equals a policy of the program
        // is taken out as well. Moving the elements is fine because the old array is erased or
        // replaced right after.
        for (auto& element : *policies)
            if (!own_policy(element)) kept.push_back(std::move(element));
        if (kept.empty()) config.erase(policies);
        else *policies = std::move(kept);
    }
}

// Removes the values of the older configuration form: the singular "provider", the provider filter
// and the MCP entries named in the program's record. MCP entries outside that record are the
// user's and stay.
void strip_legacy_values(json::Value& config, std::span<const std::string> owned_mcp_names) {
    if (!config.is_object()) return;
    strip_under(config, "provider", [](json::Value& providers) { providers.erase(kProviderName); });
    // Goes only when the list is exactly the program's provider. A list with other names beside it
    // is left untouched, the program's name included.
    if (auto enabled = config.find("enabled_providers"); enabled != config.end() &&
                                                         *enabled == json::Value::array({std::string(kProviderName)}))
        config.erase(enabled);
    strip_under(config, "mcp", [&](json::Value& mcp) {
        for (const auto& name : owned_mcp_names) mcp.erase(name);
    });
}

std::expected<bool, HostAppError> remove_from_user_config(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return false;
    auto config = read_user_config(path);
    if (!config) return std::unexpected(io_failure(std::move(config).error()));
    // The copy lets the function tell whether stripping changed anything. An untouched file is not
    // rewritten, and the false result tells remove_profile that there was nothing here to remove.
    const auto before = *config;
    auto owned = owned_mcp_names(path);
    if (!owned) return std::unexpected(std::move(owned).error());
    strip_legacy_values(*config, *owned);
    strip_own_values(*config);
    if (*config == before) return false;
    if (auto written = write_or_delete(path, *config); !written) return std::unexpected(std::move(written).error());
    return true;
}

std::expected<bool, HostAppError> forget_stored_credential(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return false;
    auto store = read_user_config(path);
    if (!store) return std::unexpected(io_failure(std::move(store).error()));
    // read_user_config guarantees an object, so erasing by key is valid and returns how many
    // members went. Other providers' credentials stay, and write_or_delete removes the store when
    // this was its last entry.
    if (store->erase(std::string(kProviderName)) == 0) return false;
    if (auto written = write_or_delete(path, *store); !written) return std::unexpected(std::move(written).error());
    return true;
}

std::optional<fs::path> managed_provider_source(const platform::Environment& env) {
    const auto folder = managed_config_dir(env);
    if (!folder) return std::nullopt;
    const auto user_config = config_path(env);
    for (const auto* name : {"opencode.json", "opencode.jsonc"}) {
        const auto candidate = *folder / name;
        std::error_code ec;
        // The managed folder may be the user's own, and the user's file must not pass for the
        // administrator's. equivalent() sees through links but fails when a file does not exist;
        // the comparison of normalised paths covers that case.
        if (fs::equivalent(candidate, user_config, ec) || candidate.lexically_normal() == user_config.lexically_normal())
            continue;
        if (auto parsed = read_commented_json(candidate); parsed && has_provider(*parsed)) return candidate;
    }
    return std::nullopt;
}

void add_token_fingerprint(json::Value& config, const std::optional<std::string>& token) {
    if (!config.is_object() || !token) return;
    // Puts in a fingerprint so that the token itself never reaches the collected settings.
    // Trimming first makes a token with a trailing line feed equal to the same token without one.
    // The member lives only in the copy being compared: neither caller writes that configuration
    // to disk.
    config[std::string(kProviderName)] = {{"token", proxy::secret::fingerprint(identifiers::trim_unicode(*token))}};
}

std::span<const ProfileKey> all_profile_keys() { return kProfileKeys; }

std::vector<SettingValue> collect_setting_values(const json::Value& config, std::string_view source,
                                                 std::span<const ProfileKey> keys) {
    std::vector<SettingValue> values;
    // A key that is not in the configuration is skipped, so the result can be shorter than the
    // table; it keeps the table's order.
    for (const auto& key : keys)
        if (const auto* value = walk(config, key.key))
            values.push_back(SettingValue{std::string(key.key), value_text(*value), std::string(source)});
    return values;
}

std::expected<std::vector<ExpectedSetting>, HostAppError> profile_keys(const reapply::RenderedInputs& inputs,
                                                                        const platform::Environment& env) {
    json::Value config = json::Value::object();
    std::span<const ProfileKey> keys = kProfileKeys;
    // With an administrator's configuration nothing is rendered: config stays empty until the
    // fingerprint is added, and the token is the only setting expected.
    if (managed_provider_source(env)) {
        keys = keys.last(1);
    } else {
        try {
            config = render_config(inputs, env);
        } catch (const json::Value::exception& ex) {
            return std::unexpected(invalid_data(ex.what()));
        }
    }
    add_token_fingerprint(config, inputs.api_key);
    std::vector<ExpectedSetting> expected;
    for (auto& value : collect_setting_values(config, kRenderedSource, keys))
        expected.push_back(ExpectedSetting{std::move(value.key), std::move(value.value), SettingClass::Plain});
    // Replaces the Plain set above with the class from the table. The lookup cannot fail, because
    // each collected key came from that same table.
    for (auto& setting : expected)
        setting.cls = std::ranges::find(kProfileKeys, std::string_view(setting.key), &ProfileKey::key)->cls;
    std::ranges::sort(expected, {}, &ExpectedSetting::key);
    return expected;
}

std::expected<GeneratedProfile, HostAppError> generate_profile(const reapply::RenderedInputs& inputs,
                                                               const platform::Environment& env) {
    std::string text;
    try {
        // This document holds the token in plain text, unlike the configuration inside it, which
        // only refers to the token file. install_profile therefore deletes the export as soon as
        // it has read it.
        const json::Value document = {{"token", inputs.api_key}, {"config", render_config(inputs, env)}};
        text = document.dump(2);
    } catch (const json::Value::exception& ex) {
        return std::unexpected(invalid_data(ex.what()));
    }
    auto path = write_profile_file(kOpenCodeProfilePrefix, ".json", text, env);
    if (!path) return std::unexpected(io_failure(std::move(path).error()));
    // The profile's id is the one in its file name.
    auto id = path->stem().string().substr(kOpenCodeProfilePrefix.size() + 1);
    return GeneratedProfile{path->string(), text.size(), new_profile_uuids().first, std::move(id)};
}

std::expected<void, HostAppError> install_profile(const fs::path& profile, const platform::Environment& env) {
    // Only probed here and judged further down, once the export has been deleted, so a refusal
    // does not leave the token lying in that file.
    const auto probe = version::probe_version(env);
    auto text = fsutil::read_to_string_if_exists(profile);
    if (!text) return std::unexpected(io_failure(std::move(text).error()));
    if (!*text)
        return std::unexpected(io_failure(io::error(io::ErrorKind::NotFound, fmt::format("{} not found", profile.string()))));
    auto document = json::parse(**text);
    // Gives null when the document did not parse or is not an object, so both members can be
    // looked up before the parse error is reported.
    const auto member = [&](std::string_view key) -> const json::Value* {
        if (!document || !document->is_object()) return nullptr;
        auto found = document->find(key);
        return found == document->end() ? nullptr : &*found;
    };
    const auto* token = member("token");
    const auto* generated = member("config");
    if (!document) return std::unexpected(invalid_data(fmt::format("parse {}: {}", profile.string(), document.error().text())));
    if (!token || !token->is_string() || !generated)
        return std::unexpected(invalid_data(fmt::format("{}: missing field `{}`", profile.string(),
                                                        !token || !token->is_string() ? "token" : "config")));
    // The export file holds the token: it goes before anything else is written.
    if (auto removed = fsutil::remove_file_if_exists(profile); !removed)
        return std::unexpected(io_failure(std::move(removed).error()));
    // An OpenCode too old for the format would lose a working set-up of the user's to a config it
    // cannot read: refused before anything of its own changes.
    if (const auto* found = std::get_if<version::Version>(&probe))
        if (!version::supported(found->version))
            return std::unexpected(invalid_data(version::too_old_text(found->version)));

    const auto token_file = token_path(env);
    const auto& token_text = token->get_ref<const std::string&>();
    // The token file is private itself; the user's own config folder keeps its mode, and only a
    // folder made here is private.
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(token_file.parent_path(), ec)))
        if (auto made = fsutil::create_private_dir_all(token_file.parent_path()); !made)
            return std::unexpected(io_failure(std::move(made).error()));
    if (auto written = fsutil::write_private_file(token_file, token_text); !written)
        return std::unexpected(io_failure(std::move(written).error()));
    // The written token is checked before the stored credential is forgotten below, so a failure
    // up to here leaves that credential in place.
    if (auto checked = fsutil::verify_written(token_file, token_text); !checked)
        return std::unexpected(io_failure(std::move(checked).error()));
    if (auto forgotten = forget_stored_credential(auth_store_path(env)); !forgotten)
        return std::unexpected(std::move(forgotten).error());

    const auto user_config = config_path(env);
    if (managed_provider_source(env)) {
        // The administrator's configuration supplies the provider, so values from an earlier
        // install come out of the user's file and only the token file is kept up to date.
        if (auto removed = remove_from_user_config(user_config); !removed) return std::unexpected(std::move(removed).error());
        return {};
    }
    if (!generated->is_object()) return std::unexpected(invalid_data("generated OpenCode profile is not a JSON object"));
    auto config = read_user_config(user_config);
    if (!config) return std::unexpected(io_failure(std::move(config).error()));
    auto owned = owned_mcp_names(user_config);
    if (!owned) return std::unexpected(std::move(owned).error());
    // Copied before stripping, because restore_place needs the original key order to put the
    // values back where they were.
    const auto before = *config;
    strip_legacy_values(*config, *owned);
    strip_own_values(*config);

    // Of the generated configuration only providers, model and policies are carried over; its
    // schema, update and share members do not reach the user's file. Providers are merged by name,
    // so others the user has set up stay.
    if (auto providers = generated->find("providers"); providers != generated->end() && providers->is_object()) {
        auto& target = (*config)["providers"];
        // operator[] adds a missing member as null, which is turned into an object to be filled.
        if (target.is_null()) target = json::Value::object();
        if (target.is_object())
            for (const auto& [name, provider] : providers->items()) target[name] = provider;
    }
    // Replaces whatever model the user had chosen, even one of another provider. When the profile
    // has no model, such a choice stays.
    if (auto model = generated->find("model"); model != generated->end()) (*config)["model"] = *model;
    if (auto policies = generated->find("policies"); policies != generated->end() && policies->is_array()) {
        // The program's policies go first and the user's follow in their order. Since
        // strip_own_values has already run, a file with [deny, allow, U] is down to [U] here and
        // comes out as [deny, allow, U] again, without duplicates.
        json::Value merged = *policies;
        if (auto user = config->find("policies"); user != config->end() && user->is_array())
            for (const auto& element : *user) merged.push_back(element);
        (*config)["policies"] = std::move(merged);
    }
    // What was taken out and put back keeps its place: installing twice gives the same file.
    for (const auto* key : {"providers", "model", "policies"}) restore_place(*config, before, key);
    if (auto written = write_json_file(user_config, *config); !written)
        return std::unexpected(io_failure(std::move(written).error()));
    return {};
}

std::expected<RemovalOutcome, HostAppError> remove_profile(const platform::Environment& env) {
    const auto user_config = config_path(env);
    // Each step stops the removal when it fails, and what earlier steps removed stays removed.
    // Calling again is possible, because a part that is already gone is not an error.
    auto config_changed = remove_from_user_config(user_config);
    if (!config_changed) return std::unexpected(std::move(config_changed).error());
    const auto token_file = token_path(env);
    std::error_code ec;
    // Asked before the file is removed, and without following links, so a link whose target is
    // missing still counts as a token that was there.
    const bool had_token = fs::exists(fs::symlink_status(token_file, ec));
    if (auto removed = fsutil::remove_file_if_exists(token_file); !removed)
        return std::unexpected(io_failure(std::move(removed).error()));
    auto auth_changed = forget_stored_credential(auth_store_path(env));
    if (!auth_changed) return std::unexpected(std::move(auth_changed).error());
    // Clearing the managed resources can fail the removal, but it has no say in the outcome below,
    // which rests on the configuration, the token file and the stored credential.
    if (auto cleared = managed_resources::clear(env); !cleared) {
        const auto* io = cleared.error().as<sync::ApplyError::Io>();
        return std::unexpected(io_failure(io::error(io ? io->source.kind : io::ErrorKind::Other, cleared.error().text())));
    }
    if (*config_changed || had_token || *auth_changed) return RemovalOutcome{RemovalOutcome::Removed{user_config.string()}};
    return RemovalOutcome{RemovalOutcome::NothingPresent{}};
}

HostAppSnapshot probe(const HostApp& adapter, const ProfileFacts& facts, ProcessClass processes,
                      InstalledState installed, const platform::Environment& env) {
    HostAppSnapshot snapshot;
    snapshot.host_id = adapter.kind();
    snapshot.display_name = std::string(adapter.display_name());
    snapshot.app_installed = installed;

    const auto token = read_token(token_path(env));
    std::vector<SettingValue> values;
    std::optional<std::string> issue;
    // The user's configuration is not read in this case: the one setting collected is the token's
    // fingerprint, reported with the administrator's file as its source.
    if (auto managed = managed_provider_source(env)) {
        json::Value config = json::Value::object();
        add_token_fingerprint(config, token);
        values = collect_setting_values(config, managed->string(), std::span(kProfileKeys).last(1));
        snapshot.profile_source = managed->string();
    } else {
        const auto user_config = config_path(env);
        auto text = fsutil::read_to_string_if_exists(user_config);
        if (!text) {
            issue = fmt::format("{}: {}", user_config.string(), text.error().text());
        } else if (!*text) {
            // Without opencode.json there are no settings to collect. That is reported as an issue
            // only when an opencode.jsonc exists, since the user's settings may then be in a file
            // the program does not read.
            std::error_code ec;
            if (fs::exists(jsonc_path(env), ec))
                issue = fmt::format("{}: opencode.jsonc present; the ostrel reads opencode.json only",
                                    user_config.string());
        } else if (auto config = json::parse(without_bom(**text), json::kLastWinsEverywhere); !config) {
            issue = fmt::format("{}: {}", user_config.string(), config.error().text());
        } else {
            // Both adjustments change only the parsed copy and must come before the settings are
            // collected from it.
            add_token_fingerprint(*config, token);
            judge_own_policies_only(*config);
            values = collect_setting_values(*config, user_config.string(), kProfileKeys);
            snapshot.profile_source = user_config.string();
        }
    }

    ActualSettings actual;
    for (const auto& value : values) actual[value.key] = value.value;
    // A placeholder that each branch below replaces. A failure to get the inputs or the expected
    // settings is handed on as text to profile_state, so the probe still returns a snapshot.
    std::expected<std::vector<ExpectedSetting>, std::string> expected = std::unexpected(std::string());
    if (!facts.inputs) expected = std::unexpected(facts.inputs.error().text());
    else if (auto keys = adapter.profile_keys(reapply::render_inputs_for(*facts.inputs, adapter.profile_kind())))
        expected = std::move(*keys);
    else expected = std::unexpected(keys.error().text());
    // Has to come before the two lines below, which move the values and the issue out.
    snapshot.profile_state = profile_state(values.size(), actual, expected, issue);
    for (auto& value : values) snapshot.profile_keys.emplace_back(std::move(value.key), std::move(value.value));
    snapshot.probe_error = std::move(issue);

    if (auto found = sysproc::find_processes("opencode", {kDesktopFragment})) {
        // The Desktop class keeps the processes whose `outside` is false, any other class those
        // where it is true, so a process is never listed for both.
        const bool want_desktop = processes == ProcessClass::Desktop;
        for (const auto& process : *found)
            if (process.outside != want_desktop) snapshot.host_processes.push_back(process.label);
        // Set only when the process search worked; after a failed search host_running keeps its
        // initial value instead of claiming that nothing runs.
        snapshot.host_running = snapshot.host_processes.empty() ? HostRunning::NotRunning : HostRunning::Running;
    }
    snapshot.probed_at_unix = now_unix();
    snapshot.update_needs_approval = false;
    return snapshot;
}

}  // namespace ostrel::integration::opencode
