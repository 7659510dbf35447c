/*
 * Pins hex encoding and SHA-256 to known values. The one-shot digest is checked against fixed
 * strings first and then serves as the reference for the streamed one. The last test computes one
 * digest from eight threads at once.
 */
#include "digest.hpp"

#include <array>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Digest, HexLower) {
    const std::array<std::uint8_t, 2> bytes = {0x00, 0xAB};
    EXPECT_EQ(hex_lower(bytes), "00ab");
    EXPECT_EQ(hex_lower(std::string_view("\x01\xff\x10", 3)), "01ff10");
    EXPECT_EQ(hex_lower(std::string_view()), "");
}

TEST(Digest, Sha256Hex) {
    // The zero byte needs its explicit length of 1, since a view made from the pointer alone would
    // end there and be empty.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string_view("\0", 1), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
    };
    for (const auto& [data, digest] : cases) EXPECT_EQ(sha256_hex(data), digest) << data;
    const std::vector<std::uint8_t> bytes = {'a', 'b', 'c'};
    EXPECT_EQ(sha256_hex(bytes), sha256_hex("abc"));
}

TEST(Digest, StreamedSha256EqualsTheWholeDigest) {
    std::string text;
    // The digits of 0 to 4999 give 10 + 180 + 2700 + 16000 = 18890 bytes, so 4096-byte pieces
    // leave a short last one.
    for (int i = 0; i < 5000; ++i) text += std::to_string(i);
    // Pieces across and within SHA-256's 64-byte blocks, and an empty one.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{4096}}) {
        Sha256Stream stream;
        stream.update(std::string_view());
        for (std::size_t at = 0; at < text.size(); at += piece) stream.update(std::string_view(text).substr(at, piece));
        EXPECT_EQ(stream.finish_hex(), sha256_hex(text)) << piece;
    }
    EXPECT_EQ(Sha256Stream().finish_hex(), sha256_hex(""));
}

TEST(Digest, Sha256HexFromManyThreadsAtFirstUse) {
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    // Each thread writes its own element of a vector that no longer grows, so the references stay
    // valid without a lock.
    for (auto& r : results) threads.emplace_back([&r] { r = sha256_hex("abc"); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace ostrel
