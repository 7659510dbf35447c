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

// A URL's password never reaches a log line, in whatever field text it stands; the rest of the
// text, the user name included, is kept.
TEST(LogEvents, TextFieldsLoseUrlPasswords) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"https://user:s3cret@gw.example/v1", "https://user:[redacted]@gw.example/v1"},
        {"https://user:s3cret@gw.example", "https://user:[redacted]@gw.example"},
        {"read http://a:b:c@h:8080?x=1 then https://u:p@other#f",
         "read http://a:[redacted]@h:8080?x=1 then https://u:[redacted]@other#f"},
        {"https://:pw@h/", "https://:[redacted]@h/"},
        {"https://user@gw.example/a@b", "https://user@gw.example/a@b"},
        {"https://user:@gw.example", "https://user:@gw.example"},
        {"https://gw.example:8443/x", "https://gw.example:8443/x"},
        {"mail me: a:b@c", "mail me: a:b@c"},
        {"://", "://"},
    };
    testing::LogCapture capture(Level::Trace);
    for (const auto& [text, logged] : cases) {
        EXPECT_EQ(without_url_passwords(std::string(text)), logged);
        LOG_TRACE("nimbrel_ostrel::test", "url", {"text", text}, {"owned", std::string(text)},
                  {"path", std::filesystem::path(text)});
        const auto events = capture.events();
        ASSERT_FALSE(events.empty());
        for (const auto& [name, value] : events.back().fields) EXPECT_EQ(value, logged) << name;
    }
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
