#include "config/store/store.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/store/policy_apply.hpp"
#include "config/store/windows_registry.hpp"
#include "config/store/windows_registry_write.hpp"
#include "fsutil/files.hpp"
#include "platform/user.hpp"
#include "support/forked_child.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::config::store {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;
namespace reg = windows_registry;
namespace guarded = windows_registry_write;

constexpr std::string_view kOwnKey = "SOFTWARE\\Policies\\ostrel";

std::vector<PolicyEntry> entries(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    std::vector<PolicyEntry> out;
    for (const auto& [name, value] : pairs) out.push_back(PolicyEntry{name, std::string(value)});
    return out;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

class Store : public ::testing::Test {
protected:
    StoreLayout layout() const {
        return StoreLayout{dir_.path() / "machine", dir_.path() / "user", std::string(kOwnKey)};
    }

    // Writes a key's values file by hand, as an administrator would.
    void put_values(PolicyHive hive, std::string_view subkey, std::string_view json) {
        const auto folder = reg::key_folder(
            reg::Hive{hive, hive == PolicyHive::Machine ? dir_.path() / "machine" : dir_.path() / "user"}, subkey);
        fs::create_directories(folder);
        std::ofstream(folder / reg::kValuesFile) << json;
    }

    fs::path values_file(PolicyHive hive, std::string_view subkey) const {
        return reg::key_folder(
                   reg::Hive{hive, hive == PolicyHive::Machine ? dir_.path() / "machine" : dir_.path() / "user"},
                   subkey) /
               reg::kValuesFile;
    }

    TempDir dir_;
    std::size_t writes_ = 0;
    // Counts value-file writes; the one numbered `deny_at` (from 1) is refused like a write
    // without administrator rights.
    std::size_t deny_at_ = 0;
    RegistryPolicyStore store_{layout(), [this](const fs::path& path, std::string_view bytes) {
                                   if (++writes_ == deny_at_)
                                       return std::expected<void, io::Error>(std::unexpected(io::os_error(EACCES)));
                                   return fsutil::write_file_atomic(path, bytes);
                               }};
};

TEST_F(Store, ReadsOnlyRegSzTexts) {
    put_values(PolicyHive::Machine, kClaudePolicyKey,
               R"({"dword": {"type": "REG_DWORD", "data": 1},
                   "empty": {"type": "REG_SZ", "data": ""},
                   "nodata": {"type": "REG_SZ"},
                   "nul": {"type": "REG_SZ", "data": "before\u0000after"},
                   "number": {"type": "REG_SZ", "data": 5},
                   "weird": {"type": "REG_WHATEVER"}})");
    const reg::Hive machine{PolicyHive::Machine, dir_.path() / "machine"};
    auto read = [&](std::string_view name) { return reg::read_string_value(machine, kClaudePolicyKey, name); };
    EXPECT_EQ(read("empty").value(), std::optional<std::string>(""));
    EXPECT_EQ(read("nodata").value(), std::optional<std::string>(""));
    EXPECT_EQ(read("nul").value(), std::optional<std::string>("before"));
    EXPECT_EQ(read("absent").value(), std::nullopt);
    EXPECT_EQ(reg::read_string_value(machine, "SOFTWARE\\Policies\\Nobody", "x").value(), std::nullopt);
    const std::pair<const char*, const char*> failures[] = {
        {"dword", "config store: registry value dword (type 4) is not REG_SZ"},
        {"number", "config store: registry value number is not a stable REG_SZ with well-formed UTF-16"},
        {"weird",
         "config store: registry value weird: unknown variant `REG_WHATEVER`, expected one of `REG_NONE`, "
         "`REG_SZ`, `REG_EXPAND_SZ`, `REG_BINARY`, `REG_DWORD`, `REG_DWORD_BIG_ENDIAN`, `REG_LINK`, "
         "`REG_MULTI_SZ`, `REG_RESOURCE_LIST`, `REG_FULL_RESOURCE_DESCRIPTOR`, "
         "`REG_RESOURCE_REQUIREMENTS_LIST`, `REG_QWORD`"},
    };
    for (const auto& [name, message] : failures) {
        auto r = read(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().text(), message);
    }
    EXPECT_TRUE(read("dword").error().as<StoreError::InvalidValue>());
}

