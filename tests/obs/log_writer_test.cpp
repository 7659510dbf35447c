/*
 * Checks where LogSubscriber sends a line. The logging macros feed a temporarily installed
 * subscriber, which filters, formats, and writes to standard error, to the queue, or to both. With
 * a queue, only warnings and errors also go to standard error; without one, standard error takes
 * every line that passes the filter.
 */
#include "obs/log_writer.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostrel::obs {
namespace {

using testing::read_file;
using testing::TempDir;

// Installs `subscriber` for the scope, then puts the previous one back.
struct Installed {
    // The swap returns the subscriber that was in place, kept here until the destructor hands it
    // back.
    explicit Installed(std::shared_ptr<Subscriber> s) : previous(replace_subscriber(std::move(s))) {}
    ~Installed() { replace_subscriber(std::move(previous)); }
    std::shared_ptr<Subscriber> previous;
};

TEST(LogWriter, WarningsGoToStandardErrorAndEverythingToTheFile) {
    TempDir dir;
    // Held here as well as by the subscriber, so the queue can still be drained once the
    // subscriber is gone.
    auto queue = std::make_shared<LazyLineQueue>(dir.path());
    ::testing::internal::CaptureStderr();
    {
        Installed installed(std::make_shared<LogSubscriber>(*Filter::parse("info"), LineFormat::Text, "slug", queue));
        LOG_DEBUG("nimbrel_ostrel::x", "filtered");
        LOG_INFO("nimbrel_ostrel::x", "only in the file");
        LOG_WARN("nimbrel_ostrel::x", "in both", {"n", 1});
        LOG_ERROR("nimbrel_ostrel::x", "also in both");
    }
    auto err = ::testing::internal::GetCapturedStderr();
    // if_open gives null if no line ever opened the file, so it is tested before use. Draining
    // comes before reading because the lines are written behind the queue.
    ASSERT_TRUE(queue->if_open() && queue->if_open()->drain(std::chrono::minutes{1}));
    auto logged = read_file(dir / daily_file_name(std::chrono::system_clock::now()));

    EXPECT_EQ(err.find("only in the file"), std::string::npos);
    EXPECT_NE(err.find(" [slug] WARN in both n=1\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" [slug] ERROR also in both\n"), std::string::npos) << err;
    EXPECT_EQ(logged.find("filtered"), std::string::npos);
    auto info = logged.find(" [slug] INFO only in the file\n");
    auto warn = logged.find(" [slug] WARN in both n=1\n");
    auto error = logged.find(" [slug] ERROR also in both\n");
    ASSERT_NE(info, std::string::npos) << logged;
    ASSERT_NE(warn, std::string::npos) << logged;
    ASSERT_NE(error, std::string::npos) << logged;
    // Growing offsets show that the file keeps the order of the calls.
    EXPECT_LT(info, warn);
    EXPECT_LT(warn, error);
}

TEST(LogWriter, WithoutAFileEveryLineGoesToStandardError) {
    ::testing::internal::CaptureStderr();
    {
        // A null queue means there is no log file, so INFO goes to standard error as well.
        Installed installed(std::make_shared<LogSubscriber>(*Filter::parse("info"), LineFormat::Json, "slug", nullptr));
        LOG_INFO("nimbrel_ostrel::x", "plain");
        LOG_WARN("nimbrel_ostrel::x", "warned");
    }
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(R"("level":"INFO","message":"plain","target":"nimbrel_ostrel::x"})"), std::string::npos) << err;
    EXPECT_NE(err.find(R"("level":"WARN","message":"warned","target":"nimbrel_ostrel::x"})"), std::string::npos) << err;
}

}  // namespace
}  // namespace ostrel::obs
