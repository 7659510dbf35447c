/*
 * Keeps each list in a function-local static, constructed on first use, so a push made early in
 * start-up finds it ready. The path lookup reads only the list's head.
 */
#include "registry.hpp"

namespace ostrel::registry {

List<std::string_view>& whoami_paths() {
    static List<std::string_view> list;
    return list;
}

std::string_view whoami_path() {
    const auto* head = whoami_paths().head();
    return head ? head->value() : "/v1/ostrel/whoami";
}

List<models::HostKind>& not_offered_kinds() {
    static List<models::HostKind> list;
    return list;
}

List<ContributorEntry>& starter_artifact_contributors() {
    static List<ContributorEntry> list;
    return list;
}

}  // namespace ostrel::registry
