// The steps every drive call shares (request, send, status check, JSON answer), for the
// modules that make up the drive client; nothing outside it includes this.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "drive/client.hpp"
#include "drive/error.hpp"
#include "json/strict.hpp"
#include "net/client.hpp"

namespace ostrel::drive::client::calls {

// A JSON answer larger than this is refused rather than held: far above any real listing.
inline constexpr std::size_t kMaxDriveJsonBody = std::size_t{256} << 20;

using DriveResponse = std::expected<net::Response, DriveError>;

// "{gateway without trailing '/'}{path}" with the bearer.
net::Request drive_request(const DriveClient& client, std::string method, std::string_view path);
// For a transfer whose size has no bound: no total limit, the client's stall limit instead.
void stall_limited(net::Request& request, const DriveClient& client);
DriveError drive_network(std::string_view label, net::HttpError error);
DriveError drive_io(std::string context, std::filesystem::path path, io::Error source);

// Coroutines take everything by value: the labels are static texts.
boost::asio::awaitable<DriveResponse> drive_send(net::HttpClient http, net::Request request, std::string_view label);
// 2xx passes; 401 is CredentialRejected with the body unread; anything else Rejected, the
// token redacted from the gateway's text.
boost::asio::awaitable<DriveResponse> drive_check_status(std::string token, net::Response response,
                                                         std::string_view label);

template <class T>
boost::asio::awaitable<std::expected<T, DriveError>> drive_read_json(net::Response response, std::string_view label) {
    auto body = co_await response.body.read_all(kMaxDriveJsonBody);
    if (!body) co_return std::unexpected(drive_network(label, std::move(body).error()));
    auto record = json::read_text<T>(*body);
    if (!record) co_return std::unexpected(DriveError{DriveError::Decode{std::string(label), std::move(record).error()}});
    co_return std::move(*record);
}

}  // namespace ostrel::drive::client::calls
