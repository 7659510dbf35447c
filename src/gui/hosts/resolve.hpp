// The host catalogue as the GUI, enrolment and re-apply see it: the registered adapters minus
// the kinds this build does not offer, plus static descriptors for hosts without an adapter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "integration/host_app.hpp"
#include "models/host.hpp"

namespace ostrel::gui::hosts::resolve {

using models::HostKind;

// A host served without an adapter.
struct HostDescriptor {
    std::string_view display_name;
    std::string_view description;
    std::string_view host_id;
    HostKind kind;
};

struct NotOffered {};
struct Unknown {};
using Resolved = std::variant<const integration::HostApp*, const HostDescriptor*, NotOffered, Unknown>;

// The pure lookups, over a catalogue and an excluded-kind list.
Resolved resolve_host(HostKind kind, const std::vector<const integration::HostApp*>& adapters,
                      const std::vector<HostKind>& excluded);
std::string known_host_ids(const std::vector<const integration::HostApp*>& adapters);

// Over the registration lists: the adapter catalogue, built once.
const std::vector<const integration::HostApp*>& registered_adapters();
Resolved resolve_host(HostKind kind);
// True for a kind the build excludes (CodexCli in the product).
bool is_not_offered(HostKind kind);
// The ids of the catalogue adapters and the descriptors, sorted, joined with ", ".
std::string known_host_ids();
// The descriptor row of `kind`; the table holds Claude Code alone.
const HostDescriptor* governed_descriptor(HostKind kind);

}  // namespace ostrel::gui::hosts::resolve
