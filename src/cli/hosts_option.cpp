/*
 * Turns the host options into a checked selection, reading arguments and the catalogue and writing
 * nothing. Ids are resolved one by one, and the first problem is returned as a value whose text
 * the command prints. Install goes through the selection step; uninstall calls the id check
 * directly.
 */
#include "cli/hosts_option.hpp"

#include <utility>

#include "overloaded.hpp"

namespace ostrel::cli {

namespace enrol = integration::enrol;

std::string HostsOptionError::text() const {
    return std::visit(Overloaded{
                          [](const NotAll&) -> std::string {
                              return "--hosts takes only 'all'; name individual hosts with --host <id>";
                          },
                          [](const Both&) -> std::string { return "pass either --hosts all or --host <id>, not both"; },
                          [](const enrol::SelectionError& e) { return e.text(); },
                      },
                      value);
}

std::expected<std::vector<models::HostKind>, enrol::SelectionError> host_kinds(const std::vector<std::string>& ids,
                                                                             const enrol::Catalogue& catalogue) {
    std::vector<models::HostKind> kinds;
    // No ids give an empty list, not an error; the caller decides what that means.
    for (const auto& id : ids) {
        const auto kind = models::host_kind::from_id(id);
        if (!kind)
            return std::unexpected(enrol::SelectionError{
                enrol::SelectionError::Unknown{id, gui::hosts::resolve::known_host_ids(catalogue.adapters)}});
        // The same resolution enrolment and removal make later, so a host this build does not
        // offer is refused here, before anything is written.
        auto resolved = enrol::select_targets(enrol::Selection{std::vector{*kind}}, catalogue);
        // Only the failure is used; the resolved targets are dropped and the plain kind is kept.
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        kinds.push_back(*kind);
    }
    return kinds;
}

std::expected<std::optional<enrol::Selection>, HostsOptionError> install_selection(Args args,
                                                                                  const enrol::Catalogue& catalogue) {
    const auto hosts = option_values(args, "--host");
    const auto all = option_values(args, "--hosts");
    if (!all.empty()) {
        // Values are checked before the clash with `--host`, so `--hosts all,codex --host hermes`
        // is answered with NotAll, not Both.
        for (const auto& value : all)
            if (value != "all") return std::unexpected(HostsOptionError{HostsOptionError::NotAll{}});
        if (!hosts.empty()) return std::unexpected(HostsOptionError{HostsOptionError::Both{}});
        // A selection without a list stands for all hosts, unlike the nullopt below, which means
        // no enrolment.
        return enrol::Selection{};
    }
    if (hosts.empty()) return std::nullopt;
    auto kinds = host_kinds(hosts, catalogue);
    if (!kinds) return std::unexpected(HostsOptionError{std::move(kinds.error())});
    return enrol::Selection{std::move(*kinds)};
}

}  // namespace ostrel::cli
