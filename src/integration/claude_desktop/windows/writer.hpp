// Reading a staged registry profile: the ".reg" export text the installer stages for Claude
// Desktop's machine policy.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::integration::claude_desktop::windows::writer {

// A line that is not a "name"="value" entry; `line` counts from 1.
struct RegLineError {
    std::size_t line;
    std::string text;
    // "staged registry profile line {line} is not a "name"="value" entry: {text}"
    std::string message() const;
};

// Name and value pairs in first-seen order; a later line with the same name replaces the value.
using RegValues = std::vector<std::pair<std::string, std::string>>;

// Skips blank lines, the "Windows Registry Editor" header, "[key]" lines and ";" comments;
// values have their backslash escapes undone (a trailing lone backslash stays).
std::expected<RegValues, RegLineError> parse_reg_profile(std::string_view text);

}  // namespace ostrel::integration::claude_desktop::windows::writer
