#include "gui/error.hpp"

namespace ostrel::gui {

std::string GuiError::text() const {
    if (const auto* config = std::get_if<ConfigRead>(&kind)) return config->source.text();
    if (std::holds_alternative<NotAuthenticated>(kind)) return "not authenticated";
    if (const auto* gateway = std::get_if<Gateway>(&kind)) return "gateway: " + gateway->source.text();
    const auto& profile = std::get<Profile>(kind);
    return fmt::format("profile: {}: {}", profile.context, profile.error);
}

}  // namespace ostrel::gui
