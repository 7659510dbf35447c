// The identity, device enrolment, host settings and usage endpoints. Each follows the
// request conventions of gateway/client.hpp with the bearer token, never retries, and runs
// inside a DEBUG span named after it (target "nimbrel_ostrel::gateway::identity").
//
//   operation               request                                      label                transport / decode
//   fetch_whoami            GET whoami_path()                            "whoami"             WhoamiFetch / WhoamiDecode
//   enroll_device           POST /v1/ostrel/device                       "device"             PostRequest / DeviceEnrollDecode
//   set_host_enabled        POST /v1/ostrel/profile/enabled_hosts        "enabled-hosts"      PostRequest / (body not read)
//   set_host_model_filter   POST /v1/ostrel/profile/host-model-filter    "host-model-filter"  PostRequest / (body not read)
//   fetch_profile_usage     GET /v1/ostrel/profile/usage                 "profile_usage"      ProfileUsageFetch / ProfileUsageDecode
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/client.hpp"
#include "gateway/identity/records.hpp"
#include "gateway/identity/usage.hpp"

namespace ostrel::gateway::identity {

// The whoami path this build asks: the registered override pushed last, else the default.
std::string_view whoami_path();

boost::asio::awaitable<std::expected<WhoamiResponse, GatewayError>> fetch_whoami(GatewayClient client,
                                                                                 std::string bearer);

boost::asio::awaitable<std::expected<SelfEnrollResponse, GatewayError>> enroll_device(GatewayClient client,
                                                                                      std::string bearer,
                                                                                      SelfEnrollRequest request);

// Success on any 2xx.
boost::asio::awaitable<std::expected<void, GatewayError>> set_host_enabled(GatewayClient client, std::string bearer,
                                                                           HostEnabledRequest request);
boost::asio::awaitable<std::expected<void, GatewayError>> set_host_model_filter(GatewayClient client,
                                                                                std::string bearer,
                                                                                HostModelFilterRequest request);

boost::asio::awaitable<std::expected<OstrelProfileUsage, GatewayError>> fetch_profile_usage(GatewayClient client,
                                                                                            std::string bearer);

}  // namespace ostrel::gateway::identity
