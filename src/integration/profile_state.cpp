/*
 * Classifies a host app's profile by comparing the settings it should have with those it has.
 * profile_state makes the decision: compare_expected_settings gives it the missing and the
 * mismatched keys, and class_of tells how much each key weighs. The two text functions look their
 * words up by position, so their tables must keep the order of the enum and of the variant.
 */
#include "integration/profile_state.hpp"

#include <algorithm>
#include <array>

#include "json/host_object.hpp"
#include "json/strict.hpp"

namespace ostrel::integration {

// A key that is not expected counts as Plain, so callers need no separate case for it.
SettingClass class_of(const std::vector<ExpectedSetting>& expected, std::string_view key) {
    auto it = std::find_if(expected.begin(), expected.end(), [&](const ExpectedSetting& e) { return e.key == key; });
    return it == expected.end() ? SettingClass::Plain : it->cls;
}

namespace {

// Lets values that differ only in JSON spacing, such as {"a": 1} and {"a":1}, count as equal. Both
// sides must parse; for a bare URL the answer is false, and the string comparison made before this
// call stands.
bool json_equal(std::string_view a, std::string_view b) {
    auto left = json::parse(a, json::kLastWinsEverywhere);
    auto right = json::parse(b, json::kLastWinsEverywhere);
    return left && right && json::same_content(*left, *right);
}

}  // namespace

SettingsComparison compare_expected_settings(const std::vector<ExpectedSetting>& expected,
                                             const ActualSettings& actual) {
    SettingsComparison out;
    // Both lists follow the order of `expected`. Actual settings that are not expected are
    // ignored.
    for (const auto& entry : expected) {
        auto it = actual.find(entry.key);
        if (it == actual.end()) out.missing.push_back(entry.key);
        else if (it->second != entry.value && !json_equal(it->second, entry.value)) out.mismatched.push_back(entry.key);
    }
    return out;
}

std::string_view text(StaleReason reason) {
    constexpr std::array<std::string_view, 5> texts = {"loopback_secret", "proxy_port", "managed_servers",
                                                       "model_list", "settings"};
    // The index is unchecked: a new StaleReason needs its text here as well, or the read runs past
    // the array.
    return texts[static_cast<std::size_t>(reason)];
}

std::string_view ProfileState::state_text() const {
    constexpr std::array<std::string_view, 5> texts = {"absent", "partial", "installed", "stale", "unverifiable"};
    return texts[value.index()];
}

ProfileState profile_state(std::size_t found, const ActualSettings& actual,
                           const std::expected<std::vector<ExpectedSetting>, std::string>& expected,
                           const std::optional<std::string>& probe_error) {
    // Decided before `expected` is looked at, so a failure to build the expected settings does not
    // matter when nothing was found. A probe error counts only in this case.
    if (found == 0) {
        if (probe_error) return {ProfileState::Unverifiable{*probe_error}};
        return {ProfileState::Absent{}};
    }
    if (!expected)
        return {ProfileState::Unverifiable{"the expected settings could not be built: " + expected.error()}};
    auto [missing, mismatched] = compare_expected_settings(*expected, actual);
    auto required = [&](const std::string& key) {
        const auto cls = class_of(*expected, key);
        return cls == SettingClass::ApiKey || cls == SettingClass::BaseUrl;
    };
    // Partial lists every missing key, not just the required ones, but leaves out mismatched keys.
    if (std::any_of(missing.begin(), missing.end(), required)) return {ProfileState::Partial{std::move(missing)}};
    if (missing.empty() && mismatched.empty()) return {ProfileState::Installed{}};
    std::vector<std::string> keys = std::move(missing);
    keys.insert(keys.end(), mismatched.begin(), mismatched.end());
    auto any = [&](SettingClass cls) {
        return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return class_of(*expected, k) == cls; });
    };
    // The first class that matches names the reason, while `keys` keeps them all. A changed
    // BaseUrl together with a missing Models key gives ProxyPort.
    const StaleReason reason = any(SettingClass::ApiKey)           ? StaleReason::LoopbackSecret
                               : any(SettingClass::BaseUrl)        ? StaleReason::ProxyPort
                               : any(SettingClass::ManagedServers) ? StaleReason::ManagedServers
                               : any(SettingClass::Models)         ? StaleReason::ModelList
                                                                   : StaleReason::Settings;
    return {ProfileState::Stale{reason, std::move(keys)}};
}

}  // namespace ostrel::integration
