// The page's side of the IPC bus, in process: a GuiApp with the program's handler table over a
// real context in a scratch HOME (gui_app_home.hpp), the real UI event queue and dispatcher
// drained on the test thread, requests sent as the page's JSON text, and what the native side
// ran in the page read back as replies (per mount and id) and page events. The state view
// records each publication. The context attaches to the proxy rather than serving its ports.
// Signed-in tests write the configuration and a cached gateway token as a sign-in leaves them.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/cache.hpp"
#include "auth/identity.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "config/profile.hpp"
#include "gui/dispatch.hpp"
#include "gui/loop/gui_app_home.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::testing {

class PageHarness : public GuiAppHome {
public:
    static constexpr std::uint64_t kPageMount = 7;

    struct PageReply {
        std::uint64_t mount = 0;
        std::uint64_t id = 0;
        json::Value payload;
    };
    struct PageEvent {
        std::string channel;
        json::Value payload;
    };

    PageHarness() {
        handlers = ::ostrel::gui::dispatch::program_handlers();
        handlers.state_view = [this](::ostrel::gui::GuiApp&, const ::ostrel::gui::state::AppState& state) {
            ++publications;
            ::ostrel::gui::payload::StatePayload view;
            view.last_validation_at_unix = state.last_validation_at_unix;
            return view;
        };
    }

    // The configuration naming the gateway at `url` and an owner-only PAT file, the credentials
    // a cached token is bound to.
    static void configure_signed_gateway(const std::string& url) { configure_gateway(url, "ostrel_pat_0123456789abcdef"); }
    // `token` in the credential cache for the configured gateway, stored at `stored_at` with
    // `ttl` seconds of life.
    static void cache_gateway_token(const std::string& token, std::uint64_t ttl,
                                    ostrel::auth::cache::Clock::time_point stored_at = ostrel::auth::cache::Clock::now()) {
        const auto config = config::profile::load_with_default_gateway().value();
        const auto gateway = config::profile::resolve_gateway(config.gateway_url).value();
        const auto binding = ostrel::auth::credential_identity(config).value();
        ASSERT_TRUE(ostrel::auth::cache::store_entry(config, gateway, ostrel::auth::HelperOutput{token, ttl, {}},
                                                     binding, {}, stored_at));
    }
    // The gateway and, when given, a PAT file, written before the app reads its state.
    static void configure_gateway(const std::string& url, const std::optional<std::string>& pat = std::nullopt) {
        const auto file = *basedirs::config_file_path();
        std::filesystem::create_directories(file.parent_path());
        std::string text = fmt::format("gateway_url = \"{}\"\n", url);
        if (pat) {
            const auto pat_file = file.parent_path() / std::string(brand::current().pat_file_name);
            write_file(pat_file, *pat);
            ::chmod(pat_file.c_str(), 0600);
            text += fmt::format("[pat]\nfile = \"{}\"\n", pat_file.string());
        }
        write_file(file, text);
    }

    // One request as the page posts it.
    void send(std::uint64_t id, std::string_view cmd, const json::Value& args, std::uint64_t mount = kPageMount) {
        json::Value request = json::Value::object();
        request["id"] = id;
        request["mount"] = mount;
        request["cmd"] = cmd;
        request["args"] = args;
        send_text(request.dump());
    }
    void send_text(std::string text) {
        ::ostrel::gui::dispatch::gui_dispatch(app(), ::ostrel::gui::UiEvent{::ostrel::gui::ui_event::IpcInbound{std::move(text)}});
    }
    // Hands the whole queue to the dispatcher, as the loop does when woken.
    void deliver() { app().proxy_wake_up(); }
    // Delivers until `done` holds, waiting for jobs to post; false when nothing more came in 60 s.
    template <class Pred>
    bool deliver_until(Pred done) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            const int seen = toolkit.wakes.load();
            deliver();
            if (done()) return true;
            while (toolkit.wakes.load() == seen) {
                if (std::chrono::steady_clock::now() > give_up) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return true;
    }

    // The replies the page received, in order.
    std::vector<PageReply> replies() const {
        std::vector<PageReply> out;
        for (const auto& script : scripts) {
            auto rest = after(script, kReplyPrefix);
            if (!rest) continue;
            const auto first = rest->find(", ");
            const auto second = rest->find(", ", first + 2);
            out.push_back(PageReply{std::stoull(rest->substr(0, first)),
                                    std::stoull(rest->substr(first + 2, second - first - 2)),
                                    json::Value::parse(rest->substr(second + 2, rest->size() - second - 4))});
        }
        return out;
    }
    // The payload of the one reply to (mount, id); none when there is none.
    std::optional<json::Value> reply(std::uint64_t id, std::uint64_t mount = kPageMount) const {
        std::optional<json::Value> found;
        for (auto& each : replies()) {
            if (each.mount != mount || each.id != id) continue;
            EXPECT_FALSE(found) << "answered twice: " << id;
            found = std::move(each.payload);
        }
        return found;
    }
    // The page events of `channel` (every channel when empty), in order.
    std::vector<PageEvent> page_events(std::string_view channel = {}) const {
        std::vector<PageEvent> out;
        for (const auto& script : scripts) {
            auto rest = after(script, kEmitPrefix);
            if (!rest) continue;
            const auto end = rest->find("\", ");
            PageEvent event{rest->substr(1, end - 1), json::Value::parse(rest->substr(end + 3, rest->size() - end - 5))};
            if (channel.empty() || event.channel == channel) out.push_back(std::move(event));
        }
        return out;
    }

    // Sends one request and delivers until its answer came; null when none came.
    json::Value answer_to(std::uint64_t id, std::string_view cmd, const json::Value& args) {
        send(id, cmd, args);
        EXPECT_TRUE(deliver_until([&] { return reply(id).has_value(); })) << cmd;
        return reply(id).value_or(json::Value());
    }
    // Whether the activity log holds exactly this line.
    bool line_shown(std::string_view line) const {
        const auto lines = activity_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Delivers until no gateway probe runs, so that none outlives the case.
    bool settle_gateway_probe() {
        return deliver_until(
            [&] { return !::ostrel::gui::state::in_flight_busy(app().state(), ::ostrel::gui::state::InFlightKind::GatewayProbe); });
    }

    int publications = 0;

private:
    static constexpr std::string_view kReplyPrefix = "window.__ostrel && window.__ostrel.reply && window.__ostrel.reply(";
    static constexpr std::string_view kEmitPrefix = "window.__ostrel && window.__ostrel.emit && window.__ostrel.emit(";

    static std::optional<std::string> after(const std::string& script, std::string_view prefix) {
        if (!script.starts_with(prefix)) return std::nullopt;
        return script.substr(prefix.size());
    }
};

}  // namespace ostrel::testing
