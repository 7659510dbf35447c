/*
 * Turns the process-wide registration lists into ordered catalogues without duplicates, and gives
 * the host types their texts and pairings. Entries go from a list through sorted, which undoes the
 * newest-first order and ranks them; a builder then keeps the first of each type or kind. Lists
 * and catalogues hold bare pointers, so registered objects must outlive them. registered_emitters
 * reads its list a single time, so registration has to be finished before its first call.
 */
#include "integration/host_app.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "overloaded.hpp"

namespace ostrel::integration {

std::string_view text(AppKind kind) { return kind == AppKind::DesktopApp ? "desktop-app" : "cli-tool"; }

std::string_view text(ConfigFormat format) {
    // The enumerator's value is the index, Json 0 to Reg 4, so the order here must follow the enum
    // and a new format needs its text added.
    constexpr std::array<std::string_view, 5> texts = {"json", "toml", "yaml", "plist", "reg"};
    return texts[static_cast<std::size_t>(format)];
}

std::string HostAppError::text() const {
    return std::visit(
        Overloaded{
            [](const ApprovalDeclined&) -> std::string {
                return "administrator approval was declined; the change was not made";
            },
            [](const ApprovalNeeded& e) { return e.message; },
            [](const ForeignValue& e) { return e.value.text(); },
            [](const ElevatedHelper& e) -> std::string {
                if (!e.detail) return "the elevated helper could not run";
                return "the elevated change did not land: " + *e.detail;
            },
            [](const NotOpenable&) -> std::string { return "this agent cannot be opened from the ostrel"; },
            [](const Install& e) { return e.message; },
            [](const Io& e) { return e.source.text(); },
            [](const Profile& e) { return e.source.text(); },
        },
        value);
}

bool HostAppError::is_decline() const {
    return std::holds_alternative<ApprovalDeclined>(value) || std::holds_alternative<ApprovalNeeded>(value);
}

std::optional<HostKind> sibling_kind(HostKind kind) {
    switch (kind) {
        case HostKind::Codex: return HostKind::CodexCli;
        case HostKind::CodexCli: return HostKind::Codex;
        case HostKind::OpenCode: return HostKind::OpenCodeCli;
        case HostKind::OpenCodeCli: return HostKind::OpenCode;
        default: return std::nullopt;
    }
}

registry::List<AdapterEntry>& host_adapters() {
    // Built on first use, so code that registers during static initialisation finds a ready list.
    static registry::List<AdapterEntry> list;
    return list;
}

registry::List<EmitterEntry>& host_emitters() {
    static registry::List<EmitterEntry> list;
    return list;
}

namespace {

// Registration order (a list yields newest first), then stably by (order, kind).
template <class Entry, class Kind>
std::vector<Entry> sorted(const std::vector<Entry>& entries, Kind kind_of) {
    // Reversed, [c, b, a] becomes [a, b, c]; with the stable sort, the earlier registration then
    // wins a tie in both order and kind.
    std::vector<Entry> out(entries.rbegin(), entries.rend());
    std::stable_sort(out.begin(), out.end(), [&](const Entry& a, const Entry& b) {
        return std::pair(a.order, kind_of(a)) < std::pair(b.order, kind_of(b));
    });
    return out;
}

}  // namespace

std::vector<const HostEmitter*> build_emitter_catalogue(const std::vector<EmitterEntry>& entries) {
    std::vector<const HostEmitter*> out;
    // Two instances of one class count as duplicates even if their kinds differ; the one with the
    // lower order stays.
    std::set<std::type_index> seen;
    for (const auto& entry : sorted(entries, [](const EmitterEntry& e) { return e.emitter->kind(); }))
        if (seen.insert(entry.emitter->type_id()).second) out.push_back(entry.emitter);
    // Order has picked the winners by now; this groups them by kind, and being stable it keeps
    // order as the rank within a kind.
    std::stable_sort(out.begin(), out.end(), [](const HostEmitter* a, const HostEmitter* b) { return a->kind() < b->kind(); });
    return out;
}

std::vector<const HostApp*> build_adapter_catalogue(const std::vector<AdapterEntry>& entries,
                                                    const std::vector<HostKind>& excluded) {
    std::vector<const HostApp*> out;
    std::set<HostKind> seen;
    // No second sort by kind follows here, so order ranks adapters across all kinds.
    for (const auto& entry : sorted(entries, [](const AdapterEntry& e) { return e.app->kind(); })) {
        const auto kind = entry.app->kind();
        if (std::find(excluded.begin(), excluded.end(), kind) != excluded.end()) continue;
        if (seen.insert(kind).second) out.push_back(entry.app);
    }
    return out;
}

const std::vector<const HostEmitter*>& registered_emitters() {
    static const auto catalogue = build_emitter_catalogue(host_emitters().values());
    return catalogue;
}

}  // namespace ostrel::integration
