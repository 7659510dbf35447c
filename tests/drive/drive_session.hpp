// A drive client for tests, connected to the test gateway with a bearer its auth routes minted.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drive/client.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/http_client.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::testing {

struct DriveSession {
    std::string token;
    drive::client::DriveClient client;
};

// A fresh bearer for `account` and a client on `runtime`; none when the gateway does not mint one.
inline std::optional<DriveSession> open_drive_session(TestGateway& gateway,
                                                      const AuthAccount& account,
                                                      AsyncRuntime& runtime) {
    Headers headers;
    headers.set("authorization", "Bearer " + account.pat);
    const auto minted = http_request(gateway.port(), "POST", "/v1/auth/ostrel/pat", headers);
    if (minted.status != 200) return std::nullopt;
    auto token = nlohmann::json::parse(minted.body).at("token").get<std::string>();
    net::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(10);
    options.total_timeout = std::chrono::seconds(30);
    auto http = net::HttpClient::build(runtime.executor(), std::move(options));
    if (!http) return std::nullopt;
    drive::client::DriveClient client{*http, gateway.base_url(), token, runtime.blocking_executor()};
    return DriveSession{std::move(token), std::move(client)};
}

// Starts `gateway` and sets `token` and `client` from a fresh session: a fixture's SetUp.
inline void start_drive_session(TestGateway& gateway, const AuthAccount& account, AsyncRuntime& runtime,
                                std::string& token, drive::client::DriveClient& client) {
    gateway.start();
    auto session = open_drive_session(gateway, account, runtime);
    ASSERT_TRUE(session);
    token = session->token;
    client = session->client;
}

}  // namespace ostrel::testing
