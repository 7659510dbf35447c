// The text of the error an error variant wraps, for the source() of the install errors: the
// variant's `source` field, whether an error value, a boxed error, an alternative of errors or
// a text held in place of an error type; none when the variant has no `source`.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace ostrel::install {

template <class T>
std::string error_text(const T& error) {
    if constexpr (std::is_same_v<T, std::string>)
        return error;
    else if constexpr (requires { error->text(); })
        return error->text();
    else if constexpr (requires { error.text(); })
        return error.text();
    else
        return std::visit([](const auto& alternative) { return error_text(alternative); }, error);
}

template <class V>
std::optional<std::string> source_text(const V& variant) {
    if constexpr (requires { variant.source; })
        return error_text(variant.source);
    else
        return std::nullopt;
}

}  // namespace ostrel::install
