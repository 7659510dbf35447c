/*
 * Turns a GuiError into its message and into the message of the cause beneath it. Both functions
 * visit the variant `kind` and pick a branch per alternative at compile time, so nothing is cached
 * and each call builds fresh strings. They have to agree: where text() shows a payload's own
 * message without a prefix, source() goes one level deeper, so that printing both does not repeat
 * the same sentence. is_cancelled() reads the same variant.
 */
#include "gui/error.hpp"

#include <concepts>
#include <string_view>
#include <type_traits>

namespace ostrel::gui {

namespace {

// Takes a cause that is either string-like or an error object. Only the chosen branch is
// instantiated, so a string needs no text() and an error type needs no string conversion.
template <class E>
std::string gui_error_text_of(const E& error) {
    if constexpr (std::is_convertible_v<const E&, std::string_view>) return std::string(error);
    else return error.text();
}

// The cause a wrapped payload chains to: the error its current alternative carries, if any.
template <class Alternatives>
std::optional<std::string> gui_error_inner_cause(const Alternatives& alternatives) {
    return std::visit(
        [](const auto& alternative) -> std::optional<std::string> {
            // The requires test turns a missing `source` member into the other branch instead of a
            // compile error, so payload variants may mix alternatives with and without a cause.
            if constexpr (requires { alternative.source; }) return gui_error_text_of(alternative.source);
            else return std::nullopt;
        },
        alternatives);
}

}  // namespace

std::string GuiError::text() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            // The final else takes whatever no branch above names, at present just Window. A new
            // alternative with `context` and `error` would compile without its own branch and come
            // out with the "window: " prefix.
            if constexpr (std::is_same_v<V, ConfigRead> || std::is_same_v<V, Trust> || std::is_same_v<V, ProfileFetch>)
                return v.source.text();
            else if constexpr (std::is_same_v<V, Io>) return "io: " + v.source.text();
            else if constexpr (std::is_same_v<V, NotAuthenticated>) return "not authenticated";
            else if constexpr (std::is_same_v<V, Cancelled>) return "cancelled";
            else if constexpr (std::is_same_v<V, Auth>) return "auth: " + v.source.text();
            else if constexpr (std::is_same_v<V, Sync>) return "sync: " + v.source.text();
            else if constexpr (std::is_same_v<V, Gateway>) return "gateway: " + v.source.text();
            else if constexpr (std::is_same_v<V, Update>) return "update: " + v.source.text();
            else if constexpr (std::is_same_v<V, Config>) return "config: " + v.source.text();
            else if constexpr (std::is_same_v<V, Install>) return "install: " + v.source.text();
            else if constexpr (std::is_same_v<V, Profile>) return fmt::format("profile: {}: {}", v.context, v.error);
            else if constexpr (std::is_same_v<V, HostApp>) return fmt::format("{}: {}", v.context, v.error);
            else if constexpr (std::is_same_v<V, ProfileInputs>) return "profile inputs: " + v.source.text();
            else if constexpr (std::is_same_v<V, TrayMenu>) return "tray menu: " + v.error;
            else if constexpr (std::is_same_v<V, TrayBuild>) return "tray build: " + v.error;
            else if constexpr (std::is_same_v<V, IconImage>) return "icon decode: " + v.error;
            else if constexpr (std::is_same_v<V, Icon>) return "icon: " + v.error;
            else return fmt::format("window: {}: {}", v.context, v.error);
        },
        kind);
}

std::optional<std::string> GuiError::source() const {
    return std::visit(
        [](const auto& v) -> std::optional<std::string> {
            using V = std::decay_t<decltype(v)>;
            // These three also have a `source`, so they must be tested before the general
            // `requires { v.source; }` branch, which would return the very text that text() gives.
            // For the rest, only the prefix goes: TrayMenu with error "x" has the text "tray menu:
            // x" and the source "x".
            if constexpr (std::is_same_v<V, ConfigRead>) return gui_error_inner_cause(v.source.value);
            else if constexpr (std::is_same_v<V, Trust>) return gui_error_inner_cause(v.source.value);
            else if constexpr (std::is_same_v<V, ProfileFetch>) return gui_error_inner_cause(v.source.kind);
            else if constexpr (requires { v.source; }) return v.source.text();
            else if constexpr (requires { v.error; }) return v.error;
            else return std::nullopt;
        },
        kind);
}

bool GuiError::is_cancelled() const {
    if (std::holds_alternative<Cancelled>(kind)) return true;
    const auto* auth = std::get_if<Auth>(&kind);
    // `auth` is null for every alternative but Auth, and the && stops there. No other payload is
    // searched for a cancellation.
    return auth && auth->source.as<auth::setup::SignInSetupError::Cancelled>();
}

}  // namespace ostrel::gui
