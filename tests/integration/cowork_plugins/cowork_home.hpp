// A private home with Claude Desktop's Cowork session tree under its XDG configuration folder,
// a configuration that signs in with a PAT, and, on request, the cached gateway profile of the
// signed-in user naming an organisation.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "auth/cache.hpp"
#include "auth/credential_home.hpp"
#include "auth/identity.hpp"
#include "auth/profile.hpp"
#include "support/gateway_identity_routes.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::testing {

class CoworkHome : public ::testing::Test {
protected:
    static constexpr std::string_view kGateway = "https://gw.test/";

    CoworkHome() {
        home.write_pat("ostrel_pat_0123456789abcdef\n");
        config = home.config(kGateway, "~/pat.txt", false);
    }

    platform::Environment env(std::map<std::string, std::string, std::less<>> extra = {}) const {
        extra.emplace("XDG_STATE_HOME", (home.dir / "state").string());
        return home.env(std::move(extra));
    }

    std::filesystem::path root() const { return home.dir / "config" / "Claude-3p" / "local-agent-mode-sessions"; }

    // <root>/<account>/<org>, with its "cowork_plugins" folder when `usable`.
    std::filesystem::path session(std::string_view account, std::string_view org, bool usable = true) const {
        const auto path = root() / account / org;
        std::filesystem::create_directories(usable ? path / "cowork_plugins" : path);
        return path;
    }

    // The signed-in user "ada" and her cached profile naming `organization`.
    void cache_profile(std::string organization) {
        const auto binding = auth::credential_identity(config, env()).value();
        const auth::HelperOutput output{unsigned_jwt({{"sub", "ada"}}), 3600, {}};
        ASSERT_TRUE(auth::cache::store_entry(config, kGateway, output, binding, env()));
        auth::profile::OstrelProfileResponse profile;
        profile.inference_gateway_base_url = "https://inference.test";
        profile.auth_scheme = "bearer";
        profile.organization_uuid = std::move(organization);
        ASSERT_TRUE(auth::profile::store(kGateway, "ada", profile, env()));
    }

    CredentialHome home;
    config::Config config;
};

}  // namespace ostrel::testing
