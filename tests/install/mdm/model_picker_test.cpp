/*
 * Exercises how gateway models reach the model picker in Claude Code settings. Entries are first
 * collected from provider health data, then merged into a settings object, and finally written to
 * the settings files along with a record of the offered model ids. That record links one run to
 * the next: options it names may be taken out again, and options it does not name belong to the
 * user and stay. The fixture gives the file tests a home of their own, while the collecting and
 * merging tests work in memory.
 */
#include "install/mdm/claude_code_settings/model_picker.hpp"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/mdm/claude_code_home.hpp"

namespace ostrel::install::mdm::claude_code_settings::model_picker {
namespace {

namespace fs = std::filesystem;
using merge::Entry;
using testing::read_file;

constexpr auto* write = &testing::write_with_folders;

// The defaults describe a provider whose models qualify, so each excluded provider below differs
// from them in a single flag. The Claude protocol is added next to OpenAi, not in place of it.
gateway::profile_fetch::ProviderHealth provider(std::vector<std::string> models, bool claude_client = true, bool personal = false,
                                 bool configured = true) {
    gateway::profile_fetch::ProviderHealth p;
    p.name = "p";
    p.configured = configured;
    p.personal_key = personal;
    if (claude_client) p.clients = {models::ModelProtocol::OpenAi, models::ModelProtocol::Claude};
    else p.clients = {models::ModelProtocol::OpenAi};
    p.models = std::move(models);
    return p;
}

TEST(ModelPickerEntries, CollectsNonClaudeModelsOfProvidersServingClaudeCode) {
    // Names containing claude or anthropic are dropped, as are the personal, OpenAi-only and
    // unconfigured providers. gpt-4o is offered twice but appears once, while GPT-4o stays
    // separate because ids are compared with their case.
    const auto entries = merge::collect_entries({
        provider({"claude-sonnet-4-5", "gpt-4o", "GPT-4o"}),
        provider({"gpt-4o-mini", "gpt-4o", "anthropic.thing"}),
        provider({"personal-model"}, true, true),
        provider({"openai-only"}, false),
        provider({"unconfigured"}, true, false, false),
        provider({"gemini-2.5-pro", "--odd--id-", "\xC3\xA9lan-\xC3\xBC"}),
    });
    // Ids sort by byte value: the hyphen comes before G, G before g, and the UTF-8 lead byte C3
    // last. For a label, hyphens split the words, empty pieces vanish and each first letter is
    // raised: "--odd--id-" gives "Odd Id", and the accented letters show that this is not limited
    // to ASCII.
    const std::vector<Entry> want = {
        {"--odd--id-", "Odd Id"},          {"GPT-4o", "GPT 4o"},       {"gemini-2.5-pro", "Gemini 2.5 Pro"},
        {"gpt-4o", "Gpt 4o"},              {"gpt-4o-mini", "Gpt 4o Mini"},
        {"\xC3\xA9lan-\xC3\xBC", "\xC3\x89lan \xC3\x9C"},
    };
    EXPECT_EQ(entries, want);
}

TEST(ModelPickerEntries, OneMillionSuffix) {
    // Adding the suffix twice has no further effect, but stripping takes off one suffix per call,
    // so a doubled one leaves "x[1m]".
    EXPECT_EQ(merge::with_1m_suffix("x[1m]"), "x[1m]");
    EXPECT_EQ(merge::with_1m_suffix("x"), "x[1m]");
    EXPECT_EQ(merge::strip_1m_suffix("x"), "x");
    EXPECT_EQ(merge::strip_1m_suffix("x[1m]"), "x");
    EXPECT_EQ(merge::strip_1m_suffix("x[1m][1m]"), "x[1m]");
    // The match ignores case and may fall anywhere in the id, as with the bedrock/ prefix.
    EXPECT_TRUE(merge::is_claude_model("Claude-Opus"));
    EXPECT_TRUE(merge::is_claude_model("bedrock/ANTHROPIC.x"));
    EXPECT_FALSE(merge::is_claude_model("gpt-4o"));
}

TEST(ModelPickerMerge, Cases) {
    const std::vector<Entry> entries = {{"gpt-4o", "Gpt 4o"}};
    // recorded holds the ids an earlier run added, entries the ones wanted now. In the "object
    // form keeps keys" row, the recorded "old" is removed, the unknown element 5 survives, and
    // gpt-4o is appended, giving [5, gpt-4o]; options then moves behind b and d. When the list
    // ends up empty, modelPicker disappears unless it has other keys.
    const struct {
        const char* name;
        const char* before;
        std::vector<std::string> recorded;
        std::vector<Entry> entries;
        const char* after;
        bool changed;
    } cases[] = {
        {"list form", R"({"modelPicker": [{"model": "my-local", "label": "Mine"}]})", {}, entries,
         R"({"modelPicker":{"options":[{"model":"my-local","label":"Mine"},{"model":"gpt-4o","label":"Gpt 4o"}]}})", true},
        {"object form keeps keys", R"({"a": 1, "modelPicker": {"options": [{"model": "old"}, 5], "b": 2, "d": 4}, "c": 3})",
         {"old"}, entries,
         R"({"a":1,"modelPicker":{"b":2,"d":4,"options":[5,{"model":"gpt-4o","label":"Gpt 4o"}]},"c":3})", true},
        {"already there", R"({"modelPicker": {"options": [{"model": "gpt-4o", "label": "Gpt 4o"}]}})", {"gpt-4o"},
         entries, R"({"modelPicker":{"options":[{"model":"gpt-4o","label":"Gpt 4o"}]}})", false},
        {"only own options, cleared", R"({"x": 0, "modelPicker": {"options": [{"model": "gpt-4o"}]}, "y": 1})",
         {"gpt-4o"}, {}, R"({"x":0,"y":1})", true},
        {"other keys keep an empty list", R"({"modelPicker": {"options": [{"model": "gpt-4o"}], "k": 1}})", {"gpt-4o"},
         {}, R"({"modelPicker":{"k":1,"options":[]}})", true},
        {"a foreign shape stays", R"({"modelPicker": "odd"})", {"gpt-4o"}, {}, R"({"modelPicker":"odd"})", false},
        {"a foreign shape gives way to entries", R"({"modelPicker": "odd"})", {}, entries,
         R"({"modelPicker":{"options":[{"model":"gpt-4o","label":"Gpt 4o"}]}})", true},
        {"absent stays absent", R"({"a": 1})", {"gpt-4o"}, {}, R"({"a":1})", false},
    };
    for (const auto& c : cases) {
        auto settings = json::parse(c.before).value();
        // The returned flag tells whether the content differs, so removing and re-adding an
        // identical option counts as no change.
        EXPECT_EQ(merge::merge_into(settings, c.recorded, c.entries), c.changed) << c.name;
        // Comparing the dumped text also checks the order of keys, which a comparison of parsed
        // values might not.
        EXPECT_EQ(settings.dump(), c.after) << c.name;
    }
}

class ModelPicker : public ::testing::Test {
protected:
    testing::ClaudeCodeHome home_;
    const std::vector<Entry> entries_ = {{"GPT-4o", "GPT 4o"}, {"gpt-4o", "Gpt 4o"}};
};

TEST_F(ModelPicker, WritesBothFilesAndTheRecordOnceAndKeepsTheUsersOption) {
    // Both files contain an apiKeyHelper. The user settings in
    // UnroutedTargetAndMissingStandaloneGetNothing have none and are left alone.
    write(home_.standalone(), R"({"apiKeyHelper": "x"})");
    write(home_.user_settings(), R"({"apiKeyHelper": "x", "modelPicker": [{"model": "my-local", "label": "Mine"}]})");
    const auto lines = write_model_picker(entries_, home_.env(), home_.managed);
    ASSERT_TRUE(lines) << lines.error().text();
    EXPECT_EQ(*lines, (std::vector<std::string>{
                          fmt::format("wrote: {} (modelPicker, 2 gateway model(s))", home_.standalone().string()),
                          fmt::format("wrote: {} (modelPicker)", home_.user_settings().string())}));
    // Just the ids are recorded, without labels, since an id is enough to find an option again.
    EXPECT_EQ(read_file(home_.picker_record()), "[\n  \"GPT-4o\",\n  \"gpt-4o\"\n]\n");
    const auto user = json::parse(read_file(home_.user_settings())).value();
    EXPECT_EQ(user["modelPicker"].dump(),
              R"({"options":[{"model":"my-local","label":"Mine"},{"model":"GPT-4o","label":"GPT 4o"},)"
              R"({"model":"gpt-4o","label":"Gpt 4o"}]})");

    // A second run with the same entries changes nothing, record included.
    const fs::path files[] = {home_.standalone(), home_.user_settings(), home_.picker_record()};
    // Keeps the time as well as the text: a rewrite with identical bytes would pass a text
    // comparison but move the modification time.
    std::vector<std::pair<std::string, fs::file_time_type>> before;
    for (const auto& f : files) before.emplace_back(read_file(f), fs::last_write_time(f));
    const auto again = write_model_picker(entries_, home_.env(), home_.managed);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->empty());
    for (std::size_t i = 0; i < std::size(files); ++i) {
        EXPECT_EQ(read_file(files[i]), before[i].first) << files[i];
        EXPECT_EQ(fs::last_write_time(files[i]), before[i].second) << files[i];
    }

