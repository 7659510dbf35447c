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

namespace ostrel::gui {
class GuiApp;
namespace emit {
struct ReplyTarget;
}
}  // namespace ostrel::gui

namespace ostrel::gui::hosts::resolve {

using models::HostKind;

// A host served without an adapter.
struct HostDescriptor {
    std::string_view display_name;
    std::string_view description;
    std::string_view host_id;
    std::string_view icon;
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
// The descriptor rows of the kinds this build offers, in table order.
std::vector<const HostDescriptor*> governed_descriptors();

// The host of an action of the GUI (`label` is the action's short word, used only in texts).
// An adapter host: its row is pushed to the page ("host.changed") and the adapter returned. Any
// other: one activity line, the request of `reply_to` answered here (nothing is sent without
// one), and null:
//   sync-only   info "[{id}] {label}: nothing to do — {name} is governed through the gateway
//               and installs nothing on this computer";
//               {"host_id", "changed": false, "reason": "sync-only", "detail": description}
//   not offered info "[{id}] {label}: nothing to do — this agent is not offered on this
//               installation"; {"host_id", "changed": false, "reason": "not-offered"}
//   unknown     error "{label}: unknown host '{id}'"; error host/not_found "unknown host: {id}"
// Defined with the GUI application (refresh.cpp); this header keeps clear of it.
const integration::HostApp* refresh_host(GuiApp& app, HostKind kind, std::string_view label,
                                         const std::optional<emit::ReplyTarget>& reply_to);
// The same over a given catalogue and excluded-kind list instead of the app's adapters and the
// build's registration.
const integration::HostApp* refresh_host(GuiApp& app, HostKind kind, std::string_view label,
                                         const std::optional<emit::ReplyTarget>& reply_to,
                                         const std::vector<const integration::HostApp*>& adapters,
                                         const std::vector<HostKind>& excluded);

}  // namespace ostrel::gui::hosts::resolve
