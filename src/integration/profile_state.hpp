// The verdict of every host probe: whether the program's host profile is in the host app,
// complete and current, from the settings the probe found and those the adapter expects.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::integration {

// How a setting is compared and which staleness it shows.
enum class SettingClass : std::uint8_t { ApiKey, BaseUrl, Models, ManagedServers, Plain };

// One setting the host should hold: the key in the host's own syntax and its expected text.
struct ExpectedSetting {
    std::string key;
    std::string value;
    SettingClass cls = SettingClass::Plain;
    friend bool operator==(const ExpectedSetting&, const ExpectedSetting&) = default;
};

// The class of the first entry with `key`; Plain for a key not in the list.
SettingClass class_of(const std::vector<ExpectedSetting>& expected, std::string_view key);

using ActualSettings = std::map<std::string, std::string, std::less<>>;

struct SettingsComparison {
    std::vector<std::string> missing;
    std::vector<std::string> mismatched;
};

// Each expected entry in order: absent → missing; equal as text, or both JSON and equal as JSON
// values (key order and spacing aside) → match; else mismatched.
SettingsComparison compare_expected_settings(const std::vector<ExpectedSetting>& expected,
                                             const ActualSettings& actual);

enum class StaleReason { LoopbackSecret, ProxyPort, ManagedServers, ModelList, Settings };
// "loopback_secret", "proxy_port", "managed_servers", "model_list", "settings".
std::string_view text(StaleReason reason);

struct ProfileState {
    struct Absent {
        friend bool operator==(const Absent&, const Absent&) = default;
    };
    struct Partial {
        std::vector<std::string> missing_required;
        friend bool operator==(const Partial&, const Partial&) = default;
    };
    struct Installed {
        friend bool operator==(const Installed&, const Installed&) = default;
    };
    struct Stale {
        StaleReason reason;
        std::vector<std::string> keys;
        friend bool operator==(const Stale&, const Stale&) = default;
    };
    struct Unverifiable {
        std::string reason;
        friend bool operator==(const Unverifiable&, const Unverifiable&) = default;
    };
    std::variant<Absent, Partial, Installed, Stale, Unverifiable> value;
    friend bool operator==(const ProfileState&, const ProfileState&) = default;

    // "absent", "partial", "installed", "stale", "unverifiable".
    std::string_view state_text() const;
};

// `found` is how many profile settings the probe found; `expected` the adapter's expected
// settings or the error that kept them from being built. Found settings are compared even when
// the probe also reported an error.
ProfileState profile_state(std::size_t found, const ActualSettings& actual,
                           const std::expected<std::vector<ExpectedSetting>, std::string>& expected,
                           const std::optional<std::string>& probe_error);

}  // namespace ostrel::integration
