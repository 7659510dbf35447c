// A machine for install and uninstall runs: a temporary HOME/XDG tree, the machine policy,
// Claude Code and org-plugins folders moved into it, a PATH holding only the fake systemctl, and
// the policy writer's spool and unit folders; the context is built over a policy store on the
// same hives.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "brand.hpp"
#include "config/store/store.hpp"
#include "context.hpp"
#include "install/apply/run.hpp"
#include "install/policy_writer/spool.hpp"
#include "install/uninstall.hpp"
#include "support/build_path.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::install::testing_support {

namespace fs = std::filesystem;

class InstallMachine : public ::testing::Test {
protected:
    InstallMachine() {
        // The invoking user of a root run must be able to reach the provisioned folder.
        ::chmod(dir.path().c_str(), 0755);
        fs::create_directories(bin);
        fs::create_symlink(ostrel::testing::build_path("tests/fake-systemctl"), bin / "systemctl");
        fs::create_directories(dir / "var-lib");
        fs::create_directories(dir / "units");
        fs::create_directories(dir / "run");
        ::chmod((dir / "run").c_str(), 0700);
        home.set("XDG_RUNTIME_DIR", (dir / "run").string());
        home.set("PATH", bin.string());
        home.set(brand::env_var("ORG_PLUGINS_SYSTEM"), org_plugins.string());
        home.set(brand::env_var("MACHINE_POLICY_DIR"), (dir / "machine" / "policy").string());
        home.set(brand::env_var("CLAUDE_CODE_MANAGED_DIR"), (dir / "machine" / "claude-code").string());
        home.set("SUDO_UID", "65534");
        home.set("PKEXEC_UID", std::nullopt);
    }

    std::shared_ptr<context::OstrelContext> context() {
        if (!app) {
            store = std::make_shared<config::store::RegistryPolicyStore>(config::store::default_layout());
            app = context::OstrelContext::create(context::ProxyMode::Attach, store).value();
        }
        return app;
    }

    policy_writer::spool::Machine writer() const {
        return {dir / "var-lib", dir / "units", config::store::default_layout(), platform::Environment()};
    }
    apply::Machine machine(bool elevated) const { return {elevated, writer()}; }

    testing::TempDir dir;
    testing::ScopedHome home{dir};
    fs::path bin = dir / "bin";
    fs::path org_plugins = dir / "machine" / "org-plugins";
    std::shared_ptr<config::store::RegistryPolicyStore> store;
    std::shared_ptr<context::OstrelContext> app;
};

}  // namespace ostrel::install::testing_support
