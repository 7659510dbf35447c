// The Claude Desktop policy section a signed manifest delivers, and its check.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "install/mdm/desktop_policy_error.hpp"
#include "json/strict.hpp"

namespace ostrel::install::mdm::desktop_policy {

// The section as read: "schema_version" (default 1) and "settings", any JSON value kept as
// its compact text (absent or null: none). Unknown keys are ignored.
struct Raw {
    std::uint32_t schema_version = 1;
    std::optional<std::string> settings;
    friend bool operator==(const Raw&, const Raw&) = default;
};

std::expected<Raw, json::Error> json_read(const json::Value& v, json::Tag<Raw>);

// The one gate every delivered section passes before it is used: a section of a version
// above 1, or of version 0 that carries settings, is SchemaVersion.
std::expected<void, DesktopPolicyError> check(const Raw& raw);

}  // namespace ostrel::install::mdm::desktop_policy
