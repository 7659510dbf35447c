/*
 * Checks digest and path texts and gives contract errors their display texts. The constructor of
 * Sha256Digest is private, so reading one from JSON also goes through parse, whose error then
 * becomes a reader error. Path checking looks at the characters alone and does not touch the file
 * system.
 */
#include "models/contract.hpp"

#include <algorithm>
#include <ranges>
#include <utility>

#include <fmt/format.h>

namespace ostrel::models {

std::string_view text(ContractError error) {
    switch (error) {
        case ContractError::InvalidDigest: return "Expected a lowercase SHA-256 digest";
        case ContractError::InvalidPath: return "Invalid relative path";
        case ContractError::IncompleteManifest: return "Verification manifest is incomplete or inconsistent";
        case ContractError::Bounds: return "Input exceeds contract bounds";
    }
    std::unreachable();
}

namespace contract {

std::expected<Sha256Digest, ContractError> Sha256Digest::parse(std::string text) {
    const bool lower_hex = std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    // The length test also refuses an empty text, for which all_of is true.
    if (text.size() != 64 || !lower_hex) return std::unexpected(ContractError::InvalidDigest);
    return Sha256Digest(std::move(text));
}

std::string Sha256Digest::debug() const { return fmt::format("Sha256Digest(\"{}\")", text_); }

void to_json(json::Value& out, const Sha256Digest& digest) { out = digest.str(); }

std::expected<Sha256Digest, json::Error> json_read(const json::Value& v, json::Tag<Sha256Digest>) {
    auto text = TRY(json::read<std::string>(v));
    auto digest = Sha256Digest::parse(std::move(text));
    // The qualifier is needed because the local variable text hides the function of that name.
    if (!digest) return std::unexpected(json::Error{std::string(models::text(digest.error()))});
    return std::move(*digest);
}

std::expected<void, ContractError> check_relative_path(std::string_view path) {
    constexpr std::size_t max_len = 4096;
    // An empty path has to be refused here: splitting it yields no segments, so the loop below
    // would let it pass.
    if (path.empty() || path.size() > max_len) return std::unexpected(ContractError::InvalidPath);
    // The explicit length 3 keeps the NUL in the set; a view made from the literal alone would
    // stop before it.
    if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
        return std::unexpected(ContractError::InvalidPath);
    for (auto part : std::views::split(path, '/')) {
        const std::string_view segment(part.begin(), part.end());
        // An empty segment arises from a leading, doubled or trailing slash, so "/a", "a//b" and
        // "a/" all fail, while "a/b" passes.
        if (segment.empty() || segment == "." || segment == "..") return std::unexpected(ContractError::InvalidPath);
    }
    return {};
}

}  // namespace contract

}  // namespace ostrel::models
