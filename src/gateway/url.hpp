// The reader of a gateway URL stored in a record (the feedback device record and its outbox
// scope): only what auth::loopback::is_acceptable_gateway_url accepts, kept as its origin.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/strict.hpp"

namespace ostrel::gateway {

// The origin of `text`; a refused or unparsable URL fails the record with the feedback
// error's text.
std::expected<std::string, json::Error> gateway_url_from_string(std::string_view text);

}  // namespace ostrel::gateway
