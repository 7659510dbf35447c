// Host enrolment: connects the host apps a user names (or all of them) to the local proxy, or
// takes the program's settings back out of them, with one report line per host. Hosts without
// an adapter are served through a descriptor row; Claude Code is enrolled through its settings
// files.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "context.hpp"
#include "gui/hosts/resolve.hpp"
#include "integration/enrol/claude_code.hpp"
#include "integration/host_app.hpp"
#include "integration/host_app/probe.hpp"
#include "models/host.hpp"
#include "platform/environment.hpp"

namespace ostrel::integration::enrol {

using gui::hosts::resolve::HostDescriptor;
using models::HostKind;

// The hosts enrolment can reach: the adapter catalogue in its order and the kinds this build
// does not offer.
struct Catalogue {
    std::vector<const HostApp*> adapters;
    std::vector<HostKind> excluded;
};

// The registered adapters and the build's excluded kinds.
Catalogue registered_catalogue();

// All hosts when `kinds` is none.
struct Selection {
    std::optional<std::vector<HostKind>> kinds;
};

using Target = std::variant<const HostApp*, const HostDescriptor*>;
HostKind kind_of(const Target& target);

struct SelectionError {
    // "--host {id}: this build does not offer the '{id}' host"
    struct NotOffered {
        HostKind kind;
    };
    // "--host {id}: unknown host id; known ids: {ids}"
    // The id as typed: it may name no host kind at all.
    struct Unknown {
        std::string id;
        std::string known_ids;
    };
    std::variant<NotOffered, Unknown> value;
    std::string text() const;
};

struct HostEnrolOutcome {
    enum class Status : std::uint8_t {
        Failed,
        Installed,
        PendingApproval,
        Declined,
        Governed,
        NotEnabled,
        Removed,
        NothingToRemove,
        FinishByHand,
        KeptForSibling,
    };
    Status status = Status::Installed;
    std::optional<HostAppError> error;      // Failed
    std::string finish_text;                // FinishByHand
    std::optional<HostKind> sibling;        // KeptForSibling
    std::vector<std::string> warnings;
    std::string host;
    std::string detail;
    HostKind kind = HostKind::ClaudeCode;
};

inline constexpr std::string_view kClaudeCodeDetail = "gateway keys merged into Claude Code's settings file";

// The Claude Code descriptor row when Claude Code is installed (claude_code_cli::is_installed),
// else none.
const HostDescriptor* claude_code_descriptor(const platform::Environment& env = {});

// All hosts: every adapter in catalogue order, then the Claude Code descriptor when it is
// given. A list: each kind in order as an adapter or descriptor target; the first kind the
// build does not offer or nobody knows ends the selection with its error.
std::expected<std::vector<Target>, SelectionError> select_targets(const Selection& selection,
                                                                  const Catalogue& catalogue,
                                                                  const platform::Environment& env = {});

// The partner of `kind` sharing its configuration on disk when that partner is not itself
// being changed and is enabled (`enabled` none: every host is).
std::optional<HostKind> sibling_kind(HostKind kind, const std::vector<HostKind>& changing,
                                     const std::optional<std::vector<HostKind>>& enabled);

// Enrols each target in order after gathering the profile facts once: adapters not enabled are
// NotEnabled; adapters through the reapply context, generate, the interactive install and a
// probe; Claude Code through its settings files. A selection error comes before any host is
// touched.
// `claude` says where Claude Code's settings are.
boost::asio::awaitable<std::expected<std::vector<HostEnrolOutcome>, SelectionError>> enrol_hosts(
    Selection selection, std::optional<std::vector<HostKind>> enabled, const HostContext& context,
    Catalogue catalogue, claude_code::Surroundings claude);

// The above over the registered catalogue and this user's Claude Code settings, run to
// completion on the context's runtime from the calling thread.
std::expected<std::expected<std::vector<HostEnrolOutcome>, SelectionError>, context::Panicked> enrol_hosts(
    Selection selection, std::optional<std::vector<HostKind>> enabled, context::OstrelContext& context);

// Claude Code's row: its settings pointed at the loopback base URL. Never fails as a whole.
HostEnrolOutcome enrol_claude_code(const HostContext& context, const claude_code::Surroundings& claude);

// Removes the program's settings from each target; an adapter whose sibling stays enabled
// keeps its configuration.
std::vector<HostEnrolOutcome> remove_targets(const std::vector<Target>& targets, const std::vector<HostKind>& changing,
                                             const std::optional<std::vector<HostKind>>& enabled,
                                             const claude_code::Surroundings& claude = {});

// "  [{tag}] {host} — {text}" and a newline, the tag padded to eight characters.
std::string report_line(std::string_view tag, std::string_view host, std::string_view text);

// "host enrolment: no hosts selected" (no newline) without outcomes; else "host enrolment:",
// then each outcome's line and its warning lines, every line ending with a newline.
std::string format_report(const std::vector<HostEnrolOutcome>& outcomes);

}  // namespace ostrel::integration::enrol