TEST_F(Store, AValuesFileThatIsNotAnObjectOfUniqueNamesFails) {
    put_values(PolicyHive::Machine, kClaudePolicyKey,
               R"({"a": {"type": "REG_SZ", "data": "1"}, "a": {"type": "REG_SZ"}})");
    auto r = store_.read_policy_value("a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "config store: policy key " + (dir_.path() / "machine/SOFTWARE/Policies/Claude").string() +
                                    ": duplicate field `a`");
    put_values(PolicyHive::Machine, kClaudePolicyKey, "[]");
    EXPECT_TRUE(store_.read_policy_value("a").error().as<StoreError::Decode>());

    // A values file that cannot be read at all names the key's folder too.
    const auto file = values_file(PolicyHive::Machine, kClaudePolicyKey);
    fs::remove(file);
    fs::create_directory(file);
    r = store_.read_policy_value("a");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().as<StoreError::Io>());
    EXPECT_TRUE(r.error().text().starts_with("config store: read " + file.parent_path().string() + ": "))
        << r.error().text();
}

TEST_F(Store, TheFirstHiveWithTheKeyDecides) {
    put_values(PolicyHive::User, kClaudePolicyKey, R"({"inferenceProvider": {"type": "REG_SZ", "data": "user"}})");
    EXPECT_EQ(store_.read_policy_value("inferenceProvider").value(), std::optional<std::string>("user"));
    auto effective = store_.read_effective_values(std::vector<std::string>{"inferenceProvider", "absent"}).value();
    ASSERT_TRUE(effective);
    EXPECT_EQ(effective->source, key_location(layout(), PolicyHive::User, kClaudePolicyKey));
    EXPECT_EQ(effective->values, (ValueMap{{"inferenceProvider", "user"}}));

    // A machine key without the value still hides the user's value.
    put_values(PolicyHive::Machine, kClaudePolicyKey, R"({"other": {"type": "REG_SZ", "data": "m"}})");
    EXPECT_EQ(store_.read_policy_value("inferenceProvider").value(), std::nullopt);
    effective = store_.read_effective_values(std::vector<std::string>{"inferenceProvider", "other"}).value();
    ASSERT_TRUE(effective);
    EXPECT_EQ(effective->source, (dir_.path() / "machine" / "SOFTWARE" / "Policies" / "Claude").string());
    EXPECT_EQ(effective->values, (ValueMap{{"other", "m"}}));
}

TEST_F(Store, NeitherHiveHoldingTheKeyGivesNone) {
    EXPECT_EQ(store_.read_policy_value("x").value(), std::nullopt);
    EXPECT_EQ(store_.read_effective_values(std::vector<std::string>{"x"}).value(), std::nullopt);
    EXPECT_EQ(store_.open_host_key(PolicyHive::Machine, PolicyKey::Own).value(), false);
}

TEST_F(Store, GuardedWriteWritesReadsBackAndThenFindsItVerified) {
    put_values(PolicyHive::User, kOwnKey,
               R"({"zzz": {"type": "REG_DWORD", "data": 7}, "b": {"type": "REG_SZ", "data": "old"}})");
    const auto want = entries({{"b", "new"}, {"a", "1"}});
    EXPECT_EQ(guarded::write_policy_values(store_, PolicyHive::User, PolicyKey::Own, want).value(),
              WriteOutcome(Written{PolicyHive::User}));
    // Other values and their order stay; new names come last.
    auto file = json::parse(slurp(values_file(PolicyHive::User, kOwnKey))).value();
    std::vector<std::string> order;
    for (const auto& [name, value] : file.items()) order.push_back(name);
    EXPECT_EQ(order, (std::vector<std::string>{"zzz", "b", "a"}));
    EXPECT_EQ(file["b"], json::Value({{"type", "REG_SZ"}, {"data", "new"}}));

    const auto writes = writes_;
    EXPECT_EQ(guarded::write_policy_values(store_, PolicyHive::User, PolicyKey::Own, want).value(),
              WriteOutcome(AlreadyVerified{PolicyHive::User}));
    EXPECT_EQ(writes_, writes);
}

