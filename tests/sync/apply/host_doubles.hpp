// Host adapters and emitters for the apply tests. The emitters write what they were given
// through the real settings-file writer and record every call with its input; the adapters
// say installed, not installed or cannot tell, whatever the app lookup they are given.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "integration/app_launch/lookup.hpp"
#include "integration/host_app.hpp"
#include "integration/reapply.hpp"
#include "json/strict.hpp"
#include "sync/apply/hosts.hpp"

namespace ostrel::testing {

using integration::InstalledState;
using models::HostKind;

// Only the host kind and the installed state vary; every other answer is fixed, empty or neutral,
// so a test result can depend on those two values alone.
class StubApp : public integration::HostApp {
public:
    StubApp(HostKind kind, InstalledState installed) : kind_(kind), installed(installed) {}
    HostKind kind() const override { return kind_; }
    std::string_view display_name() const override { return "stub"; }
    integration::HostAppSnapshot probe(const integration::ProfileFacts&) const override { return {}; }
    std::expected<std::vector<integration::ExpectedSetting>, integration::HostAppError> profile_keys(
        const integration::reapply::RenderedInputs&) const override {
        return {};
    }
    InstalledState app_installed(const integration::AppLookup&) const override { return installed; }
    std::expected<integration::GeneratedProfile, integration::HostAppError> generate_profile(
        const integration::reapply::RenderedInputs&) const override {
        return integration::GeneratedProfile{};
    }
    std::expected<std::vector<std::string>, integration::HostAppError> install_profile(
        const std::filesystem::path&) const override {
        return std::vector<std::string>{};
    }
    std::string_view install_action_label() const override { return ""; }
    std::expected<integration::RemovalOutcome, integration::HostAppError> remove_profile() const override {
        return integration::RemovalOutcome{integration::RemovalOutcome::NothingPresent{}};
    }
    integration::AppKind app_kind() const override { return integration::AppKind::CliTool; }
    HostKind profile_kind() const override { return kind_; }
    std::string_view description() const override { return ""; }
    std::string_view icon() const override { return ""; }
    integration::ConfigFormat config_format() const override { return integration::ConfigFormat::Json; }
    std::string_view download_url() const override { return ""; }

    HostKind kind_;
    InstalledState installed;
};

// One emit or clear as the emitter saw it.
struct EmitterCall {
    // The emitter's id, not its host kind, so two emitters of one kind stay apart in the log.
    std::string emitter;
    std::string action;  // "emit" or "clear"
    std::vector<std::string> skills;                      // id, or id=instructions when inline
    std::vector<std::string> server_urls;                 // of the manifest copy
    std::vector<std::string> registry_keys;               // sorted
    std::map<std::string, std::vector<std::string>> plugin_mcp_servers;
    std::string gateway;
    // Records only whether the context had a directory; the path itself is not kept.
    bool org_plugins_dir = false;
};

// The calls of every emitter of one test, in the order they came.
using CallLog = std::vector<EmitterCall>;

// Holds the log by reference, so the CallLog must outlive the emitter. Several emitters can share
// one log, which then shows the order of calls across hosts.
class RecordingEmitter : public integration::HostEmitter {
public:
    RecordingEmitter(HostKind kind, std::string id, std::vector<HostKind> handled, CallLog& log,
                     std::filesystem::path settings)
        : kind_(kind), id_(std::move(id)), handled_(std::move(handled)), log_(log), settings_(std::move(settings)) {}

    HostKind kind() const override { return kind_; }
    std::string_view id() const override { return id_; }
    // The list is separate from kind(), so one emitter can answer for several hosts, as the
    // codex-cli emitter of hosts_test.cpp does for Codex and CodexCli.
    bool handles(HostKind host) const override { return std::ranges::find(handled_, host) != handled_.end(); }

    // The shared pointer is taken by value, so the coroutine frame keeps the context alive however
    // late it is resumed.
    boost::asio::awaitable<integration::EmitResult> emit(std::shared_ptr<const sync::ApplyContext> context) const override {
        auto call = record("emit", *context);
        // The call is already logged here, so a planted error still shows up in the log but writes
        // no settings file.
        if (emit_error) co_return std::unexpected(*emit_error);
        json::Value settings = json::Value::object();
        settings["skills"] = call.skills;
        settings["servers"] = call.server_urls;
        if (auto written = integration::reapply::write_json_atomic(settings_, settings); !written)
            co_return std::unexpected(written.error());
        // Copied from the member, so the same warnings come back on each successful emit.
        co_return warnings;
    }

    std::expected<void, integration::IntegrationError> clear(const sync::ApplyContext& context) const override {
        record("clear", context);
        // As in emit, the call is logged first; a planted error then leaves the settings file
        // where it is.
        if (clear_error) return std::unexpected(*clear_error);
        std::error_code ec;
        // A missing file is no error for remove, so clearing a host that was never written
        // succeeds.
        std::filesystem::remove(settings_, ec);
        return {};
    }

    // Planted by a test before the run. The errors stay set, so every later call of that kind
    // fails too.
    std::optional<integration::IntegrationError> emit_error;
    std::optional<integration::IntegrationError> clear_error;
    std::vector<host_sync::HostWarning> warnings;

private:
    // The aggregate is filled by position: the three empty braces are skills, server_urls and
    // registry_keys, which are filled below. A new field in EmitterCall has to be fitted in here
    // in the same order.
    EmitterCall record(std::string action, const sync::ApplyContext& context) const {
        EmitterCall call{id_, std::move(action), {}, {}, {}, context.plugin_mcp_servers, context.gateway,
                         context.org_plugins_dir.has_value()};
        // A skill "a" with instructions "x" is recorded as "a=x", one without as "a".
        for (const auto& skill : context.manifest->skills)
            call.skills.push_back(skill.instructions ? skill.id.str() + "=" + *skill.instructions : skill.id.str());
        for (const auto& server : context.manifest->managed_mcp_servers) call.server_urls.push_back(server.url.str());
        // A null registry leaves the keys empty. The sort below makes the result independent of
        // the order in which the registry is walked.
        if (context.registry)
            for (const auto& [key, entry] : *context.registry) call.registry_keys.push_back(key);
        std::ranges::sort(call.registry_keys);
        log_.push_back(call);
        return call;
    }

    HostKind kind_;
    std::string id_;
    std::vector<HostKind> handled_;
    // Being a reference, it can be appended to from the const methods.
    CallLog& log_;
    std::filesystem::path settings_;
};

}  // namespace ostrel::testing
