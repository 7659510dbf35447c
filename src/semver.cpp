/*
 * Parses version text from the right end inward: build metadata is cut off at the first plus, then
 * the pre-release at the first hyphen, and what remains must be three numbers. Checking and
 * ordering of identifiers both rely on the same 64-bit number reader. Comparison goes through the
 * numbers, the pre-release and last the build, stopping at the first difference.
 */
#include "semver.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <tuple>

#include <fmt/format.h>

namespace ostrel::semver {

namespace {

bool is_numeric(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
    // A lone "0" passes while "01" does not; a value beyond 64 bits makes from_chars report an
    // error and also gives none.
    if (!is_numeric(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return n;
}

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::expected<std::vector<std::string>, std::string> identifiers(std::string_view s, bool pre_release) {
    std::vector<std::string> out;
    while (true) {
        const auto dot = s.find('.');
        const auto id = s.substr(0, dot);
        // An empty piece is refused, which catches "a..b" and a trailing dot. Digits-only
        // pre-release pieces must also pass number(), so "01" fails there but is allowed in build
        // metadata.
        const bool valid = !id.empty() && std::ranges::all_of(id, is_ident_char) &&
                           !(pre_release && is_numeric(id) && !number(id));
        if (!valid)
            return std::unexpected(fmt::format("invalid {} identifier `{}`", pre_release ? "pre-release" : "build", id));
        out.emplace_back(id);
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

// Pre-release identifiers: numeric ones compare as numbers and rank below alphanumeric ones.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    // Digits that number() refuses, such as "01" in build metadata, count as text here and so rank
    // above numeric ones: "01" is greater than "2".
    const auto na = is_numeric(a) ? number(a) : std::nullopt;
    const auto nb = is_numeric(b) ? number(b) : std::nullopt;
    if (na && nb) return *na <=> *nb;
    if (na) return std::strong_ordering::less;
    if (nb) return std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (const auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    // When one list is a prefix of the other, the shorter ranks lower: "alpha" comes before
    // "alpha.1".
    return a.size() <=> b.size();
}

}  // namespace

std::expected<Version, std::string> parse(std::string_view text) {
    if (text.empty()) return std::unexpected("empty version");
    Version version;
    // The plus must be handled before the hyphen, because build metadata may contain hyphens:
    // "1.0.0+b-2" has no pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build) return std::unexpected(std::move(build.error()));
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre) return std::unexpected(std::move(pre.error()));
        version.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    const auto first = text.find('.');
    const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos) return std::unexpected("expected MAJOR.MINOR.PATCH");
    const std::string_view parts[] = {text.substr(0, first), text.substr(first + 1, second - first - 1),
                                      text.substr(second + 1)};
    constexpr std::string_view names[] = {"major", "minor", "patch"};
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto n = number(parts[i]);
        if (!n) return std::unexpected(fmt::format("invalid {} number `{}`", names[i], parts[i]));
        *fields[i] = *n;
    }
    return version;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (const auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
    // By length alone an empty list would rank lowest, yet a release ranks above its pre-releases,
    // so this case is settled before the lists are compared.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (const auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
    return compare_identifiers(a.build, b.build);
}

}  // namespace ostrel::semver
