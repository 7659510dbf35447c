/*
 * Turns a loopback failure into its message and gives access to the socket error beneath it. Each
 * alternative of the variant has its own show overload, and text() lets std::visit pick the one
 * for the alternative held.
 */
#include "auth/loopback/error.hpp"

#include <fmt/format.h>

namespace ostrel::auth::loopback {

namespace {

using E = LoopbackError;

std::string show(const E::Io& e) { return fmt::format("io: {}", e.source.text()); }
std::string show(const E::Bind& e) { return fmt::format("bind 127.0.0.1:{} failed: {}", e.port, e.source.text()); }
std::string show(const E::PortsExhausted& e) {
    return fmt::format(
        "every loopback callback port is already in use ({}); another application is holding them — close it and "
        "sign in again",
        e.ports);
}
std::string show(const E::Timeout& e) { return fmt::format("timed out after {}s waiting for browser callback", e.seconds); }
std::string show(const E::UnexpectedMethod& e) { return fmt::format("unexpected method {}", e.method); }
std::string show(const E::DashboardError& e) { return fmt::format("dashboard reported error: {}", e.error); }
std::string show(const E::MissingCode&) { return "callback missing ?code=... parameter"; }

}  // namespace

std::string LoopbackError::text() const {
    // The generic lambda is instantiated for every alternative, so a new one without a matching
    // show overload does not compile.
    return std::visit([](const auto& e) { return show(e); }, kind);
}

const io::Error* LoopbackError::source() const {
    // The pointer refers into this object's variant: it is valid only while the error lives and
    // keeps its alternative.
    if (const auto* e = std::get_if<Io>(&kind)) return &e->source;
    if (const auto* e = std::get_if<Bind>(&kind)) return &e->source;
    return nullptr;
}

}  // namespace ostrel::auth::loopback
