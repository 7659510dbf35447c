/*
 * Converts model protocols to and from their texts through one table, which the lookups and the
 * JSON functions share, so they accept and write the same spellings.
 */
#include "models/model_protocol.hpp"

#include <array>

#include "models/enum_text.hpp"

namespace ostrel::models {

namespace {
// The order must follow the enumeration's. Changing a text also changes which existing records can
// still be read.
constexpr std::array<std::string_view, 3> PROTOCOL_NAMES = {"claude", "openai", "gemini"};
}  // namespace

std::string_view model_protocol::name(ModelProtocol protocol) { return detail::enum_text(protocol, PROTOCOL_NAMES); }

std::optional<ModelProtocol> model_protocol::from_name(std::string_view text) {
    return detail::enum_from_text<ModelProtocol>(text, PROTOCOL_NAMES);
}

void to_json(json::Value& out, ModelProtocol protocol) { out = model_protocol::name(protocol); }

std::expected<ModelProtocol, json::Error> json_read(const json::Value& v, json::Tag<ModelProtocol>) {
    return detail::read_enum_text<ModelProtocol>(v, PROTOCOL_NAMES);
}

}  // namespace ostrel::models
