// The gateway's models that are not Claude models, offered in Claude Code's `modelPicker`,
// and the merge that replaces the program's options there and keeps everyone else's.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/profile_fetch.hpp"
#include "install/error.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"

namespace ostrel::install::mdm::claude_code_settings::model_picker::merge {

// One option; written {"model", "label"}.
struct Entry {
    std::string model;
    std::string label;
    friend bool operator==(const Entry&, const Entry&) = default;
};

// The models of every configured provider that serves Claude Code and needs no personal key,
// Claude models left out, in ascending byte order without repeats; each labelled by its
// "-"-separated parts, empty ones dropped, first characters upper-cased, joined with spaces
// ("gpt-4o-mini" → "Gpt 4o Mini").
std::vector<Entry> collect_entries(const std::vector<gateway::profile_fetch::ProviderHealth>& providers);

// Rewrites `modelPicker` of `settings` in its object form: the options whose string `model`
// is in `recorded` or among the entries go, the entries are appended, other keys and options
// stay; `options` ends up last. A result with no options and no other keys removes the key.
// True when the value changed in content.
bool merge_into(json::Value& settings, const std::vector<std::string>& recorded, const std::vector<Entry>& entries);

// "claude-code-model-picker.json" in the metadata folder; none when that is unknown.
std::optional<std::filesystem::path> record_path(const platform::Environment& env = {});

// The model ids written last time: missing or blank is none; not a JSON array of strings is
// Json with the path; an unresolvable record path is Resolve "the ostrel metadata directory".
std::expected<std::vector<std::string>, InstallError> read_recorded(const platform::Environment& env = {});

// The id, lower-cased, contains "claude" or "anthropic".
bool is_claude_model(std::string_view id);

// The id without one trailing "[1m]" (the one-million-token context variant).
std::string strip_1m_suffix(std::string_view id);
// The id with exactly one trailing "[1m]".
std::string with_1m_suffix(std::string_view id);

}  // namespace ostrel::install::mdm::claude_code_settings::model_picker::merge
