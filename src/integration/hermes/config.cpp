/*
 * Renders the program's provider settings as YAML, merges them into the user's config.yaml and
 * takes them out again. Installing goes through a fixed chain: read and check both YAML files,
 * write the token to .env, record the user's model choice, strip the old values, merge the new
 * ones, write. Removal runs the other way and uses that record to put the user's model back.
 * Whether model.provider names the program's provider decides, throughout, whose model choice it
 * is. The probe and the expected settings share one key table and one text conversion, so their
 * results can be compared directly.
 */
#include "integration/hermes/config.hpp"

#include <algorithm>
#include <array>
#include <ranges>
#include <system_error>

#include <fmt/format.h>

#include "fsutil/files.hpp"
#include "integration/hermes/env_file.hpp"
#include "integration/reapply.hpp"
#include "json/host_object.hpp"
#include "proxy/secret.hpp"

namespace ostrel::integration::hermes {

namespace {

namespace fs = std::filesystem;
using yaml::Node;

constexpr std::string_view kConfigFile = "config.yaml";
// The values the user may have had before an install. remember_model and put_back_model both turn
// the dot into a slash for the record's keys, "model.default" becoming "model/default", so the two
// conversions must stay alike.
constexpr std::array<std::string_view, 2> kModelKeys = {"model.provider", "model.default"};

// The YAML keys of the profile, with how a probe compares each.
struct ProfileKey {
    std::string_view path;
    SettingClass cls;
};
// Sorted by path, and profile_keys hands the entries on in this order. The paths spell out the
// value of kProviderName, as do those in render_profile, while strip_own_values uses the constant:
// change them together, or an installed entry would no longer be found and stripped.
constexpr std::array<ProfileKey, 5> kProfileKeys = {{
    {"model.default", SettingClass::Models},
    {"model.provider", SettingClass::Plain},
    {"providers.nimbrel-gateway.api_mode", SettingClass::Plain},
    {"providers.nimbrel-gateway.base_url", SettingClass::BaseUrl},
    {"providers.nimbrel-gateway.key_env", SettingClass::Plain},
}};

// Splits at every dot before quotes are dropped, so a key that itself contains a dot cannot be
// addressed. For example, providers."nimbrel-gateway".base_url gives the three segments providers,
// nimbrel-gateway and base_url.
std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> out;
    for (const auto part : std::views::split(path, '.')) {
        std::string segment(part.begin(), part.end());
        std::erase(segment, '"');
        out.push_back(std::move(segment));
    }
    return out;
}

// The node at a dotted path through mappings; none when a step is missing or not a mapping.
const Node* lookup(const Node& root, std::string_view path) {
    const Node* at = &root;
    for (const auto& segment : segments(path)) {
        if (!at->is_mapping()) return nullptr;
        at = at->find(segment);
        if (!at) return nullptr;
    }
    return at;
}

// True for empty text as well, since find_first_not_of then finds nothing.
bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

HostAppError io_failure(io::Error error) { return HostAppError{HostAppError::Io{std::move(error)}}; }

// The mapping under `key`, taking `key` out of `parent` when `strip` leaves it empty.
template <class Strip>
void strip_under(Node& parent, std::string_view key, Strip strip) {
    auto* child = parent.find(key);
    if (!child || !child->is_mapping()) return;
    strip(*child);
    // Emptiness is tested whatever `strip` did, so a mapping that was already empty before the
    // call is dropped too.
    if (child->entries.empty()) parent.erase(key);
}

}  // namespace

// A mismatch can only be met before the first mapping is created, because everything below a new
// mapping is new as well. That is why a failed call leaves the tree as it was.
std::expected<void, reapply::ForeignShape> set_yaml_path(Node& root, std::string_view path, Node value) {
    const auto parts = segments(path);
    Node* at = &root;
    // Holds the path of the node `at` points to. With "providers.nimbrel-gateway.base_url" and a
    // string under "providers", the first pass sets it to "providers", and the second finds the
    // string and reports that path.
    std::string walked;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!at->is_mapping())
            return std::unexpected(reapply::ForeignShape{std::string(kConfigFile), walked.empty() ? "<root>" : walked,
                                                         std::string(yaml::kind_name(*at)), "a mapping"});
        if (i + 1 == parts.size()) {
            at->set(parts[i], std::move(value));
            return {};
        }
        auto* next = at->find(parts[i]);
        at = next ? next : &at->set(parts[i], Node::mapping());
        walked += walked.empty() ? parts[i] : "." + parts[i];
    }
    // Reached only for an empty path, which has no segments; nothing is set.
    return {};
}

