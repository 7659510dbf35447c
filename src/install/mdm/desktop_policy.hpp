// The Claude Desktop policy section a signed manifest delivers, its check against the desktop
// settings catalog, and the installed Claude Desktop's version as the doctor compares it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/mdm/desktop_policy_error.hpp"
#include "json/strict.hpp"
#include "models/desktop_settings_catalog.hpp"

namespace ostrel::install::mdm::desktop_policy {

// The section as read: "schema_version" (default 1) and "settings", any JSON value kept as
// its compact text (absent or null: none). Unknown keys are ignored.
struct Raw {
    std::uint32_t schema_version = 1;
    std::optional<std::string> settings;
    friend bool operator==(const Raw&, const Raw&) = default;
};

std::expected<Raw, json::Error> json_read(const json::Value& v, json::Tag<Raw>);

// The shipped catalog, read once per process; its decoding error otherwise.
const std::expected<models::DesktopSettingsCatalog, json::Error>& settings_catalog();

// The one gate every delivered section passes before it is used, stopping at the first
// failure: the schema (1; 0 only without settings), then each setting in key order against
// the catalog: known key, one the operator may set, its type, range, allowed values, row
// fields, and the rules of builtinToolPolicy, organizationInstructions (at most 3000 Unicode
// scalar values) and otlpContentCapture (empty). Settings that are not a JSON object are
// WrongType "settings" "object".
std::expected<void, DesktopPolicyError> validate(const Raw& raw);
// The same over a given catalog.
std::expected<void, DesktopPolicyError> validate(const Raw& raw, const models::DesktopSettingsCatalog& catalog);

// Where the installed Claude Desktop's version comes from. Claude Desktop has no Linux
// release, so the platform's probe finds none; tests put their own in its place.
using DesktopVersionProbe = std::function<std::optional<std::string>()>;

// Puts `probe` in place for the whole process (an empty one restores the platform's) and
// returns the one it replaces.
DesktopVersionProbe replace_desktop_version_probe(DesktopVersionProbe probe);

// The installed Claude Desktop version text, or none.
std::optional<std::string> installed_desktop_version();

// The trimmed text's "."-separated unsigned whole numbers. Any other text logs WARN "invalid
// Desktop version" (`version`, `error`) and gives none.
std::optional<std::vector<std::uint64_t>> parse_desktop_version(std::string_view text);

// Whether both texts parse and `a` is at least `b`, the shorter padded with zeros.
bool version_at_least(std::string_view a, std::string_view b);

}  // namespace ostrel::install::mdm::desktop_policy
