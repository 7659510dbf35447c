// The one-shot loopback listener of the device-link sign-in: bound on 127.0.0.1 to the first
// free callback port, it serves the browser's redirect to "/callback" exactly once.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "auth/loopback/error.hpp"
#include "auth/providers/provider.hpp"
#include "identifiers/url.hpp"
#include "platform/environment.hpp"

namespace ostrel::auth::loopback {

// The listening socket; closing or dropping it frees the port.
using CallbackListener = boost::asio::ip::tcp::acceptor;

// The caps on what the browser may send before its request ends; beyond them the request is
// refused as a bad one.
inline constexpr std::size_t kMaxRequestLine = 8 * 1024;
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

struct DeviceLinkOptions {
    // From the start of the wait for the browser's request through the answer written.
    std::chrono::milliseconds wait = std::chrono::seconds(300);
    // The most each single read or write of the connection may take.
    std::chrono::milliseconds step = std::chrono::seconds(10);
    // Where the browser opener is looked up (PATH).
    platform::Environment env;
    // The redirect's last path segment; a fresh random one (new_uuid_string) when empty.
    std::string callback_nonce;
};

// A listener on 127.0.0.1 and the first of kCallbackPorts that is free. A port in use moves on
// to the next; any other failure is Bind; all in use is PortsExhausted naming them all.
std::expected<CallbackListener, LoopbackError> bind_callback_listener(boost::asio::any_io_executor executor);

// "http://127.0.0.1:{port}/callback/{nonce}" for the listener's bound port.
std::expected<identifiers::ValidatedUrl, LoopbackError> redirect_uri(const CallbackListener& listener,
                                                                      std::string_view nonce);

// The device-link flow: reports "opening browser to {url}" (stdio::warn_to_log) and opens the
// device-link page for `gateway` with the listener's redirect in the browser (a failure is
// reported as "could not launch browser automatically: {error}" and "open manually: {url}",
// and the wait goes on). The redirect carries a per-sign-in random path segment, so that only
// the browser the page sent back is heard: connections are taken one at a time; one whose
// request line names another path is answered 404, one whose request line cannot be read
// (stalled, beyond the cap, socket error) 400 where it can still be answered, and the wait
// goes on. The first request line on the sign-in's path wins: the listener closes, the header
// lines are read away, the answer is 200 with the success page when the request line carries a
// code, else 400 with the failure page; the code is returned.
//
// Failures are Failed { "session", Loopback }: Timeout (whole seconds of `wait`, rounded up)
// when `wait` runs out before the answer is written; for the winning request Io for socket
// errors, a step that stalls ("callback request stalled") or headers beyond the cap ("callback
// request headers exceed 65536 bytes", answered with 400); otherwise the error of
// parse_callback_request.
boost::asio::awaitable<std::expected<std::string, providers::ProviderFailure>> run_device_link(
    CallbackListener listener, std::string gateway, DeviceLinkOptions options = {});

}  // namespace ostrel::auth::loopback
