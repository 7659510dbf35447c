// GuiError: the failures the GUI's jobs report to the page. Each variant renders its own text.
#pragma once

#include <string>
#include <variant>

#include <fmt/format.h>

#include "config/file_error.hpp"
#include "gateway/errors.hpp"

namespace ostrel::gui {

struct GuiError {
    // The configuration error's own text.
    struct ConfigRead {
        config::ConfigFileError source;
    };
    // "not authenticated"
    struct NotAuthenticated {};
    // "gateway: {source}"
    struct Gateway {
        gateway::GatewayError source;
    };
    // "profile: {context}: {error}"
    struct Profile {
        std::string context;
        std::string error;
    };

    std::variant<ConfigRead, NotAuthenticated, Gateway, Profile> kind;

    std::string text() const;
};

}  // namespace ostrel::gui

template <>
struct fmt::formatter<ostrel::gui::GuiError> : fmt::formatter<std::string_view> {
    auto format(const ostrel::gui::GuiError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
