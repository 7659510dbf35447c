/*
 * Covers the parts that re-apply is built from: reading and writing host files without losing what
 * the user put there, the file mode while a secret is held, the staging folders, and the inputs
 * rendered for each kind of host. The file tests work in a temp folder, and those that need
 * per-user folders take them from home_env, never from the real environment. Many failure cases
 * check two things, the error text and that the file on disk is unchanged.
 */
#include "integration/reapply.hpp"

#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "digest.hpp"
#include "integration/reapply/profile_inputs.hpp"
#include "proxy/scoped_token.hpp"
#include "proxy/secret.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::integration::reapply {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// A home of its own: HOME, the XDG folders and a private runtime folder under `dir`.
platform::Environment home_env(const testing::TempDir& dir) {
    // Only the runtime folder is created, since it must exist with owner-only access before
    // anything private goes into it. The other folders are merely named.
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    return platform::Environment{{{"HOME", dir.path().string()},
                                  {"XDG_CONFIG_HOME", (dir / "config").string()},
                                  {"XDG_STATE_HOME", (dir / "state").string()},
                                  {"XDG_DATA_HOME", (dir / "data").string()},
                                  {"XDG_CACHE_HOME", (dir / "cache").string()},
                                  {"XDG_RUNTIME_DIR", (dir / "run").string()}}};
}

TEST(WriteWithReceipt, ReceiptOfWhatWasWrittenElseTheMismatch) {
    const testing::TempDir dir;
    const auto path = dir / "settings.json";
    write_file(path, "{\"a\":1}\n");
    // The file already holds these bytes. The receipt is given only when the contents on disk
    // equal the text passed in; the second call passes different text and gets the mismatch, so
    // the call does not put the text there itself.
    const auto receipt = write_with_receipt(path, "{\"a\":1}\n");
    ASSERT_TRUE(receipt) << receipt.error().text();
    EXPECT_EQ(*receipt, (FileReceipt{path, sha256_hex("{\"a\":1}\n")}));
    // A SHA-256 digest has 32 bytes, which makes 64 hex digits.
    EXPECT_EQ(receipt->sha256.size(), 64u);

    const auto mismatch = write_with_receipt(path, "{\"a\":2}\n");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().text(), path.string() + ": contents did not match the requested write");
}

TEST(ReadJsonObject, MissingBomAndBlanksAreEmptyAndWriteBackAsEmptyObject) {
    const testing::TempDir dir;
    // A missing file is a normal start, not an error: the caller gets an empty object to fill in.
    EXPECT_EQ(*read_json_object(dir / "missing.json"), json::Value::object());
    const auto path = dir / "settings.json";
    // A byte order mark followed by nothing but blanks has no JSON value in it, yet it counts as
    // empty rather than as broken.
    write_file(path, "\xEF\xBB\xBF  \r\n\t ");
    auto object = read_json_object(path);
    ASSERT_TRUE(object) << object.error().text();
    EXPECT_EQ(*object, json::Value::object());
    ASSERT_TRUE(write_json_atomic(path, *object));
    // Neither the mark nor the blanks come back, and no newline is added.
    EXPECT_EQ(read_file(path), "{}");
}

TEST(ReadJsonObject, KeepsOrderAndTheLastValueOfARepeatedKey) {
    const testing::TempDir dir;
    const auto path = dir / "settings.json";
    // A repeated key keeps its first position and takes its last value. `z` is read as 1, then 4,
    // and stays in front; the same holds one level down, where `A` ends as "3" ahead of `B`.
    write_file(path, R"({"z": 1, "env": {"A": "1", "B": "2", "A": "3"}, "a": 2, "z": 4})");
    auto object = read_json_object(path);
    ASSERT_TRUE(object) << object.error().text();
    EXPECT_EQ(object->dump(), R"({"z":4,"env":{"A":"3","B":"2"},"a":2})");
}

