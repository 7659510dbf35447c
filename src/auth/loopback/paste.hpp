// The one-time code a user pastes when no browser callback is possible: the bare code, the
// command the device-link page displayed (with `--code`), or the address the browser ended on.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace ostrel::auth::loopback {

struct PasteError {
    // "nothing pasted"
    struct NothingPasted {};
    // "that looks like a command but carries no `--code` — paste just the code, or the whole
    // command the page displayed"
    struct CommandWithoutCode {};
    // "the sign-in was not approved ({value})"
    struct NotApproved {
        std::string value;  // the raw "error=" value, not decoded
    };
    // "that URL carries no `code` parameter — paste the code the page displayed"
    struct UrlWithoutCode {};

    std::variant<NothingPasted, CommandWithoutCode, NotApproved, UrlWithoutCode> kind;
    std::string text() const;
};

// The code in pasted text. Terminal escape sequences and control characters other than white
// space are dropped and the text trimmed; then, in order: the value of a word "--code=VALUE" or
// the word after "--code"; the "code=" value of a "?" query (up to any "#"), or NotApproved for
// an "error=" pair met first; a single word as it stands. Values are not percent-decoded.
std::expected<std::string, PasteError> parse_pasted_code(std::string_view pasted);

}  // namespace ostrel::auth::loopback
