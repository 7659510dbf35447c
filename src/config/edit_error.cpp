#include "config/edit_error.hpp"

#include <fmt/format.h>

namespace ostrel::config {

namespace {

using E = ConfigEditError;

std::string show(const E::GatewayChanged& e) {
    return fmt::format(
        "gateway changed while signing trust was being established: expected {}, configured {}; retry against the "
        "current gateway",
        e.expected, e.configured);
}
std::string show(const E::GatewayUnparseable& e) {
    return fmt::format("configured gateway {} cannot anchor signing trust: {}", e.configured, e.source);
}
std::string show(const E::PathUnresolvable&) { return "config path unresolvable on this platform"; }
std::string show(const E::InvalidPath& e) { return e.text(); }
std::string show(const E::ConcurrentEdit& e) {
    return fmt::format("config {} changed during the edit; retry with the current contents", e.path.string());
}
std::string show(const E::Read& e) { return fmt::format("read {}: {}", e.path.string(), e.source.text()); }
std::string show(const E::Malformed& e) {
    return fmt::format("{} is not valid TOML: {}", e.path.string(), e.source.text());
}
std::string show(const E::Write& e) { return fmt::format("write {}: {}", e.path.string(), e.source.text()); }
std::string show(const E::ForeignOwner& e) {
    return fmt::format("{} is owned by {}, not this account; repair it as administrator", e.path.string(), e.owner);
}

}  // namespace

std::string ConfigEditError::text() const {
    return std::visit([](const auto& e) { return show(e); }, value);
}

}  // namespace ostrel::config
