// A started test gateway, a runtime, and shorthands for sending through a client under test.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include <gtest/gtest.h>

#include "context/event_loops.hpp"
#include "net/client.hpp"
#include "platform/environment.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::testing {

// A response read to its end.
struct WholeResponse {
    std::uint16_t status = 0;
    net::Headers headers;
    std::string url;
    std::string body;
};

// Answers from a fixed table, so no test ever asks the network's name service; a name
// outside the table fails.
class FixedResolver final : public net::Resolver {
public:
    explicit FixedResolver(std::map<std::string, std::vector<boost::asio::ip::address>> table) : table_(std::move(table)) {}

    boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address>, net::HttpError>> resolve(
        std::string host) const override {
        const auto it = table_.find(host);
        if (it == table_.end()) co_return std::unexpected(net::HttpError{net::HttpError::Kind::Resolve, "unknown " + host});
        co_return it->second;
    }

private:
    std::map<std::string, std::vector<boost::asio::ip::address>> table_;
};

inline platform::Environment environment(std::map<std::string, std::string, std::less<>> variables = {}) {
    return platform::Environment(std::move(variables));
}

// A test gateway serving HTTPS with a certificate of a fresh test CA, whose certificate is in
// `ca_file`.
struct SecureGateway {
    SecureGateway() {
        const auto certificates = make_test_certificates();
        std::ofstream(ca_file) << certificates.ca_pem;
        server.use_tls(certificates.server_pem, certificates.server_key_pem);
        server.start();
    }

    TempDir folder;
    std::filesystem::path ca_file = folder.path() / "ca.pem";
    TestGateway server;
};

// Which engine a client under test runs on: libcurl on the runtime, or the pooled client on an
// event loop of its own (requests from the runtime's threads are carried over to it).
enum class ClientEngine { Libcurl, Pooled };

inline std::string engine_name(const ::testing::TestParamInfo<ClientEngine>& info) {
    return info.param == ClientEngine::Libcurl ? "Libcurl" : "Pooled";
}

class HttpClientFixture : public ::testing::Test {
protected:
    void SetUp() override { gateway.start(); }

    // A client with `options` that sees only the variables of `variables`, so the machine's
    // own proxy settings never reach a test.
    net::HttpClient make_client(net::ClientOptions options = {}, platform::Environment variables = environment()) {
        options.environment = std::move(variables);
        auto client = engine == ClientEngine::Pooled ? net::HttpClient::build_pooled(loop(), std::move(options))
                                                     : net::HttpClient::build(runtime.executor(), std::move(options));
        if (!client) throw std::runtime_error(client.error().text());
        return std::move(*client);
    }

    std::expected<WholeResponse, net::HttpError> fetch(const net::HttpClient& client, net::Request request) {
        return runtime.run([&]() -> boost::asio::awaitable<std::expected<WholeResponse, net::HttpError>> {
            auto response = co_await client.send(std::move(request));
            if (!response) co_return std::unexpected(response.error());
            auto body = co_await response->body.read_all(256u << 20);
            if (!body) co_return std::unexpected(body.error());
            co_return WholeResponse{response->status, std::move(response->headers), std::move(response->url),
                                    std::move(*body)};
        }());
    }

    static net::Request get(std::string url) {
        net::Request request;
        request.url = std::move(url);
        return request;
    }

    // The pooled clients' event loop, started with the first of them.
    boost::asio::io_context::executor_type loop() {
        if (!loops) loops = std::make_unique<context::EventLoops>(1);
        return *loops->executor(0).target<boost::asio::io_context::executor_type>();
    }

    ClientEngine engine = ClientEngine::Libcurl;
    AsyncRuntime runtime;
    TestGateway gateway;
    std::unique_ptr<context::EventLoops> loops;
};

// A fixture whose tests run once on each engine.
class EngineFixture : public HttpClientFixture, public ::testing::WithParamInterface<ClientEngine> {
protected:
    void SetUp() override {
        engine = GetParam();
        HttpClientFixture::SetUp();
    }
};

}  // namespace ostrel::testing