TEST_F(Store, AUserWriteBesideAMachineKey) {
    put_values(
        PolicyHive::Machine, kClaudePolicyKey,
        R"({"a": {"type": "REG_SZ", "data": "1"}, "b": {"type": "REG_SZ", "data": "2"}, "c": {"type": "REG_SZ", "data": "3"}})");
    EXPECT_EQ(
        guarded::write_policy_values(store_, PolicyHive::User, PolicyKey::Claude, entries({{"a", "1"}, {"c", "3"}}))
            .value(),
        WriteOutcome(SatisfiedByMachine{}));
    auto conflict = guarded::write_policy_values(store_, PolicyHive::User, PolicyKey::Claude,
                                                 entries({{"a", "1"}, {"b", "changed"}, {"d", "new"}}));
    ASSERT_FALSE(conflict);
    EXPECT_EQ(
        conflict.error().text(),
        "SOFTWARE\\Policies\\Claude in the machine policy folder already holds different values for b, d — Claude "
        "ignores the user policy folder while that machine policy exists; remove it or re-run `install --apply` as "
        "root (sudo or pkexec)");
    EXPECT_EQ(writes_, 0u);
    EXPECT_FALSE(fs::exists(dir_.path() / "user"));
}

TEST_F(Store, AccessDeniedOnTheSecondOfThreeValuesIsPartial) {
    deny_at_ = 2;
    auto r = guarded::write_policy_values(store_, PolicyHive::Machine, PolicyKey::Claude,
                                          entries({{"a", "1"}, {"b", "2"}, {"c", "3"}}));
    ASSERT_FALSE(r);
    const auto* partial = r.error().as<StoreError::Partial>();
    ASSERT_TRUE(partial);
    ASSERT_EQ(partial->completed.size(), 1u);
    // The receipt names the key's folder, where an administrator finds the values.
    const auto folder = (dir_.path() / "machine/SOFTWARE/Policies/Claude").string();
    EXPECT_EQ(partial->completed[0], (install::PolicyReceipt{Written{PolicyHive::Machine}, {"a"}, folder}));
    EXPECT_EQ(store_.key_location(PolicyHive::Machine, PolicyKey::Claude), folder);
    EXPECT_EQ(r.error().text(),
              "policy partially applied ([PolicyReceipt { outcome: Written(Machine), names: [\"a\"], location: \"" +
                  folder +
                  "\" }]); administrator rights required to write SOFTWARE\\Policies\\Claude under the machine "
                  "policy folder");
    EXPECT_EQ(
        store_.read_values(PolicyHive::Machine, PolicyKey::Claude, std::vector<std::string>{"a", "b", "c"}).value(),
        (ValueMap{{"a", "1"}}));
}

TEST_F(Store, OnlyTextValuesAreWritten) {
    std::vector<PolicyEntry> mixed = entries({{"a", "1"}});
    mixed.push_back(PolicyEntry{"list", std::vector<std::string>{"x"}});
    auto r = store_.write_values(PolicyHive::Machine, PolicyKey::Claude, mixed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "policy partially applied ([PolicyReceipt { outcome: Written(Machine), names: [\"a\"], location: \"" +
                  (dir_.path() / "machine/SOFTWARE/Policies/Claude").string() +
                  "\" }]); config store: list is not a REG_SZ string");
}

TEST_F(Store, WritingWithoutRightsIsAccessDenied) {
    OSTREL_REQUIRE_ROOT();
    ::chmod(dir_.path().c_str(), 0755);
    fs::create_directories(dir_.path() / "machine");
    ::chmod((dir_.path() / "machine").c_str(), 0755);
    testing::run_as_nobody([&] {
        RegistryPolicyStore store(layout());
        auto r =
            guarded::write_policy_values(store, PolicyHive::Machine, PolicyKey::Own, entries({{"manifestTrust", "x"}}));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().as<StoreError::AccessDenied>());
        EXPECT_EQ(r.error().text(),
                  "administrator rights required to write SOFTWARE\\Policies\\ostrel under the machine policy folder");
    });
}

