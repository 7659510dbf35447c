#include "integration/reapply.hpp"

#include <gtest/gtest.h>

#include "digest.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::integration::reapply {
namespace {

TEST(WriteWithReceipt, ReceiptOfWhatWasWrittenElseTheMismatch) {
    const testing::TempDir dir;
    const auto path = dir / "settings.json";
    testing::write_file(path, "{\"a\":1}\n");
    const auto receipt = write_with_receipt(path, "{\"a\":1}\n");
    ASSERT_TRUE(receipt) << receipt.error().text();
    EXPECT_EQ(*receipt, (FileReceipt{path, sha256_hex("{\"a\":1}\n")}));
    EXPECT_EQ(receipt->sha256.size(), 64u);

    const auto mismatch = write_with_receipt(path, "{\"a\":2}\n");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().text(), path.string() + ": contents did not match the requested write");
}

}  // namespace
}  // namespace ostrel::integration::reapply
