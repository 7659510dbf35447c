// The GUI's host-settings jobs: tell the gateway whether a host app is enabled and which
// model protocols it may use. They never sign in or mint a token: without a cached gateway
// token of at least 30 seconds' life for the gateway in force they fail NotAuthenticated
// before any request.
//   1. the host's id text; 2. the configuration with the brand's default gateway (ConfigRead);
//   3. the cached token (a cache failure: Profile with the context "credential cache");
//   4. set_host_enabled / set_host_model_filter (Gateway).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/file.hpp"
#include "gui/error.hpp"
#include "models/host.hpp"
#include "models/model_protocol.hpp"
#include "net/client.hpp"
#include "platform/environment.hpp"

namespace ostrel::gui::hosts::handlers {

// The cached gateway token for `gateway` with at least 30 seconds left; none when there is
// none; the credential cache's error text when it cannot be read.
using CachedCredential =
    std::function<std::expected<std::optional<std::string>, std::string>(const config::Config&, std::string_view gateway)>;
// The credential cache's token for the gateway with more than 30 seconds left at `now()`.
CachedCredential fresh_credential(platform::Environment env,
                                  std::function<std::chrono::system_clock::time_point()> now =
                                      std::chrono::system_clock::now);

// The gateway in force and the cached bearer for it: steps 2 and 3 above, without any request.
// Blocking (reads the configuration and the credential cache).
struct CachedBearer {
    std::string gateway;
    std::string bearer;
};
std::expected<CachedBearer, GuiError> cached_bearer(const CachedCredential& cached, const platform::Environment& env);

boost::asio::awaitable<std::expected<void, GuiError>> enabled(net::HttpClient http, models::HostKind host,
                                                              bool enabled, CachedCredential cached,
                                                              platform::Environment env = {});

// No protocol list sends JSON null.
boost::asio::awaitable<std::expected<void, GuiError>> model_filter(
    net::HttpClient http, models::HostKind host, std::optional<std::vector<models::ModelProtocol>> protocols,
    CachedCredential cached, platform::Environment env = {});

}  // namespace ostrel::gui::hosts::handlers
