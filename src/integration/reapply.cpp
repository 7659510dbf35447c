/*
 * Edits JSON files that host apps share with the user and keeps the side record that lets those
 * edits be undone. An edit can go through read_json_object and object_entry to write_json_atomic,
 * which works out the final bytes and hands them to write_host_file for the mode and the
 * replacement. The record of replaced values is loaded, changed in memory and stored by separate
 * calls, so what remember_replaced or take_replaced changes lasts only once write_replaced has
 * run. The ledger and theme helpers only convert data, while prepare_staging_dir readies the
 * folders a sync needs.
 */
#include "integration/reapply.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "digest.hpp"
#include "fsutil/files.hpp"
#include "fsutil/remove.hpp"
#include "integration/claude_code_cli/marketplace.hpp"
#include "json/host_object.hpp"
#include "json/try.hpp"
#include "sync/registry_refresh.hpp"

namespace ostrel::integration::reapply {

namespace fs = std::filesystem;

namespace {

ApplyError io_error(std::string context, io::Error source) {
    return ApplyError{ApplyError::Io{std::move(context), std::move(source)}};
}

}  // namespace

// The digest is computed from `bytes`, not from the disk. It describes the file only because
// verify_written has succeeded first, so the two steps must keep this order.
std::expected<FileReceipt, io::Error> write_with_receipt(const fs::path& path, std::string_view bytes) {
    if (auto verified = fsutil::verify_written(path, bytes); !verified) return std::unexpected(std::move(verified.error()));
    return FileReceipt{path, sha256_hex(bytes)};
}

std::expected<json::Value, ApplyError> read_json_object(const fs::path& path) {
    auto object = claude_code_cli::marketplace::read_object_file(path);
    if (!object) return std::unexpected(std::move(object).error());
    // An empty optional means there was nothing to read. Turning it into an empty object gives
    // callers something to edit without a separate case for a new file.
    return std::move(*object).value_or(json::Value::object());
}

std::string_view json_type_name(const json::Value& value) {
    switch (value.type()) {
        case json::Value::value_t::null: return "null";
        case json::Value::value_t::boolean: return "a boolean";
        case json::Value::value_t::number_integer:
        case json::Value::value_t::number_unsigned:
        case json::Value::value_t::number_float: return "a number";
        case json::Value::value_t::string: return "a string";
        case json::Value::value_t::array: return "an array";
        // Objects land here together with every type that has no case above, so a further type
        // needs its own case to be named correctly.
        default: return "an object";
    }
}

// The pointer leads into `object` and owns nothing, so it must not outlive that object or the
// entry. A key that is present with null counts as another shape: {"env": null} is reported as
// "null" and not replaced.
std::expected<json::Value*, ForeignShape> object_entry(json::Value& object, std::string_view path,
                                                       std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return &(object[std::string(key)] = json::Value::object());
    if (it->is_object()) return &*it;
    return std::unexpected(ForeignShape{std::string(path), std::string(key), std::string(json_type_name(*it)),
                                        "an object"});
}

namespace {

// Shares the record's top level with the host files. Those are named by absolute path, so this
// bare word cannot collide with one.
constexpr std::string_view kModesEntry = "modes";

// The user's mode recorded for `file`, when a valid one is.
std::optional<unsigned> recorded_mode(const json::Value& replaced, const std::string& file) {
    const auto* modes = json::member(replaced, kModesEntry);
    const auto* mode = modes ? json::member(*modes, file) : nullptr;
    if (!mode || !mode->is_string()) return std::nullopt;
    const auto& text = mode->get_ref<const std::string&>();
    unsigned value = 0;
    // The whole text must be octal digits: "640" gives 0640, while "64x" stops early and counts as
    // no record. The upper limit keeps out values that are not permission or set-id and sticky
    // bits.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
    if (ec != std::errc{} || end != text.data() + text.size() || value > 07777) return std::nullopt;
    return value;
}

}  // namespace

// The bytes go to the link's target, but the record's folder and the file's key come from `path`
// as given. A Held write and the Released write that undoes it must therefore name the file in the
// same way.
std::expected<void, io::Error> write_host_file(const fs::path& path, std::string_view bytes, Secret secret) {
    const auto target = TRY(fsutil::follow_links(path));
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        // Only ENOENT means a new file. Any other failure leaves the present mode unknown, so
        // nothing is written.
        if (errno != ENOENT) return std::unexpected(io::last_os_error());
        return fsutil::write_private_file(target, bytes);
    }
    // The mask drops the file type bits: 0100644 becomes 0644, which counts as shared because 0644
    // & 077 is 044.
    const auto mode = static_cast<unsigned>(st.st_mode & 07777);
    const bool shared = (mode & 077) != 0;
    // A Held write to a file that is already private has no mode to save. A Released write goes on
    // even then, because an earlier Held write may have left a mode to restore.
    if (secret == Secret::None || (secret == Secret::Held && !shared)) return fsutil::write_file_atomic(target, bytes);

