// An HTTP status as people read it in error texts.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::net {

// "{code} {standard reason phrase}", e.g. "409 Conflict"; "<unknown status code>" stands for the
// phrase of a code the standard does not name.
std::string status_line(std::uint16_t status);

}  // namespace ostrel::net
