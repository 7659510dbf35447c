/*
 * Converts policy values to and from the plain text form in which they are stored. On the way out,
 * registry_text flattens each value and reg_sz_lines adds its name and type; on the way back,
 * name_text_pairs and lookup_pair let custom_headers_from_profile recover the inputs of a
 * rendering. The model functions extend a list of ids with long-context forms before handing it to
 * the policy renderer, and read_manifest_envelope loads the stored envelope separately from all
 * this.
 */
#include "install/mdm/sync.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "install/mdm/claude_code_settings/model_picker/merge.hpp"
#include "overloaded.hpp"
#include "sync/state_files.hpp"

namespace ostrel::install::mdm::sync {

namespace {

using claude_code_settings::model_picker::merge::strip_1m_suffix;
using claude_code_settings::model_picker::merge::with_1m_suffix;

// The comparison is strict, so 1'000'000 is the smallest context window that counts as long.
constexpr std::uint32_t kLongContextAbove = 999'999;

// Writes one line without indentation. The replace handler puts U+FFFD in place of invalid UTF-8,
// where the default handler would throw.
std::string compact(const json::Value& value) { return value.dump(-1, ' ', false, json::Value::error_handler_t::replace); }

}  // namespace

// A Text goes out bare, without JSON quotes, and a Flag as a word, because reg_sz_lines gives
// every value the same string type.
std::string registry_text(const policy::ValueEntry& entry) {
    return std::visit(Overloaded{
                          [](const policy::Text& text) { return text.value; },
                          [](const policy::Flag& flag) { return std::string(flag.value ? "true" : "false"); },
                          [](const policy::Json& json) { return compact(json.value); },
                      },
                      entry.value);
}

std::vector<RegistryLine> reg_sz_lines(std::span<const policy::ValueEntry> entries) {
    std::vector<RegistryLine> lines;
    lines.reserve(entries.size());
    for (const auto& entry : entries) lines.push_back({entry.name, std::string(kRegSz), registry_text(entry)});
    return lines;
}

std::vector<NamePair> name_text_pairs(std::span<const RegistryLine> lines) {
    std::vector<NamePair> pairs;
    pairs.reserve(lines.size());
    for (const auto& line : lines) pairs.emplace_back(line.name, line.text);
    return pairs;
}

// Names are compared exactly, letter case included. If a name occurs twice, the first pair wins.
std::optional<std::string> lookup_pair(std::span<const NamePair> pairs, std::string_view name) {
    const auto found = std::ranges::find(pairs, name, &NamePair::first);
    if (found == pairs.end()) return std::nullopt;
    return found->second;
}

// Only the headers are parsed here. The models stay JSON text, the form RenderInputs takes and
// models_value checks when rendering; the UUID is likewise carried over unchecked. Absent headers
// are no error and leave the field at its default.
std::expected<ProfileReadBack, policy_writer::PolicyWriterError> custom_headers_from_profile(
    std::span<const NamePair> pairs) {
    ProfileReadBack read_back;
    if (const auto headers = lookup_pair(pairs, "inferenceCustomHeaders")) {
        auto map = json::read_text<std::map<std::string, std::string>>(*headers);
        if (!map)
            return std::unexpected(policy_writer::PolicyWriterError{policy_writer::PolicyWriterError::Io{
                "parse inferenceCustomHeaders from the staged profile",
                io::error(io::ErrorKind::InvalidData, map.error().message)}});
        read_back.custom_headers = std::move(*map);
    }
    read_back.models = lookup_pair(pairs, "inferenceModels");
    read_back.organization_uuid = lookup_pair(pairs, "deploymentOrganizationUuid");
    return read_back;
}

// For the ids "a" and "b" with windows of 1'000'000 and 200'000, the result is "a", "b" and then
// the long form of "a": the given ids keep their order and additions go to the end.
std::expected<std::string, InstallError> inference_models_text(
    std::span<const std::string> ids, const std::map<std::string, gateway::profile_fetch::AdvertisedLimits>& limits) {
    std::vector<std::string> models(ids.begin(), ids.end());
    const auto limit_of = [&](const std::string& id) -> std::optional<std::uint32_t> {
        // The id without its suffix is tried first, so an id already in long form finds the limits
        // listed under its base name.
        for (const auto& key : {strip_1m_suffix(id), id})
            if (const auto found = limits.find(key); found != limits.end()) return found->second.context_window;
        return std::nullopt;
    };
    for (const auto& id : ids) {
        const auto limit = limit_of(id);
        // An id with no known limit gets no long form.
        if (!limit || *limit <= kLongContextAbove) continue;
        auto long_context = with_1m_suffix(id);
        // The search covers the ids given and those added so far, so no long form is added twice.
        // Growing `models` is harmless to the loop, which runs over `ids`.
        if (std::ranges::find(models, long_context) == models.end()) models.push_back(std::move(long_context));
    }
    // This dump is strict, unlike compact: an id that is not valid UTF-8 throws, and the exception
    // becomes an error value here.
    try {
        return json::Value(models).dump();
    } catch (const json::Value::exception& e) {
        return std::unexpected(InstallError{InstallError::ConfigJson{"inferenceModels", json::Error{e.what()}}});
    }
}

// `inputs` is a copy, so the caller's own stays unchanged. Clearing its models first keeps an
// earlier list from surviving when `ids` is absent; the renderer then uses the default model.
// Present but empty ids become "[]", which does not select that default.
std::expected<std::vector<policy::ValueEntry>, InstallError> inference_models_value(
    const std::optional<std::vector<std::string>>& ids,
    const std::map<std::string, gateway::profile_fetch::AdvertisedLimits>& limits, policy::RenderInputs inputs,
    const platform::Environment& env, const config::store::StoreLayout& layout) {
    inputs.models.reset();
    if (ids) inputs.models = TRY(inference_models_text(*ids, limits));
    return policy::render_desktop_policy(inputs, env, layout);
}

// None means there is no metadata folder or no envelope file. A file that exists but does not
// parse is an InvalidData error naming its path, so callers can tell damage from absence.
std::expected<std::optional<ostrel::sync::manifest_cache::EnvelopeFragment>, io::Error> read_manifest_envelope(
    const platform::Environment& env) {
    using ostrel::sync::manifest_cache::EnvelopeFragment;
    const auto dir = basedirs::metadata_dir(env);
    if (!dir) return std::nullopt;
    const auto path = *dir / ostrel::sync::state_files::kManifestEnvelopeFile;
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::nullopt;
    auto fragment = json::read_text<EnvelopeFragment>(**text);
    if (!fragment)
        return std::unexpected(io::error(io::ErrorKind::InvalidData,
                                         fmt::format("parse {}: {}", path.string(), fragment.error().text())));
    return std::move(*fragment);
}

}  // namespace ostrel::install::mdm::sync
