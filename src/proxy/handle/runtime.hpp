// The runtime configuration as serve and attach_recorded build it.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "proxy/handle.hpp"

namespace ostrel::proxy::handle {

// The configuration (default gateway filled in) and the gateway it resolves to.
std::expected<RuntimeConfig, config::ConfigFileError> load_runtime_config(const platform::Environment& env);

// The brand's default gateway, for a configuration that cannot be read.
RuntimeConfig fallback_runtime_config();

// The cell over load_runtime_config; a failure records the fault "config", is stored in
// `failure` when given, and leaves the fallback in the cell.
std::shared_ptr<RuntimeConfigCell> runtime_cell(const platform::Environment& env, Faults& faults,
                                                std::optional<config::ConfigFileError>* failure);

}  // namespace ostrel::proxy::handle