TEST_F(Store, WithoutAUserHiveUserWritesHaveNowhereToGo) {
    RegistryPolicyStore store(StoreLayout{dir_.path() / "machine", std::nullopt, std::string(kOwnKey)});
    auto r = guarded::write_policy_values(store, PolicyHive::User, PolicyKey::Own, entries({{"a", "1"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "config store: no per-user policy path for the current user");
    // With no user folder a report can only name the key.
    EXPECT_EQ(store.key_location(PolicyHive::User, PolicyKey::Own), kOwnKey);
    EXPECT_EQ(store.key_location(PolicyHive::Machine, PolicyKey::Own),
              (dir_.path() / "machine/SOFTWARE/Policies/ostrel").string());
}

// Every file under `root` holding `needle`, with its owner and mode.
std::vector<std::string> files_holding(const fs::path& root, std::string_view needle) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        if (!entry.is_regular_file() || ::stat(entry.path().c_str(), &st) != 0) continue;
        if (slurp(entry.path()).find(needle) != std::string::npos)
            out.push_back(fmt::format("{} {} {:o}", entry.path().filename().string(), st.st_uid, st.st_mode & 07777));
    }
    return out;
}

// A host token in a Claude policy written by root for the enrolled user (nobody here): only that
// user can read it, every account reads the other values, and removal leaves neither file.
TEST_F(Store, ValuesCarryingATokenArePrivateToTheUserWhoseTokenItIs) {
    OSTREL_REQUIRE_ROOT();
    constexpr std::string_view canary = "CANARY-5c1e";
    // An older layout kept the key with the others.
    put_values(PolicyHive::Machine, kClaudePolicyKey,
               R"({"inferenceGatewayApiKey": {"type": "REG_SZ", "data": "older-CANARY-5c1e"}})");
    ::chmod(dir_.path().c_str(), 0755);
    auto layout = this->layout();
    layout.secret_owner_sid = platform::user_sid(testing::kNobody);
    RegistryPolicyStore store(layout);
    const std::string servers = R"([{"name": "t", "headers": {"Authorization": "Bearer CANARY-5c1e"}}])";
    const auto written = store.write_values(
        PolicyHive::Machine, PolicyKey::Claude,
        entries({{"inferenceProvider", "gateway"}, {"inferenceGatewayApiKey", "tok-CANARY-5c1e"},
                 {"managedMcpServers", servers.c_str()}}));
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(files_holding(dir_ / "machine", canary),
              std::vector<std::string>{fmt::format("{} {} 600", reg::kSecretValuesFile, testing::kNobody)});
    const std::vector<std::string> names{"inferenceProvider", "inferenceGatewayApiKey", "managedMcpServers"};
    const ValueMap all{{"inferenceProvider", "gateway"}, {"inferenceGatewayApiKey", "tok-CANARY-5c1e"},
                       {"managedMcpServers", servers}};
    testing::run_as_nobody([&] {
        const RegistryPolicyStore reader(this->layout());
        EXPECT_EQ(reader.read_policy_value("inferenceGatewayApiKey").value(), "tok-CANARY-5c1e");
        EXPECT_EQ(reader.read_values(PolicyHive::Machine, PolicyKey::Claude, names).value(), all);
    });

    // Written for the account running it, another account reads only the shared values.
    RegistryPolicyStore own_account(this->layout());
    ASSERT_TRUE(own_account.write_values(PolicyHive::Machine, PolicyKey::Claude,
                                         entries({{"inferenceGatewayApiKey", "root-CANARY-5c1e"}})));
    EXPECT_EQ(files_holding(dir_ / "machine", canary),
              std::vector<std::string>{fmt::format("{} 0 600", reg::kSecretValuesFile)});
    testing::run_as_nobody([&] {
        const RegistryPolicyStore reader(this->layout());
        EXPECT_EQ(reader.read_policy_value("inferenceProvider").value(), "gateway");
        EXPECT_EQ(reader.read_policy_value("inferenceGatewayApiKey").value(), std::nullopt);
    });

    ASSERT_TRUE(guarded::delete_policy_values(store, PolicyHive::Machine, PolicyKey::Claude, names));
    const auto folder = reg::key_folder(reg::Hive{PolicyHive::Machine, dir_ / "machine"}, kClaudePolicyKey);
    EXPECT_FALSE(fs::exists(folder / reg::kSecretValuesFile));
    EXPECT_EQ(slurp(folder / reg::kValuesFile), "{}\n");
}

// Eight processes each write one value of the same key at once; the writer is slowed down so
// that their reads and writes of the values file would overlap without the key's lock.
TEST_F(Store, ConcurrentWritersInOtherProcessesLoseNothing) {
    put_values(PolicyHive::User, kOwnKey, R"({"before": {"type": "REG_SZ", "data": "kept"}})");
    constexpr int kWriters = 8;
    std::vector<std::unique_ptr<testing::ForkedChild>> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.push_back(std::make_unique<testing::ForkedChild>([&, i](const testing::ForkedChild::Link& link) {
            RegistryPolicyStore store(layout(), [](const fs::path& path, std::string_view bytes) {
                ::usleep(20'000);
                return fsutil::write_file_atomic(path, bytes);
            });
            link.report("ready");
            link.park();
            const auto value = std::to_string(i);
            auto written = store.write_values(PolicyHive::User, PolicyKey::Own, entries({{value.c_str(), value.c_str()}}));
            link.report(written ? "written" : written.error().text());
        }));
    }
    for (auto& writer : writers) ASSERT_EQ(writer->next_report(), "ready");
    for (auto& writer : writers) writer->release();
    for (auto& writer : writers) {
        EXPECT_EQ(writer->next_report(), "written");
        EXPECT_EQ(writer->wait(), 0);
    }
    std::vector<std::string> names{"before"};
    ValueMap want{{"before", "kept"}};
    for (int i = 0; i < kWriters; ++i) {
        names.push_back(std::to_string(i));
        want.emplace(std::to_string(i), std::to_string(i));
    }
    EXPECT_EQ(store_.read_values(PolicyHive::User, PolicyKey::Own, names).value(), want);
}

TEST_F(Store, DeleteCountsAndChecks) {
    EXPECT_EQ(
        guarded::delete_policy_values(store_, PolicyHive::Machine, PolicyKey::Claude, std::vector<std::string>{"a"})
            .value(),
        0u);
    put_values(
        PolicyHive::Machine, kClaudePolicyKey,
        R"({"a": {"type": "REG_SZ", "data": "1"}, "b": {"type": "REG_DWORD", "data": 2}, "c": {"type": "REG_SZ", "data": "3"}})");
    EXPECT_EQ(guarded::delete_policy_values(store_, PolicyHive::Machine, PolicyKey::Claude,
                                            std::vector<std::string>{"a", "b", "gone"})
                  .value(),
              2u);
    EXPECT_EQ(store_.read_values(PolicyHive::Machine, PolicyKey::Claude, std::vector<std::string>{"a", "c"}).value(),
              (ValueMap{{"c", "3"}}));
}

TEST_F(Store, ApplyRemovesAStaleManagedMcpServersValue) {
    testing::LogCapture capture;
    put_values(PolicyHive::User, kClaudePolicyKey,
               R"({"managedMcpServers": {"type": "REG_SZ", "data": "[]"}, "keep": {"type": "REG_SZ", "data": "k"}})");
    EXPECT_EQ(policy_apply::apply_policy(store_, PolicyHive::User, entries({{"inferenceProvider", "gateway"}})).value(),
              WriteOutcome(Written{PolicyHive::User}));
    EXPECT_EQ(store_
                  .read_values(PolicyHive::User, PolicyKey::Claude,
                               std::vector<std::string>{"managedMcpServers", "keep", "inferenceProvider"})
                  .value(),
              (ValueMap{{"inferenceProvider", "gateway"}, {"keep", "k"}}));
    auto removed = capture.with_message("stale policy values the current policy withholds were removed");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].field("hive"), "user");
    EXPECT_EQ(removed[0].field("keys"), "managedMcpServers");

    EXPECT_EQ(policy_apply::apply_policy(store_, PolicyHive::User, entries({{"managedMcpServers", "[1]"}})).value(),
              WriteOutcome(Written{PolicyHive::User}));
    EXPECT_EQ(
        store_.read_values(PolicyHive::User, PolicyKey::Claude, std::vector<std::string>{"managedMcpServers"}).value(),
        (ValueMap{{"managedMcpServers", "[1]"}}));
    EXPECT_EQ(capture.with_message("stale policy values the current policy withholds were removed").size(), 1u);
}

