#include "config/file_error.hpp"

#include <fmt/format.h>

namespace ostrel::config {

namespace {

using E = ConfigFileError;

std::string show(const E::PathUnresolvable&) { return "config path unresolvable on this platform"; }
std::string show(const E::Read& e) { return fmt::format("read {}: {}", e.path.string(), e.source.text()); }
std::string show(const E::Malformed& e) {
    return fmt::format("{} is not valid TOML: {}", e.path.string(), e.source.text());
}
std::string show(const E::InvalidDefaultGateway& e) {
    return fmt::format("config: brand default_gateway_url failed validation: {}", e.source.text());
}

}  // namespace

std::string ConfigFileError::text() const {
    return std::visit([](const auto& e) { return show(e); }, value);
}

}  // namespace ostrel::config
