#include "obs/filter.hpp"

#include <gtest/gtest.h>

namespace ostrel::obs {
namespace {

struct Case {
    std::string_view filter;
    Level level;
    std::string_view target;
    bool enabled;
};

TEST(LogFilter, MostSpecificTargetDecides) {
    const Case cases[] = {
        {kDefaultFilter, Level::Info, "nimbrel_ostrel::sync", true},
        {kDefaultFilter, Level::Debug, "nimbrel_ostrel::sync", false},
        {kDefaultFilter, Level::Debug, "nimbrel_ostrel::proxy", true},
        {kDefaultFilter, Level::Debug, "nimbrel_ostrel::proxy::forward", true},
        {kDefaultFilter, Level::Trace, "nimbrel_ostrel::proxy::forward", false},
        // A sibling module whose name merely starts with the same letters is not below it.
        {kDefaultFilter, Level::Debug, "nimbrel_ostrel::proxy_probe", false},
        {kDefaultFilter, Level::Info, "ostrel::auth::plugin-oauth", true},
        {"warn,nimbrel_ostrel::sync=trace", Level::Info, "nimbrel_ostrel::proxy", false},
        {"warn,nimbrel_ostrel::sync=trace", Level::Trace, "nimbrel_ostrel::sync::apply", true},
        {"nimbrel_ostrel=DEBUG", Level::Debug, "nimbrel_ostrel", true},
        {"nimbrel_ostrel=debug", Level::Error, "other", false},
        {"info,nimbrel_ostrel::proxy=off", Level::Error, "nimbrel_ostrel::proxy", false},
        {" info , , nimbrel_ostrel = trace ", Level::Trace, "nimbrel_ostrel::x", true},
        {"debug,info", Level::Debug, "x", false},
        {"", Level::Error, "nimbrel_ostrel", false},
    };
    for (const auto& c : cases) {
        auto filter = Filter::parse(c.filter);
        ASSERT_TRUE(filter) << c.filter;
        EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
            << c.filter << " " << level_name(c.level) << " " << c.target;
    }
}

TEST(LogFilter, MostVerboseIsTheLowestDirectiveLevel) {
    EXPECT_EQ(Filter::parse(kDefaultFilter)->most_verbose(), Level::Debug);
    EXPECT_EQ(Filter::parse("error,a=warn")->most_verbose(), Level::Warn);
    EXPECT_EQ(Filter::parse("off")->most_verbose(), Level::Off);
    EXPECT_EQ(Filter::parse("")->most_verbose(), Level::Off);
}

TEST(LogFilter, UnparsableDirectivesNameThemselves) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"inf", "invalid level in log filter directive \"inf\""},
        {"info,nimbrel_ostrel=loud", "invalid level in log filter directive \"nimbrel_ostrel=loud\""},
        {"a=b=info", "invalid level in log filter directive \"a=b=info\""},
        {"=info", "invalid target in log filter directive \"=info\""},
        {"nimbrel ostrel=info", "invalid target in log filter directive \"nimbrel ostrel=info\""},
        {"a[span]=info", "invalid target in log filter directive \"a[span]=info\""},
    };
    for (const auto& [text, error] : cases) {
        auto filter = Filter::parse(text);
        ASSERT_FALSE(filter) << text;
        EXPECT_EQ(filter.error().text(), error);
    }
}

}  // namespace
}  // namespace ostrel::obs
