// The locked configuration editor. Every change the program makes to the configuration file
// is one transaction of `edit_locked`: take the exclusive lock on the lock file beside it, read
// the file and parse it keeping its formatting (a missing file is an empty document), run the
// edit step, refuse when the file changed meanwhile (a hand edit, which takes no lock), and
// replace the file atomically as a private file. Nothing is written when any step fails.
//
// The lock file is the configuration path with its extension replaced by "toml.lock": created
// when missing, never written, never deleted. The lock is flock on a descriptor opened for
// this edit alone, so it holds against other processes and other threads of this one alike,
// and it is waited for without a time-out: call these from a thread that may block.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/edit_error.hpp"
#include "platform/environment.hpp"
#include "platform/owner_only.hpp"
#include "toml/document.hpp"

namespace ostrel::config {

namespace fs = std::filesystem;

using EditStep = std::function<std::expected<void, ConfigEditError>(toml::Document&)>;

fs::path edit_lock_path(const fs::path& config_path);

// Opens `path` with the open(2) `flags` (mode 0600 when it is created). When access is refused:
// a path owned by another account (or, when it is missing, a folder owned by one) is
// ForeignOwner; a file of this user is made owner-only again and opened once more; every other
// failure is Write.
std::expected<platform::Fd, ConfigEditError> open_edit_lock(const fs::path& path, int flags);

// Creates the configuration folder (private) when missing, opens the lock file and waits for
// its lock; closing the descriptor releases it. For writers that handle the file themselves.
std::expected<platform::Fd, ConfigEditError> hold_edit_lock(const fs::path& config_path);

std::expected<void, ConfigEditError> edit_locked(const fs::path& config_path, const EditStep& step);

// The document operations of the edit steps, failing with InvalidPath.
std::unique_ptr<::toml::node> toml_get(const toml::Document& doc, const toml::Path& path);
std::expected<void, ConfigEditError> toml_set_string(toml::Document& doc, const toml::Path& path,
                                                     std::string_view value);
std::expected<void, ConfigEditError> toml_set_bool(toml::Document& doc, const toml::Path& path, bool value);
std::expected<void, ConfigEditError> toml_remove(toml::Document& doc, const toml::Path& path);

// Token sign-in: `gateway_url` set, `session` removed, `pat` replaced by a table holding only
// `file`.
std::expected<void, ConfigEditError> write_pat_setup(const fs::path& config_path, std::string_view gateway,
                                                     std::string_view pat_file);

// Browser-session sign-in: `gateway_url` set, `pat` removed, `session` replaced by a table
// holding `enabled` = true and a fresh random `generation` (lower-case hyphenated UUID).
std::expected<void, ConfigEditError> write_session_setup(const fs::path& config_path, std::string_view gateway);

// Pins `key` for `gateway` (canonical) in [sync.trust] with source "operator". Refused with
// GatewayChanged when the configured gateway (`gateway_url`, a non-string counting as empty
// text; without one the brand's default) is in canonical form another gateway, and with
// GatewayUnparseable when it has no canonical form.
std::expected<void, ConfigEditError> write_trust_pin(const fs::path& config_path, std::string_view gateway,
                                                     std::string_view key);

std::expected<void, ConfigEditError> write_gateway_url(const fs::path& config_path, std::string_view url);

// Sets `cowork.session_org_dir`.
std::expected<void, ConfigEditError> write_cowork_session_dir(const fs::path& config_path, std::string_view dir);

// The same on the configuration file of basedirs::config_file_path; none is PathUnresolvable.
std::expected<void, ConfigEditError> set_trust_pin_at(std::string_view gateway, std::string_view key);
std::expected<void, ConfigEditError> set_gateway_url_at(std::string_view url);
std::expected<void, ConfigEditError> set_cowork_session_dir_at(std::string_view dir,
                                                               const platform::Environment& env = {});

}  // namespace ostrel::config
