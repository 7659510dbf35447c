/*
 * Gives each kind of failed configuration edit its message: one edit_error_text overload per
 * alternative, chosen by ConfigEditError::text when it visits the variant.
 */
#include "config/edit_error.hpp"

#include <fmt/format.h>

namespace ostrel::config {

namespace {

using EditError = ConfigEditError;

std::string edit_error_text(const EditError::GatewayChanged& e) {
    return fmt::format(
        "gateway changed while signing trust was being established: expected {}, configured {}; retry against the "
        "current gateway",
        e.expected, e.configured);
}
// The source is already text here, unlike the I/O and parse errors below, which are rendered while
// the message is built.
std::string edit_error_text(const EditError::GatewayUnparseable& e) {
    return fmt::format("configured gateway {} cannot anchor signing trust: {}", e.configured, e.source);
}
std::string edit_error_text(const EditError::PathUnresolvable&) { return "config path unresolvable on this platform"; }
std::string edit_error_text(const EditError::InvalidPath& e) { return e.text(); }
std::string edit_error_text(const EditError::ConcurrentEdit& e) {
    return fmt::format("config {} changed during the edit; retry with the current contents", e.path.string());
}
std::string edit_error_text(const EditError::Read& e) {
    return fmt::format("read {}: {}", e.path.string(), e.source.text());
}
std::string edit_error_text(const EditError::Malformed& e) {
    return fmt::format("{} is not valid TOML: {}", e.path.string(), e.source.text());
}
std::string edit_error_text(const EditError::Write& e) {
    return fmt::format("write {}: {}", e.path.string(), e.source.text());
}
// Points to an administrator because open_edit_lock repairs access only on files the current user
// owns.
std::string edit_error_text(const EditError::ForeignOwner& e) {
    return fmt::format("{} is owned by {}, not this account; repair it as administrator", e.path.string(), e.owner);
}

}  // namespace

// The overload is picked at compile time, so a new alternative in the variant does not build until
// it has an edit_error_text of its own.
std::string ConfigEditError::text() const {
    return std::visit([](const auto& e) { return edit_error_text(e); }, value);
}

}  // namespace ostrel::config
