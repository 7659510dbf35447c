#include "obs/event.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace ostrel::obs {
namespace {

TEST(LogEvents, GoNowhereWithoutSubscriber) {
    auto previous = replace_subscriber(nullptr);
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    LOG_ERROR("nimbrel_ostrel::test", "dropped", {"n", count()});
    EXPECT_EQ(evaluated, 0);
    replace_subscriber(std::move(previous));
}

TEST(LogEvents, FieldsKeepOrderAndAreOnlyBuiltWhenEnabled) {
    testing::LogCapture capture(Level::Info);
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    LOG_DEBUG("nimbrel_ostrel::test", "filtered", {"n", count()});
    LOG_WARN("nimbrel_ostrel::test", "kept", {"path", std::filesystem::path("/a/b")}, {"status", 401u},
             {"ok", false}, {"n", count()});
    LOG_INFO("nimbrel_ostrel::test", "bare");
    EXPECT_EQ(evaluated, 1);
    auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, Level::Warn);
    EXPECT_EQ(events[0].message, "kept");
    std::vector<std::pair<std::string, std::string>> want{{"path", "/a/b"}, {"status", "401"}, {"ok", "false"}, {"n", "1"}};
    EXPECT_EQ(events[0].fields, want);
    EXPECT_TRUE(events[1].fields.empty());
}

TEST(LogEvents, InstallIsOnceOnly) {
    auto previous = replace_subscriber(nullptr);
    {
        testing::LogCapture capture;
        EXPECT_FALSE(install_subscriber(previous));
    }
    EXPECT_TRUE(install_subscriber(previous));
}

}  // namespace
}  // namespace ostrel::obs
