// libsecret as the credential store reaches it: loaded on first use with every function
// resolved from the installed library, and a clear error on a machine without it. (The store
// against a real Secret Service is tested with the plugin OAuth store.)
#include "platform/libsecret.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/credential_store.hpp"
#include "support/hidden_libraries.hpp"

namespace ostrel::platform::libsecret {
namespace {

TEST(LibSecret, EveryFunctionTheStoreCallsResolvesFromTheInstalledLibrary) {
    const auto& loaded = load();
    EXPECT_TRUE(loaded) << loaded.error().text();
}

constexpr auto kChildVariable = "OSTREL_TEST_LIBSECRET_HIDDEN";

TEST(LibSecret, WithoutTheLibraryEveryStoreCallFailsNamingIt) {
    if (std::getenv(kChildVariable)) {
        const auto expect_named = [](const CredentialStoreError& error) {
            EXPECT_TRUE(error.text.starts_with("cannot load libsecret-1.so.0: ")) << error.text;
            EXPECT_NE(error.text.find("file too short"), std::string::npos) << error.text;
        };
        const auto store = default_credential_store();
        ASSERT_FALSE(store);
        expect_named(store.error());
        const CredentialStore direct;
        const auto got = direct.get("service", "account");
        ASSERT_FALSE(got);
        expect_named(got.error());
        const auto set = direct.set("service", "account", "canary-secret-4711");
        ASSERT_FALSE(set);
        expect_named(set.error());
        EXPECT_EQ(set.error().text.find("canary-secret-4711"), std::string::npos);
        const auto removed = direct.remove("service", "account");
        ASSERT_FALSE(removed);
        expect_named(removed.error());
        return;
    }
    testing::expect_passes_with_libraries_hidden({std::string(kLibrary)}, kChildVariable);
}

}  // namespace
}  // namespace ostrel::platform::libsecret