// Keys found only in `target` survive at every depth. Merging {model: {provider: p}} into {a: 1,
// model: {x: 2}} gives {a: 1, model: {x: 2, provider: p}}; had model been a string, the whole
// mapping would have replaced it.
void merge_mapping(Node& target, const Node& source) {
    for (const auto& entry : source.entries) {
        auto same = std::ranges::find(target.entries, entry.key, &yaml::Entry::key);
        auto* existing = same == target.entries.end() ? nullptr : &same->value;
        if (existing && existing->is_mapping() && entry.value.is_mapping()) merge_mapping(*existing, entry.value);
        else if (existing) *existing = entry.value;
        else target.entries.push_back(entry);
    }
}

void strip_own_values(Node& config) {
    if (!config.is_mapping()) return;
    // Just the program's entry goes. Other providers stay, and they also keep the "providers" key
    // from being dropped.
    strip_under(config, "providers", [](Node& providers) { providers.erase(kProviderName); });
    // The model choice is ours only while it names our provider; the user's own stays.
    strip_under(config, "model", [](Node& model) {
        const auto* provider = model.find("provider");
        if (!provider || !provider->is_string() || provider->text != kProviderName) return;
        model.erase("provider");
        model.erase("default");
    });
}

// A config whose model does not use the program's provider holds the user's own choice: it goes
// into the record before the profile replaces it.
std::expected<void, io::Error> remember_model(const Node& config, const fs::path& config_path, const fs::path& record) {
    const auto* provider = lookup(config, "model.provider");
    // On a repeated install the config already holds the program's own model. Stopping here keeps
    // that from being recorded over the user's earlier choice.
    if (provider && provider->is_string() && provider->text == kProviderName) return {};
    auto replaced = TRY(reapply::read_replaced(record));
    // The copy lets an unchanged record be detected below, so the record file is not written when
    // there was nothing new to remember.
    const auto before = replaced;
    for (const auto key : kModelKeys) {
        const auto* value = lookup(config, key);
        if (!value || !value->is_string()) continue;
        std::string slashed(key);
        std::ranges::replace(slashed, '.', '/');
        reapply::remember_replaced(replaced, config_path.string(), slashed, value->text);
    }
    if (replaced == before) return {};
    return reapply::write_replaced(record, replaced);
}

// While the model still names the program's provider, the user's own choice that it replaced
// (`kept`, keys as remember_model records them) goes back in its place and the rest of ours goes;
// a model the user has since changed is theirs and stays.
void put_back_model(Node& config, const json::Value& kept) {
    // Must run before strip_own_values, which would erase both model keys while the provider is
    // still the program's. Once the user's provider is back, that function leaves the model alone.
    auto* model = config.is_mapping() ? config.find("model") : nullptr;
    const auto* provider = model && model->is_mapping() ? model->find("provider") : nullptr;
    // Tested once, ahead of the loop: its first pass already replaces or erases model.provider, so
    // a test inside would skip model.default.
    if (!provider || !provider->is_string() || provider->text != kProviderName) return;
    for (const auto key : kModelKeys) {
        std::string slashed(key);
        std::ranges::replace(slashed, '.', '/');
        // The part after the dot: "model.default" has its dot at index 5, so the substring from 6
        // is "default".
        const auto leaf = key.substr(key.find('.') + 1);
        const auto* value = json::member(kept, slashed);
        // A key without a recorded string is erased rather than left with the program's value. If
        // neither was recorded and model held nothing else, it ends up empty and strip_own_values
        // then drops it.
        if (value && value->is_string()) model->set(leaf, Node::string(value->get<std::string>()));
        else model->erase(leaf);
    }
}

std::expected<void, io::Error> write_config(const fs::path& path, const Node& config) {
    auto text = yaml::write(config);
    if (!text) return std::unexpected(io::error(io::ErrorKind::InvalidData, std::move(text).error()));
    // No secret is declared because config.yaml carries just the name of the key variable; the
    // token itself is in .env.
    return reapply::write_host_file(path, *text, reapply::Secret::None);
}

// Success does not mean a mapping: a YAML list parses as well. A caller that goes on to edit the
// result has to check it with foreign_root first.
std::expected<Node, io::Error> parse_config(std::string_view text) {
    if (is_blank(text)) return Node::mapping();
    return yaml::parse(text);
}

