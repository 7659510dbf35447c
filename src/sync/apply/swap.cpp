/*
 * Replaces an installed plugin folder with a staged one and puts the old version back when the new
 * one does not land. promote_staged clears any leftover, renames the installed folder aside, lands
 * the staged tree, checks that a directory is there, carries node_modules across and only then
 * deletes the old version. All state is in the file system: from the set-aside on, the displaced
 * folder holds the previous version. Failures come back as ApplyError Io with a context, while the
 * restore step only logs.
 */
#include "sync/apply/swap.hpp"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "fsutil/unique_name.hpp"
#include "obs/event.hpp"
#include "sync/apply/node_deps.hpp"

namespace ostrel::sync::apply::swap {

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::sync::apply::swap";

ApplyError io_failure(std::string context, io::Error source) {
    return ApplyError{ApplyError::Io{std::move(context), std::move(source)}};
}

// The raw errno comes back as the code's value, which lets land compare it with EXDEV. It is read
// straight after the failed call, before anything can overwrite it.
std::error_code rename_path(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return {};
    return {errno, std::generic_category()};
}

// A missing path counts as success, so callers need no existence check. A symbolic link is deleted
// itself and its target left alone.
std::expected<void, io::Error> remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io::os_error(ec.value()));
    return {};
}

// `staged` moved to `installed`, by copy through a dot-named sibling of `installed` when the
// two are on different file systems.
std::error_code land(const fs::path& staged, const fs::path& installed) {
    auto moved = rename_path(staged, installed);
    // Only EXDEV leads to the copy; any other result, success included, is final.
    if (moved.value() != EXDEV) return moved;
    // The copy is made beside `installed`, so the closing rename stays within one file system and
    // a half-copied tree never shows under the installed name.
    const auto through = installed.parent_path() / (".promote-" + fsutil::random_name_suffix());
    std::error_code ec;
    fs::copy(staged, through, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (!ec) ec = rename_path(through, installed);
    if (ec) {
        // A separate error code keeps the failure that led here as the one returned.
        std::error_code ignored;
        fs::remove_all(through, ignored);
    }
    return ec;
}

std::expected<void, ApplyError> check_landed(const fs::path& installed, std::string_view plugin_id) {
    std::error_code ec;
    // Links are not followed, so neither a link to a directory nor a plain file that was renamed
    // successfully passes.
    if (fs::is_directory(fs::symlink_status(installed, ec))) return {};
    return std::unexpected(io_failure(fmt::format("promote staged {}", plugin_id),
                                      io::other("promoted plugin directory did not land")));
}

}  // namespace

fs::path displaced_path(const fs::path& installed) {
    // ".." keeps the name out of reach of every safe plugin id: promoting "x" must never
    // touch the plugin "x.old".
    auto displaced = installed;
    // Appends without a separator: "plugins/x" becomes "plugins/x..old". `installed` must not end
    // in a slash, or the result would lie inside the folder.
    displaced += "..old";
    return displaced;
}

std::expected<bool, ApplyError> promote_staged(const fs::path& staged, const fs::path& installed,
                                               std::string_view plugin_id) {
    const auto displaced = displaced_path(installed);
    // A directory cannot be renamed onto a non-empty one, so a leftover has to go before the
    // set-aside below.
    if (auto removed = remove_tree(displaced); !removed)
        return std::unexpected(io_failure(fmt::format("remove leftover {}", displaced.string()), removed.error()));

    std::error_code ec;
    const bool exists = fs::exists(fs::symlink_status(installed, ec));
    if (!exists) {
        if (auto moved = land(staged, installed))
            return std::unexpected(io_failure(fmt::format("promote staged {}", plugin_id), io::os_error(moved.value())));
        if (auto landed = check_landed(installed, plugin_id); !landed) return std::unexpected(std::move(landed).error());
        return false;
    }
    if (auto aside = rename_path(installed, displaced))
        return std::unexpected(io_failure(fmt::format("set aside installed {}", plugin_id), io::os_error(aside.value())));
    if (auto moved = land(staged, installed)) {
        restore_displaced(displaced, installed, plugin_id);
        return std::unexpected(io_failure(fmt::format("promote staged {}", plugin_id), io::os_error(moved.value())));
    }
    if (auto landed = check_landed(installed, plugin_id); !landed) {
        restore_displaced(displaced, installed, plugin_id);
        return std::unexpected(std::move(landed).error());
    }
    // Must come before the removal, which deletes the folder the modules are carried from.
    node_deps::carry_node_modules(displaced, installed);
    // The new version is already in place if this fails; the next promotion clears the remains.
    if (auto removed = remove_tree(displaced); !removed)
        return std::unexpected(io_failure(fmt::format("remove displaced {}", displaced.string()), removed.error()));
    return true;
}

void restore_displaced(const fs::path& displaced, const fs::path& installed, std::string_view plugin_id) {
    // Whatever half-landed at the installed path gives way to the previous version.
    std::error_code ignored;
    if (fs::is_directory(fs::symlink_status(installed, ignored))) fs::remove_all(installed, ignored);
    if (auto failed = rename_path(displaced, installed)) {
        LOG_ERROR(kTarget, "promotion failed and the installed plugin could not be moved back", {"plugin_id", plugin_id},
                  {"error", io::os_error(failed.value()).text()}, {"displaced", displaced});
        return;
    }
    LOG_WARN(kTarget, "promotion failed; the installed plugin was restored", {"plugin_id", plugin_id});
}

}  // namespace ostrel::sync::apply::swap
