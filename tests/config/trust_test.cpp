/*
 * Checks how a signing key gets pinned to a gateway, from a single string up to the configuration
 * in force. The first tests take gateway normalisation, record creation and the JSON machine value
 * one at a time and compare full error texts. The selection tests write policy values through
 * Hives, parse a TOML configuration and ask trust_for_gateway which pin counts. The last test goes
 * through effective_trust and effective_pin, which find the configuration file by an environment
 * variable.
 */
#include "config/trust.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "brand.hpp"
#include "config/file.hpp"
#include "config/store/windows_registry.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::config::trust {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;
namespace reg = store::windows_registry;

// RFC 8032's first test public key, and a second valid key.
constexpr std::string_view kKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
constexpr std::string_view kOtherKey = "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=";
// 32 bytes whose y coordinate (2) has no x on the curve.
constexpr std::string_view kNotAPoint = "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
// The identity point: small order, but it does decode.
constexpr std::string_view kIdentity = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
// Padded to 44 characters like a real key, so only the decoded size gives it away.
constexpr std::string_view kShort = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";  // 31 bytes

constexpr std::string_view kShape =
    "signing trust requires an HTTP(S) gateway base URL without credentials, query or fragment";

// Wraps a reason in the sentence that a refused machine value is reported with, so the tables
// below need only name the reason.
std::string invalid_policy(std::string_view inner) {
    return fmt::format("managed signing trust is invalid: {}; configure manifestTrust with gateway, key and source",
                       inner);
}

TEST(NormalizeGatewayUrl, GivesTheCanonicalBaseUrl) {
    // In the second pair scheme and host go to lower case, port 443 is dropped as the default of
    // https, and so is the final slash; 8443 stays because it is no default. Dot segments are
    // resolved, so /a/../b/ becomes /b, and %7e is decoded since ~ needs no escape. An empty user
    // part before @ is dropped, and white space around the text is trimmed.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"https://gw.example.com", "https://gw.example.com"},
        {"HTTPS://GW.Example.COM:443/", "https://gw.example.com"},
        {"http://gw.example.com:80/api/", "http://gw.example.com/api"},
        {"https://gw.example.com:8443/api//", "https://gw.example.com:8443/api"},
        {"https://gw.example.com/a/../b/", "https://gw.example.com/b"},
        {"https://gw.example.com/%7euser", "https://gw.example.com/~user"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"http://@gw.example.com/", "http://gw.example.com"},
        {"  https://gw.example.com/\n", "https://gw.example.com"},
    };
    for (const auto& [text, canonical] : cases) {
        SCOPED_TRACE(text);
        const auto url = normalize_gateway_url(text);
        ASSERT_TRUE(url) << url.error().text();
        EXPECT_EQ(*url, canonical);
    }
}

TEST(NormalizeGatewayUrl, RefusesWhatIsNoPlainHttpBase) {
    // The rows with kShape parse but break a rule: a password without a user still counts as
    // credentials, and a bare ? as a query. The others fail in the parser; a host without a scheme
    // is read as a relative URL, and 65536 is one above the highest port.
    const std::pair<std::string_view, std::string> cases[] = {
        {"ftp://gw.example.com", std::string(kShape)},
        {"https://user@gw.example.com", std::string(kShape)},
        {"https://:secret@gw.example.com", std::string(kShape)},
        {"https://gw.example.com/?tenant=1", std::string(kShape)},
        {"https://gw.example.com/?", std::string(kShape)},
        {"https://gw.example.com/#top", std::string(kShape)},
        {"file:///etc/gateway", std::string(kShape)},
        {"mailto:ops@gw.example.com", std::string(kShape)},
        {"gw.example.com", "signing trust gateway is not a URL: relative URL without a base"},
        {"", "signing trust gateway is not a URL: relative URL without a base"},
        {"https://", "signing trust gateway is not a URL: empty host"},
        {"https://gw.example.com:65536", "signing trust gateway is not a URL: invalid port number"},
        {"https://gw example.com", "signing trust gateway is not a URL: invalid URL syntax"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        const auto url = normalize_gateway_url(text);
        ASSERT_FALSE(url) << *url;
        EXPECT_EQ(url.error().text(), error);
    }
}

TEST(TrustRecordCreate, ChecksTheKeyThenTheGateway) {
    const auto record = TrustRecord::create("HTTPS://GW.example.com/", kKey, PinSource::Operator);
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ(*record, (TrustRecord{"https://gw.example.com", std::string(kKey), PinSource::Operator}));

    // The checks run in this order: base64, decoded length, curve point, gateway. Without its
    // final = the key has 43 characters, no multiple of 4; 44 times A has no padding and so
    // decodes to 44 / 4 * 3 = 33 bytes. A bad character is reported ahead of a bad length:
    // notbase64! has 10 characters, yet the error names the ! at offset 9.
    const std::tuple<std::string_view, std::string_view, std::string> refused[] = {
        {"https://gw", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo",
         "signing trust key is not base64: invalid length 43, expected a multiple of 4 characters with \"=\" padding"},
        {"https://gw", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
         "signing trust key is not base64: invalid character `_` at offset 13"},
        {"https://gw", kShort, "signing trust key decodes to 31 bytes; an Ed25519 public key is 32"},
        {"https://gw", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
         "signing trust key decodes to 33 bytes; an Ed25519 public key is 32"},
        {"https://gw", kNotAPoint,
         "signing trust key is not a valid Ed25519 public key: the bytes do not decode to a point of the curve"},
        // The key is checked before the gateway.
        {"ftp://gw", "notbase64!", "signing trust key is not base64: invalid character `!` at offset 9"},
        {"ftp://gw", kKey, std::string(kShape)},
    };
    for (const auto& [gateway, key, error] : refused) {
        SCOPED_TRACE(key);
        const auto r = TrustRecord::create(gateway, key, PinSource::Policy);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), error);
    }
    EXPECT_TRUE(TrustRecord::create("https://gw", kIdentity, PinSource::Policy));
}

