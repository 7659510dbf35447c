#include "integration/reapply.hpp"

#include <algorithm>

#include "basedirs.hpp"
#include "digest.hpp"
#include "fsutil/files.hpp"
#include "fsutil/remove.hpp"
#include "integration/claude_code_cli/marketplace.hpp"
#include "json/host_object.hpp"
#include "sync/registry_refresh.hpp"

namespace ostrel::integration::reapply {

namespace fs = std::filesystem;

namespace {

ApplyError io_error(std::string context, io::Error source) {
    return ApplyError{ApplyError::Io{std::move(context), std::move(source)}};
}

}  // namespace

std::expected<FileReceipt, io::Error> write_with_receipt(const fs::path& path, std::string_view bytes) {
    if (auto verified = fsutil::verify_written(path, bytes); !verified) return std::unexpected(std::move(verified.error()));
    return FileReceipt{path, sha256_hex(bytes)};
}

std::expected<json::Value, ApplyError> read_json_object(const fs::path& path) {
    auto object = claude_code_cli::marketplace::read_object_file(path);
    if (!object) return std::unexpected(std::move(object).error());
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
        default: return "an object";
    }
}

std::expected<json::Value*, ForeignShape> object_entry(json::Value& object, std::string_view path,
                                                       std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return &(object[std::string(key)] = json::Value::object());
    if (it->is_object()) return &*it;
    return std::unexpected(ForeignShape{std::string(path), std::string(key), std::string(json_type_name(*it)),
                                        "an object"});
}

std::expected<void, io::Error> write_private_host_file(const fs::path& path, std::string_view bytes) {
    auto target = fsutil::follow_links(path);
    if (!target) return std::unexpected(std::move(target.error()));
    return fsutil::write_private_file(*target, bytes);
}

std::expected<void, ApplyError> write_json_atomic(const fs::path& path, const json::Value& value,
                                                  std::string_view new_file_end) {
    auto target = fsutil::follow_links(path);
    if (!target) return std::unexpected(io_error("atomic_write " + path.string(), std::move(target.error())));
    if (const auto parent = target->parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(io_error("create " + parent.string(), io::os_error(ec.value())));
    }
    auto original = fsutil::read_to_string_if_exists(*target);
    if (!original) return std::unexpected(io_error("read " + target->string(), std::move(original.error())));
    std::string bytes;
    try {
        bytes = json::host_file_edit(original->value_or(""), value, value.dump(2) + std::string(new_file_end));
    } catch (const json::Value::exception& ex) {
        return std::unexpected(ApplyError{ApplyError::Serialize{path.string(), ex.what()}});
    }
    if (*original == bytes) return {};
    if (auto written = write_private_host_file(*target, bytes); !written)
        return std::unexpected(io_error("atomic_write " + path.string(), std::move(written.error())));
    return {};
}

std::expected<json::Value, io::Error> read_replaced(const fs::path& record) {
    auto text = fsutil::read_to_string_if_exists(record);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return json::Value::object();
    auto value = json::parse(**text);
    const auto valid = value && value->is_object() && std::ranges::all_of(value->items(), [](const auto& entry) {
        return entry.value().is_object();
    });
    if (!valid) return std::unexpected(io::error(io::ErrorKind::InvalidData, record.string() + " is corrupt"));
    return std::move(*value);
}

void remember_replaced(json::Value& replaced, const std::string& file, const std::string& key, const json::Value& value) {
    auto& values = replaced[file];
    if (!values.is_object()) values = json::Value::object();
    if (!values.contains(key)) values[key] = value;
}

json::Value take_replaced(json::Value& replaced, const std::string& file) {
    const auto found = replaced.find(file);
    if (found == replaced.end()) return json::Value::object();
    auto values = std::move(*found);
    replaced.erase(file);
    return values;
}

void put_back_replaced(json::Value& object, const json::Value& values) {
    for (const auto& [key, value] : values.items()) {
        json::Value* at = &object;
        std::string_view rest = key;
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
    fsutil::remove::remove_leftover_dir(*staging);
    fs::create_directories(*staging, ec);
    if (ec) return std::unexpected(io_error("create staging at " + staging->string(), io::os_error(ec.value())));
    return StagingDirs{std::move(metadata), *staging};
}

}  // namespace ostrel::integration::reapply
