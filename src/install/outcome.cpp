/*
 * Renders the install records as one-line diagnostic text. The overloads of debug nest as the
 * records do: a list of steps calls the form of each step, a step that of its outcome, and an
 * outcome those of its platform, paths and texts. Nothing is kept between calls, and the records
 * are only read.
 */
#include "install/outcome.hpp"

#include <fmt/format.h>

#include "overloaded.hpp"

namespace ostrel::install {

namespace {

// The {:?} format adds the quotes and escapes, so a line break inside a text shows as \n and the
// form stays on one line.
std::string debug_text(std::string_view text) { return fmt::format("{:?}", text); }
std::string debug_path(const std::filesystem::path& path) { return debug_text(path.native()); }

// `show` turns one item into its finished form; no quotes are added here. The strings are
// collected first because fmt::join only refers to them and needs them alive until format returns.
template <class T, class Show>
std::string list(const std::vector<T>& items, Show show) {
    std::vector<std::string> shown;
    shown.reserve(items.size());
    for (const auto& item : items) shown.push_back(show(item));
    return fmt::format("[{}]", fmt::join(shown, ", "));
}

std::string quoted_list(const std::vector<std::string>& texts) {
    return list(texts, [](const std::string& t) { return debug_text(t); });
}

}  // namespace

// The name shown to people, "macOS", where debug(Platform) gives the enumerator's spelling,
// "MacOs".
std::string_view platform_name(Platform platform) {
    switch (platform) {
        case Platform::MacOs: return "macOS";
        case Platform::Windows: return "Windows";
        case Platform::Linux: return "Linux";
        // Leaving the switch, and having no default case, sends a number outside the enumerators
        // to "None" too and lets a compiler warn about an enumerator that is not handled.
        case Platform::None: break;
    }
    return "None";
}

std::string debug(Platform platform) {
    switch (platform) {
        case Platform::MacOs: return "MacOs";
        case Platform::Windows: return "Windows";
        case Platform::Linux: return "Linux";
        case Platform::None: break;
    }
    return "None";
}

std::string debug(const MdmApplication& application) {
    // Doubled braces are fmt's escape for a literal brace.
    return fmt::format("MdmApplication {{ lines: {}, policies: {}, files: {} }}", quoted_list(application.lines),
                       list(application.policies, receipt_debug),
                       list(application.files, [](const std::filesystem::path& p) { return debug_path(p); }));
}

std::string debug(const MdmOutcome& outcome) {
    // There is one lambda per alternative and no generic one, so a new alternative in the variant
    // fails to compile until it gets a form here.
    return std::visit(Overloaded{
                          [](const mdm_outcome::Template& t) {
                              return fmt::format("Template({}, {})", debug(t.platform), debug_text(t.text));
                          },
                          [](const mdm_outcome::Applied& a) {
                              return fmt::format("Applied({}, {})", debug(a.platform), debug(a.application));
                          },
                      },
                      outcome);
}

std::string debug(const ScheduleOutcome& outcome) {
    return std::visit(
        Overloaded{
            [](const ScheduleTemplate& t) {
                return fmt::format("Template(ScheduleTemplate {{ path: {}, instructions: {}, platform: {} }})",
                                   debug_path(t.path), debug_text(t.instructions), debug(t.platform));
            },
            [](const ScheduleApplied& a) {
                return fmt::format("Applied(ScheduleApplied {{ label: {}, path: {}, lines: {}, os: {} }})",
                                   debug_text(a.label), debug_path(a.path), quoted_list(a.lines), debug(a.os));
            },
        },
        outcome);
}

std::string debug(const InstallStep& step) {
    // std::visit needs the same return type from each lambda, which is why the two steps without
    // fields build a std::string instead of returning a bare literal.
    return std::visit(
        Overloaded{
            [](const install_step::Directory& d) { return fmt::format("Directory({})", debug_path(d.path)); },
            [](const install_step::Sentinel& s) { return fmt::format("Sentinel({})", debug_path(s.path)); },
            [](const install_step::GatewayConfigured&) { return std::string("GatewayConfigured"); },
            [](const install_step::TrustConfigured&) { return std::string("TrustConfigured"); },
            [](const install_step::Policy& p) { return fmt::format("Policy {{ outcome: {} }}", debug(p.outcome)); },
            [](const install_step::Schedule& s) {
                return fmt::format("Schedule {{ outcome: {} }}", debug(s.outcome));
            },
        },
        step);
}

std::string debug(const std::vector<InstallStep>& steps) {
    // The lambda is needed because debug is overloaded, and a bare overloaded name cannot be
    // deduced as `Show`.
    return list(steps, [](const InstallStep& s) { return debug(s); });
}

}  // namespace ostrel::install
