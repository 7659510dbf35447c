// Opening a URL with the desktop's default handler (the shell's "open" request): xdg-open,
// found on PATH, run with the URL as its one argument — never through a shell — and with no
// descriptor of ours beyond the standard three, so a browser it starts holds none of our
// sockets.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "io/error.hpp"
#include "platform/environment.hpp"

namespace ostrel::platform {

// How long xdg-open is given to report a failure through its exit status.
inline constexpr std::chrono::milliseconds kOpenerGrace = std::chrono::seconds(3);

// Starts xdg-open for `url` and waits up to `grace` for it to finish. Fails with "xdg-open not
// found on PATH" (NotFound), the start's OS error, "xdg-open exited with status {n}" or
// "xdg-open was ended by signal {n}". An opener still running after `grace` (some stay until
// the browser closes) counts as opened and is reaped in the background when it ends.
// `env` gives PATH.
boost::asio::awaitable<std::expected<void, io::Error>> open_url(std::string url, Environment env = {},
                                                                std::chrono::milliseconds grace = kOpenerGrace);

}  // namespace ostrel::platform