TEST(ReadJsonObject, RefusesWhatItCannotReadAndLeavesTheFile) {
    const testing::TempDir dir;
    const auto path = dir / "settings.json";
    struct Case {
        std::string text;
        std::string error;
    };
    // Valid JSON with the wrong root and text that breaks off get different messages but the same
    // InvalidData kind. For the broken text only the start is given, as the parser's own wording
    // follows it.
    const std::vector<Case> cases = {
        {"[1, 2]", "io error in " + path.string() + " is not a JSON object; refusing to overwrite: unexpected JSON root"},
        {"\"x\"", "io error in " + path.string() + " is not a JSON object; refusing to overwrite: unexpected JSON root"},
        {"{\"a\": ", "io error in parse " + path.string() + "; refusing to overwrite: "},
    };
    for (const auto& c : cases) {
        write_file(path, c.text);
        auto object = read_json_object(path);
        ASSERT_FALSE(object) << c.text;
        EXPECT_TRUE(object.error().text().starts_with(c.error)) << object.error().text();
        EXPECT_EQ(object.error().as<ApplyError::Io>()->source.kind, io::ErrorKind::InvalidData);
        // A refusal must leave the user's bytes exactly as they were.
        EXPECT_EQ(read_file(path), c.text);
    }
}

TEST(ObjectEntry, InsertsOrReturnsAnObjectAndNamesAnyOtherShape) {
    auto settings = *json::parse(R"({"n": null, "b": true, "i": 5, "f": 1.5, "s": "x", "a": [], "o": {"k": 1}})");
    // A copy to compare with later, which shows that the refused lookups changed nothing.
    const auto before = settings;
    // Each key is paired with the words that the error uses for its type. Null is refused as well:
    // it is a value somebody wrote, not a missing entry. Whole and fractional numbers share one
    // wording.
    const std::vector<std::pair<std::string, std::string>> foreign = {
        {"n", "null"},   {"b", "a boolean"}, {"i", "a number"},
        {"f", "a number"}, {"s", "a string"},  {"a", "an array"},
    };
    for (const auto& [key, found] : foreign) {
        auto entry = object_entry(settings, "/h/settings.json", key);
        ASSERT_FALSE(entry) << key;
        EXPECT_EQ(entry.error(), (ForeignShape{"/h/settings.json", key, found, "an object"}));
        // Wrapping the shape in an ApplyError gives the full message with the path and the key.
        EXPECT_EQ(ApplyError{entry.error()}.text(),
                  "/h/settings.json: `" + key + "` is " + found + ", expected an object; not rewriting a foreign value");
    }
    EXPECT_EQ(settings, before);

    // Success gives a pointer into `settings`, hence the double dereference below. The edit made
    // through it has to appear in the final dump.
    auto existing = object_entry(settings, "p", "o");
    ASSERT_TRUE(existing);
    (**existing)["new"] = 2;
    // A key that is missing is added at the end as an empty object.
    auto added = object_entry(settings, "p", "fresh");
    ASSERT_TRUE(added);
    EXPECT_EQ(settings.dump(),
              R"({"n":null,"b":true,"i":5,"f":1.5,"s":"x","a":[],"o":{"k":1,"new":2},"fresh":{}})");
    EXPECT_EQ(json_type_name(settings["o"]), "an object");
}

