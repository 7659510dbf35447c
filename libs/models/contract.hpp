// Value checks of the installation-evidence contract.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/strict.hpp"

namespace ostrel::models {

enum class ContractError { InvalidDigest, InvalidPath, IncompleteManifest, Bounds };

// "Expected a lowercase SHA-256 digest", "Invalid relative path",
// "Verification manifest is incomplete or inconsistent", "Input exceeds contract bounds".
std::string_view text(ContractError error);

namespace contract {

// Exactly 64 characters of "0123456789abcdef". Distinct from the identifier type of the same
// name: its failure is the contract's error.
class Sha256Digest {
public:
    static std::expected<Sha256Digest, ContractError> parse(std::string text);

    const std::string& str() const { return text_; }
    // `Sha256Digest("{text}")`
    std::string debug() const;

    friend bool operator==(const Sha256Digest&, const Sha256Digest&) = default;

private:
    explicit Sha256Digest(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

void to_json(json::Value& out, const Sha256Digest& digest);
// A failing text fails the record with the contract error's text.
std::expected<Sha256Digest, json::Error> json_read(const json::Value& v, json::Tag<Sha256Digest>);

// A confined relative path: 1 to 4096 bytes; no "\", ":" or NUL; split at "/", no segment
// empty, "." or "..". A check only; the path is not changed. Fails with InvalidPath.
std::expected<void, ContractError> check_relative_path(std::string_view path);

}  // namespace contract

}  // namespace ostrel::models
