// The policy store: managed policy values, REG_SZ texts under a key of the machine or the
// user hive. Here the hives are folders: one folder per key path ("SOFTWARE\Policies\Claude"
// is <root>/SOFTWARE/Policies/Claude) holding one ordered JSON file of typed values,
//     {"inferenceProvider": {"type": "REG_SZ", "data": "gateway"}, ...}
// The machine hive lives under /etc/xdg/<short slug>/policy, the user hive under the user's
// configuration home; both roots are given to the store, so tests never touch /etc. Values that
// carry a host token (holds_secret) are kept apart in "secret-values.json" beside it, private
// (0600) to the account whose token it is, while every account reads the others; reads see
// both files as one key. Writes and deletes change the files under the exclusive lock of
// "values.json.lock" beside them.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/store/error.hpp"
#include "config/store/outcome.hpp"
#include "config/store/windows_registry.hpp"
#include "io/error.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"

namespace ostrel::config::store {

// The two policy keys: Claude Desktop's and the program's own.
enum class PolicyKey { Claude, Own };

inline constexpr std::string_view kClaudePolicyKey = "SOFTWARE\\Policies\\Claude";

// A managed-policy value in one of its four forms; the store writes only the text form.
struct PolicyScalar {
    json::Value value;
};
struct PolicyRecords {
    std::vector<json::Value> records;
};
using PolicyValue = std::variant<std::string, PolicyScalar, std::vector<std::string>, PolicyRecords>;

struct PolicyEntry {
    std::string name;
    PolicyValue value;
};

// Whether a Claude policy value carries a host token: the gateway key and the managed MCP
// servers, whose headers do.
bool holds_secret(std::string_view name);

// Value name to text, sorted by name; absent values are not in the map.
using ValueMap = std::map<std::string, std::string>;

struct EffectiveValues {
    ValueMap values;
    std::string source;  // the key's folder (key_location), e.g. "/etc/xdg/<slug>/policy/SOFTWARE/Policies/Claude"
};

class PolicyStore {
public:
    virtual ~PolicyStore() = default;

    // The key path a selector names.
    virtual std::string key_path(PolicyKey key) const = 0;
    // Where the key lives, as receipts and reports name it: its folder in the hive.
    virtual std::string key_location(PolicyHive hive, PolicyKey key) const = 0;
    // Whether the key exists in the hive.
    virtual std::expected<bool, StoreError> open_host_key(PolicyHive hive, PolicyKey key) const = 0;
    // One value under the Claude key of the first hive (machine, then user) that has the key:
    // that hive decides even when it lacks the value; none when neither has the key.
    virtual std::expected<std::optional<std::string>, StoreError> read_policy_value(std::string_view name) const = 0;
    // The named values of the same first hive, with the source "{hive label}\{key path}".
    virtual std::expected<std::optional<EffectiveValues>, StoreError> read_effective_values(
        std::span<const std::string> names) const = 0;
    // The named values of one hive's key; an absent key gives an empty map.
    virtual std::expected<ValueMap, StoreError> read_values(PolicyHive hive, PolicyKey key,
                                                            std::span<const std::string> names) const = 0;
    // Writes REG_SZ values in order, each read back; a failure after the key was created is
    // Partial with the values written before it.
    virtual std::expected<void, StoreError> write_values(PolicyHive hive, PolicyKey key,
                                                         std::span<const PolicyEntry> entries) = 0;
    // Deletes values and checks they are gone; the number deleted.
    virtual std::expected<std::size_t, StoreError> delete_values(PolicyHive hive, PolicyKey key,
                                                                 std::span<const std::string> names) = 0;
};

// Where the store keeps its hives and which key path is the program's own.
struct StoreLayout {
    std::filesystem::path machine_root;
    std::optional<std::filesystem::path> user_root;  // none: every use of the user hive is NoUserPolicyPath
    std::string own_key;                             // "SOFTWARE\Policies\<short slug>"
    // The account the secret values file is private to; none: this process's.
    std::optional<std::string> secret_owner_sid = std::nullopt;
};

// The brand's: machine hive /etc/xdg/<short slug>/policy (or the absolute folder
// "<PREFIX>_MACHINE_POLICY_DIR" names, so a test run as root keeps its hands off /etc), user
// hive "policy" in the configuration folder (<config home>/<short slug>/policy), own key
// brand::policy_key(). A root run started by another user (platform::invoking_uid) writes the
// secret values for that user.
StoreLayout default_layout(const platform::Environment& env = {});

// The hive's folder in a layout; a layout without a user hive makes it NoUserPolicyPath.
std::expected<windows_registry::Hive, StoreError> hive_of(const StoreLayout& layout, PolicyHive which);
// The folder of key path `key` in the hive; the key path itself when the layout has no such hive.
std::string key_location(const StoreLayout& layout, PolicyHive which, std::string_view key);

// How a key's values file is written; atomic by default.
using ValueFileWriter = std::function<std::expected<void, io::Error>(const std::filesystem::path&, std::string_view)>;

class RegistryPolicyStore final : public PolicyStore {
public:
    explicit RegistryPolicyStore(StoreLayout layout, ValueFileWriter writer = {});

    std::string key_path(PolicyKey key) const override;
    std::string key_location(PolicyHive hive, PolicyKey key) const override;
    std::expected<bool, StoreError> open_host_key(PolicyHive hive, PolicyKey key) const override;
    std::expected<std::optional<std::string>, StoreError> read_policy_value(std::string_view name) const override;
    std::expected<std::optional<EffectiveValues>, StoreError> read_effective_values(
        std::span<const std::string> names) const override;
    std::expected<ValueMap, StoreError> read_values(PolicyHive hive, PolicyKey key,
                                                    std::span<const std::string> names) const override;
    std::expected<void, StoreError> write_values(PolicyHive hive, PolicyKey key,
                                                 std::span<const PolicyEntry> entries) override;
    std::expected<std::size_t, StoreError> delete_values(PolicyHive hive, PolicyKey key,
                                                         std::span<const std::string> names) override;

private:
    // One of a key's files: the values file through the writer, the secret one private to its
    // owner and removed when empty.
    std::expected<void, io::Error> write_file(const std::filesystem::path& folder, std::string_view file,
                                              const json::Value& values) const;

    StoreLayout layout_;
    ValueFileWriter writer_;
};

std::shared_ptr<PolicyStore> default_store(StoreLayout layout = default_layout());

}  // namespace ostrel::config::store