TEST(StoreErrors, Texts) {
    EXPECT_EQ(StoreError{StoreError::Unsupported{"no registry here"}}.text(), "config store: no registry here");
    EXPECT_EQ((StoreError{StoreError::Win32{"RegOpenKeyExW", "SOFTWARE\\x", 5}}.text()),
              "config store: RegOpenKeyExW(SOFTWARE\\x) failed with status 5");
    EXPECT_EQ((StoreError{StoreError::VerifyMismatch{PolicyHive::User, "SOFTWARE\\x", "v"}}.text()),
              "v under SOFTWARE\\x in the user policy folder did not read back with the value just written");
}

TEST(DefaultLayout, MachineUnderEtcXdgUserInTheConfigurationFolder) {
    using Vars = std::map<std::string, std::string, std::less<>>;
    const auto layout = default_layout(platform::Environment(Vars{{"XDG_CONFIG_HOME", "/home/u/.config"}}));
    EXPECT_EQ(layout.machine_root, "/etc/xdg/nimbrel/policy");
    EXPECT_EQ(layout.user_root, fs::path("/home/u/.config/nimbrel/policy"));
    EXPECT_EQ(layout.own_key, "SOFTWARE\\Policies\\nimbrel");
    EXPECT_EQ(default_layout(platform::Environment(Vars{})).user_root, std::nullopt);
}