TEST(WriteJsonAtomic, CreatesTheFolderAndWritesPrettyPrivateInOrder) {
    const testing::TempDir dir;
    // Neither a nor b exists yet, so the write has to create both.
    const auto path = dir / "a" / "b" / "settings.json";
    json::Value value = json::Value::object();
    value["z"] = 1;
    value["a"] = json::Value{{"k", "v"}};
    ASSERT_TRUE(write_json_atomic(path, value));
    // Two-space indent, no final newline, and the keys in the order they were added: `z` stays
    // before `a`.
    EXPECT_EQ(read_file(path), "{\n  \"z\": 1,\n  \"a\": {\n    \"k\": \"v\"\n  }\n}");
    EXPECT_EQ(testing::mode_of(path), 0600u);
    // No temporary file may stay beside the finished one.
    EXPECT_EQ(testing::names_in(path.parent_path()), (std::set<std::string>{"settings.json"}));

    // The byte 0xFF is not valid UTF-8, so the value cannot be turned into JSON text. This must
    // fail before a file is created.
    const auto bad = write_json_atomic(dir / "bad.json", json::Value("\xFF"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("serialize " + (dir / "bad.json").string() + ": ")) << bad.error().text();
    EXPECT_FALSE(fs::exists(dir / "bad.json"));
}

TEST(WriteJsonAtomic, EditsInPlaceThroughALinkAndLeavesAnUnchangedFileAlone) {
    const testing::TempDir dir;
    const auto dotfile = dir / "dotfiles" / "opencode.json";
    // Four-space indent, a final newline and a number of 23 digits, too large for 64 bits. Parsing
    // and writing the file anew in the default style would lose them.
    const std::string users = "{\n    \"theme\": \"dark\",\n    \"limit\": 12345678901234567890123\n}\n";
    fs::create_directories(dotfile.parent_path());
    write_file(dotfile, users);
    const auto path = dir / "config" / "opencode.json";
    fs::create_directories(path.parent_path());
    fs::create_symlink(dotfile, path);

    auto object = read_json_object(path);
    ASSERT_TRUE(object) << object.error().text();
    // An hour in the past, so that even a rewrite with equal bytes would show in the file time.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(dotfile, old);
    // The object is what was just read, so the write has to see that nothing changed and leave the
    // file alone.
    ASSERT_TRUE(write_json_atomic(path, *object));
    EXPECT_EQ(fs::last_write_time(dotfile), old);

    (*object)["mcp"] = json::Value{{"k", 1}};
    ASSERT_TRUE(write_json_atomic(path, *object));
    // Replacing the path itself would turn the link into a plain file and cut it off from the
    // dotfile. The change has to land in the target, with the new member in the user's indent and
    // the rest byte for byte as before.
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(read_file(dotfile), "{\n    \"theme\": \"dark\",\n    \"limit\": 12345678901234567890123,\n"
                                  "    \"mcp\": {\n      \"k\": 1\n    }\n}\n");
}

// A host file's mode through the writes of one secret's life: the user's mode while no secret
// is in it, owner-only while one is, the user's again once it goes; a link is written through
// and its target's mode is the one kept.
TEST(WriteHostFile, PrivateWhileASecretIsHeldAndTheUsersModeOtherwise) {
    struct Case {
        std::string name;
        unsigned users;
        bool linked;
        unsigned held;  // the mode while the secret is in the file
    };
    // The held mode is the user's mode without the group and other bits: 0644 becomes 0600, while
    // 0755 becomes 0700 because the owner's execute bit stays.
    for (const auto& [name, users, linked, held] : std::vector<Case>{{"shared", 0644, false, 0600},
                                                                     {"group", 0640, false, 0600},
                                                                     {"private", 0600, false, 0600},
                                                                     {"odd", 0604, true, 0600},
                                                                     {"executable", 0755, false, 0700}}) {
        const testing::TempDir dir;
        const auto home = dir / "home";
        // In the linked case the real file lies in another folder and `home` gets only the link.
        // Modes are therefore read from `file`, while the writes go to `path`.
        const auto file = linked ? dir / "dotfiles" / name : home / name;
        fs::create_directories(file.parent_path());
        fs::create_directories(home);
        write_file(file, "mine\n");
        ::chmod(file.c_str(), users);
        const auto path = home / name;
        if (linked) fs::create_symlink(file, path);
        // Looked for beside the path that is written, which in the linked case is the folder of
        // the link and not that of its target.
        const auto record = home / kReplacedRecord;

        // With no secret involved the mode is left alone, so there is nothing to remember and no
        // record may appear.
        ASSERT_TRUE(write_host_file(path, "mine\nsetting\n", Secret::None)) << name;
        EXPECT_EQ(testing::mode_of(file), users) << name;
        EXPECT_FALSE(fs::exists(record)) << name;
        // The first write with a secret narrows the mode, so the user's mode has to be recorded
        // here to be given back later.
        ASSERT_TRUE(write_host_file(path, "mine\ntoken CANARY-d3e1\n", Secret::Held)) << name;
        EXPECT_EQ(testing::mode_of(file), held) << name;
        // Another writer's change keeps the narrowed mode; so does the secret written again.
        ASSERT_TRUE(write_host_file(path, "mine\nother\ntoken CANARY-d3e1\n", Secret::None)) << name;
        ASSERT_TRUE(write_host_file(path, "mine\nother\ntoken CANARY-77aa\n", Secret::Held)) << name;
        EXPECT_EQ(testing::mode_of(file), held) << name;
        // A record is needed only if narrowing changed something; a file that was 0600 from the
        // start has no mode to restore. Where there is one it must not contain either token, and
        // both begin with CANARY.
        if (users != held) {
            EXPECT_EQ(read_file(record).find("CANARY"), std::string::npos) << name;
        }
        // Releasing the secret gives back the recorded mode. The record goes with its last entry,
        // which the check below confirms.
        ASSERT_TRUE(write_host_file(path, "mine\nother\n", Secret::Released)) << name;
        EXPECT_EQ(testing::mode_of(file), users) << name;
        EXPECT_EQ(read_file(file), "mine\nother\n") << name;
        EXPECT_EQ(fs::is_symlink(path), linked) << name;
        EXPECT_FALSE(fs::exists(record)) << name;
    }
}

TEST(WriteHostFile, NewFilesArePrivateAndTheRecordKeepsOtherValues) {
    const testing::TempDir dir;
    const auto created = dir / "created.json";
    // A file that did not exist has no user's mode to respect, so it starts as 0600 with or
    // without a secret, and no record is made.
    for (const auto secret : {Secret::None, Secret::Held}) {
        ASSERT_TRUE(write_host_file(created, "{}", secret));
        EXPECT_EQ(testing::mode_of(created), 0600u);
        // Removed so that the second round creates a new file too, instead of rewriting the first.
        fs::remove(created);
    }
    EXPECT_FALSE(fs::exists(dir / kReplacedRecord));

    // The mode shares the record with the values replaced in the files beside it.
    const auto path = dir / "config.yaml";
    write_file(path, "a: 1\n");
    ::chmod(path.c_str(), 0644);
    // An entry that belongs to a different file. It must survive both the adding and the removal
    // of the mode for config.yaml.
    const std::string others = "{\n  \"/elsewhere/settings.json\": {\n    \"env/X\": \"mine\"\n  }\n}\n";
    write_file(dir / kReplacedRecord, others);
    ASSERT_TRUE(write_host_file(path, "a: 1\nb: secret\n", Secret::Held));
    auto replaced = read_replaced(dir / kReplacedRecord);
    ASSERT_TRUE(replaced) << replaced.error().text();
    // Taken from the copy in memory, which is why the record is read again after the release.
    EXPECT_EQ(take_replaced(*replaced, "/elsewhere/settings.json"), (json::Value{{"env/X", "mine"}}));
    ASSERT_TRUE(write_host_file(path, "a: 1\n", Secret::Released));
    EXPECT_EQ(testing::mode_of(path), 0644u);
    replaced = read_replaced(dir / kReplacedRecord);
    ASSERT_TRUE(replaced) << replaced.error().text();
    // Only the entry for config.yaml is gone. As another file's entry remains, the record itself
    // must stay.
    EXPECT_EQ(*replaced, *json::parse(others));
}

TEST(WriteJsonAtomic, UnwritableFolderFailsAndKeepsTheOldFile) {
    // Root is needed to change to the unprivileged user further down.
    OSTREL_REQUIRE_ROOT();
    const testing::TempDir dir;
    const auto folder = dir / "locked";
    fs::create_directories(folder);
    const auto path = folder / "settings.json";
    // The modes set next let that user pass through the temp folder and write to the file itself,
    // but not create anything in its folder. A write that truncated the file in place would
    // succeed here, so the expected failure shows that the new contents go through a second file
    // in the folder.
    write_file(path, "{\"old\": true}");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0555);
    ::chmod(path.c_str(), 0666);
    testing::run_as_nobody([&] {
        const auto written = write_json_atomic(path, json::Value{{"new", true}});
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().text().starts_with("io error in atomic_write " + path.string() + ": "))
            << written.error().text();
        EXPECT_EQ(read_file(path), "{\"old\": true}");
    });
    // Read once more after the switch back, even if an assertion ended the lambda early.
    EXPECT_EQ(read_file(path), "{\"old\": true}");
}

