/*
 * Turns each set-up error into the line shown to the user. Both `text()` methods visit their
 * variant, and overload resolution picks the `show` for the alternative held. An alternative added
 * without a matching `show` therefore does not compile.
 */
#include "auth/setup_error.hpp"

#include <fmt/format.h>

#include "buildinfo.hpp"

namespace ostrel::auth::setup {

namespace {

using P = PatFormatError;
using E = SignInSetupError;

// Takes the prefix from the same call check_pat_format uses, so the message and the rule agree.
std::string show(const P::Prefix&) { return fmt::format("token must start with `{}`", buildinfo::pat_prefix()); }
std::string show(const P::Separator&) {
    // Only `{}` is filled in; the angle-bracketed words are printed literally, so a prefix of
    // "ab_" gives "ab_<prefix>.<secret>".
    return fmt::format("token must contain a `.` separator ({}<prefix>.<secret>)", buildinfo::pat_prefix());
}
std::string show(const P::TooShort&) { return "token looks too short — did the copy get truncated?"; }

std::string show(const E::Token& e) { return e.source.text(); }
std::string show(const E::EmptyGateway&) { return "gateway_url is empty"; }
std::string show(const E::Unresolvable& e) { return fmt::format("cannot resolve {}", e.label); }
// The action and path come first, so a source text that names them again would repeat them;
// remove_file in setup.cpp cuts its source down for this reason.
std::string show(const E::Io& e) { return fmt::format("{} {}: {}", e.action, e.path.string(), e.source.text()); }
std::string show(const E::ConfigParse& e) {
    return fmt::format("{} is not valid TOML: {}", e.path.string(), e.source.text());
}
std::string show(const E::GatewayNotString& e) {
    return fmt::format("{}: gateway_url must be a nonempty string", e.path.string());
}
std::string show(const E::ConfigWrite& e) { return e.source.text(); }
std::string show(const E::ConfigRead& e) { return e.source.text(); }
std::string show(const E::Cache& e) { return fmt::format("token cache: {}", e.source.text()); }
std::string show(const E::Binding& e) { return fmt::format("credential binding: {}", e.source.text()); }
std::string show(const E::PluginOAuth& e) { return e.source.text(); }
std::string show(const E::DeviceLink& e) { return fmt::format("device link: {}", e.source.text()); }
std::string show(const E::GatewayMoved&) { return "gateway changed during session sign-in"; }
// The source is already a plain string here, so it is printed without a `text()` call.
std::string show(const E::Join& e) { return fmt::format("task join: {}", e.source); }
std::string show(const E::Gateway& e) { return fmt::format("gateway: {}", e.source.text()); }
std::string show(const E::Cancelled&) { return "cancelled"; }

}  // namespace

std::string PatFormatError::text() const {
    return std::visit([](const auto& e) { return show(e); }, value);
}

std::string SignInSetupError::text() const {
    return std::visit([](const auto& e) { return show(e); }, value);
}

}  // namespace ostrel::auth::setup
