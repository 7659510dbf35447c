#include "install/mdm/desktop_policy.hpp"

namespace ostrel::install::mdm::desktop_policy {

std::expected<Raw, json::Error> json_read(const json::Value& v, json::Tag<Raw>) {
    const auto f = TRY(json::Fields::open(v, "Raw"));
    const auto schema_version = TRY(f.or_default<std::uint32_t>("schema_version", 1));
    const auto settings = TRY(f.optional<json::Value>("settings"));
    return Raw{schema_version, settings ? std::optional<std::string>(settings->dump()) : std::nullopt};
}

std::expected<void, DesktopPolicyError> check(const Raw& raw) {
    if (raw.schema_version > 1 || (raw.schema_version == 0 && raw.settings))
        return std::unexpected(DesktopPolicyError{DesktopPolicyError::SchemaVersion{}});
    return {};
}

}  // namespace ostrel::install::mdm::desktop_policy
