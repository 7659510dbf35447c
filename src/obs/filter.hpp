// The level filter of the log: which events reach the subscriber.
//
// Directives are separated by commas; each is a level ("info") that applies to every target,
// or a target, "=" and a level ("nimbrel_ostrel::proxy=debug") that applies to that target
// and every module path below it. Levels: trace, debug, info, warn, error, off (any case).
// The most specific matching target decides; an event no directive matches is dropped.
// Blank directives are skipped, so an empty text enables nothing.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "obs/event.hpp"

namespace ostrel::obs {

// The filter in force when the filter variable is unset.
inline constexpr std::string_view kDefaultFilter = "info,nimbrel_ostrel::proxy=debug";

struct FilterError {
    struct BadLevel {
        std::string directive;
    };
    struct BadTarget {
        std::string directive;
    };
    std::variant<BadLevel, BadTarget> kind;

    // "invalid level in log filter directive \"{}\"" / "invalid target in log filter directive \"{}\""
    std::string text() const;
};

class Filter {
public:
    static std::expected<Filter, FilterError> parse(std::string_view directives);

    bool enabled(Level level, std::string_view target) const;
    // The most verbose level any directive enables (Off when none enables anything).
    Level most_verbose() const;

private:
    struct Directive {
        std::string target;  // empty: every target
        Level level;
    };
    std::vector<Directive> directives_;  // most specific first
};

}  // namespace ostrel::obs
