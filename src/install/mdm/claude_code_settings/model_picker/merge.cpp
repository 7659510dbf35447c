/*
 * Builds the list of gateway models to offer in the picker and merges it into a settings object.
 * collect_entries filters and sorts the providers' model ids and labels them; merge_into then puts
 * those entries in place of the options whose ids read_recorded returned. merge_into works only on
 * the value in memory and reports whether it changed, so writing the settings and the record is
 * left to the caller. The suffix functions work on plain ids and take no part in the merge.
 */
#include "install/mdm/claude_code_settings/model_picker/merge.hpp"

#include <algorithm>
#include <clocale>
#include <cwctype>

#include <locale.h>

#include "basedirs.hpp"
#include "identifiers/text.hpp"
#include "identifiers/utf8.hpp"
#include "install/mdm/claude_code_settings/helper.hpp"
#include "json/host_object.hpp"

namespace ostrel::install::mdm::claude_code_settings::model_picker::merge {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix1m = "[1m]";

// The platform's Unicode upper case of `c`, whatever locale the process runs in.
char32_t upper(char32_t c) {
    // Created once, on the first call, and kept for the life of the process. If it cannot be
    // created, only ASCII letters are upper-cased and other characters stay as they are.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!utf8) return c < 0x80 ? static_cast<char32_t>(std::towupper(static_cast<wint_t>(c))) : c;
    return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), utf8));
}

// Only the first code point changes; the rest is copied byte for byte. A part that does not begin
// with a decodable code point comes back unchanged.
std::string capitalised(std::string_view part) {
    std::string out;
    const auto first = identifiers::decode_utf8_at(part, 0);
    if (!first) return std::string(part);
    identifiers::append_utf8(out, upper(first->code));
    out.append(part.substr(first->length));
    return out;
}

std::string label_of(std::string_view id) {
    std::string label;
    std::size_t start = 0;
    // Each pass moves `start` one past the separator, so after the last part it is size + 1 and
    // the loop ends. With "a--b" the parts are "a", an empty one at index 2 that is skipped, and
    // "b", which gives "A B".
    while (start <= id.size()) {
        auto end = id.find('-', start);
        if (end == std::string_view::npos) end = id.size();
        if (end > start) {
            if (!label.empty()) label.push_back(' ');
            label += capitalised(id.substr(start, end - start));
        }
        start = end + 1;
    }
    return label;
}

bool serves_claude_code(const gateway::profile_fetch::ProviderHealth& provider) {
    return provider.configured && !provider.personal_key &&
           std::ranges::find(provider.clients, models::ModelProtocol::Claude) != provider.clients.end();
}

}  // namespace

std::vector<Entry> collect_entries(const std::vector<gateway::profile_fetch::ProviderHealth>& providers) {
    std::vector<std::string> ids;
    for (const auto& provider : providers) {
        if (!serves_claude_code(provider)) continue;
        for (const auto& id : provider.models)
            if (!is_claude_model(id)) ids.push_back(id);
    }
    // unique removes only neighbouring repeats, so the sort must come first. A model offered by
    // two providers then gives one entry.
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<Entry> entries;
    entries.reserve(ids.size());
    for (auto& id : ids) {
        // The label is built before the id is moved into the entry, since it is read from that id.
        auto label = label_of(id);
        entries.push_back(Entry{std::move(id), std::move(label)});
    }
    return entries;
}

bool merge_into(json::Value& settings, const std::vector<std::string>& recorded, const std::vector<Entry>& entries) {
    const auto found = settings.find("modelPicker");
    // Points into `settings`, so it must not be used once the key is assigned or removed below.
    // The work is done on copies, which also keeps the old value intact for the comparison.
    const json::Value* current = found == settings.end() ? nullptr : &*found;

    // A value of another shape is someone else's; it gives way only to entries to be written.
    if (current && !current->is_array() && !current->is_object() && entries.empty()) return false;

    json::Value options = json::Value::array();
    json::Value picker = json::Value::object();
    const json::Value* listed = nullptr;
    // Two shapes are read: a bare array is the option list itself, and an object holds the list
    // under `options` beside keys to keep. Both come out in object form.
    if (current && current->is_array()) {
        listed = current;
    } else if (current && current->is_object()) {
        picker = *current;
        if (const auto inner = current->find("options"); inner != current->end() && inner->is_array()) listed = &*inner;
        // Taken out in order: it comes back as the last key.
        picker.erase("options");
    }
    // Matching the entries as well as the record prevents doubles when an option is present but
    // was not recorded. With "a" recorded and "b" as the only entry, the options a, b, c become c,
    // b.
    auto replaced = [&](const std::string& model) {
        return std::ranges::find(recorded, model) != recorded.end() ||
               std::ranges::any_of(entries, [&](const Entry& e) { return e.model == model; });
    };
    if (listed)
        for (const auto& option : *listed) {
            const auto model = option.is_object() ? option.find("model") : option.end();
            // An option that is not an object, or has no string `model`, cannot be matched to an
            // id and is kept.
            if (option.is_object() && model != option.end() && model->is_string() &&
                replaced(model->get_ref<const std::string&>()))
                continue;
            options.push_back(option);
        }
    for (const auto& entry : entries) options.push_back(json::Value{{"model", entry.model}, {"label", entry.label}});

    std::optional<json::Value> next;
    // `next` stays empty when nothing is left to store, and the key is then removed instead of
    // being written as an empty object.
    if (!options.empty() || !picker.empty()) {
        picker["options"] = std::move(options);
        next = std::move(picker);
    }
    if (!current && !next) return false;
    // An equal result returns false, which spares the caller a write of the same content.
    if (current && next && json::same_content(*current, *next)) return false;
    if (next) settings["modelPicker"] = std::move(*next);
    else json::remove_key(settings, "modelPicker");
    return true;
}

std::optional<fs::path> record_path(const platform::Environment& env) {
    auto dir = basedirs::metadata_dir(env);
    if (!dir) return std::nullopt;
    return *dir / "claude-code-model-picker.json";
}

std::expected<std::vector<std::string>, InstallError> read_recorded(const platform::Environment& env) {
    const auto path = record_path(env);
    if (!path) return std::unexpected(helper::resolve_error("the ostrel metadata directory"));
    const auto text = TRY(helper::read_text(*path));
    if (identifiers::is_blank(text)) return std::vector<std::string>{};
    auto ids = json::read_text<std::vector<std::string>>(text);
    if (!ids) return std::unexpected(InstallError{InstallError::Json{*path, std::move(ids.error())}});
    return std::move(*ids);
}

bool is_claude_model(std::string_view id) {
    const auto lower = identifiers::ascii_lower(id);
    return lower.find("claude") != std::string::npos || lower.find("anthropic") != std::string::npos;
}

std::string strip_1m_suffix(std::string_view id) {
    if (id.ends_with(kSuffix1m)) id.remove_suffix(kSuffix1m.size());
    return std::string(id);
}

// Stripping first keeps the suffix from being doubled: "x" and "x[1m]" both give "x[1m]".
std::string with_1m_suffix(std::string_view id) { return strip_1m_suffix(id) + std::string(kSuffix1m); }

}  // namespace ostrel::install::mdm::claude_code_settings::model_picker::merge