TEST(Ledger, ReadsTheFilesListInItsForms) {
    struct Case {
        std::string text;
        std::vector<std::string> files;
    };
    // Unknown keys are ignored and a missing list is empty. The array form goes by position: in
    // `[["x/y.json"]]` the first element is the list of files, and `[]` has none.
    const std::vector<Case> cases = {
        {R"({"files": ["a", "b"], "other": 1})", {"a", "b"}},
        {"{}", {}},
        {"[]", {}},
        {R"([["x/y.json"]])", {"x/y.json"}},
    };
    for (const auto& c : cases) {
        auto ledger = parse_ledger(c.text);
        ASSERT_TRUE(ledger) << c.text << ": " << ledger.error().message;
        EXPECT_EQ(ledger->files, c.files) << c.text;
    }
    // Unlike the settings reader, where the last value wins, a repeated `files` key is an error,
    // even when both lists are empty.
    EXPECT_EQ(parse_ledger(R"({"files": [], "files": []})").error().message, "duplicate field `files`");
    EXPECT_EQ(ledger_text(Ledger{{"a", "themes/t.json"}}), "{\n  \"files\": [\n    \"a\",\n    \"themes/t.json\"\n  ]\n}");
}

TEST(ThemeName, OnlyJsonFilesDirectlyUnderThemes) {
    // The name is the file name without its extension. The folder has to be `themes` at the very
    // start of the path, and `themes/.json` gives nothing because no name is left.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"themes/night.json", "night"}, {"themes/night.yaml", std::nullopt}, {"night.json", std::nullopt},
        {"other/themes/x.json", std::nullopt}, {"themes/.json", std::nullopt},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(theme_name(path), name) << path;
}

