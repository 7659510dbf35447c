/*
 * Takes the leading word of a header value, splits it at its first "/" and checks only the name
 * part. The version is passed on unchecked, so "Foo-CLI/1.2/b (x)" gives the name "foo-cli" and
 * the version "1.2/b".
 */
#include "models/product_token.hpp"

#include <algorithm>

namespace ostrel::models {

namespace {

constexpr std::string_view WHITE_SPACE = " \t\n\f\r";

bool is_token_char(char c) {
    constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           specials.find(c) != std::string_view::npos;
}

}  // namespace

std::optional<ProductToken> parse_product_token(std::optional<std::string_view> header) {
    if (!header) return std::nullopt;
    std::string_view rest = *header;
    const std::size_t begin = rest.find_first_not_of(WHITE_SPACE);
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const std::string_view word = rest.substr(0, rest.find_first_of(WHITE_SPACE));

    const std::size_t slash = word.find('/');
    const std::string_view name = word.substr(0, slash);
    // all_of is true for an empty range, so a word such as "/1.2" needs the separate empty test.
    if (name.empty() || !std::ranges::all_of(name, is_token_char)) return std::nullopt;

    ProductToken token;
    token.name.reserve(name.size());
    // Lower-cases by hand so that the result does not depend on the process's locale.
    for (char c : name) token.name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (slash != std::string_view::npos) token.version = std::string(word.substr(slash + 1));
    return token;
}

}  // namespace ostrel::models
