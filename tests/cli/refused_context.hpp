// A context builder for the routes that must run before any context exists: it records being
// asked and refuses.
#pragma once

#include "cli/main.hpp"

namespace ostrel::testing {

inline cli::BuildContext refused_context(bool& built) {
    return [&built](context::ProxyMode) -> std::expected<std::shared_ptr<context::OstrelContext>, context::RuntimeError> {
        built = true;
        return std::unexpected(context::RuntimeError{"no runtime here"});
    };
}

}  // namespace ostrel::testing