TEST(PrepareStagingDir, FreshStagingBesideTheMetadataFolder) {
    const testing::TempDir dir;
    const auto env = home_env(dir);
    const auto state = dir / "state" / std::string(brand::current().brand_dir);
    // Left over from an earlier run. Old files in staging must not mix with the new set, so the
    // folder has to come back empty.
    fs::create_directories(state / "staging" / "old");
    write_file(state / "staging" / "old" / "leftover.txt", "x");
    auto dirs = prepare_staging_dir(dir / "org" / "plugins", env);
    ASSERT_TRUE(dirs) << dirs.error().text();
    EXPECT_EQ(dirs->metadata, state / "metadata");
    EXPECT_EQ(dirs->staging, state / "staging");
    // The target folder is created along with the others, so a caller can rely on all of them
    // existing.
    EXPECT_TRUE(fs::is_directory(dir / "org" / "plugins"));
    EXPECT_TRUE(fs::is_directory(dirs->metadata));
    EXPECT_TRUE(testing::names_in(dirs->staging).empty());

    // A plain file where a parent folder is needed makes the creation fail.
    write_file(dir / "plain", "not a folder");
    auto blocked = prepare_staging_dir(dir / "plain" / "plugins", env);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().text().starts_with("io error in create " + (dir / "plain" / "plugins").string() + ": "))
        << blocked.error().text();

    // With no variables at all there is no state folder to derive the paths from, and this is
    // reported as an error rather than replaced by a guess.
    const platform::Environment nowhere{{}};
    auto unresolved = prepare_staging_dir(dir / "org", nowhere);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().text(), "io error in resolve ostrel metadata dir: no LOCALAPPDATA / state dir resolvable");
}

TEST(ProfileInputs, ProtocolsHeaderAndOverrides) {
    ProfileInputs inputs;
    inputs.base_url = "http://127.0.0.1:48217";
    inputs.secret = "s3cret-canary";
    // Two kinds of override: a list with protocols for Codex and an empty one for OpenCode. An
    // empty list is not the same as having no entry.
    inputs.overrides = {{HostKind::Codex, {ModelProtocol::OpenAi, ModelProtocol::Gemini}}, {HostKind::OpenCode, {}}};
    struct Case {
        HostKind kind;
        std::optional<std::string> header;
        bool overridden;
    };
    // Without an entry a kind falls back to its own default. Codex gets its list joined by a comma
    // in the given order. The empty list of OpenCode yields no header at all, yet still counts as
    // overridden.
    const std::vector<Case> cases = {
        {HostKind::ClaudeDesktop, "claude", false},
        {HostKind::ClaudeCode, "claude", false},
        {HostKind::Hermes, "openai", false},
        {HostKind::Codex, "openai,gemini", true},
        {HostKind::OpenCode, std::nullopt, true},
    };
    for (const auto& c : cases) {
        const auto rendered = render_inputs_for(inputs, c.kind);
        const auto header = rendered.extra_headers.find("x-inference-protocol");
        EXPECT_EQ(header == rendered.extra_headers.end() ? std::nullopt : std::optional(header->second), c.header)
            << models::host_kind::id(c.kind);
        EXPECT_EQ(rendered.protocols_overridden, c.overridden);
        EXPECT_EQ(rendered.base_url, "http://127.0.0.1:48217");
        // The host gets a token derived from the secret and its kind, not the secret itself.
        EXPECT_EQ(rendered.api_key, proxy::scoped_token::host_token("s3cret-canary", c.kind));
        // No gateway profile was set, so all that would come from it stays empty.
        EXPECT_TRUE(rendered.models.empty());
        EXPECT_FALSE(rendered.default_model);
        EXPECT_TRUE(rendered.providers.empty());
        EXPECT_FALSE(rendered.tool_policies);
    }
}

