/*
 * Changes the configuration file under an exclusive lock. The write_* functions each hand
 * edit_locked a step built from the toml_* helpers; edit_locked takes the lock through
 * hold_edit_lock and open_edit_lock, reads and parses the file, runs the step on the document in
 * memory and writes the result back. The set_*_at functions do the same once at_config_path has
 * found the path. Failures travel up as ConfigEditError, and one in an earlier stage ends the edit
 * before the write.
 */
#include "config/edit.hpp"

#include <fcntl.h>

#include <cerrno>

#include "basedirs.hpp"
#include "brand.hpp"
#include "config/trust.hpp"
#include "fsutil/files.hpp"
#include "fsutil/lock_file.hpp"
#include "identifiers/uuid.hpp"
#include "json/try.hpp"
#include "sysproc.hpp"
#include "windows_acl/repair.hpp"

namespace ostrel::config {

namespace {

using E = ConfigEditError;

std::unexpected<E> write_error(const fs::path& path, io::Error source) {
    return std::unexpected(E{E::Write{path, std::move(source)}});
}

// A missing file gives nullopt, an empty one an empty string. edit_locked relies on the
// difference: a file that appears during the edit counts as a change even if it is still empty.
std::expected<std::optional<std::string>, E> read_config(const fs::path& path) {
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return std::unexpected(E{E::Read{path, std::move(text.error())}});
    return std::move(*text);
}

// O_CLOEXEC keeps the descriptor out of programs started by exec; an inherited copy would hold the
// flock after this process closed its own. The mode counts only when the flags create the file.
std::expected<platform::Fd, io::Error> open_fd(const fs::path& path, int flags) {
    platform::Fd fd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(io::last_os_error());
    return fd;
}

std::expected<void, E> at_config_path(const std::function<std::expected<void, E>(const fs::path&)>& edit,
                                      const platform::Environment& env = {}) {
    const auto path = basedirs::config_file_path(env);
    if (!path) return std::unexpected(E{E::PathUnresolvable{}});
    return edit(*path);
}

}  // namespace

// Only the last extension is swapped: config.toml gives config.toml.lock, and so does a bare
// config.
fs::path edit_lock_path(const fs::path& config_path) {
    auto lock = config_path;
    return lock.replace_extension("toml.lock");
}

std::expected<platform::Fd, E> open_edit_lock(const fs::path& path, int flags) {
    auto opened = open_fd(path, flags);
    if (opened) return std::move(*opened);
    // Only refused access goes on to the ownership check; any other error, such as a missing
    // folder, is reported at once.
    if (opened.error().os_code != EACCES && opened.error().os_code != EPERM) return write_error(path, opened.error());

    const auto sid = sysproc::current_user_sid();
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    if (ec) return write_error(path, io::os_error(ec.value()));
    // A missing file has no owner, so its folder is asked instead; a bare file name has no parent
    // path and stands for the current folder.
    const fs::path owned = exists ? path : path.has_parent_path() ? path.parent_path() : fs::path(".");
    auto owner = windows_acl::repair::file_owner_sid(owned);
    if (!owner) return write_error(path, owner.error());
    if (*owner != sid) return std::unexpected(E{E::ForeignOwner{path, *owner}});
    // The folder is this user's, yet the file could not be created: there is no file to repair, so
    // the first error stands.
    if (!exists) return write_error(path, opened.error());

    if (auto repaired = windows_acl::repair::repair_private_file(path, sid); !repaired)
        return write_error(path, repaired.error());
    // There is one retry only: if the open still fails after the repair, this second error is
    // returned.
    auto reopened = open_fd(path, flags);
    if (!reopened) return write_error(path, reopened.error());
    return std::move(*reopened);
}

std::expected<platform::Fd, E> hold_edit_lock(const fs::path& config_path) {
    const auto folder = config_path.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        const bool exists = fs::exists(folder, ec);
        if (ec) return std::unexpected(E{E::Read{folder, io::os_error(ec.value())}});
        if (!exists) {
            if (auto created = fsutil::create_private_dir_all(folder); !created)
                return write_error(folder, created.error());
        }
    }
    // The folder has to exist by now, since O_CREAT makes the file but no folder above it.
    const auto lock_path = edit_lock_path(config_path);
    auto lock = TRY(open_edit_lock(lock_path, O_RDWR | O_CREAT));
    if (auto locked = fsutil::lock_exclusive(lock.get()); !locked) return write_error(lock_path, locked.error());
    return lock;
}

