/*
 * Keeps policy values in two JSON files per key, one for ordinary values and one for secrets, and
 * reads them back through the windows_registry helpers. hive_of turns a hive into a root folder
 * and key_path picks the key below it; every operation starts from these. Writes and deletes take
 * the key's lock, change each file by reading, editing and rewriting it, then read the values
 * again before reporting success. Reads without a given hive go through first_claude_key, which
 * lets the machine hive decide before the user's.
 */
#include "config/store/store.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "config/store/windows_registry.hpp"
#include "fsutil/files.hpp"
#include "fsutil/lock_file.hpp"
#include "obs/event.hpp"
#include "platform/user.hpp"

namespace ostrel::config::store {

namespace {

namespace reg = windows_registry;

constexpr std::string_view kTarget = "nimbrel_ostrel::config::store";

// A file-system refusal to write is the registry's access denial; anything else is Io, naming
// the key's folder.
StoreError write_error(std::string_view action, const reg::OpenKey& key, const io::Error& e) {
    // EROFS is tested by number as well as the kind, so a read-only mount is reported as missing
    // rights too.
    if (e.kind == io::ErrorKind::PermissionDenied || e.os_code == EROFS)
        return StoreError{StoreError::AccessDenied{key.hive.which, key.subkey}};
    // The message is copied into the context because the Io text prints nothing else.
    return StoreError{StoreError::Io{fmt::format("{} {}: {}", action, key.folder.string(), e.message), e}};
}

// Every read-modify-write of a key's values file runs under the exclusive lock of the lock
// file beside it, so that concurrent writers (other processes too) never drop each other's values.
std::expected<platform::Fd, StoreError> lock_key(const reg::OpenKey& key) {
    // The lock file sits inside the key's folder, so the folder must exist before this call.
    // Callers keep the returned descriptor in a named local so that the lock lasts until they
    // return.
    auto lock = fsutil::hold_lock_file(key.folder / (std::string(reg::kValuesFile) + ".lock"));
    if (!lock) return std::unexpected(write_error("lock", key, lock.error()));
    return std::move(*lock);
}

json::Value stored_sz(const std::string& text) { return json::Value{{"type", "REG_SZ"}, {"data", text}}; }

// A text that is not UTF-8 is written with replacement characters and then fails the read-back.
std::string file_text(const json::Value& values) {
    // With the library's default strict handler dump would throw on invalid UTF-8, bypassing the
    // std::expected error path.
    return values.dump(2, ' ', false, json::Value::error_handler_t::replace) + "\n";
}

}  // namespace

bool holds_secret(std::string_view name) { return name == "inferenceGatewayApiKey" || name == "managedMcpServers"; }

StoreLayout default_layout(const platform::Environment& env) {
    StoreLayout layout{env.absolute_path(brand::env_var("MACHINE_POLICY_DIR"))
                           .value_or(std::filesystem::path("/etc/xdg") / std::string(brand::current().short_slug) / "policy"),
                       std::nullopt, brand::policy_key()};
    if (auto config = basedirs::config_dir(env)) layout.user_root = *config / "policy";
    // When root was started by root itself the owner stays unset, and write_file then makes the
    // secret file private to the process's own account.
    if (::geteuid() == 0)
        if (const auto uid = platform::invoking_uid(env); uid && *uid != 0) layout.secret_owner_sid = platform::user_sid(*uid);
    return layout;
}

// An empty std::function is replaced by the atomic writer, since calling an empty one throws.
RegistryPolicyStore::RegistryPolicyStore(StoreLayout layout, ValueFileWriter writer)
    : layout_(std::move(layout)), writer_(writer ? std::move(writer) : ValueFileWriter(fsutil::write_file_atomic)) {}

std::expected<void, io::Error> RegistryPolicyStore::write_file(const std::filesystem::path& folder,
                                                               std::string_view file, const json::Value& values) const {
    const auto path = folder / file;
    // Only the ordinary values file goes through writer_; a writer passed to the constructor never
    // sees secret values.
    if (file != reg::kSecretValuesFile) return writer_(path, file_text(values));
    // Deleting the last secret removes the file rather than leaving an empty object behind.
    if (values.empty()) return fsutil::remove_file_if_exists(path);
    if (layout_.secret_owner_sid) return fsutil::write_private_file_for(path, file_text(values), *layout_.secret_owner_sid);
    return fsutil::write_private_file(path, file_text(values));
}

std::string RegistryPolicyStore::key_path(PolicyKey key) const {
    return key == PolicyKey::Claude ? std::string(kClaudePolicyKey) : layout_.own_key;
}

std::string key_location(const StoreLayout& layout, PolicyHive which, std::string_view key) {
    const auto hive = hive_of(layout, which);
    return hive ? reg::key_folder(*hive, key).string() : std::string(key);
}

std::string RegistryPolicyStore::key_location(PolicyHive hive, PolicyKey key) const {
    return store::key_location(layout_, hive, key_path(key));
}

std::expected<reg::Hive, StoreError> hive_of(const StoreLayout& layout, PolicyHive which) {
    if (which == PolicyHive::Machine) return reg::Hive{which, layout.machine_root};
    if (!layout.user_root) return std::unexpected(StoreError{StoreError::NoUserPolicyPath{}});
    return reg::Hive{which, *layout.user_root};
}

namespace {

// The first hive, machine before user, whose Claude key exists.
std::expected<std::optional<reg::OpenKey>, StoreError> first_claude_key(const StoreLayout& layout) {
    for (auto which : {PolicyHive::Machine, PolicyHive::User}) {
        // The user hive is resolved only if the machine hive has no Claude key. A layout without a
        // user root therefore fails with NoUserPolicyPath only in that case, instead of reporting
        // no key.
        const auto hive = TRY(hive_of(layout, which));
        if (auto key = TRY(reg::open_claude_policy_key(hive))) return key;
    }
    return std::nullopt;
}

std::expected<ValueMap, StoreError> read_names(const reg::OpenKey& key, std::span<const std::string> names) {
    ValueMap out;
    // Names without a value are skipped, so the map can be smaller than the request.
    for (const auto& name : names)
        if (auto value = TRY(reg::read_sz_value(key, name))) out.emplace(name, std::move(*value));
    return out;
}

}  // namespace

std::expected<bool, StoreError> RegistryPolicyStore::open_host_key(PolicyHive hive, PolicyKey key) const {
    return reg::open_policy_key(TRY(hive_of(layout_, hive)), key_path(key));
}

std::expected<std::optional<std::string>, StoreError> RegistryPolicyStore::read_policy_value(
    std::string_view name) const {
    const auto key = TRY(first_claude_key(layout_));
    if (!key) return std::nullopt;
    return reg::read_sz_value(*key, name);
}

std::expected<std::optional<EffectiveValues>, StoreError> RegistryPolicyStore::read_effective_values(
    std::span<const std::string> names) const {
    const auto key = TRY(first_claude_key(layout_));
    if (!key) return std::nullopt;
    auto values = TRY(read_names(*key, names));
    return EffectiveValues{std::move(values), key->folder.string()};
}

std::expected<ValueMap, StoreError> RegistryPolicyStore::read_values(PolicyHive hive, PolicyKey key,
                                                                     std::span<const std::string> names) const {
    const auto open = TRY(reg::open_key(TRY(hive_of(layout_, hive)), key_path(key)));
    // An absent key is an empty map here, while the effective reads return nullopt for it.
    if (!open) return ValueMap{};
    return read_names(*open, names);
}

std::expected<void, StoreError> RegistryPolicyStore::write_values(PolicyHive hive, PolicyKey key,
                                                                  std::span<const PolicyEntry> entries) {
    const auto subkey = key_path(key);
    LOG_INFO(kTarget, "writing managed policy via in-process registry FFI", {"hive", hive_label(hive)},
             {"subkey", subkey}, {"value_count", entries.size()});
    const auto where = TRY(hive_of(layout_, hive));
    const auto folder = reg::key_folder(where, subkey);
    // Built by hand rather than through open_key, because the key may not exist yet and the error
    // texts need its folder.
    const reg::OpenKey open{where, subkey, folder};
    std::error_code ec;
    if (std::filesystem::create_directories(folder, ec); ec)
        return std::unexpected(write_error("create", open, io::os_error(ec.value())));
    // Taken before the first file is read and held through the final check, so no other writer
    // that takes this lock can come between.
    const auto lock = TRY(lock_key(open));

    std::vector<install::PolicyReceipt> completed;
    // Copies the receipts gathered so far together with the cause. Failures before this point are
    // returned plain, as no value has been touched yet.
    auto partial = [&](StoreError cause) {
        return std::unexpected(
            StoreError{StoreError::Partial{completed, std::make_shared<const StoreError>(std::move(cause))}});
    };
    for (const auto& entry : entries) {
        const auto* text = std::get_if<std::string>(&entry.value);
        // The form is checked entry by entry, not up front: if the third entry is not text, the
        // first two are already written and listed in the receipts.
        if (!text) return partial(StoreError{StoreError::InvalidValue{entry.name, "a REG_SZ string"}});
        const bool secret = holds_secret(entry.name);
        // Both files are visited for each entry. For "inferenceGatewayApiKey" the first pass
        // erases any copy in the ordinary file, or skips the rewrite if there is none, and the
        // second stores the value in the secret file.
        for (const auto file : {reg::kValuesFile, reg::kSecretValuesFile}) {
            auto values = reg::read_values_file(open, file);
            if (!values) return partial(std::move(values.error()));
            // The value goes to its own file; a copy in the other (an older layout's) goes.
            if ((file == reg::kSecretValuesFile) == secret) (*values)[entry.name] = stored_sz(*text);
            else if (values->erase(entry.name) == 0) continue;
            if (auto written = write_file(folder, file, *values); !written)
                return partial(write_error("set value in", open, written.error()));
        }
        // Reads through the same helper that looks up values by key, so the comparison covers what
        // was stored and not just that the write returned without error.
        auto back = reg::read_string_value(where, subkey, entry.name);
        if (!back) return partial(std::move(back.error()));
        if (*back != *text) return partial(StoreError{StoreError::VerifyMismatch{hive, subkey, entry.name}});
        completed.push_back(install::PolicyReceipt{Written{hive}, {entry.name}, folder.string()});
    }
    // Catches an entry undone by a later one: the same name staged with "a" and then "b" passes
    // both single checks, but here the first finds "b" and gives VerifyMismatch. This error
    // carries no receipts. std::get cannot throw, since the loop above returned on any entry that
    // is not text.
    for (const auto& entry : entries)
        if (TRY(reg::read_string_value(where, subkey, entry.name)) != std::get<std::string>(entry.value))
            return std::unexpected(StoreError{StoreError::VerifyMismatch{hive, subkey, entry.name}});
    return {};
}

std::expected<std::size_t, StoreError> RegistryPolicyStore::delete_values(PolicyHive hive, PolicyKey key,
                                                                          std::span<const std::string> names) {
    const auto subkey = key_path(key);
    const auto where = TRY(hive_of(layout_, hive));
    const auto open = TRY(reg::open_key(where, subkey));
    // Returns before locking, since the lock file belongs in the key's folder; a missing key is a
    // normal result, not an error.
    if (!open) {
        LOG_DEBUG(kTarget, "no managed policy key to delete values from", {"hive", hive_label(hive)},
                  {"subkey", subkey});
        return 0;
    }
    const auto lock = TRY(lock_key(*open));
    std::size_t removed = 0;
    for (const auto file : {reg::kValuesFile, reg::kSecretValuesFile}) {
        auto values = TRY(reg::read_values_file(*open, file));
        // Counted per file so that an untouched file is not rewritten. A name present in both
        // files adds 2 to the total, so the result can exceed the number of names.
        std::size_t in_file = 0;
        for (const auto& name : names) in_file += values.erase(name);
        if (in_file == 0) continue;
        if (auto written = write_file(open->folder, file, values); !written)
            return std::unexpected(write_error("delete values in", *open, written.error()));
        removed += in_file;
    }
    if (removed > 0) {
        LOG_INFO(kTarget, "deleted managed policy values via in-process registry FFI", {"hive", hive_label(hive)},
                 {"subkey", subkey}, {"removed", removed});
    } else {
        LOG_DEBUG(kTarget, "managed policy values already absent", {"hive", hive_label(hive)}, {"subkey", subkey},
                  {"value_count", names.size()});
    }
    // Runs even when nothing was removed, so success means that none of the names can be read any
    // more.
    for (const auto& name : names)
        if (TRY(reg::read_string_value(where, subkey, name)))
            return std::unexpected(StoreError{StoreError::VerifyMismatch{hive, subkey, name}});
    return removed;
}

std::shared_ptr<PolicyStore> default_store(StoreLayout layout) {
    return std::make_shared<RegistryPolicyStore>(std::move(layout));
}

}  // namespace ostrel::config::store