TEST(ProfileInputs, ModelsFollowTheProvidersOfTheKindsProtocols) {
    ProfileInputs inputs;
    inputs.secret = "s";
    OstrelProfileResponse profile;
    // No provider lists `orphan`, so it must not reach any of the hosts below.
    profile.models = {"sonnet", "gpt", "gemini-pro", "orphan"};
    profile.default_model = "sonnet";
    profile.organization_uuid = "org-1";
    profile.providers = {{.name = "a", .credential = "a", .clients = {ModelProtocol::Claude}, .configured = true,
                          .models = {"sonnet"}, .config_issue = {}, .display_name = {}, .personal_key = false},
                         {.name = "o", .credential = "o", .clients = {ModelProtocol::OpenAi, ModelProtocol::Gemini},
                          .configured = true, .models = {"gpt", "gemini-pro"}, .config_issue = {}, .display_name = {},
                          .personal_key = false}};
    inputs.profile = profile;
    // An empty override leaves Codex without a protocol, so no provider matches and its model list
    // is empty.
    inputs.overrides = {{HostKind::Codex, {}}};
    EXPECT_EQ(render_inputs_for(inputs, HostKind::ClaudeDesktop).models, (std::vector<std::string>{"sonnet"}));
    // Hermes speaks OpenAi, which matches the second provider as a whole, so gemini-pro comes
    // along with gpt. The filter applies to the models alone: the default stays `sonnet`, though
    // it is not in that list, and both providers are passed on.
    const auto hermes = render_inputs_for(inputs, HostKind::Hermes);
    EXPECT_EQ(hermes.models, (std::vector<std::string>{"gpt", "gemini-pro"}));
    EXPECT_EQ(hermes.default_model, "sonnet");
    EXPECT_EQ(hermes.organization_id, "org-1");
    EXPECT_EQ(hermes.providers.size(), 2u);
    EXPECT_TRUE(render_inputs_for(inputs, HostKind::Codex).models.empty());
}

