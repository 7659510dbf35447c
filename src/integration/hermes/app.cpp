/*
 * Joins the host-app and sync interfaces to the code that edits Hermes's config.yaml and .env. A
 * profile passes through two calls: generate_profile renders it to a file of its own, then
 * install_profile merges that file into Hermes's home and deletes it. The probe reads the same
 * home back and compares it with the settings the current inputs would produce. The objects keep
 * nothing between calls but the environment, so the state lives in the files on disk.
 */
#include "integration/hermes/app.hpp"

#include <chrono>

#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "integration/hermes/config.hpp"
#include "integration/hermes/managed_resources.hpp"
#include "integration/hermes/paths.hpp"
#include "integration/host_app/probe.hpp"
#include "sysproc.hpp"

namespace ostrel::integration::hermes {

app_launch::AppDescriptor app_descriptor(const platform::Environment& env) {
    app_launch::AppDescriptor descriptor{"Hermes", "Hermes", {}, "hermes"};
    // The home candidate is added without checking that the file exists, and it comes before the
    // one from PATH. Either is left out when it cannot be resolved, so the list may be empty.
    if (auto user_home = basedirs::home_dir(env)) descriptor.executable_candidates.push_back(*user_home / ".local/bin/hermes");
    if (auto found = sysproc::find_on_path("hermes", env)) descriptor.executable_candidates.push_back(*found);
    return descriptor;
}

HostAppSnapshot HermesApp::probe(const ProfileFacts& facts) const {
    HostAppSnapshot snapshot;
    snapshot.host_id = HostKind::Hermes;
    snapshot.display_name = "Hermes";
    snapshot.app_installed = facts.lookup ? app_installed(*facts.lookup) : InstalledState::Unknown;
    snapshot.profile_source = config_path(env_).string();

    auto reading = read_settings(home(env_));
    // The error with empty text is a placeholder: each of the three branches below replaces it
    // before profile_state reads it.
    std::expected<std::vector<ExpectedSetting>, std::string> expected = std::unexpected(std::string());
    if (!facts.inputs) {
        expected = std::unexpected(facts.inputs.error().text());
    } else if (auto keys = profile_keys(reapply::render_inputs_for(*facts.inputs, HostKind::Hermes))) {
        expected = std::move(*keys);
    } else {
        expected = std::unexpected(keys.error().text());
    }
    // The count includes the .env fingerprint, so a complete profile with a model counts 5 YAML
    // keys + 1 = 6. This call must come before reading.issue is moved out below.
    snapshot.profile_state = profile_state(reading.values.size(), reading.values, expected, reading.issue);
    snapshot.profile_keys.assign(reading.values.begin(), reading.values.end());
    snapshot.probe_error = std::move(reading.issue);

    // Hermes is a command-line tool: every process of that name counts, wherever it runs from.
    if (auto processes = sysproc::find_processes("hermes", {})) {
        // When the processes cannot be listed, this is skipped and host_running keeps its initial
        // value instead of claiming that Hermes is stopped.
        snapshot.host_running = processes->empty() ? HostRunning::NotRunning : HostRunning::Running;
        for (const auto& process : *processes) snapshot.host_processes.push_back(process.label);
    }
    snapshot.probed_at_unix = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    return snapshot;
}

std::expected<std::vector<ExpectedSetting>, HostAppError> HermesApp::profile_keys(
    const reapply::RenderedInputs& inputs) const {
    return hermes::profile_keys(inputs);
}

InstalledState HermesApp::app_installed(const AppLookup& lookup) const {
    // The lookup's own environment decides here, not env_, so the candidates match the place the
    // lookup searches.
    return app_launch::app_installed_state(lookup, app_descriptor(lookup.env()));
}

std::expected<GeneratedProfile, HostAppError> HermesApp::generate_profile(const reapply::RenderedInputs& inputs) const {
    auto text = render_profile(inputs);
    if (!text) return std::unexpected(HostAppError{HostAppError::Io{std::move(text).error()}});
    auto path = write_profile_file(kHermesProfilePrefix, ".yaml", *text, env_);
    if (!path) return std::unexpected(HostAppError{HostAppError::Io{std::move(path).error()}});
    // The profile's id is the one in its file name.
    auto id = path->stem().string().substr(kHermesProfilePrefix.size() + 1);
    // The id is what follows the prefix and one separator character in the file's stem. The size
    // is the rendered text's length in bytes.
    return GeneratedProfile{path->string(), text->size(), new_profile_uuids().first, std::move(id)};
}

std::expected<std::vector<std::string>, HostAppError> HermesApp::install_profile(
    const std::filesystem::path& profile) const {
    if (auto installed = hermes::install_profile(profile, home(env_)); !installed)
        return std::unexpected(std::move(installed).error());
    // The profile file still holds the token in plain text, so it goes once the merge has
    // succeeded. After a failed merge it stays and can be installed again.
    if (auto removed = fsutil::remove_file_if_exists(profile); !removed)
        return std::unexpected(HostAppError{HostAppError::Io{std::move(removed).error()}});
    return std::vector<std::string>{};
}

std::expected<RemovalOutcome, HostAppError> HermesApp::remove_profile() const {
    return hermes::remove_profile(home(env_));
}

std::expected<void, HostAppError> HermesApp::open_app() const {
    if (auto launched = app_launch::launch_app(app_descriptor(env_), env_); !launched)
        return std::unexpected(HostAppError{HostAppError::Io{std::move(launched).error()}});
    return {};
}

boost::asio::awaitable<EmitResult> HermesEmitter::emit(std::shared_ptr<const sync::ApplyContext> context) const {
    co_return managed_resources::apply(*context, env_);
}

std::expected<void, IntegrationError> HermesEmitter::clear(const sync::ApplyContext& context) const {
    return managed_resources::clear(context, env_);
}

}  // namespace ostrel::integration::hermes
