/*
 * Builds the one-line messages of both error variants: text() visits the value and overload
 * resolution picks the show() for the alternative held, so a new alternative without its own
 * show() does not compile.
 */
#include "install/command_error.hpp"

#include <fmt/format.h>

#include "identifiers/text.hpp"
#include "install/source_text.hpp"

namespace ostrel::install {

namespace {

std::string show(const CommandError::Spawn& e) { return fmt::format("{}: {}", e.what, e.source.text()); }
std::string show(const CommandError::Exited& e) {
    // Trimming first makes output of nothing but white space count as empty, so "\n" with code 1
    // gives "systemctl exited with 1" and no dangling colon.
    const auto output = identifiers::trim_unicode(e.stderr_text);
    if (output.empty()) return fmt::format("{} exited with {}", e.what, e.code);
    return fmt::format("{} exited with {}: {}", e.what, e.code, output);
}
std::string show(const CommandError::Read& e) { return fmt::format("read {}: {}", e.path.string(), e.source.text()); }

std::string show(const ScheduleRemoveError::NoHome&) { return "cannot resolve the user's home directory"; }
std::string show(const ScheduleRemoveError::Command& e) { return e.source.text(); }
std::string show(const ScheduleRemoveError::Remove& e) {
    return fmt::format("remove {}: {}", e.path.string(), e.source.text());
}

}  // namespace

std::string CommandError::text() const {
    return std::visit([](const auto& e) { return show(e); }, value);
}

// The pointer leads into value, so it holds only while this error lives and value is not
// reassigned.
const io::Error* CommandError::source() const {
    if (const auto* s = as<Spawn>()) return &s->source;
    if (const auto* r = as<Read>()) return &r->source;
    return nullptr;
}

std::string ScheduleRemoveError::text() const {
    return std::visit([](const auto& e) { return show(e); }, value);
}

std::optional<std::string> ScheduleRemoveError::source() const {
    return std::visit([](const auto& e) { return source_text(e); }, value);
}

}  // namespace ostrel::install