TEST(PartitionModels, GroupsIdsAndListedNames) {
    using P = ModelProtocol;
    const std::vector<ProfileModel> models = {
        {"g1", "group", {P::Claude}, {"m1", "m2"}, std::nullopt, true, true},
        {"g2", "group2", {P::Claude}, {"m2", "m3"}, std::nullopt, true, true},
        {"a", "alpha", {P::Claude}, {}, "Alpha", false, true},
        {"b", "alpha", {P::Claude, P::OpenAi}, {}, std::nullopt, false, true},
        {"c", "hidden", {P::Claude}, {}, std::nullopt, false, false},
        {"d", "openai-only", {P::OpenAi}, {}, std::nullopt, false, true},
        {"e", "empty-group", {P::Claude}, {}, std::nullopt, true, true},
    };
    const std::vector<P> claude = {P::Claude};
    // Groups give their members, with the shared m2 listed once, but not their own ids; the empty
    // group adds nothing. Single models give their ids, even the hidden `c`, whose name is left
    // out. `b` repeats the name of `a` and adds no second one, so "Alpha" stands alone.
    const auto part = partition_models(models, claude);
    EXPECT_EQ(part.member_names, (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(part.ids, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(part.names, (std::vector<std::string>{"Alpha"}));
    EXPECT_TRUE(part.has_members);
    const std::vector<P> openai = {P::OpenAi};
    // For OpenAi only `b` and `d` match. No group does, so there are no members.
    const auto other = partition_models(models, openai);
    EXPECT_EQ(other.ids, (std::vector<std::string>{"b", "d"}));
    EXPECT_FALSE(other.has_members);
}

TEST(ProfileInputs, GatheredWithoutMintingOrRegistry) {
    const testing::TempDir dir;
    const auto env = home_env(dir);
    // The endpoint carries no secret, so it has to be read from disk.
    const proxy::handle::LoopbackEndpoint endpoint{.port = 41000, .secret = std::nullopt, .confirmed = false};
    auto missing = profile_inputs(endpoint, nullptr, {}, env);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "loopback secret: loopback secret unavailable; proxy has not been started");
    // Gathering inputs must not create a key as a side effect: with none on disk the call fails
    // and leaves none behind.
    EXPECT_FALSE(fs::exists(*proxy::secret::loopback_key_path(env)));

    // Creates the key that the same call, made again below, now finds.
    const auto secret = proxy::secret::load_or_mint(env);
    ASSERT_TRUE(secret);
    auto inputs = profile_inputs(endpoint, nullptr, {}, env);
    ASSERT_TRUE(inputs) << inputs.error().text();
    EXPECT_EQ(inputs->base_url, "http://127.0.0.1:41000");
    EXPECT_EQ(inputs->secret, *secret);
    // Unset means that the policies could not be computed, which differs from the empty list
    // further down.
    EXPECT_FALSE(inputs->tool_policies);
    EXPECT_FALSE(inputs->profile);

    // Once the registry cache exists the policies are computed: an empty registry gives an empty list.
    const auto metadata = *basedirs::metadata_dir(env);
    fs::create_directories(metadata);
    write_file(metadata / std::string(mcp_registry::kCacheFileName), "{}");
    inputs = profile_inputs(endpoint, nullptr, {}, env);
    ASSERT_TRUE(inputs) << inputs.error().text();
    ASSERT_TRUE(inputs->tool_policies);
    EXPECT_TRUE(inputs->tool_policies->empty());
    EXPECT_EQ(loopback_mcp_url(endpoint, "docs"), "http://127.0.0.1:41000/mcp/docs");
    // With no secret passed in, the one on disk is used. The next two calls pass "k", and that
    // takes precedence over the stored one.
    EXPECT_EQ(*secret_fingerprint(std::nullopt, env), proxy::secret::fingerprint(*secret));
    EXPECT_EQ(*host_bearer_header("k", HostKind::Hermes, env), "Bearer " + proxy::scoped_token::host_token("k", HostKind::Hermes));
    EXPECT_EQ(*hook_bearer_header("k", "plug", env), "Bearer " + proxy::scoped_token::hook_token("k", "plug"));
}

TEST(ProfileInputs, BearerHelpersMintWhenNoSecretExists) {
    const testing::TempDir dir;
    const auto env = home_env(dir);
    // Must come before the bearer call: asking for a fingerprint finds no secret and gives
    // nothing, while asking for a bearer header creates one.
    EXPECT_FALSE(secret_fingerprint(std::nullopt, env));
    const auto bearer = secret_bearer_header(std::nullopt, env);
    ASSERT_TRUE(bearer) << bearer.error().text();
    // The new secret was also stored, so later calls give the same header.
    EXPECT_EQ(*bearer, "Bearer " + *proxy::secret::load_existing(env));
}

TEST(WriteProfileFile, PrivateFilesWithFreshNamesInThePrivateRuntimeFolder) {
    const testing::TempDir dir;
    const auto env = home_env(dir);
    // Both calls share prefix and extension, so only the generated part can keep the second from
    // overwriting the first.
    const auto first = write_profile_file(kCodexProfilePrefix, ".toml", "token = 1\n", env);
    const auto second = write_profile_file(kCodexProfilePrefix, ".toml", "token = 2\n", env);
    ASSERT_TRUE(first && second);
    const auto folder = dir / "run" / std::string(brand::current().brand_dir);
    EXPECT_EQ(first->parent_path(), folder);
    EXPECT_NE(*first, *second);
    const auto name = first->filename().string();
    EXPECT_TRUE(name.starts_with("codex-ostrel-managed_config-") && name.ends_with(".toml")) << name;
    // The generated part has 36 characters, the length of a UUID in text form, and `.toml` adds 5.
    EXPECT_EQ(name.size(), std::string("codex-ostrel-managed_config-").size() + 36 + 5);
    // The folder as well as the files must be closed to other users, because a profile can contain
    // a token.
    EXPECT_EQ(testing::mode_of(folder), 0700u);
    EXPECT_EQ(testing::mode_of(*first), 0600u);
    EXPECT_EQ(read_file(*second), "token = 2\n");
    const auto [payload, profile] = new_profile_uuids();
    EXPECT_NE(payload, profile);
}

}  // namespace
}  // namespace ostrel::integration::reapply