    const auto record = path.parent_path() / kReplacedRecord;
    auto replaced = TRY(read_replaced(record));
    const auto file = path.string();
    if (secret == Secret::Held) {
        // Recorded before the file narrows, so that a failure after leaves what removal needs.
        if (!recorded_mode(replaced, file)) {
            // Runs only when no valid mode is recorded, so a later Held write cannot replace the
            // user's first mode with another. For 0644 the record holds "644".
            replaced[std::string(kModesEntry)][file] = fmt::format("{:o}", mode);
            TRY(write_replaced(record, replaced));
        }
        // Clears the group and other bits alone, leaving the owner's as they were: 0644 becomes
        // 0600 and 0755 becomes 0700.
        return fsutil::write_file_atomic_with_permissions(target, bytes, mode & ~077u);
    }
    const auto users = recorded_mode(replaced, file);
    if (!users) return fsutil::write_file_atomic(target, bytes);
    // The record forgets the mode only after this write succeeds. In the reverse order, a failure
    // here would leave the file narrowed with nothing to restore it from.
    TRY(fsutil::write_file_atomic_with_permissions(target, bytes, *users));
    auto& modes = replaced[std::string(kModesEntry)];
    modes.erase(file);
    // Dropping the emptied entry can leave the whole record empty, which write_replaced turns into
    // removing its file.
    if (modes.empty()) replaced.erase(std::string(kModesEntry));
    return write_replaced(record, replaced);
}

std::expected<void, ApplyError> write_json_atomic(const fs::path& path, const json::Value& value,
                                                  std::string_view new_file_end, Secret secret) {
    auto target = fsutil::follow_links(path);
    if (!target) return std::unexpected(io_error("atomic_write " + path.string(), std::move(target.error())));
    // Uses the parent of the link's target, not of `path`, since the link may lead into a folder
    // that does not exist yet.
    if (const auto parent = target->parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(io_error("create " + parent.string(), io::os_error(ec.value())));
    }
    auto original = fsutil::read_to_string_if_exists(*target);
    if (!original) return std::unexpected(io_error("read " + target->string(), std::move(original.error())));
    std::string bytes;
    // dump throws when a string is not valid UTF-8. The catch turns that into an ApplyError before
    // the file is touched.
    try {
        bytes = json::host_file_edit(original->value_or(""), value, value.dump(2) + std::string(new_file_end));
    } catch (const json::Value::exception& ex) {
        return std::unexpected(ApplyError{ApplyError::Serialize{path.string(), ex.what()}});
    }
    // A missing file is an empty optional, which equals no string, so a new file is never mistaken
    // for an unchanged one.
    if (*original == bytes) return {};
    // Passes `path` rather than the resolved target, because write_host_file looks for the record
    // beside the link.
    if (auto written = write_host_file(path, bytes, secret); !written)
        return std::unexpected(io_error("atomic_write " + path.string(), std::move(written.error())));
    return {};
}

std::expected<json::Value, io::Error> read_replaced(const fs::path& record) {
    auto text = fsutil::read_to_string_if_exists(record);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return json::Value::object();
    auto value = json::parse(**text);
    // Each top-level entry must be an object, the modes included, so that later code can look up
    // keys inside an entry. An empty object passes.
    const auto valid = value && value->is_object() && std::ranges::all_of(value->items(), [](const auto& entry) {
        return entry.value().is_object();
    });
    if (!valid) return std::unexpected(io::error(io::ErrorKind::InvalidData, record.string() + " is corrupt"));
    return std::move(*value);
}

