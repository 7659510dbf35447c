/*
 * Rewrites an agent text's front matter so that its mode is "subagent". as_subagent locates the
 * block, splits it into lines, drops those sets_mode recognises and joins the rest behind the new
 * mode line; the text after the block is copied byte for byte.
 */
#include "integration/opencode/managed_resources/content.hpp"

#include <vector>

namespace ostrel::integration::opencode::managed_resources::content {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kOpening = "---\n";
constexpr std::string_view kClosing = "\n---";

bool sets_mode(std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    return first != std::string_view::npos && line.substr(first).starts_with("mode:");
}

}  // namespace

std::string as_subagent(std::string_view text) {
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    // The closing marker's line feed may be the opening one's: "---\n---" is empty front matter.
    const auto close = text.starts_with(kOpening) ? text.find(kClosing, kOpening.size() - 1) : std::string_view::npos;
    if (close == std::string_view::npos) return "---\nmode: subagent\n---\n\n" + std::string(text);

    const auto start = kOpening.size();
    // For "---\n---" the closing match begins at offset 3, before start at 4, and close - start
    // would wrap around.
    const auto lines_text = close > start ? text.substr(start, close - start) : std::string_view{};
    std::vector<std::string_view> kept;
    // The <= gives a block ending in a line feed one last empty line, so blank lines survive.
    for (std::size_t from = 0; from <= lines_text.size() && !lines_text.empty();) {
        const auto end = lines_text.find('\n', from);
        const auto line = lines_text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
        if (!sets_mode(line)) kept.push_back(line);
        if (end == std::string_view::npos) break;
        from = end + 1;
    }
    std::string out = "---\nmode: subagent";
    for (const auto line : kept) {
        out += '\n';
        out += line;
    }
    out += kClosing;
    out += text.substr(close + kClosing.size());
    return out;
}

}  // namespace ostrel::integration::opencode::managed_resources::content
