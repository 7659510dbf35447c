/*
 * Turns policy name and value pairs into registry profile text, parses such text back into pairs,
 * and takes the gateway's port and API key from them. Rendering and parsing mirror each other:
 * what one escapes the other undoes, and both refuse line breaks and NULs inside an entry. Either
 * stops at the first bad entry and returns an error instead of a partial result.
 */
#include "integration/claude_desktop/windows/writer.hpp"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace ostrel::integration::claude_desktop::windows::writer {

namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// A backslash is dropped and the character after it kept unexamined, so a doubled backslash yields
// one and does not escape what follows it.
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        out.push_back(s[i]);
    }
    return out;
}

// A CR, LF or NUL would end the line early or cut the value where the policy reader stops.
bool breaks_line(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// A name as an error shows it: the refused characters spelt out.
std::string shown(std::string_view s) {
    std::string out;
    for (const char c : s) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\0') out += "\\0";
        else out.push_back(c);
    }
    return out;
}

// A single pass over the input, so the backslash added before a quote is not doubled in turn:
// C:\x"y becomes C:\\x\"y.
std::string escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Null when the name is missing. The pointer leads into the caller's pairs, so it holds only while
// they live unchanged.
const std::string* lookup(std::span<const std::pair<std::string, std::string>> values, std::string_view name) {
    const auto at = std::ranges::find(values, name, &std::pair<std::string, std::string>::first);
    return at == values.end() ? nullptr : &at->second;
}

}  // namespace

std::string RegLineError::message() const {
    // Only the value's name is given here; `text`, which holds the whole entry, stays out of this
    // message.
    if (refused) return fmt::format("staged registry profile value {} holds a line break or NUL", *refused);
    return fmt::format("staged registry profile line {} is not a \"name\"=\"value\" entry: {}", line, text);
}

std::expected<std::string, std::string> render_reg_profile(bool machine,
                                                           std::span<const std::pair<std::string, std::string>> values) {
    std::string text = fmt::format("Windows Registry Editor Version 5.00\r\n\r\n[{}\\SOFTWARE\\Policies\\Claude]\r\n",
                                   machine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER");
    for (const auto& [name, value] : values) {
        // escape() leaves these characters as they are and the parser splits at each LF, so they
        // have to be refused here. One such entry fails the whole profile.
        if (breaks_line(name) || breaks_line(value))
            return std::unexpected(fmt::format("registry profile value {} holds a line break or NUL", shown(name)));
        text += fmt::format("\"{}\"=\"{}\"\r\n", name, escape(value));
    }
    return text;
}

std::expected<RegValues, RegLineError> parse_reg_profile(std::string_view text) {
    constexpr std::string_view kSeparator = "\"=\"";
    RegValues values;
    std::size_t number = 0;
    // Empty text still gets one pass, whose blank line is skipped, so the result is an empty list
    // and not an error.
    while (!text.empty() || number == 0) {
        ++number;
        const auto end = text.find('\n');
        const auto raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // This also takes off the CR of a CR LF ending. Spaces inside the quotes survive, because
        // the closing quote shields them.
        const auto line = trim(raw);
        if (line.empty() || line.starts_with("Windows Registry Editor") || line.starts_with('[') ||
            line.starts_with(';'))
            continue;
        // Searching from index 1 keeps the opening quote from being taken for the separator's
        // first one. The size test asks for a closing quote beyond the separator: "a"=" has its
        // separator at 2 and size 5, below the 6 needed, and is refused, while "a"="" has 6 and
        // gives an empty value.
        const auto separator = line.find(kSeparator, 1);
        if (!line.starts_with('"') || separator == std::string_view::npos ||
            line.size() < separator + kSeparator.size() + 1 || !line.ends_with('"'))
            return std::unexpected(RegLineError{number, std::string(line)});
        std::string name(line.substr(1, separator - 1));
        // The split used up every LF and the entry starts and ends with a quote, so what is caught
        // here is a CR or NUL between them.
        if (breaks_line(line)) return std::unexpected(RegLineError{number, std::string(line), shown(name)});
        // For "a"="xy" the size is 8 and the separator at 2: the value starts at 5 and is 8 - 1 -
        // 2 - 3 = 2 characters long.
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

std::expected<StagedEndpoint, std::string> staged_profile_endpoint(
    std::span<const std::pair<std::string, std::string>> values) {
    const auto* base_url = lookup(values, "inferenceGatewayBaseUrl");
    if (!base_url) return std::unexpected(std::string("staged profile has no inferenceGatewayBaseUrl"));
    const auto url = boost::urls::parse_uri(*base_url);
    std::uint16_t port = 0;
    const auto digits = url ? std::string_view(url->port()) : std::string_view();
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (!url || !url->has_port() || digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return std::unexpected(fmt::format("staged profile base url has no port: {}", *base_url));
    const auto* api_key = lookup(values, "inferenceGatewayApiKey");
    if (!api_key) return std::unexpected(std::string("staged profile has no inferenceGatewayApiKey"));
    return StagedEndpoint{*api_key, port};
}

}  // namespace ostrel::integration::claude_desktop::windows::writer
