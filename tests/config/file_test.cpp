/*
 * Checks how configuration text becomes a Config record and how the file behind it is found and
 * read. The parse tests compare whole records or whole error messages, so a field set by surprise
 * or a changed wording fails. The load tests pass an environment that names a file in a temporary
 * folder, then vary what is at that path: nothing, good text, bad text, a directory, a pipe.
 * Failures fall into two kinds there, Read when no usable text was obtained and Malformed when the
 * text was refused.
 */
#include "config/file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "brand.hpp"
#include "identifiers/uuid.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::config {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;

// value() throws when the text does not parse, so this and uuid below are only for literals known
// to be well formed.
ValidatedUrl url(std::string_view text) { return ValidatedUrl::parse(text).value(); }
boost::uuids::uuid uuid(std::string_view text) { return identifiers::parse_uuid(text).value(); }

// The all-unset record with what `set` fills in.
template <class F>
Config with(F set) {
    // Starts with each section unset, so a case has to name just the fields it expects.
    Config config;
    set(config);
    return config;
}

struct Readable {
    std::string_view name;
    std::string_view toml;
    Config expected;
};

TEST(ConfigParse, ReadsWhatTheFileGives) {
    // An absent section and an empty one are different results: empty text leaves pat unset, while
    // "[pat]" alone gives a PatConfig with no file. The same holds for models, where [] is a list
    // and not a missing value. The organization_uuid of claude is kept as plain text, so
    // "not-a-uuid" is read, unlike the generation of session.
    const Readable cases[] = {
        {"empty text", "", {}},
        {"comments and blank lines only", "# the gateway\n\n   # comes later\n", {}},
        {"every key",
         R"(gateway_url = "https://gw.example.com/"
[pat]
file = "~/token.pat"
[session]
generation = "67e55044-10b1-426f-9247-bb680e5fe0c8"
enabled = true
[sync.trust]
gateway = "https://gw.example.com"
key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="
source = "operator"
[claude]
inference_gateway_base_url = "https://infer.example.com"
auth_scheme = "bearer"
models = ["opus", "sonnet"]
organization_uuid = "not-a-uuid"
[cowork]
session_org_dir = "C:/cowork/org"
[opencode]
managed_dir = "/opt/opencode"
[drive]
enabled = false
)",
         Config{url("https://gw.example.com/"),
                PatConfig{"~/token.pat"},
                SessionConfig{uuid("67e55044-10b1-426f-9247-bb680e5fe0c8"), true},
                SyncConfig{trust::TrustRecord{"https://gw.example.com", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
                                              trust::PinSource::Operator}},
                ClaudeConfig{url("https://infer.example.com"), "bearer", std::vector<std::string>{"opus", "sonnet"},
                             "not-a-uuid"},
                CoworkConfig{"C:/cowork/org"},
                OpenCodeConfig{"/opt/opencode"},
                DriveConfig{false}}},
        {"unknown keys at every level are ignored",
         R"(deployment_organization_uuid = "x"
[openai]
api_key = 5
[gemini.nested]
deep = [1, 2]
[drive]
enabled = true
colour = "blue"
when = 1979-05-27
)",
         with([](Config& c) { c.drive = DriveConfig{true}; })},
        {"an empty model list is a list", "[claude]\nmodels = []\n",
         with([](Config& c) { c.claude.emplace().models.emplace(); })},
        {"an empty table is a set section with nothing in it", "[pat]\n",
         with([](Config& c) { c.pat.emplace(); })},
        {"any UUID form is read", "[session]\ngeneration = \"{67E55044-10B1-426F-9247-BB680E5FE0C8}\"\n",
         with([](Config& c) { c.session.emplace().generation = uuid("67e55044-10b1-426f-9247-bb680e5fe0c8"); })},
        {"a section as an array of its values", "drive = [false]\nsession = [\"67e5504410b1426f9247bb680e5fe0c8\"]\n",
         with([](Config& c) {
             // An array fills the fields by position: generation comes first in session and
             // enabled in drive. The shorter array leaves enabled of session unset. The UUID is
             // given here as 32 digits without hyphens.
             c.session.emplace().generation = uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
             c.drive = DriveConfig{false};
         })},
        {"the trust gateway is kept in canonical form",
         "[sync.trust]\ngateway = \"HTTPS://GW.Example.com:443/api/\"\nkey = \"k\"\nsource = \"policy\"\n",
         with([](Config& c) {
             c.sync = SyncConfig{trust::TrustRecord{"https://gw.example.com/api", "k", trust::PinSource::Policy}};
         })},
        {"the trust record as a sequence", "[sync]\ntrust = [\"http://gw:80\", \"k\", \"operator\"]\n",
         with([](Config& c) { c.sync = SyncConfig{trust::TrustRecord{"http://gw", "k", trust::PinSource::Operator}}; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = Config::parse(c.toml);
        ASSERT_TRUE(config) << config.error().text();
        // Compares the whole record, so a field that should have stayed unset is caught as well.
        EXPECT_EQ(*config, c.expected);
    }
}

TEST(ConfigParse, RefusesTheWholeFileForOneBadValue) {
    // Values are not converted: "yes" and 1 are no booleans, and "Policy" with a capital is no
    // variant. An array with too many elements is refused, as in "drive = [true, 1]" for a section
    // with one field. The trust record is stricter than the sections, since its three fields are
    // required, both as a table and as an array.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"gateway_url = \"gateway\"", "ValidatedUrl: must have a scheme (e.g., 'https://')"},
        {"gateway_url = 8080", "invalid type: integer `8080`, expected a string"},
        {"[claude]\ninference_gateway_base_url = \"https://\"", "ValidatedUrl: URL must have a host component"},
        {"[claude]\nmodels = \"opus\"", "invalid type: string \"opus\", expected a sequence"},
        {"[claude]\nmodels = [\"opus\", 4]", "invalid type: integer `4`, expected a string"},
        {"[drive]\nenabled = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
        {"[session]\ngeneration = \"12\"", "invalid length: expected 32 or 36 characters, found 2"},
        {"[session]\nenabled = 1", "invalid type: integer `1`, expected a boolean"},
        {"pat = \"x\"", "invalid type: string \"x\", expected struct PatConfig"},
        {"session = true", "invalid type: boolean `true`, expected struct SessionConfig"},
        {"sync = 1.5", "invalid type: floating point `1.5`, expected struct SyncConfig"},
        {"claude = 1", "invalid type: integer `1`, expected struct ClaudeConfig"},
        {"cowork = 1", "invalid type: integer `1`, expected struct CoworkConfig"},
        {"opencode = 1", "invalid type: integer `1`, expected struct OpenCodeConfig"},
        {"drive = 1", "invalid type: integer `1`, expected struct DriveConfig"},
        {"drive = 1979-05-27", "invalid type: datetime `1979-05-27`, expected struct DriveConfig"},
        {"[pat]\nfile = 07:32:00", "invalid type: datetime `07:32:00`, expected a string"},
        {"drive = [true, 1]", "invalid length 2, expected fewer elements in array"},
        {"[sync]\ntrust = 5", "invalid type: integer `5`, expected struct TrustRecord"},
        {"[sync.trust]\ngateway = \"https://gw\"\nkey = \"k\"", "missing field `source`"},
        {"[sync.trust]\nkey = \"k\"\nsource = \"policy\"", "missing field `gateway`"},
        {"[sync.trust]\ngateway = \"https://gw\"\nkey = \"k\"\nsource = \"Policy\"",
         "unknown variant `Policy`, expected `policy` or `operator`"},
        {"[sync.trust]\ngateway = \"ftp://gw\"\nkey = \"k\"\nsource = \"policy\"",
         "signing trust requires an HTTP(S) gateway base URL without credentials, query or fragment"},
        {"[sync.trust]\ngateway = \"gw\"\nkey = \"k\"\nsource = \"policy\"",
         "signing trust gateway is not a URL: relative URL without a base"},
        {"[sync]\ntrust = [\"https://gw\", \"k\"]", "invalid length 2, expected struct TrustRecord with 3 elements"},
    };
    for (const auto& [toml, error] : cases) {
        SCOPED_TRACE(toml);
        const auto config = Config::parse(toml);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().text(), error);
    }
}

