/*
 * Checks the text conversions around registry policy: typed values become REG_SZ lines, lines
 * become name and text pairs, and those pairs are read back into headers, models and an
 * organization id. A second group builds the JSON list of model ids, adding long-context variants
 * where the limits allow them. It all runs on values in memory, with no registry involved.
 */
#include "install/mdm/sync.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::install::mdm::sync {
namespace {

using gateway::profile_fetch::AdvertisedLimits;
using policy::Flag;
using policy::Json;
using policy::Text;

TEST(RegistryLines, EachKindAsItsText) {
    const std::vector<policy::ValueEntry> entries = {
        {"t", Text{" as it is, \"quoted\" "}},
        {"on", Flag{true}},
        {"off", Flag{false}},
        {"obj", Json{json::Value::parse(R"({ "b": [1, 2.5, "x"], "a": {} })")}},
        {"empty", Text{""}},
        {"number", Text{"300"}},
    };
    // Order is kept and each kind ends up as REG_SZ. Text passes through untrimmed and unescaped,
    // flags become the words true and false, and JSON is compacted with its members in their given
    // order, so "b" stays ahead of "a".
    const std::vector<RegistryLine> expected = {
        {"t", "REG_SZ", " as it is, \"quoted\" "},
        {"on", "REG_SZ", "true"},
        {"off", "REG_SZ", "false"},
        {"obj", "REG_SZ", R"({"b":[1,2.5,"x"],"a":{}})"},
        {"empty", "REG_SZ", ""},
        {"number", "REG_SZ", "300"},
    };
    EXPECT_EQ(reg_sz_lines(entries), expected);
    EXPECT_TRUE(reg_sz_lines({}).empty());
}

TEST(RegistryLines, ReadBackByExactName) {
    // `inferenceModels` appears twice to show that the lookup takes the first match.
    const std::vector<RegistryLine> lines = {
        {"inferenceModels", "REG_SZ", R"(["m1"])"},
        {"inferenceCustomHeaders", "REG_SZ", R"({"x-a":"1","x-b":"2"})"},
        {"deploymentOrganizationUuid", "REG_SZ", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {"inferenceModels", "REG_SZ", "second"},
    };
    const auto pairs = name_text_pairs(lines);
    EXPECT_EQ(lookup_pair(pairs, "inferenceModels"), R"(["m1"])");
    // The match is case-sensitive, although Windows itself ignores case in value names, and a
    // shorter name does not match as a prefix.
    EXPECT_EQ(lookup_pair(pairs, "inferencemodels"), std::nullopt);
    EXPECT_EQ(lookup_pair(pairs, "inferenceModel"), std::nullopt);

    // Only the headers are parsed; the models stay as raw JSON text and the organization id as
    // plain text.
    auto read = custom_headers_from_profile(pairs);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, (ProfileReadBack{{{"x-a", "1"}, {"x-b", "2"}},
                                      R"(["m1"])",
                                      "67e55044-10b1-426f-9247-bb680e5fe0c8"}));

    // Absent values are no failure; they leave the default result.
    EXPECT_EQ(custom_headers_from_profile({}), ProfileReadBack{});
}

TEST(RegistryLines, HeadersThatDoNotReadFailTheReadBack) {
    // In turn: cut-off JSON, a header value that is not a string, an array in place of an object,
    // and a repeated header name, which is refused rather than letting one value win.
    for (const auto* text : {"{", R"({"x-a": 1})", R"(["x-a"])", R"({"x":"1","x":"2"})"}) {
        const std::vector<NamePair> pairs = {{"inferenceCustomHeaders", text}};
        auto read = custom_headers_from_profile(pairs);
        ASSERT_FALSE(read) << text;
        const auto* io = read.error().as<policy_writer::PolicyWriterError::Io>();
        ASSERT_NE(io, nullptr) << read.error().text();
        EXPECT_EQ(io->source.kind, io::ErrorKind::InvalidData);
        EXPECT_TRUE(read.error().text().starts_with("parse inferenceCustomHeaders from the staged profile: "))
            << read.error().text();
    }
}

// An id gains a "[1m]" variant when its first limit reaches 1,000,000. For m1 and m2[1m], m1 has
// exactly that, so m1[1m] is appended after the given ids, while m2[1m] stays as listed. m3, at
// 999,999, gains nothing. A variant already in the list is not repeated, and m5[1m] alone does not
// bring in m5.
TEST(ModelsText, LongContextVariantsFromTheProfileLimits) {
    const std::map<std::string, AdvertisedLimits> limits = {
        {"m1", {1'000'000, 1}},
        {"m2[1m]", {200'000, 1}},
        {"m3", {999'999, 1}},
        {"m4[1m]", {2'000'000, 1}},  // looked up by the id as it is when the stripped id has none
        {"m5", {1'000'000, 1}},
    };
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"m1", "m2[1m]"}, R"(["m1","m2[1m]","m1[1m]"])"},
        {{"m3"}, R"(["m3"])"},
        {{"m4[1m]"}, R"(["m4[1m]"])"},
        {{"m5", "m5[1m]"}, R"(["m5","m5[1m]"])"},
        {{"m5[1m]"}, R"(["m5[1m]"])"},
        {{"unknown"}, R"(["unknown"])"},
        {{}, "[]"},
    };
    for (const auto& [ids, text] : cases) EXPECT_EQ(inference_models_text(ids, limits), text) << text;
}

TEST(ModelsText, IdsThatAreNotTextCannotBeEncoded) {
    // The byte 0xff cannot occur in UTF-8, so no JSON string can hold this id. The error names the
    // policy key that was being built.
    const std::vector<std::string> ids = {"m\xff"};
    auto text = inference_models_text(ids, {});
    ASSERT_FALSE(text);
    const auto* e = text.error().as<InstallError::ConfigJson>();
    ASSERT_NE(e, nullptr) << text.error().text();
    EXPECT_EQ(e->key, "inferenceModels");
}

}  // namespace
}  // namespace ostrel::install::mdm::sync
