// "settings.get" through the program's handlers over real files: the configuration file, the
// file-backed machine policy store and the sync timer's units in a scratch HOME.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "config/profile.hpp"
#include "brand.hpp"
#include "config/store/windows_registry.hpp"
#include "gui/handlers/settings.hpp"
#include "gui/support/page_harness.hpp"
#include "install/apply/schedule.hpp"

namespace ostrel::gui {
namespace {

namespace fs = std::filesystem;
using J = json::Value;

// Writes a configuration file, a machine policy record or neither, asks for the settings and
// compares the JSON that comes back. The fixture's helpers put the files where the program looks
// for them, and `settings()` sends one request and returns the value of its answer. A test may
// change a file and ask again, because the answer follows what is on disk at that moment. The two
// keys differ so that an answer shows which trust record it was taken from.
constexpr std::string_view kSettingsKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
constexpr std::string_view kSettingsOtherKey = "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=";

class SettingsRead : public testing::PageHarness {
protected:
    // The folder is only named here and comes into being with `machine_pin`, so a test that does
    // not call it runs without any machine policy.
    void SetUp() override { home.set(brand::env_var("MACHINE_POLICY_DIR"), (dir / "machine-policy").string()); }

    void write_config(std::string_view text) const {
        const auto path = *basedirs::config_file_path();
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    void machine_pin(std::string_view gateway, std::string_view key) const {
        namespace reg = config::store::windows_registry;
        const J record{{"gateway", gateway}, {"key", key}, {"source", "policy"}};
        // The record is stored as JSON text inside JSON: it is dumped to a string first, and that
        // string becomes the data of a registry-style value.
        const J values{{"manifestTrust", {{"type", "REG_SZ"}, {"data", record.dump()}}}};
        // The folder comes from the store's own function, so the helper and the program cannot
        // disagree about the place.
        const auto folder = reg::key_folder(reg::Hive{config::store::PolicyHive::Machine, dir / "machine-policy"},
                                            brand::policy_key());
        fs::create_directories(folder);
        std::ofstream(folder / reg::kValuesFile) << values.dump();
    }
    J settings() {
        // A new id for each call keeps a second request in the same test from finding the first
        // one's reply.
        const auto id = ++next_id;
        send(id, "settings.get", J::object());
        deliver();
        const auto answer = reply(id);
        EXPECT_TRUE(answer);
        EXPECT_EQ(answer->value("ok", false), true) << answer->dump();
        // A failed EXPECT does not stop the helper, so a missing answer is returned as an empty
        // value.
        return answer ? answer->value("value", J()) : J();
    }
    J schedule(std::string_view tone, std::string_view code) const {
        return J{{"verdict", {{"tone", tone}, {"code", code}}},
                 {"label", install::apply::sync_job_name(install::Platform::Linux) + ".timer"}};
    }
    std::string config_file() const { return basedirs::config_file_path()->string(); }

    std::uint64_t next_id = 0;
};

TEST_F(SettingsRead, APinInTheConfigurationWithTheClaudeSettingsAndNoSyncTimer) {
    write_config(fmt::format(R"(gateway_url = "https://gw.example"

[claude]
auth_scheme = "bearer"
models = ["m-1", "m-2"]

[sync.trust]
gateway = "https://gw.example"
key = "{}"
source = "operator"
)",
                             kSettingsKey));
    // The whole answer is compared, so a member that is missing or added fails as well. The stored
    // source "operator" is shown to the page as "config file".
    const J expected{{"gateway_url", "https://gw.example"},
                     {"auth_scheme", "bearer"},
                     {"models", {"m-1", "m-2"}},
                     {"pinned_pubkey", {{"value", kSettingsKey}, {"source", "config file"}}},
                     {"config_file", config_file()},
                     {"config_malformed", nullptr},
                     {"schedule", schedule("warn", "not-installed")}};
    EXPECT_EQ(settings().dump(), expected.dump());
}

TEST_F(SettingsRead, AMachinePinOutranksTheConfigurationsAndOneForAnotherGatewayIsReported) {
    // The pin written here has the other key and the right gateway, so it would be used if the
    // machine record did not come first.
    write_config(fmt::format("gateway_url = \"https://gw.example\"\n\n[sync.trust]\ngateway = \"https://gw.example\"\n"
                             "key = \"{}\"\nsource = \"operator\"\n",
                             kSettingsOtherKey));
    machine_pin("https://gw.example", kSettingsKey);
    EXPECT_EQ(settings()["pinned_pubkey"], (J{{"value", kSettingsKey}, {"source", "managed policy"}}));

    // Overwrites the machine record, so only the one for the other gateway is left. The
    // configuration's pin still fits `gw.example`, yet it is not used in its place: the answer
    // asks for trust and names both gateways.
    machine_pin("https://other.example", kSettingsKey);
    EXPECT_EQ(settings()["pinned_pubkey"],
              (J{{"trust_required", true}, {"pinned_for", "https://other.example"}, {"gateway", "https://gw.example"}}));
}

TEST_F(SettingsRead, NoTrustRecordAndNoConfigurationFileGiveTheDefaults) {
    const auto answer = settings();
    EXPECT_EQ(answer["pinned_pubkey"], (J{{"trust_required", false}, {"pinned_for", nullptr}, {"gateway", nullptr}}));
    EXPECT_EQ(answer["auth_scheme"], nullptr);
    EXPECT_EQ(answer["models"], nullptr);
    EXPECT_EQ(answer["config_malformed"], nullptr);
    // With nothing configured, the address is the one `resolve_gateway` gives when no gateway is
    // passed to it.
    EXPECT_EQ(answer["gateway_url"], J(*config::profile::resolve_gateway(std::nullopt)));
}

TEST_F(SettingsRead, AConfigurationThatDoesNotParseIsReportedAndTheRestAnswered) {
    // An array that is never closed, so the file exists but cannot be parsed.
    write_config("gateway_url = [\n");
    const auto answer = settings();
    ASSERT_TRUE(answer["config_malformed"].is_string());
    // The expected text comes from loading the same file, which keeps the parser's wording out of
    // the test.
    EXPECT_EQ(answer["config_malformed"], J(config::Config::load().error().text()));
    EXPECT_EQ(answer["gateway_url"], J(*config::profile::resolve_gateway(std::nullopt)));
    EXPECT_EQ(answer["config_file"], J(config_file()));
    EXPECT_EQ(answer["schedule"], schedule("warn", "not-installed"));
}

TEST_F(SettingsRead, ARegisteredSyncTimerIsInstalledAndARequestWithoutReplyTargetIsIgnored) {
    // Puts the timer's presence into the task cache by hand, so no unit has to be registered. The
    // tests that skip this step get "not-installed".
    install::apply::set_task_cache(context->scheduled_tasks().sync, context::TaskPresence::Present);
    EXPECT_EQ(settings()["schedule"], schedule("ok", "installed"));

    // The request above left its reply among the scripts, so they are emptied before checking that
    // the next one adds nothing.
    scripts.clear();
    dispatch::gui_dispatch(app(), UiEvent{ui_event::SettingsReadRequested{}});
    EXPECT_TRUE(scripts.empty());
}

}  // namespace
}  // namespace ostrel::gui
