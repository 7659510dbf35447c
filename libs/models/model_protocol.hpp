// The wire protocol of a model, or a protocol a host app may use ("claude", "openai", "gemini").
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "json/strict.hpp"

namespace ostrel::models {

enum class ModelProtocol { Claude, OpenAi, Gemini };

namespace model_protocol {
std::string_view name(ModelProtocol protocol);
// Exact, case-sensitive; for protocol lists taken from settings, where unknown texts are skipped.
std::optional<ModelProtocol> from_name(std::string_view text);
}  // namespace model_protocol

// In a record any other text fails the record.
void to_json(json::Value& out, ModelProtocol protocol);
std::expected<ModelProtocol, json::Error> json_read(const json::Value& v, json::Tag<ModelProtocol>);

}  // namespace ostrel::models
