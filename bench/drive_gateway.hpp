// For the drive benchmarks that run against a test-gateway program: a bearer it accepts and
// a way to run one coroutine to its end.
#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "buildinfo.hpp"
#include "net/client.hpp"

namespace ostrel::bench {

template <class T>
boost::asio::awaitable<std::optional<T>> drive_bench_optional(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

// Runs `task` on `io` until it ends and returns its result.
template <class T>
T drive_bench_run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    std::optional<T> result;
    boost::asio::co_spawn(io, drive_bench_optional(std::move(task)),
                          [&](std::exception_ptr failure, std::optional<T> value) {
                              if (failure) std::rethrow_exception(failure);
                              result = std::move(value);
                          });
    io.restart();
    io.run();
    return std::move(*result);
}

// A gateway bearer minted at `origin` from a PAT the test gateway accepts.
inline boost::asio::awaitable<std::expected<std::string, std::string>> drive_bench_token(net::HttpClient http,
                                                                                         std::string origin) {
    net::Request request;
    request.method = "POST";
    request.url = origin + "/v1/auth/ostrel/pat";
    request.bearer_auth(fmt::format("{}{}.bench", buildinfo::pat_prefix(), std::string(40, 'a')));
    auto response = co_await http.send(std::move(request));
    if (!response) co_return std::unexpected(response.error().text());
    auto body = co_await response->body.read_all(1 << 20);
    if (!body || response->status != 200) co_return std::unexpected(fmt::format("minting answered {}", response->status));
    co_return nlohmann::json::parse(*body).at("token").get<std::string>();
}

}  // namespace ostrel::bench
