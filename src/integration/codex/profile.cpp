/*
 * Renders the Codex profile as TOML, merges it into the managed file, takes it out again and reads
 * it back for a probe. Install loads the target, records the administrator's values, strips the
 * owned keys, merges the profile and then writes; removal strips, puts the recorded values back
 * and then writes or deletes. Both edit a document in memory, so a step that fails before the
 * write leaves the target as it was. The state the two share is on disk: the target and the record
 * of replaced values beside it. Expected and actual settings both pass through values_of, which
 * gives them the same text form.
 */
#include "integration/codex/profile.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "brand.hpp"
#include "fsutil/files.hpp"
#include "fsutil/remove.hpp"
#include "integration/reapply.hpp"
#include "json/strict.hpp"
#include "models/gateway_paths.hpp"
#include "obs/event.hpp"
#include "toml/document.hpp"

namespace ostrel::integration::codex {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "nimbrel_ostrel::integration::codex::profile";
constexpr std::string_view kConfigFile = "managed_config.toml";

// The keys a probe reads back, by dotted path, with how each is compared.
struct ProfileKey {
    // Must match a path that render_profile sets, letter for letter, since lookup goes by exact
    // segments.
    std::string_view path;
    SettingClass cls;
};
// A key added to render_profile needs a row here, or it is installed but neither expected nor
// probed. A key under a new root also needs that root in kOwnedRoots, or strip_owned leaves it
// behind.
constexpr std::array<ProfileKey, 17> kProfileKeys = {{
    {"model_provider", SettingClass::Plain},
    {"model_providers.nimbrel.name", SettingClass::Plain},
    {"model_providers.nimbrel.base_url", SettingClass::BaseUrl},
    {"model_providers.nimbrel.wire_api", SettingClass::Plain},
    {"model_providers.nimbrel.auth.command", SettingClass::Plain},
    {"model_providers.nimbrel.auth.args", SettingClass::Plain},
    {"model_providers.nimbrel.auth.timeout_ms", SettingClass::Plain},
    {"model_providers.nimbrel.auth.refresh_interval_ms", SettingClass::Plain},
    {kTenantKey, SettingClass::Plain},
    {"approval_policy", SettingClass::Plain},
    {"sandbox_mode", SettingClass::Plain},
    {"sandbox_workspace_write.network_access", SettingClass::Plain},
    {"otel.log_user_prompt", SettingClass::Plain},
    {"otel.exporter.otlp-http.endpoint", SettingClass::Plain},
    {"otel.exporter.otlp-http.protocol", SettingClass::Plain},
    {"analytics.enabled", SettingClass::Plain},
    {"model_providers.nimbrel.models", SettingClass::Models},
}};

// Root keys the program owns whole; "nimbrel" inside "model_providers" is owned as well.
constexpr std::array<std::string_view, 6> kOwnedRoots = {"model_provider", "approval_policy", "sandbox_mode",
                                                         "otel",           "analytics",       "sandbox_workspace_write"};

// Dotted profile keys split; no segment of the profile's keys holds a dot.
toml::Path split(std::string_view dotted) {
    // "otel.log_user_prompt" gives {"otel", "log_user_prompt"}. A text without a dot gives one
    // segment, so the path is never empty.
    toml::Path path;
    std::size_t start = 0;
    while (true) {
        const auto dot = dotted.find('.', start);
        // For the last segment dot is npos; dot - start is then still larger than what is left,
        // and substr cuts it at the end of the text.
        path.emplace_back(dotted.substr(start, dot - start));
        if (dot == std::string_view::npos) return path;
        start = dot + 1;
    }
}

HostAppError profile_io_failure(io::Error error) { return HostAppError{HostAppError::Io{std::move(error)}}; }

// The error with the file it concerns in front, so that a refused write names the file.
HostAppError file_failure(const fs::path& path, const io::Error& error) {
    return profile_io_failure(error.with_message(fmt::format("{}: {}", path.string(), error.text())));
}

HostAppError parse_failure(const fs::path& path, const toml::ParseError& error) {
    return profile_io_failure(
        io::error(io::ErrorKind::InvalidData, fmt::format("{}: {}", path.string(), error.text())));
}

// These words go into the error texts and the foreign-value error. Inline tables and arrays of
// tables have names of their own because the merge cannot descend into them as it does into a
// standard table.
std::string_view type_name(const ::toml::node& node) {
    switch (node.type()) {
        case ::toml::node_type::string: return "string";
        case ::toml::node_type::integer: return "integer";
        case ::toml::node_type::floating_point: return "float";
        case ::toml::node_type::boolean: return "boolean";
        case ::toml::node_type::date:
        case ::toml::node_type::time:
        case ::toml::node_type::date_time: return "datetime";
        case ::toml::node_type::array: return node.as_array()->is_array_of_tables() ? "array of tables" : "array";
        case ::toml::node_type::table: return node.as_table()->is_inline() ? "inline table" : "table";
        case ::toml::node_type::none: break;
    }
    return "value";
}

// Strings come without quotes, so the string "5000" and the integer 5000 both read as 5000.
// Arrays, dates and tables go through the TOML formatter, which gives a list one form however the
// file spaced it.
std::string value_text(const ::toml::node& node) {
    if (const auto* s = node.as_string()) return s->get();
    if (const auto* i = node.as_integer()) return std::to_string(i->get());
    if (const auto* f = node.as_floating_point()) return fmt::format("{}", f->get());
    if (const auto* b = node.as_boolean()) return b->get() ? "true" : "false";
    std::ostringstream out;
    node.visit([&](const auto& n) { out << ::toml::toml_formatter(n, ::toml::format_flags::none); });
    return out.str();
}

// Gives null as soon as a segment is missing or a value that is no table stands in the way. Unlike
// the merge, it also walks through inline tables, so a probe finds a key written in either form.
const ::toml::node* lookup(const ::toml::table& root, std::string_view dotted) {
    const ::toml::node* at = &root;
    for (const auto& segment : split(dotted)) {
        const auto* table = at->as_table();
        at = table ? table->get(segment) : nullptr;
        if (!at) return nullptr;
    }
    return at;
}

// A key the table lacks gets no entry at all, which keeps "absent" apart from "present but empty".
// Keys outside kProfileKeys are ignored.
ActualSettings values_of(const ::toml::table& root) {
    ActualSettings values;
    for (const auto& key : kProfileKeys)
        if (const auto* node = lookup(root, key.path)) values[std::string(key.path)] = value_text(*node);
    return values;
}

// True for a standard table alone. An inline table counts as a single value here, as it does in
// collect_leaves and merge.
bool is_table(const toml::Document& document, const toml::Path& path) {
    const auto node = document.get(path);
    return node && node->is_table() && !node->as_table()->is_inline();
}

// The mark of an installed profile is the root model_provider. A missing key or one that is not a
// string compares unequal, so the file then counts as the administrator's.
bool holds_own_profile(const toml::Document& document) {
    const auto provider = document.get({"model_provider"});
    return provider && provider->value<std::string>() == kProviderName;
}

// Takes the program's keys out; the roots only `with_roots` (what they hold is the program's
// only while the file holds its profile). "model_providers" is looked into only when it is a
// table: a foreign value there is never touched.
void strip_owned(toml::Document& document, bool with_roots) {
    // Install passes true because remember_owned_values has already recorded what stands there.
    // Removal passes true only when the file names this provider, so roots an administrator has
    // set since then stay.
    if (with_roots)
        for (const auto root : kOwnedRoots) (void)document.remove({std::string(root)});
    if (!is_table(document, {"model_providers"})) return;
    (void)document.remove({"model_providers", std::string(kProviderName)});
    // Dropping the emptied parent keeps a bare table from staying behind, which would also stop
    // removal from seeing an empty root and deleting the file. Other providers keep it in place.
    const auto providers = document.get({"model_providers"});
    if (providers && providers->as_table()->empty()) (void)document.remove({"model_providers"});
}

// Every value of the profile with its key path, in the order the profile's text holds them.
struct Leaf {
    // A copy of the full path, since the walk goes on changing the path it was taken from.
    toml::Path path;
    // Points into the table that was walked, so that table must outlive the leaf.
    const ::toml::node* node;
};
// Descends into standard tables and takes anything else, inline tables and arrays of tables
// included, as one leaf. An empty standard table yields nothing. The caller's path grows and
// shrinks during the walk and is back to its first state at the end.
void collect_leaves(const ::toml::table& table, toml::Path& at, std::vector<Leaf>& out) {
    for (const auto& [key, node] : table) {
        at.emplace_back(key.str());
        if (const auto* sub = node.as_table(); sub && !sub->is_inline()) collect_leaves(*sub, at, out);
        else out.push_back({at, &node});
        at.pop_back();
    }
}
// Orders by line, then by column for two values on one line. It has meaning only for leaves parsed
// from the same text.
bool before(const Leaf& a, const Leaf& b) {
    const auto& x = a.node->source().begin;
    const auto& y = b.node->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
}

// Accepts the kinds a profile is made of: strings, integers, booleans and lists of strings.
// Floats, dates and inline tables end in the error.
std::expected<toml::Value, HostAppError> to_value(const fs::path& profile, const Leaf& leaf) {
    const auto& node = *leaf.node;
    if (const auto* s = node.as_string()) return toml::Value(s->get());
    if (const auto* i = node.as_integer()) return toml::Value(i->get());
    if (const auto* b = node.as_boolean()) return toml::Value(b->get());
    if (const auto* array = node.as_array()) {
        std::vector<std::string> strings;
        for (const auto& item : *array) {
            const auto* s = item.as_string();
            // Stopping at the first item that is no string leaves the copy shorter than the array,
            // and the size check below then refuses it: ["a", 1] gives 1 against 2. An empty array
            // passes as an empty list.
            if (!s) break;
            strings.push_back(s->get());
        }
        if (strings.size() == array->size()) return toml::Value(std::move(strings));
    }
    return std::unexpected(profile_io_failure(io::error(
        io::ErrorKind::InvalidData,
        fmt::format("{}: `{}` holds a {} the profile never carries", profile.string(), toml::join(leaf.path),
                    type_name(node)))));
}

// Sets each value of the profile in the document. Every table on a value's way must be a
// standard table or missing; anything else there is a foreign value.
std::expected<void, HostAppError> merge(toml::Document& target, const fs::path& target_path,
                                        const ::toml::table& profile, const fs::path& profile_path) {
    std::vector<Leaf> leaves;
    toml::Path at;
    collect_leaves(profile, at, leaves);
    // A toml++ table is walked in key order, which would put analytics before model_provider.
    // Sorting by source position brings back the order of the profile's text for keys new to the
    // target.
    std::ranges::stable_sort(leaves, before);
    for (const auto& leaf : leaves) {
        // Checks the tables above the value, not the value itself. For
        // model_providers.nimbrel.auth.command these are model_providers, model_providers.nimbrel
        // and model_providers.nimbrel.auth. A missing one is fine, as setting the leaf brings it
        // in.
        for (std::size_t depth = 1; depth < leaf.path.size(); ++depth) {
            const toml::Path prefix(leaf.path.begin(), leaf.path.begin() + static_cast<std::ptrdiff_t>(depth));
            const auto node = target.get(prefix);
            if (!node || (node->is_table() && !node->as_table()->is_inline())) continue;
            // With model_providers = "x" in the target, strip_owned leaves the string alone and
            // the merge stops here. Values set before this point exist only in the caller's
            // document, which must not be written after an error.
            return std::unexpected(HostAppError{HostAppError::ForeignValue{
                reapply::ForeignShape{target_path.string(), toml::join(prefix), std::string(type_name(*node)), "a table"}}});
        }
        auto value = to_value(profile_path, leaf);
        if (!value) return std::unexpected(std::move(value).error());
        if (auto set = target.set(leaf.path, *value); !set)
            return std::unexpected(profile_io_failure(io::error(io::ErrorKind::InvalidData, set.error().text())));
    }
    return {};
}

// The target as a document: a missing file is an empty one.
struct Loaded {
    toml::Document document;
    // The text as read, which remove_profile compares with the rendered result to learn whether
    // anything changed.
    std::string text;
    // Tells a missing file from an empty one, as both give an empty document.
    bool exists = false;
};
std::expected<Loaded, HostAppError> load(const fs::path& path) {
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return std::unexpected(file_failure(path, text.error()));
    // The outer result holds a read error, the inner optional a missing file. Install goes on from
    // the empty document, while removal stops when exists is false.
    if (!*text) return Loaded{};
    auto document = toml::Document::parse(**text);
    if (!document) return std::unexpected(parse_failure(path, document.error()));
    return Loaded{std::move(*document), std::move(**text), true};
}

// The administrator's values under the program's roots, which install replaces and removal
// puts back (reapply::read_replaced), beside the managed file.
fs::path replaced_record(const fs::path& target) { return target.parent_path() / reapply::kReplacedRecord; }

// Each value under the program's roots (its own provider table aside), by its path joined with
// "/". A value the record cannot hold fails: install never takes what removal could not put back.
std::expected<json::Value, HostAppError> owned_values(const toml::Document& document, const fs::path& target) {
    json::Value values = json::Value::object();
    // Held in a variable for the whole loop because the leaves point into its nodes.
    const auto root = document.get({});
    std::vector<Leaf> leaves;
    toml::Path at;
    collect_leaves(*root->as_table(), at, leaves);
    for (const auto& leaf : leaves) {
        // The first segment decides: sandbox_workspace_write.network_access is kept under
        // "sandbox_workspace_write/network_access", while anything under model_providers is passed
        // over, since that root is not owned whole.
        if (std::ranges::find(kOwnedRoots, leaf.path.front()) == kOwnedRoots.end()) continue;
        const auto& node = *leaf.node;
        std::optional<json::Value> value;
        if (const auto* s = node.as_string()) value = s->get();
        else if (const auto* i = node.as_integer()) value = i->get();
        else if (const auto* b = node.as_boolean()) value = b->get();
        else if (const auto* array = node.as_array(); array && array->is_homogeneous(::toml::node_type::string)) {
            value = json::Value::array();
            for (const auto& item : *array) value->push_back(item.as_string()->get());
        }
        // A "/" inside a key would be split into two segments when the value is put back, so such
        // a key is refused. Dots in a quoted key cause no trouble, as the path is joined and split
        // at "/" alone.
        const bool plain_keys = std::ranges::none_of(leaf.path, [](const std::string& key) { return key.find('/') != std::string::npos; });
        // One value that cannot be kept fails the whole install, before the record or the target
        // is written.
        if (!value || !plain_keys)
            return std::unexpected(profile_io_failure(io::error(
                io::ErrorKind::InvalidData, fmt::format("{}: `{}` holds a {} that removal could not put back; not replacing it",
                                                        target.string(), toml::join(leaf.path), type_name(node)))));
        std::string key;
        for (const auto& segment : leaf.path) key += (key.empty() ? "" : "/") + segment;
        values[key] = std::move(*value);
    }
    return values;
}

// Keeps the administrator's values under the program's roots in the record before the profile
// replaces them; a file that already holds the profile holds none of theirs there.
std::expected<void, HostAppError> remember_owned_values(const toml::Document& document, const fs::path& target) {
    // On a second install the values under the roots are the program's own. Recording them would
    // make removal put the profile back as if it were the administrator's.
    if (holds_own_profile(document)) return {};
    const auto values = owned_values(document, target);
    if (!values) return std::unexpected(values.error());
    // With nothing to keep, the record is neither read nor written.
    if (values->empty()) return {};
    const auto record = replaced_record(target);
    auto replaced = reapply::read_replaced(record);
    if (!replaced) return std::unexpected(file_failure(record, replaced.error()));
    for (const auto& [key, value] : values->items()) reapply::remember_replaced(*replaced, target.string(), key, value);
    // The record is on disk before the target changes. If a later step of the install fails, the
    // administrator's values are still in the target as well.
    if (auto written = reapply::write_replaced(record, *replaced); !written)
        return std::unexpected(file_failure(record, written.error()));
    return {};
}

// Puts the recorded values back; one whose way a value of another shape now blocks is left out.
void put_back_owned_values(toml::Document& document, const json::Value& values) {
    for (const auto& [key, value] : values.items()) {
        toml::Path path;
        // Reverses the join in owned_values: "otel/log_user_prompt" becomes {"otel",
        // "log_user_prompt"}.
        for (const auto part : std::views::split(key, '/')) path.emplace_back(part.begin(), part.end());
        std::optional<toml::Value> restored;
        if (value.is_string()) restored = toml::Value(value.get<std::string>());
        else if (value.is_boolean()) restored = toml::Value(value.get<bool>());
        else if (value.is_number_integer()) restored = toml::Value(value.get<std::int64_t>());
        else if (value.is_array()) restored = toml::Value(value.get<std::vector<std::string>>());
        // A recorded value of another kind, such as null or an object, leaves restored empty and
        // is skipped.
        if (restored) (void)document.set(path, *restored);
    }
}

std::size_t characters(std::string_view text) {
    // Counts UTF-8 characters, not bytes, by skipping continuation bytes, whose top two bits are
    // 10. "é" is C3 A9: C3 counts, A9 does not, so the result is 1.
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

fs::path managed_config_path(const platform::Environment& env) {
    if (auto set = env.get("CODEX_SYSTEM_CONFIG")) return fs::path(*set);
    return env.absolute_path(brand::env_var("CODEX_MANAGED_DIR")).value_or("/etc/codex") / kConfigFile;
}

std::string render_profile(const reapply::RenderedInputs& inputs, const fs::path& executable) {
    auto base = inputs.base_url;
    while (base.ends_with('/')) base.pop_back();
    const std::string provider(kProviderName);
    toml::Document document;
    // A fresh document has only standard tables on every path: no set can fail.
    const auto set = [&](std::string_view dotted, toml::Value value) { (void)document.set(split(dotted), value); };
    set("model_provider", provider);
    set("model_providers.nimbrel.name", provider);
    set("model_providers.nimbrel.base_url", base + "/v1");
    set("model_providers.nimbrel.wire_api", "responses");
    set("model_providers.nimbrel.auth.command", executable.string());
    set("model_providers.nimbrel.auth.args", std::vector<std::string>{"credential-helper", "--host", "codex-cli"});
    set("model_providers.nimbrel.auth.timeout_ms", 5000);
    set("model_providers.nimbrel.auth.refresh_interval_ms", 300000);
    // Without an organization the key is left out instead of set empty, so expected_settings does
    // not ask for it. The model list further down is handled the same way.
    if (inputs.organization_id && !inputs.organization_id->empty()) set(kTenantKey, *inputs.organization_id);
    set("approval_policy", "never");
    set("sandbox_mode", "workspace-write");
    set("sandbox_workspace_write.network_access", true);
    set("otel.log_user_prompt", false);
    set("otel.exporter.otlp-http.endpoint", models::otel_url(base));
    set("otel.exporter.otlp-http.protocol", "binary");
    set("analytics.enabled", false);
    if (!inputs.models.empty()) set("model_providers.nimbrel.models", inputs.models);
    return document.render();
}

ActualSettings profile_values(std::string_view text) {
    // A text that does not parse gives the same empty result as one with no profile keys.
    // read_settings is the one that reports the error.
    auto document = toml::Document::parse(text);
    if (!document) return {};
    const auto root = document->get({});
    return values_of(*root->as_table());
}

std::vector<ExpectedSetting> expected_settings(const reapply::RenderedInputs& inputs, const fs::path& executable) {
    std::vector<ExpectedSetting> keys;
    // Rendering and parsing again, instead of listing the inputs, gives the values the text form a
    // probe gets from the target. Lists and numbers then compare as plain text.
    for (auto& [key, value] : profile_values(render_profile(inputs, executable))) {
        // The search cannot miss, because values_of takes its keys from this same table; at is
        // therefore used without a check.
        const auto at = std::ranges::find(kProfileKeys, std::string_view(key), &ProfileKey::path);
        keys.push_back(ExpectedSetting{key, std::move(value), at->cls});
    }
    return keys;
}

std::expected<void, HostAppError> install_profile(const fs::path& profile_path, const fs::path& target) {
    const auto parent = target.parent_path();
    // A bare file name has no parent, and both the folder and the record beside the target need
    // one.
    if (parent.empty())
        return std::unexpected(profile_io_failure(
            io::error(io::ErrorKind::InvalidInput, fmt::format("cannot resolve parent for {}", target.string()))));
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(file_failure(parent, io::os_error(ec.value())));

    auto profile_text = fsutil::read_to_string_if_exists(profile_path);
    if (!profile_text) return std::unexpected(file_failure(profile_path, profile_text.error()));
    // A missing profile is an error, whereas a missing target is simply a new file.
    if (!*profile_text)
        return std::unexpected(profile_io_failure(
            io::error(io::ErrorKind::NotFound, fmt::format("{} not found", profile_path.string()))));
    // The text is parsed twice. This pass applies the document's own checks and names the file in
    // its error; its result is not used further.
    if (auto checked = toml::Document::parse(**profile_text); !checked)
        return std::unexpected(parse_failure(profile_path, checked.error()));
    // Read directly, not through a document's copies: the merge keeps the profile's key order,
    // which only the reader's source positions tell.
    ::toml::table profile;
    // toml++ reports a bad text by throwing here, and the catch turns that into the error type the
    // callers expect.
    try {
        profile = ::toml::parse(**profile_text);
    } catch (const ::toml::parse_error& error) {
        return std::unexpected(profile_io_failure(io::error(io::ErrorKind::InvalidData, error.what())));
    }

    auto loaded = load(target);
    if (!loaded) return std::unexpected(std::move(loaded).error());
    // Must come before strip_owned, which takes away the very values to be recorded.
    if (auto kept = remember_owned_values(loaded->document, target); !kept) return std::unexpected(std::move(kept).error());
    // Stripping first also clears keys of an earlier profile that the new one lacks, such as a
    // tenant key after the organization is gone.
    strip_owned(loaded->document, true);
    if (auto merged = merge(loaded->document, target, profile, profile_path); !merged)
        return std::unexpected(std::move(merged).error());
    // The generated profile is deleted only after this write succeeds, so a failed write leaves it
    // in place for another try.
    if (auto written = fsutil::write_file_atomic_if_changed(target, loaded->document.render()); !written)
        return std::unexpected(file_failure(target, written.error()));

    // The target is in place: a profile file left behind is only untidy.
    if (auto removed = fsutil::remove_file_if_exists(profile_path); !removed)
        LOG_WARN(kTarget, "could not delete the generated Codex profile", {"path", profile_path.string()},
                 {"error", removed.error().text()});
    return {};
}

std::expected<RemovalOutcome, HostAppError> remove_profile(const fs::path& target) {
    auto loaded = load(target);
    if (!loaded) return std::unexpected(std::move(loaded).error());
    // Without a target the record is not looked at.
    if (!loaded->exists) return RemovalOutcome{RemovalOutcome::NothingPresent{}};
    const auto record = replaced_record(target);
    // Read before anything changes, so an unreadable record stops the removal with the target
    // still whole.
    auto replaced = reapply::read_replaced(record);
    if (!replaced) return std::unexpected(file_failure(record, replaced.error()));
    // Must be found out before strip_owned, which removes the model_provider key this test reads.
    const bool ours = holds_own_profile(loaded->document);
    strip_owned(loaded->document, ours);
    // The administrator's own values come back; ones set since the profile went are newer.
    const auto kept = reapply::take_replaced(*replaced, target.string());
    if (ours) put_back_owned_values(loaded->document, kept);
    const auto text = loaded->document.render();
    // Counts values put back as well as keys taken out. It relies on render giving an unedited
    // document back as it was read.
    const bool changed = text != loaded->text;
    if (changed) {
        // When no key is left the file is deleted instead of being written without any.
        const auto left = loaded->document.get({});
        auto done = left->as_table()->empty() ? fsutil::remove_file_if_exists(target) : fsutil::write_file_atomic(target, text);
        if (!done) return std::unexpected(file_failure(target, done.error()));
    }
    // Comes after the target is written: if that write fails, the record on disk still holds the
    // administrator's values.
    if (auto written = reapply::write_replaced(record, *replaced); !written)
        return std::unexpected(file_failure(record, written.error()));
    // The managed folder the profile brought goes with its last file.
    fsutil::remove::remove_dir_if_empty(target.parent_path());
    if (!changed) return RemovalOutcome{RemovalOutcome::NothingPresent{}};
    return RemovalOutcome{RemovalOutcome::Removed{target.string()}};
}

ProbeReading read_settings(const fs::path& target) {
    ProbeReading reading;
    auto text = fsutil::read_to_string_if_exists(target);
    // A missing file returns with no source. A file that exists but cannot be read or parsed gets
    // its path as source and the reason as issue, with no values.
    if (text && !*text) return reading;
    reading.source = target.string();
    if (!text) {
        reading.issue = fmt::format("{}: {}", target.string(), text.error().text());
        return reading;
    }
    auto document = toml::Document::parse(**text);
    if (!document) {
        reading.issue = fmt::format("{}: {}", target.string(), document.error().text());
        return reading;
    }
    reading.values = values_of(*document->get({})->as_table());
    return reading;
}

std::vector<std::pair<std::string, std::string>> displayed(const ActualSettings& values) {
    // Works on a copy, so the real tenant stays in values for the comparison. A tenant "acme-42"
    // is shown as <present, 7 chars>.
    std::vector<std::pair<std::string, std::string>> shown(values.begin(), values.end());
    for (auto& [key, value] : shown)
        if (key == kTenantKey) value = fmt::format("<present, {} chars>", characters(value));
    return shown;
}

}  // namespace ostrel::integration::codex