TEST(PolicyReceipts, JsonForms) {
    const install::PolicyReceipt receipt{
        AlreadyVerified{PolicyHive::User}, {"a", "b"}, "HKCU\\SOFTWARE\\Policies\\Claude"};
    json::Value v = receipt;
    EXPECT_EQ(
        v.dump(),
        R"({"outcome":{"AlreadyVerified":"user"},"names":["a","b"],"location":"HKCU\\SOFTWARE\\Policies\\Claude"})");
    EXPECT_EQ(json::read<install::PolicyReceipt>(v).value(), receipt);
    EXPECT_EQ(json::read_text<install::PolicyReceipt>(R"(["SatisfiedByMachine", [], "L"])").value(),
              (install::PolicyReceipt{SatisfiedByMachine{}, {}, "L"}));
    EXPECT_EQ(json::read_text<install::PolicyReceipt>(R"({"outcome": "Skipped", "names": [], "location": "L"})")
                  .error()
                  .text(),
              "unknown variant `Skipped`, expected one of `Written`, `AlreadyVerified`, `SatisfiedByMachine`");
    EXPECT_EQ(
        json::read_text<install::PolicyReceipt>(R"({"outcome": {"Written": "machine"}, "names": []})").error().text(),
        "missing field `location`");
}

TEST(ClaudeDesktopDataDir, Candidates) {
    TempDir dir;
    const auto base = dir.path().string();
    auto found = [](std::map<std::string, std::string, std::less<>> vars) {
        return reg::claude_desktop_data_dir(platform::Environment(std::move(vars)));
    };
    EXPECT_EQ(found({}), std::nullopt);

    const auto direct = dir.path() / "Claude-3p" / "local-agent-mode-sessions";
    const auto store_package = dir.path() / "Packages" / "Claude_pzs8sxrjxfjjc" / "LocalCache" / "Local" / "Claude-3p" /
                               "local-agent-mode-sessions";
    EXPECT_EQ(found({{"LOCALAPPDATA", base}}), direct);
    fs::create_directories(store_package);
    EXPECT_EQ(found({{"LOCALAPPDATA", base}}), store_package);
    fs::create_directories(direct);
    EXPECT_EQ(found({{"LOCALAPPDATA", base}}), direct);

    EXPECT_EQ(found({{"LOCALAPPDATA", base}, {"XDG_CONFIG_HOME", "relative/only"}}), direct);
    EXPECT_EQ(found({{"LOCALAPPDATA", base}, {"XDG_CONFIG_HOME", base + "/xdg"}}),
              dir.path() / "xdg" / "Claude-3p" / "local-agent-mode-sessions");
}

}  // namespace
}  // namespace ostrel::config::store
