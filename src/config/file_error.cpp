/*
 * Renders each kind of configuration failure as one line of text. text() visits the variant and
 * overload resolution picks the matching file_error_text, so a new alternative without its own
 * overload stops the build instead of printing something vague.
 */
#include "config/file_error.hpp"

#include <fmt/format.h>

namespace ostrel::config {

namespace {

using FileError = ConfigFileError;

std::string file_error_text(const FileError::PathUnresolvable&) { return "config path unresolvable on this platform"; }
std::string file_error_text(const FileError::Read& e) {
    return fmt::format("read {}: {}", e.path.string(), e.source.text());
}
std::string file_error_text(const FileError::Malformed& e) {
    return fmt::format("{} is not valid TOML: {}", e.path.string(), e.source.text());
}
std::string file_error_text(const FileError::InvalidDefaultGateway& e) {
    return fmt::format("config: brand default_gateway_url failed validation: {}", e.source.text());
}

}  // namespace

std::string ConfigFileError::text() const {
    return std::visit([](const auto& e) { return file_error_text(e); }, value);
}

}  // namespace ostrel::config