TEST(ConfigParse, SyntaxErrorsSayWhere) {
    // Lines and columns count from 1. For the repeated key the position is that of the second
    // value: 11 characters of name and 3 of " = " put the opening quote in column 15.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"gateway_url = \"https://gw\"\ndrive = [true,\n",
         "Error while parsing array: encountered end-of-file (line 2, column 16)"},
        {"gateway_url = \"a\"\ngateway_url = \"b\"\n",
         "Error while parsing key-value pair: cannot redefine existing string 'gateway_url' (line 2, column 15)"},
    };
    for (const auto& [toml, error] : cases) {
        SCOPED_TRACE(toml);
        const auto config = Config::parse(toml);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().text(), error);
    }
    const auto table_twice = Config::parse("[drive]\nenabled = true\n\n[drive]\n");
    ASSERT_FALSE(table_twice);
    EXPECT_TRUE(table_twice.error().text().ends_with("(line 4, column 1)")) << table_twice.error().text();
}

class ConfigLoad : public ::testing::Test {
protected:
    platform::Environment env_with_file() const {
        // The environment is a map with a single variable, so the tests do not depend on the
        // settings of the account that runs them. The path is passed on whether or not a file
        // exists there.
        return platform::Environment(Vars{{brand::env_var("CONFIG"), path_.string()}});
    }

