#include "obs/filter.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "identifiers/text.hpp"

namespace ostrel::obs {

namespace {

std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<Level> parse_level(std::string_view s) {
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
        {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off},
    };
    for (auto [name, level] : names) {
        if (identifiers::ascii_iequals(name, s)) return level;
    }
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
               c == '-';
    });
}

// `target` is `prefix` or a module path below it ("a::b" is below "a", "a_b" is not).
bool covers(std::string_view prefix, std::string_view target) {
    if (prefix.empty()) return true;
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

std::string FilterError::text() const {
    return std::visit(
        [](const auto& e) {
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, BadLevel>)
                return fmt::format("invalid level in log filter directive \"{}\"", e.directive);
            else
                return fmt::format("invalid target in log filter directive \"{}\"", e.directive);
        },
        kind);
}

std::expected<Filter, FilterError> Filter::parse(std::string_view directives) {
    Filter f;
    while (!directives.empty()) {
        auto comma = directives.find(',');
        auto raw = trim(directives.substr(0, comma));
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (raw.empty()) continue;

        std::string_view target, level_text = raw;
        if (auto eq = raw.find('='); eq != std::string_view::npos) {
            target = trim(raw.substr(0, eq));
            level_text = trim(raw.substr(eq + 1));
            if (!valid_target(target)) return std::unexpected(FilterError{FilterError::BadTarget{std::string(raw)}});
        }
        auto level = parse_level(level_text);
        if (!level) return std::unexpected(FilterError{FilterError::BadLevel{std::string(raw)}});

        // A later directive for the same target replaces the earlier one.
        std::erase_if(f.directives_, [&](const Directive& d) { return d.target == target; });
        f.directives_.push_back({std::string(target), *level});
    }
    std::stable_sort(f.directives_.begin(), f.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    for (const auto& d : directives_)
        if (covers(d.target, target)) return level >= d.level && level != Level::Off;
    return false;
}

Level Filter::most_verbose() const {
    auto most = Level::Off;
    for (const auto& d : directives_) most = std::min(most, d.level);
    return most;
}

}  // namespace ostrel::obs
