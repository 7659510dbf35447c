// Table tests over JSON texts for the manifest records: one row per case, each a text and
// the reader's message it must fail with (empty: it must read).
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/strict.hpp"
#include "sync/manifest/mcp_server.hpp"

namespace ostrel::testing {

struct ReadCase {
    std::string name;
    std::string text;
    std::string error;  // empty: reads
};

// `base` (a JSON object) with the keys of `patch` set, in place when present, and the keys
// in `drop` removed.
inline std::string edited(std::string_view base, std::string_view patch, std::initializer_list<std::string_view> drop = {}) {
    auto v = json::parse(base).value();
    const auto changes = json::parse(patch).value();
    for (const auto& [key, value] : changes.items()) v[key] = value;
    for (auto key : drop) v.erase(std::string(key));
    return v.dump();
}

// Read as the payload is parsed: repeated keys in the servers' last-wins maps allowed.
template <class T>
std::expected<T, json::Error> read_entry(std::string_view text) {
    return json::read_text<T>(text, json::ParseOptions{sync::manifest::kMcpServerLastWinsMaps});
}

template <class T>
void check_cases(std::span<const ReadCase> cases) {
    for (const auto& c : cases) {
        const auto r = read_entry<T>(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().text();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().text(), c.error) << c.name;
        }
    }
}

}  // namespace ostrel::testing