    TempDir dir_;
    // Initialized from dir_, so the order of these two members matters.
    fs::path path_ = dir_ / "ostrel.toml";
};

TEST_F(ConfigLoad, MissingFileIsTheUnsetRecordAndCreatesNothing) {
    const auto config = Config::load(env_with_file());
    ASSERT_TRUE(config) << config.error().text();
    // A missing file counts as success: the result equals a default record and is no error.
    EXPECT_EQ(*config, Config{});
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ConfigLoad, ReadsTheFileAfreshAtEveryLoad) {
    testing::write_file(path_, "gateway_url = \"https://one.example\"\n");
    EXPECT_EQ(Config::load(env_with_file()).value().gateway_url, url("https://one.example"));
    // The path and environment stay the same and only the content changes, so a result kept from
    // the first load would fail the next check.
    testing::write_file(path_, "gateway_url = \"https://two.example\"\n");
    EXPECT_EQ(Config::load(env_with_file()).value().gateway_url, url("https://two.example"));
}

TEST_F(ConfigLoad, ErrorsNameThePath) {
    // The syntax is fine here and just the value is wrong, yet the error is Malformed too. Its
    // text is the path followed by the message that parse gives.
    testing::write_file(path_, "gateway_url = \"gateway\"\n");
    auto config = Config::load(env_with_file());
    ASSERT_FALSE(config);
    ASSERT_TRUE(config.error().as<ConfigFileError::Malformed>());
    EXPECT_EQ(config.error().text(),
              path_.string() + " is not valid TOML: ValidatedUrl: must have a scheme (e.g., 'https://')");

    // The byte 0xff never occurs in UTF-8, so the text is refused while reading and the error is
    // Read, not Malformed.
    testing::write_file(path_, "gateway_url = \"\xff\"\n");
    config = Config::load(env_with_file());
    ASSERT_FALSE(config);
    ASSERT_TRUE(config.error().as<ConfigFileError::Read>());
    EXPECT_TRUE(config.error().text().starts_with("read " + path_.string() + ": ")) << config.error().text();

    // The file has to go before a directory can take its name.
    fs::remove(path_);
    fs::create_directory(path_);
    config = Config::load(env_with_file());
    ASSERT_FALSE(config);
    ASSERT_TRUE(config.error().as<ConfigFileError::Read>());
}

// Hostile files end in the file's own errors: too deep to read, or no bounded regular file.
TEST_F(ConfigLoad, HostileFilesAreErrorsNotCrashesOrHangs) {
    std::string key = "k";
    // The loop starts at 1 because the first "k" is already there, which makes 100,000 dotted
    // parts, each one level deeper than the last.
    for (int i = 1; i < 100'000; ++i) key += ".k";
    testing::write_file(path_, "gateway_url = \"https://gw.example\"\n" + key + " = 1\n");
    auto config = Config::load(env_with_file());
    ASSERT_FALSE(config);
    ASSERT_TRUE(config.error().as<ConfigFileError::Malformed>());
    // The limit stops the parser long before the end of the key. Each part takes two columns, a
    // letter and a dot, so the dot after the 512th part stands in column 1024.
    EXPECT_EQ(config.error().text(),
              path_.string() + " is not valid TOML: nesting deeper than 512 levels (line 2, column 1024)");

    fs::remove(path_);
    // Opening a pipe without a writer for reading normally blocks, and /dev/zero has no end. Both
    // have to be turned down for their file type before any content is read.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    for (const fs::path& path : {path_, fs::path("/dev/zero")}) {
        config = Config::load(platform::Environment(Vars{{brand::env_var("CONFIG"), path.string()}}));
        ASSERT_FALSE(config);
        ASSERT_TRUE(config.error().as<ConfigFileError::Read>());
        EXPECT_EQ(config.error().text(), "read " + path.string() + ": not a regular file");
    }
}

TEST_F(ConfigLoad, NoPathIsUnresolvable) {
    // CONFIG is not set and a relative HOME is not accepted as a base, so no path can be formed.
    // The error therefore names none.
    const auto config = Config::load(platform::Environment(Vars{{"HOME", "relative"}}));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().text(), "config path unresolvable on this platform");
}

}  // namespace
}  // namespace ostrel::config
