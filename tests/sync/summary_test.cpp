#include "sync/summary.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostrel::sync::summary {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(ReadLastSyncState, ReadsTheGatewayOfTheSummary) {
    const TempDir dir;
    const auto path = dir / "last-sync.json";
    EXPECT_EQ(read_last_sync_state(path).value(), std::nullopt);

    testing::write_file(path, R"({"gateway": "https://gw.example", "skill_count": 3, "user": null})");
    EXPECT_EQ(read_last_sync_state(path).value()->gateway, "https://gw.example");
    testing::write_file(path, "{}");
    EXPECT_EQ(read_last_sync_state(path).value()->gateway, std::nullopt);

    testing::write_file(path, R"({"gateway": "a", "gateway": "b"})");
    EXPECT_EQ(read_last_sync_state(path).error().text(),
              fmt::format("parse replay state {}: duplicate field `gateway`", path.string()));
    testing::write_file(path, "[]");
    EXPECT_EQ(read_last_sync_state(path).error().text(),
              fmt::format("parse replay state {}: invalid type: sequence, expected struct LastSyncState", path.string()));

    fs::remove(path);
    fs::create_directory(path);
    const auto unreadable = read_last_sync_state(path);
    ASSERT_FALSE(unreadable);
    ASSERT_TRUE(unreadable.error().as<ReplayStateError::Read>());
    EXPECT_TRUE(unreadable.error().text().starts_with(fmt::format("read replay state {}: ", path.string())));
}

}  // namespace
}  // namespace ostrel::sync::summary
