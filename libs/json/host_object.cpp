#include "json/host_object.hpp"

#include <cstddef>
#include <utility>

namespace ostrel::json {

const Value* member(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool remove_key(Value& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto& members = object.get_ref<Value::object_t&>();
    const auto found = members.find(std::string(key));
    if (found == members.end()) return false;
    const auto at = static_cast<std::size_t>(found - members.begin());
    const auto last = members.size() - 1;
    // Rebuilt, as the ordered map's entries have const keys and cannot be moved over.
    Value rebuilt = Value::object();
    for (std::size_t i = 0; i < last; ++i) {
        auto& entry = *(members.begin() + static_cast<std::ptrdiff_t>(i == at ? last : i));
        rebuilt[entry.first] = std::move(entry.second);
    }
    object = std::move(rebuilt);
    return true;
}

bool same_content(const Value& a, const Value& b) { return nlohmann::json(a) == nlohmann::json(b); }

std::string host_file_text(const Value& value) { return value.dump(2) + "\n"; }

}  // namespace ostrel::json
