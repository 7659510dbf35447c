/*
 * Sorts a host kind into one of four answers: excluded, served by an adapter, described by a
 * static row, or unknown. The overloads that take a catalogue and an exclusion list hold the
 * logic; the short ones fill both in from the registration and forward. The adapter catalogue is
 * built on first use and kept for the life of the process, while the exclusion list is read again
 * on each call.
 */
#include "gui/hosts/resolve.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "registry.hpp"

namespace ostrel::gui::hosts::resolve {

namespace {

constexpr std::array<HostDescriptor, 1> kDescriptors = {{
    {"Claude Code", "Governed through the gateway; skills and plugins sync from here.", "claude-code", "claude-code",
     HostKind::ClaudeCode},
}};

std::vector<HostKind> excluded_kinds() { return registry::not_offered_kinds().values(); }

}  // namespace

Resolved resolve_host(HostKind kind, const std::vector<const integration::HostApp*>& adapters,
                      const std::vector<HostKind>& excluded) {
    // Exclusion is tested first, so an excluded kind gives NotOffered even when an adapter or a
    // descriptor exists for it.
    if (std::find(excluded.begin(), excluded.end(), kind) != excluded.end()) return NotOffered{};
    for (const auto* app : adapters)
        if (app->kind() == kind) return app;
    if (const auto* descriptor = governed_descriptor(kind)) return descriptor;
    return Unknown{};
}

std::string known_host_ids(const std::vector<const integration::HostApp*>& adapters) {
    std::vector<std::string_view> ids;
    for (const auto* app : adapters) ids.push_back(models::host_kind::id(app->kind()));
    for (const auto& row : kDescriptors) ids.push_back(row.host_id);
    std::sort(ids.begin(), ids.end());
    // std::unique drops only neighbouring equals, so it relies on the sort above; an id held by
    // both an adapter and a descriptor is then listed once.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return fmt::format("{}", fmt::join(ids, ", "));
}

const std::vector<const integration::HostApp*>& registered_adapters() {
    static const auto catalogue =
        integration::build_adapter_catalogue(integration::host_adapters().values(), excluded_kinds());
    return catalogue;
}

Resolved resolve_host(HostKind kind) { return resolve_host(kind, registered_adapters(), excluded_kinds()); }

bool is_not_offered(HostKind kind) {
    const auto excluded = excluded_kinds();
    return std::find(excluded.begin(), excluded.end(), kind) != excluded.end();
}

std::string known_host_ids() { return known_host_ids(registered_adapters()); }

// Does not look at the exclusion list. The pointer leads into the static table and stays valid for
// the whole run.
const HostDescriptor* governed_descriptor(HostKind kind) {
    for (const auto& row : kDescriptors)
        if (row.kind == kind) return &row;
    return nullptr;
}

std::vector<const HostDescriptor*> governed_descriptors() {
    std::vector<const HostDescriptor*> offered;
    for (const auto& row : kDescriptors)
        if (!is_not_offered(row.kind)) offered.push_back(&row);
    return offered;
}

}  // namespace ostrel::gui::hosts::resolve
