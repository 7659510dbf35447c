/*
 * Checks that the images in the default brand and in this build's brand have the sizes expected of
 * them, and that a registered brand stays in force. The PNG and ICO headers are read by hand from
 * the raw bytes, with no image decoded: ico_sides walks the icon directory and passes each image
 * to png_side. Both helpers report a malformed image as 0 or an empty list, so the test fails on a
 * plain comparison. The registration test changes state that lasts as long as the process.
 */
#include "brand_record.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::app {
namespace {

// Neither this nor the little-endian readers below check bounds; callers test the size first.
std::uint32_t be32(brand::Bytes b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint32_t le16(brand::Bytes b, std::size_t at) { return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8; }
std::uint32_t le32(brand::Bytes b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// The side of a square PNG image, or 0 when `png` is not one.
std::uint32_t png_side(brand::Bytes png) {
    static constexpr unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // 33 bytes are the 8-byte signature and a whole IHDR chunk: 4 for the length, 4 for the type,
    // 13 of data and 4 of checksum. The fixed offsets below rely on this test.
    if (png.size() < 33 || !std::equal(std::begin(signature), std::end(signature), png.begin())) return 0;
    if (be32(png, 8) != 13 || std::string_view(reinterpret_cast<const char*>(&png[12]), 4) != "IHDR") return 0;
    return be32(png, 16) == be32(png, 20) ? be32(png, 16) : 0;
}

// The sides of the images an ICO file holds, each checked against its directory entry.
std::vector<std::uint32_t> ico_sides(brand::Bytes ico) {
    std::vector<std::uint32_t> sides;
    if (ico.size() < 6 || le16(ico, 0) != 0 || le16(ico, 2) != 1) return sides;
    for (std::uint32_t i = 0; i < le16(ico, 4); ++i) {
        // Directory entries of 16 bytes follow the 6-byte header, so the second one starts at 22.
        std::size_t entry = 6 + 16 * i;
        if (entry + 16 > ico.size()) return {};
        // The side is stored in one byte, so 256 is written as 0.
        std::uint32_t side = ico[entry] == 0 ? 256 : ico[entry];
        std::size_t size = le32(ico, entry + 8), offset = le32(ico, entry + 12);
        // An image held as a bitmap and not as PNG gives side 0 and so empties the whole result.
        if (offset + size > ico.size() || png_side(ico.subspan(offset, size)) != side) return {};
        sides.push_back(side);
    }
    return sides;
}

TEST(BrandRecord, ImagesAreWhatTheirFieldsPromise) {
    struct Case {
        const brand::Brand* record;
        std::vector<std::uint32_t> ico;
    };
    const Case cases[] = {
        {&brand::default_brand, {16, 24, 32, 48, 64, 128, 256}},
        {&brand_record, {16, 32, 48, 256}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record->display_name);
        EXPECT_EQ(png_side(c.record->app_icon_png), 1024u);
        EXPECT_EQ(png_side(c.record->tray_icon_png), 44u);
        EXPECT_EQ(ico_sides(c.record->app_icon_ico), c.ico);
        EXPECT_TRUE(c.record->icon_svg.starts_with("<svg "));
        EXPECT_NE(c.record->icon_svg.find(R"(viewBox="0 0 32 32")"), std::string_view::npos);
        EXPECT_TRUE(c.record->wordmark_svg.starts_with("<svg "));
    }
}

// The only test in this program that registers a record: the process keeps it.
TEST(BrandRecord, FirstRegistrationWinsForTheWholeProcess) {
    brand::install(brand_record);
    brand::install(brand::default_brand);
    // Addresses are compared, so an equal copy of the record would not pass.
    EXPECT_EQ(&brand::current(), &brand_record);
    EXPECT_EQ(brand::env_var("CONFIG"), "QUENLO_OSTREL_CONFIG");
    EXPECT_EQ(brand::policy_key(), "SOFTWARE\\Policies\\quenlo");
}

}  // namespace
}  // namespace ostrel::app
