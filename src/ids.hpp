// Bearer credentials and the redacted form in which they may appear in logs and messages.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ostrel::ids {

// "***" for a text of at most 16 bytes; otherwise its first 8 bytes, "..." and its last 4
// bytes. A cut that would split a UTF-8 character moves outward to keep it whole on the
// hidden side, so the result is never invalid UTF-8 when the input is valid.
std::string redact(std::string_view text);

// A bearer credential. Formatting it ("{}" or "{:?}") gives "BearerToken(" + redact(text) + ")",
// never the whole token; str() is for the one place that sends it.
class BearerToken {
public:
    explicit BearerToken(std::string token) : token_(std::move(token)) {}

    const std::string& str() const { return token_; }

private:
    std::string token_;
};

}  // namespace ostrel::ids

template <>
struct fmt::formatter<ostrel::ids::BearerToken> {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') ++it;
        if (it != ctx.end() && *it != '}') throw fmt::format_error("BearerToken takes no format spec but '?'");
        return it;
    }
    auto format(const ostrel::ids::BearerToken& token, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "BearerToken({})", ostrel::ids::redact(token.str()));
    }
};
