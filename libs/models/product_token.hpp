// The first product of a User-Agent value ("name/version"), by which the local proxy
// recognises the client of a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::models {

struct ProductToken {
    std::string name;                    // ASCII lower case
    std::optional<std::string> version;  // the text after the first "/", possibly empty
    friend bool operator==(const ProductToken&, const ProductToken&) = default;
};

// Cuts the first white-space separated word of `header`. Nothing when there is no value,
// no word, an empty name, or a name character outside the RFC 7230 token characters
// (the next word is not tried).
std::optional<ProductToken> parse_product_token(std::optional<std::string_view> header);

}  // namespace ostrel::models
