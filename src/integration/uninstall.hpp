// The whole uninstall and the device purge. The uninstall takes the installation side back out
// first (install::uninstall) and then the program's traces in the host apps: the Cowork plugin
// enables, Claude Code's marketplaces, permissions and budget, and every host profile. A host
// never stops it; each problem there is a warning. The purge then also signs the device out and
// deletes the proxy's private files, so the next start is a fresh installation.
//
// Blocking: call from the main thread or the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "context.hpp"
#include "install/error.hpp"
#include "install/uninstall.hpp"
#include "integration/enrol/claude_code.hpp"
#include "integration/enrol/enrol.hpp"
#include "integration/host_app.hpp"
#include "platform/environment.hpp"
#include "proxy/identity.hpp"

namespace ostrel::integration::uninstall {

namespace fs = std::filesystem;

// Where host removal reaches; `of` gives the registered catalogue and emitters and the Claude
// Code settings `env` names.
struct HostReach {
    platform::Environment env;
    enrol::Catalogue catalogue;
    enrol::claude_code::Surroundings claude;
    std::vector<const HostEmitter*> emitters;

    static HostReach of(const platform::Environment& env);
};

// What the uninstall reaches besides the context; tests point it elsewhere. Host reach none:
// HostReach::of the context's environment.
struct Reach {
    install::UninstallMachine machine;
    std::optional<HostReach> hosts;
};

// One warning per problem, in this order: "Cowork session could not be resolved: {error}",
// "Cowork enable-key cleanup failed: {error}", "Claude Code CLI cleanup failed: {error}", then
// per emitter but Claude Code's and Cowork's enables (whose clears those were), each taking
// back what sync wrote as it does for a disabled host, "{emitter id} cleanup failed: {error}", then per host whose profile
// removal did not go through "{host}: administrator approval declined;
// its profile is still installed", "{host}: {message}" (left for an administrator) or "{host}:
// profile removal failed: {error}", or "host profile removal failed: {error}" when the hosts
// cannot be selected. Each is also logged as the WARN "warning: {text}". Never fails. `app`
// serves the clears that reach the policy store.
std::vector<std::string> cleanup_host_integrations(const HostReach& reach, context::OstrelContext& app);

// install::uninstall with `purge` (its error ends the run before any host is touched), then the
// host clean-up, whose warnings follow the report's own; a metadata folder the uninstall removed
// stays removed, whatever records the clean-up wrote back into it.
std::expected<install::UninstallReport, install::UninstallError> run_uninstall(bool purge,
                                                                               context::OstrelContext& context,
                                                                               const Reach& reach = {});

// A private file that could not be removed, named by its path.
struct PrivateFileError {
    fs::path path;
    io::Error source;
};

// Removes, each when its path resolves and it exists, the loopback secret, the install identity
// and the proxy's port record. Stops at the first failure. Returns the removed paths in that
// order.
std::expected<std::vector<fs::path>, PrivateFileError> remove_private_files(const platform::Environment& env = {});

struct PurgeReport {
    install::UninstallReport uninstall;
    std::vector<fs::path> removed_files;
    // What another installation answering on the proxy's first-choice port said about itself;
    // it is left running and untouched.
    std::optional<proxy::identity::WhoAmI> other_install;
};

// run_uninstall with purge, the full sign-in reset (auth::setup::clean: "clean local state:
// {error}"), remove_private_files ("remove {path}: {error}"), then the whoami probe of
// 127.0.0.1:48217. The first failure ends it; what was removed stays removed.
std::expected<PurgeReport, install::UninstallError> purge_device(context::OstrelContext& context,
                                                                 const Reach& reach = {});

}  // namespace ostrel::integration::uninstall