    // Fewer entries: the dropped model's option goes, the user's stays.
    ASSERT_TRUE(write_model_picker({entries_[1]}, home_.env(), home_.managed));
    // GPT-4o is in the record but no longer among the entries, so it is removed. my-local was
    // never recorded and therefore counts as the user's.
    EXPECT_EQ(json::parse(read_file(home_.user_settings())).value()["modelPicker"].dump(),
              R"({"options":[{"model":"my-local","label":"Mine"},{"model":"gpt-4o","label":"Gpt 4o"}]})");
    EXPECT_EQ(read_file(home_.picker_record()), "[\n  \"gpt-4o\"\n]\n");
}

TEST_F(ModelPicker, UnroutedTargetAndMissingStandaloneGetNothing) {
    write(home_.user_settings(), R"({"model": "opus"})");
    const auto lines = write_model_picker(entries_, home_.env(), home_.managed);
    ASSERT_TRUE(lines) << lines.error().text();
    EXPECT_TRUE(lines->empty());
    EXPECT_EQ(read_file(home_.user_settings()), R"({"model": "opus"})");
    // A missing standalone file is not created just to hold picker options.
    EXPECT_FALSE(fs::exists(home_.standalone()));
    // The record still says what was offered.
    EXPECT_EQ(read_file(home_.picker_record()), "[\n  \"GPT-4o\",\n  \"gpt-4o\"\n]\n");
}

TEST_F(ModelPicker, ErrorsNameTheirFile) {
    // This parses as JSON but has the wrong shape, and it is reported with the same wording as a
    // syntax error.
    write(home_.picker_record(), R"({"not": "a list"})");
    auto lines = write_model_picker(entries_, home_.env(), home_.managed);
    ASSERT_FALSE(lines);
    EXPECT_TRUE(lines.error().text().starts_with(home_.picker_record().string() + " is not valid JSON: "));

    // The bad record has to go first, or the next call would fail on it again and never show the
    // error for the user settings.
    fs::remove(home_.picker_record());
    write(home_.user_settings(), "{broken");
    lines = write_model_picker(entries_, home_.env(), home_.managed);
    ASSERT_FALSE(lines);
    EXPECT_TRUE(lines.error().text().starts_with(home_.user_settings().string() + " is not valid JSON: "));
}

}  // namespace
}  // namespace ostrel::install::mdm::claude_code_settings::model_picker
