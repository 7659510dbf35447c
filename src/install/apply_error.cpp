/*
 * Renders an ApplyError as text or as an I/O error, and builds the Io variant from a context.
 * text() visits the variant and overload resolution picks the matching show, so an alternative
 * without a usable overload does not compile.
 */
#include "install/apply_error.hpp"

#include <fmt/format.h>

namespace ostrel::install {

namespace {

using E = ApplyError;

std::string show(const E::Io& e) { return fmt::format("{} {}: {}", e.action, e.path.string(), e.source.text()); }
std::string show(const E::NoPolicyValues&) { return "staged registry profile contained no policy values"; }
std::string show(const E::RegLine& e) { return e.source.message(); }
std::string show(const E::Policy& e) { return fmt::format("policy: {}", e.source.text()); }
std::string show(const E::PolicyRefused& e) { return fmt::format("policy: {}", e.detail); }

}  // namespace

std::string ApplyError::text() const {
    return std::visit([](const auto& e) { return show(e); }, value);
}

io::Error ApplyError::to_io_error() const {
    if (const auto* io = as<Io>()) return io->source.with_message(text());
    return io::other(text());
}

ApplyError IoContext::wrap(io::Error source) const {
    // The action is copied into an owned string, so the error can outlive the text that the
    // context only views.
    return ApplyError{ApplyError::Io{std::string(action), path, std::move(source)}};
}

IoContext io_context(std::filesystem::path path, std::string_view action) {
    return IoContext{action, std::move(path)};
}

}  // namespace ostrel::install
