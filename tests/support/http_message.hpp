// HTTP message parts shared by the test gateway and the test client.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::testing {

// Header fields in wire order, names as sent; lookups ignore the case of names.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    Headers() = default;
    Headers(std::initializer_list<Field> fields) : fields_(fields) {}

    // The value of the first field named `name`.
    std::optional<std::string> get(std::string_view name) const;
    // Appends a field, keeping any earlier ones of the same name.
    void add(std::string name, std::string value);
    // Replaces every field named `name` with one field.
    void set(std::string name, std::string value);

    const std::vector<Field>& fields() const { return fields_; }

private:
    std::vector<Field> fields_;
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;

    // A response whose body is `body` serialised, with content-type application/json.
    static Response json(unsigned status, const nlohmann::json& body);
};

}  // namespace ostrel::testing
