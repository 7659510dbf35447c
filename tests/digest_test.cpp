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
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string_view("\0", 1), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
    };
    for (const auto& [data, digest] : cases) EXPECT_EQ(sha256_hex(data), digest) << data;
    const std::vector<std::uint8_t> bytes = {'a', 'b', 'c'};
    EXPECT_EQ(sha256_hex(bytes), sha256_hex("abc"));
}

TEST(Digest, Sha256HexFromManyThreadsAtFirstUse) {
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&r] { r = sha256_hex("abc"); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace ostrel
