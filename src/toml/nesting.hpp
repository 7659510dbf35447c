// The nesting check run on TOML text before the full reader sees it: the reader builds and frees
// its tables recursively, so a key of 100,000 dotted segments (or a header, or brackets nested
// as deep) would run it out of stack. Counted per key: the segments of the table header above
// it, its own segments, and the arrays and inline tables its value opens (with their keys'
// segments). Strings and comments count nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ostrel::toml {

// Where the text first nests deeper than json::kMaxNesting: 1-based line and column.
struct TooDeep {
    std::size_t line;
    std::size_t column;
};

std::optional<TooDeep> find_too_deep(std::string_view text);

}  // namespace ostrel::toml
