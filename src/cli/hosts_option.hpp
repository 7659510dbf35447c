// The host selection of `install` (`--host <id>` or `--hosts all`) and `uninstall` (`--host
// <id>`), read from the raw arguments and checked against the host catalogue before the
// command changes anything.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/grammar.hpp"
#include "integration/enrol/enrol.hpp"

namespace ostrel::cli {

struct HostsOptionError {
    // "--hosts takes only 'all'; name individual hosts with --host <id>"
    struct NotAll {};
    // "pass either --hosts all or --host <id>, not both"
    struct Both {};
    // The selection error's own text.
    std::variant<NotAll, Both, integration::enrol::SelectionError> value;

    std::string text() const;
};

// Each id in order as a host kind the catalogue serves: an id that names no host kind, or one
// the catalogue does not know, is Unknown (with the catalogue's known ids); a kind the build
// does not offer is NotOffered. The first failing id ends the check.
std::expected<std::vector<models::HostKind>, integration::enrol::SelectionError> host_kinds(
    const std::vector<std::string>& ids, const integration::enrol::Catalogue& catalogue);

// `install`'s selection: none without `--hosts` and `--host` values; all hosts when every
// `--hosts` value is "all" and no `--host` is given; else the `--host` kinds as host_kinds
// checks them.
std::expected<std::optional<integration::enrol::Selection>, HostsOptionError> install_selection(
    Args args, const integration::enrol::Catalogue& catalogue);

}  // namespace ostrel::cli
