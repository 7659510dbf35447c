// The device record "device.json": its size cap, the gateway origin it belongs to, the order of
// its read failures and the installation id it carries over.
#include "feedback/enrol.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace ostrel::feedback::enrol {
namespace {

namespace fs = std::filesystem;

// Each call mints a new installation id, so two records for the same device and consumer still
// differ in it.
Enrollment device_record(std::string gateway, std::string device = "device-1", std::string consumer = "consumer-1") {
    return Enrollment::create(gateway, identifiers::DeviceId::parse(device).value(),
                              identifiers::UserId::parse(consumer).value(), "ostrdev_1_canary-record-credential")
        .value();
}

// The record's JSON with an ignored key padding it to exactly `size` bytes.
std::string record_text_of_size(std::size_t size) {
    // Ends inside the open string of "pad", so the padding needs no escaping.
    const std::string head =
        R"({"gateway":"https://gw.example.com","device_id":"device-1","consumer_id":"consumer-1",)"
        R"("installation_id":"7f0d8a52-3b8e-4f5e-9a43-2c1f0b9d6e11","credential":"ostrdev_1_c","pad":")";
    // The 2 stands for the closing quote and brace: with a head of 177 bytes, a size of 4096 takes
    // 3917 fill characters. A size below 179 would wrap the unsigned subtraction.
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// The second argument serves only for its type; the contents of the error are not compared.
bool is(const FeedbackError& error, auto kind) { return std::holds_alternative<decltype(kind)>(error.kind); }

TEST(DeviceRecord, AFileOf4096BytesIsReadAndOneOf4097CountsAsForeign) {
    const testing::TempDir dir;
    testing::write_file(dir / "device.json", record_text_of_size(4096));
    const auto at_cap = read_enrollment(dir.path(), "https://gw.example.com");
    ASSERT_TRUE(at_cap) << at_cap.error().text();
    EXPECT_EQ(at_cap->device_id.str(), "device-1");

    // One byte over the cap, and the same valid JSON otherwise, so only the size can be the
    // reason.
    testing::write_file(dir / "device.json", record_text_of_size(4097));
    const auto over = read_enrollment(dir.path(), "https://gw.example.com");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "feedback belongs to a different gateway or device");
    const auto tolerated = try_read_enrollment(dir.path(), "https://gw.example.com");
    ASSERT_TRUE(tolerated) << tolerated.error().text();
    // An outer success holding an empty optional: the tolerant read treats a foreign record like
    // having none.
    EXPECT_FALSE(*tolerated);
}

TEST(DeviceRecord, AnHttpsRecordMatchesItsOriginWrittenAnyWayButNotPlainHttp) {
    const testing::TempDir dir;
    // Written with a trailing slash, which must not matter either.
    ASSERT_TRUE(write_enrollment(device_record("https://gw.example.com/"), dir.path()));
    // A path, the default port 443 and capitals in the host do not change the origin.
    for (const auto* same : {"https://gw.example.com", "https://gw.example.com/", "https://gw.example.com/api/v1",
                             "https://gw.example.com:443", "https://GW.example.com"}) {
        const auto record = read_enrollment(dir.path(), same);
        EXPECT_TRUE(record) << same << ": " << record.error().text();
    }
    // One difference each: the scheme, the port, the host, and a user name in the address.
    for (const auto* other : {"http://gw.example.com", "https://gw.example.com:8443", "https://other.example.com",
                              "https://user@gw.example.com"}) {
        const auto record = read_enrollment(dir.path(), other);
        ASSERT_FALSE(record) << other;
        EXPECT_EQ(record.error().text(), "feedback belongs to a different gateway or device") << other;
        const auto tolerated = try_read_enrollment(dir.path(), other);
        ASSERT_TRUE(tolerated) << other;
        EXPECT_FALSE(*tolerated) << other;
    }
    // Plain HTTP is accepted for localhost, whereas a record naming gw.example.com over HTTP is
    // refused in the next test.
    EXPECT_TRUE(Enrollment::create("http://localhost:8080", identifiers::DeviceId::parse("d").value(),
                                   identifiers::UserId::parse("u").value(), "ostrdev_1_x"));
}

