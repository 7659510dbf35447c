// The OPENAI_API_KEY line of Hermes's ".env": the program puts its host token there and takes it
// out again. A key the user had there before is kept in a private record beside the file
// (".env.nimbrel-kept.json": the user's value and the fingerprint of the token written over it)
// and put back on removal, so a user's own key is never lost. Only lines holding a token whose
// fingerprint the record names count as the program's.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "io/error.hpp"

namespace ostrel::integration::hermes {

inline constexpr std::string_view kApiKeyVariable = "OPENAI_API_KEY";
inline constexpr std::string_view kKeptRecordName = ".env.nimbrel-kept.json";

// Every OPENAI_API_KEY line becomes "OPENAI_API_KEY=<token>" (one is appended when there is
// none); the file and the record are written private. A corrupt record is InvalidData
// "<record path> is corrupt" and nothing is written.
std::expected<void, io::Error> write_api_key(const std::filesystem::path& env_file, std::string_view token);

// The value of the first OPENAI_API_KEY line, trimmed; none without such a line or file.
std::expected<std::optional<std::string>, io::Error> read_api_key(const std::filesystem::path& env_file);

// Drops the lines holding the program's token, puts a kept user value back in place of the
// first, deletes a file left blank and then the record. Returns whether the file changed.
std::expected<bool, io::Error> remove_api_key(const std::filesystem::path& env_file);

}  // namespace ostrel::integration::hermes
