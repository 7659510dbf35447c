// GuiError: the failures of the GUI shell, its jobs and handlers. Each variant renders its own
// text; `source()` is the cause the error chains to.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "auth/chain.hpp"
#include "auth/setup_error.hpp"
#include "config/edit_error.hpp"
#include "config/file_error.hpp"
#include "config/trust.hpp"
#include "gateway/errors.hpp"
#include "install/error.hpp"
#include "integration/reapply/profile_inputs.hpp"
#include "io/error.hpp"
#include "sync/error.hpp"
#include "update.hpp"

namespace ostrel::gui {

struct GuiError {
    // The payload's own text.
    struct ConfigRead {
        config::ConfigFileError source;
    };
    // The payload's own text.
    struct Trust {
        config::trust::TrustError source;
    };
    // "io: {source}"
    struct Io {
        io::Error source;
    };
    // "not authenticated"
    struct NotAuthenticated {};
    // "cancelled"
    struct Cancelled {};
    // "auth: {source}"
    struct Auth {
        auth::setup::SignInSetupError source;
    };
    // "sync: {source}"
    struct Sync {
        sync::SyncError source;
    };
    // "gateway: {source}"
    struct Gateway {
        gateway::GatewayError source;
    };
    // The payload's own text.
    struct ProfileFetch {
        auth::AccessError source;
    };
    // "update: {source}"
    struct Update {
        update::UpdateError source;
    };
    // "config: {source}"
    struct Config {
        config::ConfigEditError source;
    };
    // "install: {source}"
    struct Install {
        install::InstallError source;
    };
    // "profile: {context}: {error}"
    struct Profile {
        std::string context;
        std::string error;
    };
    // "{context}: {error}"
    struct HostApp {
        std::string context;
        std::string error;
    };
    // "profile inputs: {source}"
    struct ProfileInputs {
        integration::reapply::ProfileError source;
    };
    // "tray menu: {error}"
    struct TrayMenu {
        std::string error;
    };
    // "tray build: {error}"
    struct TrayBuild {
        std::string error;
    };
    // "icon decode: {error}"
    struct IconImage {
        std::string error;
    };
    // "icon: {error}"
    struct Icon {
        std::string error;
    };
    // "window: {context}: {error}"
    struct Window {
        std::string context;
        std::string error;
    };

    std::variant<ConfigRead, Trust, Io, NotAuthenticated, Cancelled, Auth, Sync, Gateway, ProfileFetch, Update, Config,
                 Install, Profile, HostApp, ProfileInputs, TrayMenu, TrayBuild, IconImage, Icon, Window>
        kind;

    std::string text() const;
    // ConfigRead, Trust and ProfileFetch: their payload's own cause; NotAuthenticated and
    // Cancelled: none; every other variant: the error it carries.
    std::optional<std::string> source() const;
    // Cancelled, or Auth carrying the sign-in's own cancellation.
    bool is_cancelled() const;
};

}  // namespace ostrel::gui

template <>
struct fmt::formatter<ostrel::gui::GuiError> : fmt::formatter<std::string_view> {
    auto format(const ostrel::gui::GuiError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