TEST(DeviceRecord, ReadFailuresComeInOrder) {
    const testing::TempDir dir;
    const auto missing = read_enrollment(dir.path(), "https://gw.example.com");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "device enrollment is required");
    // value() also checks that a missing file is not an error here, just an empty result.
    EXPECT_FALSE(try_read_enrollment(dir.path(), "https://gw.example.com").value());

    // A record that does not read is Data, which try_read_enrollment does not hide, even when
    // the caller's gateway is refused too.
    for (const auto* text : {"{not json", R"({"gateway":"http://gw.example.com","device_id":"d","consumer_id":"u",)"
                                          R"("installation_id":"i","credential":"ostrdev_1_c"})",
                             R"({"gateway":"https://gw.example.com"})"}) {
        // The three texts are broken JSON, a complete record whose gateway is plain HTTP, and one
        // without most of its fields.
        testing::write_file(dir / "device.json", text);
        const auto invalid = try_read_enrollment(dir.path(), "http://gw.example.com");
        ASSERT_FALSE(invalid) << text;
        EXPECT_TRUE(is(invalid.error(), FeedbackError::Data{})) << invalid.error().text();
    }

    ASSERT_TRUE(write_enrollment(device_record("https://gw.example.com"), dir.path()));
    // With a readable record in place, the caller's own malformed address becomes the error
    // reported.
    const auto unparsable = read_enrollment(dir.path(), "::");
    ASSERT_FALSE(unparsable);
    EXPECT_TRUE(is(unparsable.error(), FeedbackError::GatewayUrl{})) << unparsable.error().text();

    // The file has to go first, since a directory cannot be created over it. A directory of that
    // name exists but cannot be read as a file, which is a storage error and not a missing
    // enrolment.
    fs::remove(dir / "device.json");
    fs::create_directory(dir / "device.json");
    const auto folder = try_read_enrollment(dir.path(), "https://gw.example.com");
    ASSERT_FALSE(folder);
    EXPECT_TRUE(is(folder.error(), FeedbackError::Storage{})) << folder.error().text();
}

TEST(DeviceRecord, IsWrittenCompactAndPrivateInAFolderItCreates) {
    const testing::TempDir dir;
    // The path is given on purpose: the record keeps only the origin, as the expected text shows.
    const auto record = device_record("https://gw.example.com/path");
    ASSERT_TRUE(write_enrollment(record, dir / "feedback"));
    const auto text = testing::read_file(dir / "feedback" / "device.json");
    EXPECT_EQ(text, R"({"gateway":"https://gw.example.com","device_id":"device-1","consumer_id":"consumer-1",)"
                    R"("installation_id":")" + record.installation_id +
                        R"(","credential":"ostrdev_1_canary-record-credential"})");
    // The word struct is needed because a function has the same name.
    struct stat file {}, folder {};
    ASSERT_EQ(::stat((dir / "feedback" / "device.json").c_str(), &file), 0);
    ASSERT_EQ(::stat((dir / "feedback").c_str(), &folder), 0);
    // The mask drops the file type bits, leaving only the permissions.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    // Equality covers the installation id, so reading must not mint a new one.
    EXPECT_EQ(read_enrollment(dir / "feedback", "https://gw.example.com").value(), record);
}

TEST(DeviceRecord, TheSameDeviceAndConsumerKeepTheInstallationId) {
    const testing::TempDir dir;
    const auto first = device_record("https://gw.example.com");
    ASSERT_TRUE(write_enrollment(first, dir.path()));
    struct Case {
        std::string gateway, device, consumer;
        bool kept;
    };
    // Gateway, device and consumer must all match to keep the id; a trailing slash is no
    // difference, and each later row changes one of the three.
    const Case cases[] = {
        {"https://gw.example.com/", "device-1", "consumer-1", true},
        {"https://gw.example.com", "device-2", "consumer-1", false},
        {"https://gw.example.com", "device-1", "consumer-2", false},
        {"https://other.example.com", "device-1", "consumer-1", false},
    };
    // The record on disk stays the first one throughout, because carrying over changes only next.
    for (const auto& c : cases) {
        auto next = device_record(c.gateway, c.device, c.consumer);
        const auto minted = next.installation_id;
        // Were the two ids equal, the check below could not tell a kept id from a minted one.
        ASSERT_NE(minted, first.installation_id);
        // Finding another device's record is a success that leaves the minted id in place.
        ASSERT_TRUE(carry_over_installation_id(dir.path(), next));
        EXPECT_EQ(next.installation_id, c.kept ? first.installation_id : minted) << c.gateway << c.device << c.consumer;
    }
    // An unreadable record is an error, so the caller learns of it and does not carry on silently
    // with a new id.
    testing::write_file(dir / "device.json", "{broken");
    auto next = device_record("https://gw.example.com");
    EXPECT_FALSE(carry_over_installation_id(dir.path(), next));
}

}  // namespace
}  // namespace ostrel::feedback::enrol
