#include "support/http_message.hpp"

#include <vector>

#include <boost/beast/core/string.hpp>

namespace ostrel::testing {

std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (boost::beast::iequals(n, name)) return v;
    }
    return std::nullopt;
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
    std::erase_if(fields_, [&](const Field& f) { return boost::beast::iequals(f.first, name); });
    add(std::move(name), std::move(value));
}

Response Response::json(unsigned status, const nlohmann::json& body) {
    return Response{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

}  // namespace ostrel::testing
