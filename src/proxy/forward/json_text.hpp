// Small text and JSON helpers the request-body and usage readers share.
#pragma once

#include <string_view>

#include <simdjson.h>

namespace ostrel::proxy::forward {

// `text` without leading and trailing ASCII white space (space, tab, CR, LF, FF, VT).
inline std::string_view trim_ascii_space(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Whether `value` is JSON null; a value whose type cannot be read is not.
inline bool is_json_null(simdjson::ondemand::value& value) {
    simdjson::ondemand::json_type type;
    return !value.type().get(type) && type == simdjson::ondemand::json_type::null;
}

}  // namespace ostrel::proxy::forward
