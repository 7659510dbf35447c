/*
 * Runs parse_product_token over a table of header values and compares the whole optional result,
 * so a refused header has to give nullopt and not a token with an empty name.
 */
#include "models/product_token.hpp"

#include <gtest/gtest.h>

namespace ostrel::models {
namespace {

TEST(ProductToken, Cuts) {
    // Only the first slash splits: "a/b/c" gives version "b/c". Without a slash the version is
    // nullopt, but "opencode/" has an empty one.
    const std::pair<std::optional<std::string_view>, std::optional<ProductToken>> cases[] = {
        {"  claude-cli/2.1.3 (external, cli)", ProductToken{"claude-cli", "2.1.3"}},
        {"Hermes-Agent", ProductToken{"hermes-agent", std::nullopt}},
        {"\t\r\n\fcodex_cli_rs/0.9.1\tmore", ProductToken{"codex_cli_rs", "0.9.1"}},
        {"opencode/", ProductToken{"opencode", ""}},
        {"a/b/c", ProductToken{"a", "b/c"}},
        {"x!#$%&'*+-.^_`|~9/1", ProductToken{"x!#$%&'*+-.^_`|~9", "1"}},
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"/1.0 claude-cli/2", std::nullopt},
        {"claude(cli)/1 codex_cli_rs/1", std::nullopt},
        {"na\"me/1", std::nullopt},
        {"caf\xc3\xa9/1", std::nullopt},
    };
    for (const auto& [header, token] : cases)
        EXPECT_EQ(parse_product_token(header), token) << header.value_or("(none)");
}

}  // namespace
}  // namespace ostrel::models
