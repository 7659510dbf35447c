#include "integration/claude_desktop/windows/writer.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ostrel::integration::claude_desktop::windows::writer {

namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

std::string RegLineError::message() const {
    return fmt::format("staged registry profile line {} is not a \"name\"=\"value\" entry: {}", line, text);
}

std::expected<RegValues, RegLineError> parse_reg_profile(std::string_view text) {
    constexpr std::string_view kSeparator = "\"=\"";
    RegValues values;
    std::size_t number = 0;
    while (!text.empty() || number == 0) {
        ++number;
        const auto end = text.find('\n');
        const auto raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const auto line = trim(raw);
        if (line.empty() || line.starts_with("Windows Registry Editor") || line.starts_with('[') ||
            line.starts_with(';'))
            continue;
        const auto separator = line.find(kSeparator, 1);
        if (!line.starts_with('"') || separator == std::string_view::npos ||
            line.size() < separator + kSeparator.size() + 1 || !line.ends_with('"'))
            return std::unexpected(RegLineError{number, std::string(line)});
        std::string name(line.substr(1, separator - 1));
        auto value = unescape(line.substr(separator + kSeparator.size(),
                                          line.size() - 1 - separator - kSeparator.size()));
        const auto same = std::ranges::find(values, name, &RegValues::value_type::first);
        if (same != values.end())
            same->second = std::move(value);
        else
            values.emplace_back(std::move(name), std::move(value));
    }
    return values;
}

}  // namespace ostrel::integration::claude_desktop::windows::writer
