/*
 * Keeps a Cowork session's plugin records in step with a wanted list of names, editing two JSON
 * files and deleting plugin folders. Each edit takes the same path: read the text, parse it into
 * an object, change that object in memory, and write it back whole only when a key really changed.
 * An absent file is passed on as "no text" and is not a failure. File access failures end up as Io
 * with the step and path, content failures as Data. Nothing is cached between calls, so each one
 * works from what is on disk at that moment.
 */
#include "integration/cowork_plugins/settings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "fsutil/files.hpp"
#include "integration/claude_code_cli/marketplace.hpp"
#include "json/host_object.hpp"
#include "obs/event.hpp"
#include "overloaded.hpp"

namespace ostrel::integration::cowork_plugins {

namespace {

namespace fs = std::filesystem;
namespace marketplace = claude_code_cli::marketplace;
using E = CoworkEnableError;

constexpr std::string_view kSettingsTarget = "nimbrel_ostrel::integration::cowork_plugins";

// `context` holds the step and the path, such as "read /s/cowork_settings.json", which
// CoworkEnableError::text() puts between "io error in " and the cause.
std::unexpected<E> settings_io_failure(std::string context, io::Error source) {
    return std::unexpected(E{E::Io{std::move(context), std::move(source)}});
}

std::unexpected<E> data_failure(CoworkSettingsError source) { return std::unexpected(E{E::Data{std::move(source)}}); }

// The file's text; none when it does not exist. Io "read <path>" otherwise.
std::expected<std::optional<std::string>, E> read_text(const fs::path& path) {
    // The result has two layers: the outer one fails when reading fails, the inner one is empty
    // when the file is absent. Callers therefore test `!text` first and `!*text` second.
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return settings_io_failure("read " + path.string(), std::move(text.error()));
    return std::move(*text);
}

std::expected<void, E> write_object(const fs::path& path, const json::Value& object) {
    std::string text;
    // Turning the object into text can throw. That happens before the file is touched, so a
    // failure here leaves the old contents in place and is reported as InvalidData.
    try {
        text = json::host_file_text(object);
    } catch (const json::Value::exception& ex) {
        return settings_io_failure("atomic_write " + path.string(), io::error(io::ErrorKind::InvalidData, ex.what()));
    }
    if (auto written = fsutil::write_private_file(path, text); !written)
        return settings_io_failure("atomic_write " + path.string(), std::move(written.error()));
    return {};
}

// The "enabledPlugins" object of `settings`, inserted empty when absent.
std::expected<json::Value*, CoworkSettingsError> enabled_object(json::Value& settings) {
    // operator[] inserts a null for an absent key, so an absent member and an explicit null both
    // become an empty object. This changes `settings` even when the caller only wanted to look,
    // which is why forget_enable checks for the member first.
    auto& member = settings[std::string(kEnabledPlugins)];
    if (member.is_null()) member = json::Value::object();
    if (!member.is_object())
        return std::unexpected(CoworkSettingsError{CoworkSettingsError::MemberNotObject{std::string(kEnabledPlugins)}});
    // The pointer refers into `settings` and is valid only while that object lives.
    return &member;
}

// Removes a folder with all it holds; a link is removed itself, never followed, and a folder
// already gone is fine.
std::expected<void, E> remove_tree(const fs::path& path) {
    std::error_code ec;
    // A folder that is already gone counts as removed, so a plugin present in the marketplace but
    // not in the cache can still be pruned.
    fs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return settings_io_failure("remove_dir_all " + path.string(), io::os_error(ec.value()));
    return {};
}

// Drops `key` from the "plugins" object of "installed_plugins.json", when it is there.
std::expected<void, E> forget_installed(const fs::path& path, const std::string& key) {
    const auto text = read_text(path);
    if (!text) return std::unexpected(text.error());
    if (!*text) return {};
    auto file = marketplace::parse_object_text(**text);
    if (!file) {
        // A root that is not an object cannot hold the key, so there is nothing to forget. Text
        // that does not parse is still an error.
        if (file.error().kind == marketplace::ObjectTextError::Kind::NotAnObject) return {};
        return data_failure(CoworkSettingsError{CoworkSettingsError::Parse{file.error().message}});
    }
    // `contains` comes first because operator[] on a mutable object would insert an empty
    // "plugins" member.
    auto* plugins = file->contains("plugins") ? &(*file)["plugins"] : nullptr;
    // remove_key tells whether the key was there; without a removal the file is not rewritten.
    if (!plugins || !plugins->is_object() || !json::remove_key(*plugins, key)) return {};
    return write_object(path, *file);
}

// Drops `key` from the session's enables, when it is there.
std::expected<void, E> forget_enable(const fs::path& path, const std::string& key) {
    const auto text = read_text(path);
    if (!text) return std::unexpected(text.error());
    if (!*text) return {};
    auto settings = parse_settings(**text);
    // A root that is not an object is an error here, whereas forget_installed accepts it.
    if (!settings) return data_failure(std::move(settings.error()));
    if (!json::member(*settings, kEnabledPlugins)) return {};
    auto enabled = enabled_object(*settings);
    if (!enabled) return data_failure(std::move(enabled.error()));
    if (!json::remove_key(**enabled, key)) return {};
    return write_object(path, *settings);
}

}  // namespace

std::string plugin_key(std::string_view name, std::string_view marketplace) {
    return fmt::format("{}@{}", name, marketplace);
}

std::string CoworkSettingsError::text() const {
    // The visitor has no catch-all branch, so a new alternative in the variant does not compile
    // until it gets its text here.
    return std::visit(Overloaded{
                          [](const Parse& e) { return "json parse failed: " + e.message; },
                          [](const RootNotObject&) { return std::string("cowork_settings.json root must be a JSON object"); },
                          [](const MemberNotObject& e) {
                              return fmt::format("cowork_settings.json `{}` must be a JSON object", e.key);
                          },
                      },
                      value);
}

std::string CoworkEnableError::text() const {
    return std::visit(Overloaded{
                          [](const Io& e) { return fmt::format("io error in {}: {}", e.context, e.source.text()); },
                          [](const Data& e) { return "data error: " + e.source.text(); },
                      },
                      value);
}

std::expected<json::Value, CoworkSettingsError> parse_settings(std::string_view text) {
    auto parsed = marketplace::parse_object_text(text);
    if (parsed) return std::move(*parsed);
    // Only this kind means that valid JSON had the wrong root; other failures keep the parser's
    // message.
    if (parsed.error().kind == marketplace::ObjectTextError::Kind::NotAnObject)
        return std::unexpected(CoworkSettingsError{CoworkSettingsError::RootNotObject{}});
    return std::unexpected(CoworkSettingsError{CoworkSettingsError::Parse{parsed.error().message}});
}

// For example, with names {a, b} and members a@org-provisioned true, c@org-provisioned true and
// d@other true, c is removed, a is skipped, b is added, d stays, and the result is true. A second
// call with the same names finds nothing to change and returns false.
std::expected<bool, E> enable_plugins(const CoworkSession& session, const std::vector<std::string>& names,
                                      std::string_view marketplace) {
    const auto path = session.path / kSettingsFile;
    const auto text = read_text(path);
    if (!text) return std::unexpected(text.error());
    auto settings = parse_settings(text->value_or(""));
    if (!settings) return data_failure(std::move(settings.error()));
    auto enabled = enabled_object(*settings);
    if (!enabled) return data_failure(std::move(enabled.error()));

    bool changed = marketplace::remove_stale_plugin_keys(**enabled, marketplace, names);
    for (const auto& name : names) {
        auto& value = (**enabled)[plugin_key(name, marketplace)];
        // The type test must precede get<bool>, which throws on other types. A false value, a
        // non-boolean or the null just inserted for a new key falls through and becomes true.
        if (value.is_boolean() && value.get<bool>()) continue;
        value = true;
        changed = true;
    }
    // An inserted empty member alone is no change worth a write.
    if (!changed) return false;
    if (auto written = write_object(path, *settings); !written) return std::unexpected(written.error());
    return true;
}

// With no wanted names, each key of the marketplace is stale and the loop adds nothing, so the
// result is true exactly when something was removed.
std::expected<bool, E> clear_enables(const CoworkSession& session) { return enable_plugins(session, {}, kMarketplace); }

// Works in two passes, first collecting names and then deleting, so the folder is not changed
// while it is being iterated. When a step fails, the names already pruned stay pruned but are
// neither returned nor logged.
std::expected<std::vector<std::string>, E> prune_orphans(const CoworkSession& session,
                                                         const std::vector<std::string>& keep) {
    const auto market = session.plugins_dir / "marketplaces" / kMarketplace;
    const auto cache = session.plugins_dir / "cache" / kMarketplace;
    std::vector<std::string> orphans;
    std::error_code ec;
    // A marketplace folder that is missing or cannot be opened sets `ec`, so the loop does not run
    // and the result is an empty list, not an error.
    fs::directory_iterator it(market, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        // When the type cannot be read, the status is not `directory`, so the entry is left alone.
        std::error_code ignored;
        // Cowork copies plugins in as plain folders; a link there is not its copy and stays.
        const bool plain_dir = it->symlink_status(ignored).type() == fs::file_type::directory;
        if (name.starts_with('.') || std::ranges::find(keep, name) != keep.end() || !plain_dir) continue;
        orphans.push_back(std::move(name));
    }

    std::vector<std::string> pruned;
    for (const auto& name : orphans) {
        const auto key = plugin_key(name, kMarketplace);
        if (auto r = remove_tree(market / name); !r) return std::unexpected(r.error());
        if (auto r = remove_tree(cache / name); !r) return std::unexpected(r.error());
        if (auto r = forget_installed(session.plugins_dir / "installed_plugins.json", key); !r)
            return std::unexpected(r.error());
        if (auto r = forget_enable(session.path / kSettingsFile, key); !r) return std::unexpected(r.error());
        pruned.push_back(name);
    }
    if (!pruned.empty()) {
        std::string joined;
        for (const auto& name : pruned) joined += (joined.empty() ? "" : ", ") + name;
        LOG_INFO(kSettingsTarget, "pruned orphaned plugins from Cowork marketplace", {"marketplace", std::string(kMarketplace)},
                 {"pruned", joined});
    }
    return pruned;
}

// Only a JSON true counts as enabled: an absent key, false or the text "true" makes this return
// the full key, not the bare name.
std::optional<std::string> first_unenabled_plugin(const json::Value& enabled, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        auto key = plugin_key(name, kMarketplace);
        const auto* value = json::member(enabled, key);
        if (!value || !value->is_boolean() || !value->get<bool>()) return key;
    }
    return std::nullopt;
}

// An absent or unreadable file gives false, but a file of zero bytes gives true, since all_of
// holds for an empty range.
bool file_is_blank(const fs::path& path) {
    const auto text = fsutil::read_to_string_if_exists(path);
    if (!text || !*text) return false;
    return std::ranges::all_of(**text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace ostrel::integration::cowork_plugins