void remember_replaced(json::Value& replaced, const std::string& file, const std::string& key, const json::Value& value) {
    auto& values = replaced[file];
    // operator[] inserts null for a file not seen before. Making it an object keeps the record in
    // the shape read_replaced accepts.
    if (!values.is_object()) values = json::Value::object();
    if (!values.contains(key)) values[key] = value;
}

json::Value take_replaced(json::Value& replaced, const std::string& file) {
    const auto found = replaced.find(file);
    if (found == replaced.end()) return json::Value::object();
    // Moved out before the erase, which destroys the element `found` refers to.
    auto values = std::move(*found);
    replaced.erase(file);
    return values;
}

void put_back_replaced(json::Value& object, const json::Value& values) {
    for (const auto& [key, value] : values.items()) {
        json::Value* at = &object;
        std::string_view rest = key;
        // Each pass steps into one object: "env/ANTHROPIC_BASE_URL" enters "env" and leaves the
        // last part as the key to set. A blocked step makes `at` null, which ends the loop and
        // skips the value. Nothing has been inserted by then, because a blocking value can only
        // sit inside objects that already existed.
        for (auto slash = rest.find('/'); slash != std::string_view::npos && at; slash = rest.find('/')) {
            auto next = object_entry(*at, "", rest.substr(0, slash));
            at = next ? *next : nullptr;
            rest.remove_prefix(slash + 1);
        }
        if (at) (*at)[std::string(rest)] = value;
    }
}

std::expected<void, io::Error> write_replaced(const fs::path& record, const json::Value& replaced) {
    if (replaced.empty()) return fsutil::remove_file_if_exists(record);
    return fsutil::write_private_file(record, json::host_file_text(replaced));
}

std::expected<Ledger, json::Error> json_read(const json::Value& v, json::Tag<Ledger>) {
    if (v.is_array()) {
        // front() on an empty array is undefined, so that case is answered before the first
        // element is read.
        if (v.empty()) return Ledger{};
        auto files = TRY(json::read<std::vector<std::string>>(v.front()));
        return Ledger{std::move(files)};
    }
    const auto fields = TRY(json::Fields::open(v, "Ledger"));
    auto files = TRY(fields.or_default<std::vector<std::string>>("files", {}));
    return Ledger{std::move(files)};
}

void to_json(json::Value& out, const Ledger& ledger) { out = json::Value{{"files", ledger.files}}; }

std::expected<Ledger, json::Error> parse_ledger(std::string_view text) { return json::read_text<Ledger>(text); }

std::string ledger_text(const Ledger& ledger) { return json::Value(ledger).dump(2); }

std::optional<std::string> theme_name(std::string_view relative_path) {
    constexpr std::string_view prefix = "themes/", suffix = ".json";
    // The length test rejects an empty name: "themes/.json" has exactly the 7 + 5 characters of
    // prefix and suffix. For "themes/dark.json", 16 characters long, the 4 after the prefix give
    // "dark".
    if (!relative_path.starts_with(prefix) || !relative_path.ends_with(suffix) ||
        relative_path.size() <= prefix.size() + suffix.size())
        return std::nullopt;
    return std::string(relative_path.substr(prefix.size(), relative_path.size() - prefix.size() - suffix.size()));
}

std::expected<StagingDirs, ApplyError> prepare_staging_dir(const fs::path& folder, const platform::Environment& env) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(io_error("create " + folder.string(), io::os_error(ec.value())));
    auto metadata = TRY(sync::registry_refresh::ensure_metadata_dir(env));
    const auto staging = basedirs::staging_dir(env);
    if (!staging)
        return std::unexpected(io_error("resolve ostrel staging dir",
                                        io::other("no LOCALAPPDATA / state dir resolvable")));
    // create_directories accepts a folder that already exists, so without this step old files
    // would stay in the staging folder. The path depends on `env` alone, so a new call also clears
    // what an earlier call with the same environment staged.
    fsutil::remove::remove_leftover_dir(*staging);
    fs::create_directories(*staging, ec);
    if (ec) return std::unexpected(io_error("create staging at " + staging->string(), io::os_error(ec.value())));
    return StagingDirs{std::move(metadata), *staging};
}

}  // namespace ostrel::integration::reapply
