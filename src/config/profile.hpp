// Which gateway is in force: the configured one, else the brand's built-in default. Every
// subsystem learns the gateway through here; nothing is cached.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "brand.hpp"
#include "config/file.hpp"
#include "config/file_error.hpp"
#include "identifiers/url.hpp"
#include "platform/environment.hpp"
#include "sync/summary.hpp"

namespace ostrel::config::profile {

// The brand's default gateway after the validated-URL check. The default is built into the
// program, so a refusal is a build fault: it logs WARN "config: brand default_gateway_url failed
// validation" and is InvalidDefaultGateway, which the entry turns into the internal-error exit.
std::expected<ValidatedUrl, ConfigFileError> default_gateway_url(const brand::Brand& brand = brand::current());

// The gateway URL text in force: `configured` when set, else default_gateway_url. Logs DEBUG
// "gateway resolved" (`gateway`).
std::expected<std::string, ConfigFileError> resolve_gateway(const std::optional<ValidatedUrl>& configured,
                                                            const brand::Brand& brand = brand::current());

// resolve_gateway as one immutable shared text, for the proxy's tasks to share.
std::expected<std::shared_ptr<const std::string>, ConfigFileError> shared_gateway(
    const std::optional<ValidatedUrl>& configured, const brand::Brand& brand = brand::current());

// Config::load with an unset gateway_url replaced by default_gateway_url.
std::expected<Config, ConfigFileError> load_with_default_gateway(const platform::Environment& env = {});

// The last-sync summary of the metadata folder when it names the gateway in force
// (mcp_registry::same_gateway); none when it is absent, names no gateway or another one.
// MetadataPathUnresolvable without a metadata folder; the reader's Read and Parse; Config when
// the configuration does not load.
std::expected<std::optional<sync::summary::LastSyncState>, sync::summary::ReplayStateError> read_last_sync(
    const platform::Environment& env = {});

}  // namespace ostrel::config::profile
