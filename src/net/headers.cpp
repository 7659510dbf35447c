/*
 * Keeps header fields in a plain vector and scans it for each lookup.
 */
#include "net/headers.hpp"

#include "identifiers/text.hpp"

namespace ostrel::net {

using identifiers::ascii_iequals;

std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (ascii_iequals(n, name)) return v;
    }
    return std::nullopt;
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
    // Must come before the moves, while `name` is still intact. The new field lands at the end,
    // not in the old place.
    remove(name);
    add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return ascii_iequals(f.first, name); });
}

}  // namespace ostrel::net