std::optional<reapply::ForeignShape> foreign_root(const Node& config, const fs::path& path) {
    if (config.is_mapping()) return std::nullopt;
    return reapply::ForeignShape{path.string(), "<root>", "not a mapping", "a mapping"};
}

std::expected<std::string, io::Error> render_profile(const reapply::RenderedInputs& inputs) {
    // Trailing slashes are cut so that adding "/v1" gives exactly one: "host//" becomes "host" and
    // then "host/v1".
    auto base = inputs.base_url;
    while (base.ends_with('/')) base.pop_back();
    Node profile = Node::mapping();
    // Fresh mappings on every path: these cannot meet a foreign value.
    (void)set_yaml_path(profile, "model.provider", Node::string(std::string(kProviderName)));
    (void)set_yaml_path(profile, "providers.nimbrel-gateway.base_url", Node::string(base + "/v1"));
    (void)set_yaml_path(profile, "providers.nimbrel-gateway.api_mode", Node::string("chat_completions"));
    (void)set_yaml_path(profile, "providers.nimbrel-gateway.key_env", Node::string(std::string(kApiKeyVariable)));
    // With models a and b, a default of b gives b and a default of c gives a. With no models the
    // key is left out even when a default is set, since the default cannot be found in the list.
    std::optional<std::string> model;
    if (inputs.default_model && std::ranges::find(inputs.models, *inputs.default_model) != inputs.models.end())
        model = inputs.default_model;
    else if (!inputs.models.empty()) model = inputs.models.front();
    if (model) (void)set_yaml_path(profile, "model.default", Node::string(*model));
    profile.set(kTokenProfileKey, Node::string(inputs.api_key));
    auto text = yaml::write(profile);
    if (!text) return std::unexpected(io::error(io::ErrorKind::InvalidData, std::move(text).error()));
    return std::move(*text);
}

// Renders the profile and parses it back instead of listing values by hand, so the expected text
// passes through the same to_text as the text read_settings takes from config.yaml. Without a
// model, model.default is missing and the result has 5 settings instead of 6.
std::expected<std::vector<ExpectedSetting>, HostAppError> profile_keys(const reapply::RenderedInputs& inputs) {
    auto text = render_profile(inputs);
    if (!text) return std::unexpected(io_failure(std::move(text).error()));
    auto profile = yaml::parse(*text);
    if (!profile) return std::unexpected(io_failure(std::move(profile).error()));
    std::vector<ExpectedSetting> keys;
    for (const auto& key : kProfileKeys)
        if (const auto* value = lookup(*profile, key.path))
            keys.push_back(ExpectedSetting{std::string(key.path), yaml::to_text(*value), key.cls});
    // Given as a fingerprint, to match what read_settings reports, so the comparison never needs
    // the token itself.
    keys.push_back(ExpectedSetting{std::string(kEnvSetting), proxy::secret::fingerprint(inputs.api_key),
                                   SettingClass::ApiKey});
    return keys;
}

