// Handing the device-link page to the user's default browser.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "io/error.hpp"
#include "platform/environment.hpp"

namespace ostrel::auth::loopback {

// Asks the desktop to open `url` in the default browser (platform/open_url.hpp). Only http
// and https URLs are handed over; any other fails with "refusing to open a URL that is not
// http or https" (InvalidInput) and nothing is started. `env` gives PATH.
boost::asio::awaitable<std::expected<void, io::Error>> open_browser(std::string url, platform::Environment env = {});

}  // namespace ostrel::auth::loopback