TEST(TrustRecordSerialize, WritesTheMachineValueThatReadsBack) {
    const auto record = TrustRecord::create("https://GW.example.com/", kKey, PinSource::Policy).value();
    const auto text = record.serialize();
    ASSERT_TRUE(text) << text.error().text();
    // Doubled braces are fmt's escape for single ones. Reading the text back gives an equal record
    // because the gateway is already canonical and the source is Policy, which parse_policy_record
    // sets whatever the text says.
    EXPECT_EQ(*text, fmt::format(R"({{"gateway":"https://gw.example.com","key":"{}","source":"policy"}})", kKey));
    EXPECT_EQ(parse_policy_record(*text).value(), record);

    const TrustRecord broken{"https://gw.example.com", "\xff", PinSource::Policy};
    EXPECT_EQ(broken.serialize().error().text(), "signing trust record cannot be encoded: key is not valid UTF-8");
}

TEST(ParsePolicyRecord, ReadsTheMachineValue) {
    // The text says operator but the record comes out as Policy: a value from the policy store
    // belongs to the policy, whoever it names. The gateway is normalised on the way in, and the
    // unknown field note is skipped.
    const auto record =
        parse_policy_record(fmt::format(R"({{"gateway": "https://GW.example.com:443/", "key": "{}",
                                            "source": "operator", "note": "ignored"}})",
                                        kKey));
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ(*record, (TrustRecord{"https://gw.example.com", std::string(kKey), PinSource::Policy}));

    // The key is left for the use of the pin to check.
    EXPECT_TRUE(parse_policy_record(R"(["https://gw", "short", "policy"])"));

    // Source is required and must be one of the two known words, even though its value is
    // overridden. A field given twice is refused rather than the last one winning.
    const std::pair<std::string_view, std::string> refused[] = {
        {R"({"gateway": "https://gw", "key": "k"})", invalid_policy("missing field `source`")},
        {R"({"gateway": "https://gw", "key": "k", "key": "j", "source": "policy"})", invalid_policy("duplicate field `key`")},
        {R"({"gateway": "https://gw", "key": "k", "source": "admin"})",
         invalid_policy("unknown variant `admin`, expected `policy` or `operator`")},
        {R"({"gateway": "gw", "key": "k", "source": "policy"})",
         invalid_policy("signing trust gateway is not a URL: relative URL without a base")},
        {R"("https://gw")", invalid_policy("invalid type: string \"https://gw\", expected struct TrustRecord")},
    };
    for (const auto& [text, error] : refused) {
        SCOPED_TRACE(text);
        const auto r = parse_policy_record(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), error);
    }
    const auto not_json = parse_policy_record("gateway=https://gw");
    ASSERT_FALSE(not_json);
    ASSERT_TRUE(not_json.error().as<TrustError::InvalidPolicy>());
}

// Policy hives in a temporary folder, written by hand as an administrator would.
class Hives {
public:
    store::StoreLayout layout() const { return {dir_ / "machine", dir_ / "user", std::string(kOwnKey)}; }

    // Replaces all the values of the program's key in one hive. Creating the folder is what makes
    // the key exist, and once the machine key exists the user hive is no longer consulted. Only
    // files change, so tests can hold a const Hives.
    void put_values(store::PolicyHive hive, std::string_view json) const {
        const auto root = hive == store::PolicyHive::Machine ? dir_ / "machine" : dir_ / "user";
        const auto folder = reg::key_folder(reg::Hive{hive, root}, kOwnKey);
        fs::create_directories(folder);
        std::ofstream(folder / reg::kValuesFile) << json;
    }
    void put_pin(store::PolicyHive hive, std::string_view gateway, std::string_view key,
                 std::string_view source = "policy") const {
        const json::Value record{{"gateway", gateway}, {"key", key}, {"source", source}};
        // The record is JSON text inside a JSON string, as a REG_SZ value holds text and not an
        // object; hence the two dumps.
        const json::Value values{{"manifestTrust", {{"type", "REG_SZ"}, {"data", record.dump()}}}};
        put_values(hive, values.dump());
    }
    const fs::path& path() const { return dir_.path(); }

private:
    static constexpr std::string_view kOwnKey = "SOFTWARE\\Policies\\nimbrel";
    TempDir dir_;
};

// The text ends inside the table [sync.trust], so a top-level key such as gateway_url has to be
// put in front of it. The arguments are not escaped and must hold no quotes or backslashes.
std::string file_pin(std::string_view gateway, std::string_view key) {
    return fmt::format("[sync.trust]\ngateway = \"{}\"\nkey = \"{}\"\nsource = \"operator\"\n", gateway, key);
}

// from_config tells a pin from the configuration file (true) from one set by policy (false).
SigningTrust pinned(std::string_view key, bool from_config) {
    return SigningTrust{SigningTrust::Pinned{std::string(key), from_config}};
}
const SigningTrust unpinned{SigningTrust::Unpinned{}};

TEST(PinSelection, MachineValueDecidesAloneAndTheFileCountsOnlyForItsGateway) {
    using store::PolicyHive;
    struct Case {
        std::string_view name;
        std::function<void(const Hives&)> policy;
        std::string config;  // TOML
        std::string_view gateway;
        std::variant<SigningTrust, std::string> expected;  // the result or the error text
    };
    // The closures copy the string views, not the text, so the arguments must outlive the cases;
    // here they are literals and constants.
    const auto machine_pin = [](std::string_view gateway, std::string_view key, std::string_view source = "policy") {
        return [=](const Hives& h) { h.put_pin(PolicyHive::Machine, gateway, key, source); };
    };
    const auto machine_values = [](std::string_view json) {
        return [=](const Hives& h) { h.put_values(PolicyHive::Machine, json); };
    };
    // Carries kOtherKey while the valid policy pins carry kKey: a result with kKey shows that the
    // policy won, one with kOtherKey that the file was used.
    const std::string file_a = file_pin("https://a.example", kOtherKey);

    // In the second row the pin's a.example/ and the configured A.example:443/ both normalise to
    // a.example, so the pin applies. A machine value that exists decides even when it fails: a
    // malformed one, one of the wrong registry type or one with a bad key gives an error, and the
    // file's pin is not tried.
    const Case cases[] = {
        {"no pin anywhere", nullptr, "", "https://a.example", unpinned},
        {"machine pin for the configured gateway", machine_pin("https://a.example/", kKey), file_a,
         "https://A.example:443/", pinned(kKey, false)},
        {"machine pin for another gateway hides the file's pin", machine_pin("https://a.example", kKey),
         file_pin("https://b.example", kOtherKey), "https://b.example/",
         SigningTrust{SigningTrust::PinnedElsewhere{
             TrustRecord{"https://a.example", std::string(kKey), PinSource::Policy}, "https://b.example"}}},
        {"a file pin matches the configured gateway in any spelling", nullptr, file_pin("https://a.example", kKey),
         "HTTPS://A.EXAMPLE:443/", pinned(kKey, true)},
        {"a machine value that says operator is still the policy's", machine_pin("https://a.example", kKey, "operator"),
         "", "https://a.example", pinned(kKey, false)},
        {"a machine value that is not JSON blocks the file's pin",
         machine_values(R"({"manifestTrust": {"type": "REG_SZ", "data": "not json"}})"), file_a, "https://a.example",
         invalid_policy(json::parse("not json").error().text())},
        {"a machine value without source blocks the file's pin",
         machine_values(
             R"({"manifestTrust": {"type": "REG_SZ", "data": "{\"gateway\":\"https://a.example\",\"key\":\"k\"}"}})"),
         file_a, "https://a.example", invalid_policy("missing field `source`")},
        {"a machine key without the value is no machine pin, even with a user value",
         [](const Hives& h) {
             // An unrelated value is enough to make the machine key exist. The user hive is then
             // left out, so the file's kOtherKey is the result rather than the kKey below.
             h.put_values(PolicyHive::Machine, R"({"other": {"type": "REG_SZ", "data": "x"}})");
             h.put_pin(PolicyHive::User, "https://a.example", kKey);
         },
         file_a, "https://a.example", pinned(kOtherKey, true)},
        {"without a machine key the user hive's value counts",
         [](const Hives& h) { h.put_pin(PolicyHive::User, "https://a.example", kKey); }, file_a, "https://a.example",
         pinned(kKey, false)},
        {"a machine pin with a short key fails", machine_pin("https://a.example", kShort), file_a, "https://a.example",
         "signing trust key decodes to 31 bytes; an Ed25519 public key is 32"},
        {"a file pin whose key is no point fails", nullptr, file_pin("https://a.example", kNotAPoint),
         "https://a.example",
         "signing trust key is not a valid Ed25519 public key: the bytes do not decode to a point of the curve"},
        {"a configured gateway that cannot anchor trust", nullptr, file_a, "ftp://a.example", std::string(kShape)},
        {"a machine value that is not text", machine_values(R"({"manifestTrust": {"type": "REG_DWORD", "data": 1}})"),
         file_a, "https://a.example", "config store: registry value manifestTrust (type 4) is not REG_SZ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New hives for each case keep one row's policy from reaching the next.
        const Hives hives;
        if (c.policy) c.policy(hives);
        const auto config = Config::parse(c.config);
        ASSERT_TRUE(config) << config.error().text();
        const auto trust = trust_for_gateway(*config, c.gateway, hives.layout());
        if (const auto* expected = std::get_if<SigningTrust>(&c.expected)) {
            ASSERT_TRUE(trust) << trust.error().text();
            EXPECT_EQ(*trust, *expected);
        } else {
            ASSERT_FALSE(trust);
            EXPECT_EQ(trust.error().text(), std::get<std::string>(c.expected));
        }
    }
}

TEST(PinSelection, FilePinForAnotherGatewayWarnsAndIsNotInEffect) {
    const Hives hives;
    testing::LogCapture log;
    const auto config = Config::parse(file_pin("https://old.example/", kKey)).value();
    const auto trust = trust_for_gateway(config, "https://NEW.example", hives.layout());
    ASSERT_TRUE(trust) << trust.error().text();
    EXPECT_EQ(*trust, unpinned);
    const auto events =
        log.with_message("operator pin names another gateway; it is not in effect for the configured gateway");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, obs::Level::Warn);
    EXPECT_EQ(events[0].target, "nimbrel_ostrel::config::trust");
    // Both fields carry canonical URLs: the trailing slash of the pin and the capitals of the
    // configured gateway are gone.
    EXPECT_EQ(events[0].field("pinned_for"), "https://old.example");
    EXPECT_EQ(events[0].field("current"), "https://new.example");
}

TEST(EffectiveTrust, ReadsTheConfigurationInForce) {
    const Hives hives;
    const auto layout = [&] { return hives.layout(); };
    const auto config_path = hives.path() / "ostrel.toml";
    // The CONFIG variable is the only one set, and it names the file in the temporary folder. Each
    // call below reads that file anew, so rewriting it is enough to change the answer.
    const platform::Environment env(Vars{{brand::env_var("CONFIG"), config_path.string()}});

    // gateway_url must come first: after the [sync.trust] header it would become a key of that
    // table.
    testing::write_file(config_path, "gateway_url = \"https://gw.example/\"\n" + file_pin("https://gw.example", kKey));
    EXPECT_EQ(effective_trust(env, layout()).value(), pinned(kKey, true));
    EXPECT_EQ(effective_pin(env, layout()).value(), std::optional<std::string>(kKey));

    // Without a configured gateway the brand's default is the gateway in force.
    testing::write_file(config_path, file_pin(brand::current().default_gateway_url, kOtherKey));
    EXPECT_EQ(effective_trust(env, layout()).value(), pinned(kOtherKey, true));

    // The file still pins the gateway in force, but the machine value hides it. effective_pin then
    // succeeds with no key, which is different from failing.
    hives.put_pin(store::PolicyHive::Machine, "https://elsewhere.example", kKey);
    EXPECT_TRUE(std::holds_alternative<SigningTrust::PinnedElsewhere>(effective_trust(env, layout()).value().state));
    EXPECT_EQ(effective_pin(env, layout()).value(), std::nullopt);

    testing::write_file(config_path, "gateway_url = \"gateway\"\n");
    // The machine pin is still in place, yet a configuration that does not load fails the lookup.
    const auto broken = effective_trust(env, layout());
    ASSERT_FALSE(broken);
    ASSERT_TRUE(broken.error().as<TrustError::Config>());
    EXPECT_EQ(broken.error().text(),
              config_path.string() + " is not valid TOML: ValidatedUrl: must have a scheme (e.g., 'https://')");
}

}  // namespace
}  // namespace ostrel::config::trust
