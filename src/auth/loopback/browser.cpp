/*
 * Passes a URL on to the desktop's browser opener once its scheme has been checked.
 */
#include "auth/loopback/browser.hpp"

#include <boost/url/parse.hpp>

#include "identifiers/text.hpp"
#include "platform/open_url.hpp"

namespace ostrel::auth::loopback {

boost::asio::awaitable<std::expected<void, io::Error>> open_browser(std::string url, platform::Environment env) {
    const auto parsed = boost::urls::parse_absolute_uri(url);
    // Lower-cased so that HTTPS passes too; a URL that does not parse gives an empty scheme and is
    // refused below.
    const auto scheme = parsed ? identifiers::ascii_lower(parsed->scheme()) : std::string();
    if (scheme != "http" && scheme != "https")
        co_return std::unexpected(
            io::error(io::ErrorKind::InvalidInput, "refusing to open a URL that is not http or https"));
    co_return co_await platform::open_url(std::move(url), std::move(env));
}

}  // namespace ostrel::auth::loopback
