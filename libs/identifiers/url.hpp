// ValidatedUrl: an absolute URL that came from outside, checked for shape (scheme,
// authority, host, port, IPv6 brackets) and kept exactly as given: nothing is resolved,
// trimmed, re-cased or decoded. Errors name the type "ValidatedUrl":
//   Empty for the empty text, else Invalid with the first failing check's message:
//   "must have a scheme (e.g., 'https://')", "scheme cannot be empty",
//   "scheme contains invalid characters", "scheme must start with a letter",
//   "URL must have a host component", "IPv6 address missing closing bracket",
//   "IPv6 address cannot be empty", "port cannot be empty when ':' is present",
//   "host cannot be empty" (an empty host is allowed for the scheme "file").
// The port is not checked to be a number; what stands between IPv6 brackets is not checked.
#pragma once

#include <expected>
#include <string_view>

#include "identifiers/error.hpp"
#include "identifiers/id.hpp"

namespace ostrel::identifiers {

namespace rules {
struct Url {
    static std::expected<void, IdError> check(std::string_view id_type, std::string_view text);
};
}  // namespace rules

using ValidatedUrl = Id<"ValidatedUrl", rules::Url>;

}  // namespace ostrel::identifiers