std::expected<void, E> edit_locked(const fs::path& config_path, const EditStep& step) {
    // Held until the function returns, so the read, the step and the write share one lock;
    // releasing it earlier would let another writer's change be overwritten.
    const auto lock = TRY(hold_edit_lock(config_path));
    const auto first = TRY(read_config(config_path));
    auto doc = toml::Document::parse(first.value_or(""));
    if (!doc) return std::unexpected(E{E::Malformed{config_path, std::move(doc.error())}});
    TRY(step(*doc));
    // The lock keeps out the program's own writers; this catches the ones that ignore it.
    if (TRY(read_config(config_path)) != first) return std::unexpected(E{E::ConcurrentEdit{config_path}});
    if (auto written = fsutil::write_private_file(config_path, doc->render()); !written)
        return write_error(config_path, written.error());
    return {};
}

std::unique_ptr<::toml::node> toml_get(const toml::Document& doc, const toml::Path& path) { return doc.get(path); }

std::expected<void, E> toml_set_string(toml::Document& doc, const toml::Path& path, std::string_view value) {
    if (auto set = doc.set(path, value); !set) return std::unexpected(E{set.error()});
    return {};
}

std::expected<void, E> toml_set_bool(toml::Document& doc, const toml::Path& path, bool value) {
    if (auto set = doc.set(path, value); !set) return std::unexpected(E{set.error()});
    return {};
}

std::expected<void, E> toml_remove(toml::Document& doc, const toml::Path& path) {
    if (auto removed = doc.remove(path); !removed) return std::unexpected(E{removed.error()});
    return {};
}

// The whole pat table is removed before pat.file is set, so other keys in it do not survive the
// sign-in; removing it afterwards would delete the new value.
std::expected<void, E> write_pat_setup(const fs::path& config_path, std::string_view gateway,
                                       std::string_view pat_file) {
    return edit_locked(config_path, [&](toml::Document& doc) -> std::expected<void, E> {
        TRY(toml_set_string(doc, {"gateway_url"}, gateway));
        TRY(toml_remove(doc, {"session"}));
        TRY(toml_remove(doc, {"pat"}));
        return toml_set_string(doc, {"pat", "file"}, pat_file);
    });
}

// Each call draws a new generation, so signing in again to the same gateway still changes the
// file.
std::expected<void, E> write_session_setup(const fs::path& config_path, std::string_view gateway) {
    return edit_locked(config_path, [&](toml::Document& doc) -> std::expected<void, E> {
        TRY(toml_set_string(doc, {"gateway_url"}, gateway));
        TRY(toml_remove(doc, {"pat"}));
        TRY(toml_remove(doc, {"session"}));
        TRY(toml_set_bool(doc, {"session", "enabled"}, true));
        return toml_set_string(doc, {"session", "generation"}, identifiers::new_uuid_string());
    });
}

// The gateway is compared inside the step, under the lock, so the value checked belongs to the
// very document that receives the pin. Only the configured side is normalized here: the gateway
// argument must already be canonical, or the same address in another spelling is refused as
// GatewayChanged.
std::expected<void, E> write_trust_pin(const fs::path& config_path, std::string_view gateway, std::string_view key) {
    return edit_locked(config_path, [&](toml::Document& doc) -> std::expected<void, E> {
        std::string configured(brand::current().default_gateway_url);
        if (const auto item = toml_get(doc, {"gateway_url"})) {
            const auto* text = item->as_string();
            configured = text ? text->get() : std::string();
        }
        auto canonical = trust::normalize_gateway_url(configured);
        if (!canonical) return std::unexpected(E{E::GatewayUnparseable{configured, canonical.error().text()}});
        if (*canonical != gateway) return std::unexpected(E{E::GatewayChanged{std::string(gateway), *canonical}});
        TRY(toml_set_string(doc, {"sync", "trust", "gateway"}, gateway));
        TRY(toml_set_string(doc, {"sync", "trust", "key"}, key));
        return toml_set_string(doc, {"sync", "trust", "source"}, "operator");
    });
}

std::expected<void, E> write_gateway_url(const fs::path& config_path, std::string_view url) {
    return edit_locked(config_path,
                       [&](toml::Document& doc) { return toml_set_string(doc, {"gateway_url"}, url); });
}

std::expected<void, E> write_cowork_session_dir(const fs::path& config_path, std::string_view dir) {
    return edit_locked(config_path,
                       [&](toml::Document& doc) { return toml_set_string(doc, {"cowork", "session_org_dir"}, dir); });
}

std::expected<void, E> set_trust_pin_at(std::string_view gateway, std::string_view key) {
    return at_config_path([&](const fs::path& path) { return write_trust_pin(path, gateway, key); });
}

std::expected<void, E> set_gateway_url_at(std::string_view url) {
    return at_config_path([&](const fs::path& path) { return write_gateway_url(path, url); });
}

// Passes the caller's environment on to the path lookup, where the two functions above use the
// default one.
std::expected<void, E> set_cowork_session_dir_at(std::string_view dir, const platform::Environment& env) {
    return at_config_path([&](const fs::path& path) { return write_cowork_session_dir(path, dir); }, env);
}

}  // namespace ostrel::config
