// Header fields of one HTTP message, in wire order with names as sent; lookups ignore the
// case of names.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::net {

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
    // Removes every field named `name`.
    void remove(std::string_view name);

    const std::vector<Field>& fields() const { return fields_; }

private:
    std::vector<Field> fields_;
};

}  // namespace ostrel::net
