#include "net/status_line.hpp"

#include <string_view>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace ostrel::net {

std::string status_line(std::uint16_t status) {
    namespace http = boost::beast::http;
    const auto known = http::int_to_status(status);
    const auto reason = known == http::status::unknown ? std::string_view("<unknown status code>")
                                                       : std::string_view(http::obsolete_reason(known));
    return fmt::format("{} {}", status, reason);
}

}  // namespace ostrel::net