std::expected<void, HostAppError> install_profile(const fs::path& profile_path, const fs::path& home) {
    auto profile_text = fsutil::read_to_string_if_exists(profile_path);
    if (!profile_text) return std::unexpected(io_failure(std::move(profile_text).error()));
    if (!*profile_text)
        return std::unexpected(io_failure(io::error(io::ErrorKind::NotFound, fmt::format("{} not found", profile_path.string()))));
    auto profile = yaml::parse(**profile_text);
    if (!profile) return std::unexpected(io_failure(std::move(profile).error()));
    if (!profile->is_mapping())
        return std::unexpected(io_failure(
            io::error(io::ErrorKind::InvalidData, fmt::format("{} is not a YAML mapping", profile_path.string()))));
    // The token key is erased even when its value is not a string, so it cannot reach config.yaml
    // through the merge. Without a string token, .env is left alone.
    std::optional<std::string> token;
    if (auto* value = profile->find(kTokenProfileKey)) {
        if (value->is_string()) token = value->text;
        profile->erase(kTokenProfileKey);
    }

    // config.yaml is checked before .env is touched, so a refusal leaves both as they were.
    const auto config_path = home / kConfigFile;
    // A missing file counts as empty text and so as an empty mapping; the write at the end then
    // creates it.
    auto config_text = fsutil::read_to_string_if_exists(config_path);
    if (!config_text) return std::unexpected(io_failure(std::move(config_text).error()));
    auto config = parse_config(config_text->value_or(""));
    if (!config) return std::unexpected(io_failure(std::move(config).error()));
    if (auto foreign = foreign_root(*config, config_path))
        return std::unexpected(HostAppError{HostAppError::ForeignValue{std::move(*foreign)}});

    // If the check itself fails, exists returns false and creation is tried, whose own error is
    // then reported.
    std::error_code ec;
    if (!fs::exists(home, ec))
        if (auto made = fsutil::create_private_dir_all(home); !made) return std::unexpected(io_failure(made.error()));
    if (token)
        if (auto written = write_api_key(home / ".env", *token); !written)
            return std::unexpected(io_failure(written.error()));
    // Runs before the strip and merge because they overwrite the values it reads. The record is
    // also on disk before config.yaml changes, so the user's choice is not lost if the last write
    // fails.
    if (auto kept = remember_model(*config, config_path, home / reapply::kReplacedRecord); !kept)
        return std::unexpected(io_failure(kept.error()));
    // Merging alone never deletes. Without this step, a model.default from an earlier install
    // would stay behind when the new profile has none.
    strip_own_values(*config);
    merge_mapping(*config, *profile);
    if (auto written = write_config(config_path, *config); !written) return std::unexpected(io_failure(written.error()));
    return {};
}

std::expected<RemovalOutcome, HostAppError> remove_profile(const fs::path& home) {
    const auto config_path = home / kConfigFile;
    bool changed = false;
    auto text = fsutil::read_to_string_if_exists(config_path);
    if (!text) return std::unexpected(io_failure(std::move(text).error()));
    // A missing or blank config.yaml has nothing to take out, but the .env step below still runs.
    if (*text && !is_blank(**text)) {
        auto config = yaml::parse(**text);
        if (!config) return std::unexpected(io_failure(std::move(config).error()));
        // Compared with the result below, so a file that held none of the program's values is not
        // rewritten.
        const auto before = *config;
        auto replaced = reapply::read_replaced(home / reapply::kReplacedRecord);
        if (!replaced) return std::unexpected(io_failure(std::move(replaced).error()));
        // Put back first, then strip: the order put_back_model depends on.
        put_back_model(*config, reapply::take_replaced(*replaced, config_path.string()));
        strip_own_values(*config);
        if (auto written = reapply::write_replaced(home / reapply::kReplacedRecord, *replaced); !written)
            return std::unexpected(io_failure(written.error()));
        if (!(*config == before)) {
            changed = true;
            // No entries left means the file held nothing but the program's values, so it is
            // deleted instead of being left as an empty mapping.
            auto done = config->entries.empty() ? fsutil::remove_file_if_exists(config_path)
                                                : write_config(config_path, *config);
            if (!done) return std::unexpected(io_failure(done.error()));
        }
    }
    auto env_changed = remove_api_key(home / ".env");
    if (!env_changed) return std::unexpected(io_failure(env_changed.error()));
    // Either file is enough to count as removed. The path reported is config.yaml's even when only
    // .env changed.
    if (!changed && !*env_changed) return RemovalOutcome{RemovalOutcome::NothingPresent{}};
    return RemovalOutcome{RemovalOutcome::Removed{config_path.string()}};
}

// Three cases stay apart: a missing config.yaml gives no YAML values and no issue, an unreadable
// or malformed one sets the issue, and one whose root is not a mapping gives no values, because
// lookup stops at the root. The .env key is read in all three.
ProbeReading read_settings(const fs::path& home) {
    ProbeReading reading;
    const auto config_path = home / kConfigFile;
    auto text = fsutil::read_to_string_if_exists(config_path);
    auto config = text ? parse_config(text->value_or("")) : std::unexpected(text.error());
    if (!config) {
        reading.issue = fmt::format("{}: {}", config_path.string(), config.error().text());
    } else if (*text) {
        for (const auto& key : kProfileKeys)
            if (const auto* value = lookup(*config, key.path)) reading.values[std::string(key.path)] = yaml::to_text(*value);
    }
    // An unreadable .env reads as a missing key: the verdict then says the key is missing.
    if (auto key = read_api_key(home / ".env"); key && *key)
        reading.values[std::string(kEnvSetting)] = proxy::secret::fingerprint(**key);
    return reading;
}

}  // namespace ostrel::integration::hermes
