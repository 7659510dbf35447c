// A GuiApp as the GUI run builds it, over a real application context in a private HOME, with a
// fake toolkit (records quits, wakes and desktop calls), a handler table the test fills, fake
// host adapters, clocks the test moves and the page's scripts captured.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/store/store.hpp"
#include "context.hpp"
#include "gui/app.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::testing {

class FakeToolkit : public ostrel::gui::toolkit::Toolkit {
public:
    std::expected<void, std::string> initialise(ostrel::gui::toolkit::Callbacks given) override {
        callbacks = std::move(given);
        return {};
    }
    void run() override {}
    void quit() override { ++quits; }
    void wake() override { ++wakes; }
    void start_timer() override {}
    std::expected<void, std::string> open_path(const std::string& path) override {
        opened.push_back(path);
        if (open_failure) return std::unexpected(*open_failure);
        return {};
    }
    std::expected<void, std::string> reveal(const std::string& path) override {
        revealed.push_back(path);
        if (reveal_failure) return std::unexpected(*reveal_failure);
        return {};
    }
    std::expected<void, std::string> notify(const std::string& title, const std::string& body) override {
        notifications.push_back(title + " | " + body);
        return {};
    }

    ostrel::gui::toolkit::Callbacks callbacks;
    int quits = 0;
    std::atomic<int> wakes = 0;
    std::vector<std::string> opened;
    std::optional<std::string> open_failure;  // what open_path answers, when set
    std::vector<std::string> revealed;
    std::optional<std::string> reveal_failure;  // what reveal answers, when set
    std::vector<std::string> notifications;
};

// An adapter whose removal, opening and probe answer what the test set.
class FakeAdapter : public integration::HostApp {
public:
    FakeAdapter(models::HostKind kind, std::string name) : kind_(kind), name_(std::move(name)) {}

    models::HostKind kind() const override { return kind_; }
    std::string_view display_name() const override { return name_; }
    integration::HostAppSnapshot probe(const integration::ProfileFacts&) const override {
        integration::HostAppSnapshot snapshot;
        snapshot.host_id = kind_;
        snapshot.profile_source = config_path;
        return snapshot;
    }
    std::expected<std::vector<integration::ExpectedSetting>, integration::HostAppError> profile_keys(
        const integration::reapply::RenderedInputs&) const override {
        return std::vector<integration::ExpectedSetting>{};
    }
    integration::InstalledState app_installed(const integration::AppLookup&) const override {
        return integration::InstalledState::Installed;
    }
    std::expected<integration::GeneratedProfile, integration::HostAppError> generate_profile(
        const integration::reapply::RenderedInputs&) const override {
        return std::unexpected(integration::HostAppError{integration::HostAppError::NotOpenable{}});
    }
    std::expected<std::vector<std::string>, integration::HostAppError> install_profile(
        const std::filesystem::path&) const override {
        return std::vector<std::string>{};
    }
    std::string_view install_action_label() const override { return ""; }
    std::expected<integration::RemovalOutcome, integration::HostAppError> remove_profile() const override {
        ++removals;
        return removal;
    }
    std::expected<void, integration::HostAppError> open_app() const override { return opening; }
    integration::AppKind app_kind() const override { return integration::AppKind::CliTool; }
    models::HostKind profile_kind() const override { return kind_; }
    std::string_view description() const override { return ""; }
    std::string_view icon() const override { return ""; }
    integration::ConfigFormat config_format() const override { return integration::ConfigFormat::Json; }
    std::string_view download_url() const override { return ""; }

    std::expected<integration::RemovalOutcome, integration::HostAppError> removal =
        integration::RemovalOutcome{integration::RemovalOutcome::NothingPresent{}};
    std::expected<void, integration::HostAppError> opening;
    std::optional<std::string> config_path;
    mutable int removals = 0;

private:
    models::HostKind kind_;
    std::string name_;
};

class GuiAppHome : public ::testing::Test {
public:
    // A context over the scratch policy store; Serve takes the proxy's real ports.
    std::shared_ptr<context::OstrelContext> make_context(context::ProxyMode mode = context::ProxyMode::Attach) {
        auto store = std::make_shared<config::store::RegistryPolicyStore>(
            config::store::StoreLayout{dir / "machine", dir / "user", "SOFTWARE\\Policies\\test"});
        auto built = context::OstrelContext::create(mode, std::move(store));
        EXPECT_TRUE(built);
        return std::move(*built);
    }

    // The app over the table the test filled; the page's scripts land in `scripts`.
    ostrel::gui::GuiApp& app() {
        if (!app_) restart_app();
        return *app_;
    }
    // A new app (a new run: new state store, flags and marks) over the same context.
    void restart_app() {
        app_ = std::make_unique<ostrel::gui::GuiApp>(ostrel::gui::GuiParts{
            .context = context,
            .toolkit = &toolkit,
            .sink = sink,
            .handlers = handlers,
            .adapters = adapters,
            .clocks = ostrel::gui::Clocks{[this] { return boot; }, [this] { return wall; }},
            .update_gate = update_gate,
        });
        app_->bus().set_webview([this](const std::string& script) -> std::expected<void, std::string> {
            scripts.push_back(script);
            return {};
        });
    }

    // The names of the events posted since the last call, in order; a host probe request also
    // names its host and cause ("Host.ProbeRequested codex Tick").
    std::vector<std::string> posted() {
        std::vector<std::string> names;
        for (const auto& event : sink.take_all()) {
            const auto* host = event.as<ostrel::gui::ui_event::Host>();
            if (!host) {
                names.emplace_back(event.name());
                continue;
            }
            auto name = "Host." + std::string(host->event.name());
            if (const auto* probe = std::get_if<ostrel::gui::host_event::ProbeRequested>(&host->event.value))
                name += fmt::format(" {} {}", models::host_kind::id(probe->host_id),
                                    probe->cause == ostrel::gui::ProbeCause::Tick ? "Tick" : "Manual");
            names.push_back(std::move(name));
        }
        return names;
    }

    // The activity lines recorded so far.
    std::vector<std::string> activity_lines() const {
        std::vector<std::string> lines;
        for (const auto& entry : context->activity().recent(feedback::kActivityRingSize)) lines.push_back(entry.line);
        return lines;
    }

    TempDir dir;
    ScopedHome home{dir};
    std::shared_ptr<context::OstrelContext> context = make_context();
    FakeToolkit toolkit;
    ostrel::gui::emit::UiSink sink{std::make_shared<ostrel::gui::emit::LoopWake>([this] { toolkit.wake(); })};
    ostrel::gui::dispatch::Handlers handlers;
    std::vector<const integration::HostApp*> adapters;
    ostrel::gui::UpdateGate update_gate;
    std::chrono::milliseconds boot{10'000'000};
    std::int64_t wall = 1'700'000'000;
    std::vector<std::string> scripts;

private:
    std::unique_ptr<ostrel::gui::GuiApp> app_;
};

}  // namespace ostrel::testing
