// "personalKeys.list", "personalKeys.set" and "personalKeys.remove" through the command table
// against the test gateway's provider-key routes in a scratch HOME: the list with and without a
// cached gateway profile, a set answering the refreshed list and starting one sync, the
// gateway's refusals, a removal, signed out and an unreachable gateway. A canary key is looked
// for everywhere afterwards and found only in the request the gateway received.
#include "gui/hosts/handlers/personal_keys.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/profile.hpp"
#include "config/profile.hpp"
#include "gui/support/page_harness.hpp"
#include "support/gateway_identity_routes.hpp"
#include "support/gateway_provider_key_routes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::gui {
namespace {

using ipc_runtime::ErrorCode;
using ipc_runtime::ErrorScope;
using ipc_runtime::OstrelError;
using J = json::Value;
using gateway::personal_keys::ProviderCredentialStatus;
using gateway::profile_fetch::ProviderHealth;

// The canary is searched for as a plain substring, so it must not turn up in any text these tests
// expect on the page, in the activity lines, in the log or on disk.
constexpr std::string_view kCanaryApiKey = "sk-personal-canary-7f3a9c";
// One id serves both as the token's "sub" claim and as the user the cached profile is stored
// under, so the signed-in user and the profile's owner are the same.
constexpr std::string_view kKeysUser = "user-keys";

// Builds the whole expected error, with the reason as the only entry of its detail. The tests
// compare complete payloads, so a change in code, message or reason each shows up as a failure.
OstrelError keys_failure(ErrorCode code, std::string message, std::string reason) {
    auto error = OstrelError::of(ErrorScope::Gateway, code, std::move(message));
    error.detail = J{{"reason", std::move(reason)}};
    return error;
}

class PersonalKeys : public testing::PageHarness {
protected:

    // Reads the configuration as it stands at the moment of the call, so a test must configure its
    // gateway first; cache_profile stores the profile under the URL resolved here.
    static std::string gateway_in_force() {
        const auto config = config::profile::load_with_default_gateway().value();
        return config::profile::resolve_gateway(config.gateway_url).value();
    }

    // A cached gateway token naming kKeysUser.
    static void sign_in() { cache_gateway_token(testing::unsigned_jwt({{"sub", kKeysUser}}), 3600); }

    // The signed-in user's cached gateway profile: two endpoints on "anthropic" (one listed
    // twice) and one on "openai".
    static void cache_profile() {
        gateway::profile_fetch::OstrelProfileResponse profile;
        profile.inference_gateway_base_url = "https://inference.example.test";
        profile.auth_scheme = "bearer";
        // Marks every endpoint as open to a personal key; the two arguments are the endpoint's
        // name and the credential it uses, and several endpoints may share one credential.
        const auto provider = [](std::string name, std::string credential) {
            ProviderHealth health;
            health.name = std::move(name);
            health.credential = std::move(credential);
            health.personal_key = true;
            return health;
        };
        // The order and the repeat matter: "gpt" stands between the two anthropic endpoints, and
        // "claude-direct" comes again at the end. The expected list for anthropic is therefore
        // claude-direct, claude-eu, in first-seen order and without the repeat.
        profile.providers = {provider("claude-direct", "anthropic"), provider("gpt", "openai"),
                             provider("claude-eu", "anthropic"), provider("claude-direct", "anthropic")};
        // A failed assertion here leaves only this helper, not the test that called it.
        ASSERT_TRUE(ostrel::auth::profile::store(gateway_in_force(), kKeysUser, profile));
    }

    // Sends one command and runs the harness until the reply with that id is there. Give every
    // request in a test its own id, since the wait ends as soon as reply(id) holds a value and an
    // earlier answer could satisfy it.
    J ask(std::uint64_t id, std::string_view cmd, const J& args = J::object()) {
        send(id, cmd, args);
        EXPECT_TRUE(deliver_until([&] { return reply(id).has_value(); })) << cmd;
        // A missing reply has already failed the check above; the null value lets the caller's
        // comparison fail too instead of reading an empty optional.
        return reply(id).value_or(J());
    }

    // The SyncRequested events posted since the last call.
    long syncs_posted() {
        const auto names = posted();
        return std::count(names.begin(), names.end(), "SyncRequested");
    }

    // Every regular file under the scratch HOME whose bytes hold `needle`.
    std::vector<std::string> files_holding(std::string_view needle) const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
            if (!entry.is_regular_file()) continue;
            // Binary mode keeps the bytes as they lie on disk, so the needle is also found in
            // files that are not text.
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            if (bytes.find(needle) != std::string::npos) found.push_back(entry.path().string());
        }
        return found;
    }

    // Looks through the scripts sent to the page, the activity lines, the captured log with its
    // fields, and the files of the scratch HOME. The capture must have been opened before the
    // commands ran, and this check belongs at the end of a test, when everything has been written.
    void expect_nowhere_but_the_gateway(const testing::LogCapture& capture, std::string_view secret) const {
        for (const auto& script : scripts) EXPECT_EQ(script.find(secret), std::string::npos) << script;
        for (const auto& line : activity_lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        for (const auto& event : capture.events()) {
            EXPECT_EQ(event.message.find(secret), std::string::npos) << event.message;
            for (const auto& [name, shown] : event.fields) EXPECT_EQ(shown.find(secret), std::string::npos) << name;
        }
        // Comparing with an empty vector, rather than asking for emptiness, makes a failure print
        // the paths of the files that hold the secret.
        EXPECT_EQ(files_holding(secret), std::vector<std::string>{});
    }

    // The activity lines of this module.
    std::vector<std::string> key_lines() const {
        // The prefix "personal key" also matches "personal keys changed; ...", so the line
        // announcing the re-sync after a change is part of this list.
        std::vector<std::string> lines;
        for (auto& line : activity_lines())
            if (line.starts_with("personal key")) lines.push_back(std::move(line));
        return lines;
    }

    // A slot without a key.
    static J item(std::string credential, J endpoints) {
        // Has no label, creation time or display name, not even as null: whole objects are
        // compared, so an extra key in the answer would be a mismatch.
        J out = J{{"credential", std::move(credential)}, {"configured", false}};
        out["endpoints"] = std::move(endpoints);
        return out;
    }
};

TEST_F(PersonalKeys, TheListNamesEachCredentialsEndpointsFromTheCachedProfileAndChangesNothing) {
    testing::TestGateway gateway;
    const testing::ProviderKeyRoutes routes(gateway);
    gateway.start();
    configure_signed_gateway(gateway.base_url());
    sign_in();
    const testing::LogCapture capture;

    // Without a cached profile the list still succeeds and names both credentials; only their
    // endpoints are empty.
    EXPECT_EQ(ask(1, "personalKeys.list"),
              emit::reply_payload(J::array({item("anthropic", J::array()), item("openai", J::array())})));
    // The missing profile is logged once for the one list so far. The same count after the second
    // list shows that it found the profile and added no line.
    EXPECT_EQ(capture.with_message("no cached ostrel profile; personal keys list no endpoints").size(), 1u);

    // Stored between two lists of the same session, so the second answer can only be right if the
    // profile is looked up again for each list.
    cache_profile();
    EXPECT_EQ(ask(2, "personalKeys.list"),
              emit::reply_payload(J::array({item("anthropic", J{"claude-direct", "claude-eu"}), item("openai", J{"gpt"})})));
    EXPECT_EQ(capture.with_message("no cached ostrel profile; personal keys list no endpoints").size(), 1u);

    // Two lists made two requests, so the second was not answered from a copy of the first.
    const auto listed = gateway.requests_to("/v1/me/provider-credentials");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].headers.get("authorization"), "Bearer " + testing::unsigned_jwt({{"sub", kKeysUser}}));
    // Reading the list must have no side effects: no sync, no activity line about keys and no
    // error event on the page.
    EXPECT_EQ(syncs_posted(), 0);
    EXPECT_TRUE(key_lines().empty());
    EXPECT_TRUE(page_events("error").empty());
}

TEST_F(PersonalKeys, ARepeatedStatusIsListedOnceAndAnUnreadableCachedProfileListsNoEndpoints) {
    testing::TestGateway gateway;
    gateway.start();
    configure_signed_gateway(gateway.base_url());
    sign_in();
    cache_profile();
    ProviderCredentialStatus anthropic;
    anthropic.credential = "anthropic";
    anthropic.display_name = "Anthropic";
    anthropic.configured = true;
    ProviderCredentialStatus renamed = anthropic;
    renamed.display_name = "Anthropic (EU)";
    // Calls the list builder directly, so that statuses can be repeated at will. Three go in and
    // two come out: the exact copy is dropped, while the one that differs in display name alone
    // stays, although its credential is the same.
    const auto items = hosts::handlers::personal_keys::list_items({anthropic, anthropic, renamed}, {});
    ASSERT_EQ(items.size(), 2u);
    // The dumped text also fixes the order of the keys and shows that a label and a creation time
    // that were never set are left out.
    EXPECT_EQ(items[0].dump(),
              R"({"credential":"anthropic","display_name":"Anthropic","configured":true,"endpoints":["claude-direct","claude-eu"]})");
    EXPECT_EQ(items[1].at("display_name"), "Anthropic (EU)");

    // A lone brace leaves a profile file that exists but cannot be decoded. The earlier
    // cache_profile() put the file there, and the capture is opened only after this write, so it
    // holds just the failing read.
    testing::write_file(*ostrel::auth::profile::profile_path(), "{");
    const testing::LogCapture capture;
    // An undecodable profile is treated like a missing one: the endpoints are empty and the list
    // itself does not fail.
    EXPECT_EQ(hosts::handlers::personal_keys::list_items({anthropic}, {})[0].at("endpoints"), J::array());
    const auto logged = capture.with_message("no cached ostrel profile; personal keys list no endpoints");
    ASSERT_EQ(logged.size(), 1u);
    // The message is the same as for a missing profile; only the error field tells that decoding
    // was what failed.
    EXPECT_TRUE(logged[0].field("error").value_or("").starts_with("decode cached ostrel profile")) << *logged[0].field("error");
}

TEST_F(PersonalKeys, ASetStoresTheKeyAtTheGatewayOnlyAnswersTheWholeListAndStartsOneSync) {
    testing::TestGateway gateway;
    const testing::ProviderKeyRoutes routes(gateway);
    gateway.start();
    configure_signed_gateway(gateway.base_url());
    sign_in();
    cache_profile();
    const testing::LogCapture capture;

    const auto answer =
        ask(1, "personalKeys.set", J{{"credential", "anthropic"}, {"apiKey", kCanaryApiKey}, {"label", "work"}});
    // The creation time is the fixed one of the test routes, which allows an exact comparison. The
    // answer also carries the untouched openai slot, because a set returns the refreshed list and
    // not just the changed entry.
    const J stored{{"credential", "anthropic"},
               {"configured", true},
               {"label", "work"},
               {"created_at", testing::provider_keys_stored_at},
               {"endpoints", {"claude-direct", "claude-eu"}}};
    EXPECT_EQ(answer, emit::reply_payload(J::array({stored, item("openai", J{"gpt"})})));
    EXPECT_EQ(routes.key("anthropic"), std::string(kCanaryApiKey));
    EXPECT_EQ(syncs_posted(), 1);
    // The order is part of the check: the line about verifying comes first, the one about the
    // re-sync follows once the key is stored.
    EXPECT_EQ(key_lines(), (std::vector<std::string>{"personal key: verifying and storing for anthropic",
                                                          "personal keys changed; re-syncing hosts with the new model list"}));

    // The key went out once, in the body of the set, and is nowhere else.
    const auto puts = gateway.requests_to("/v1/me/provider-credentials/anthropic");
    ASSERT_EQ(puts.size(), 1u);
    // The doubled braces are fmt's escape for single ones, so the expected body is a plain JSON
    // object. The page's "apiKey" becomes "api_key" on the way to the gateway.
    EXPECT_EQ(puts[0].body, fmt::format(R"({{"api_key":"{}","label":"work"}})", kCanaryApiKey));
    // Leaves out the PUT, which has to carry the key, and checks the rest, such as the request
    // that refreshes the list after the set.
    for (const auto& request : gateway.requests()) {
        if (request.method == "PUT") continue;
        EXPECT_EQ(request.body.find(kCanaryApiKey), std::string::npos) << request.target;
    }
    expect_nowhere_but_the_gateway(capture, kCanaryApiKey);
}

TEST_F(PersonalKeys, ARefusedSetAnswersItsReasonAndStartsNoSync) {
    struct Refusal {
        unsigned status;
        J body;
        OstrelError expected;
    };
    // Plays a gateway that repeats the submitted key in its error text. The 422 case expects
    // "provider refused key [redacted]", so the key must be cut out before the message reaches the
    // reply, the activity line or the log.
    const std::string echoed = fmt::format("provider refused key {}", kCanaryApiKey);
    // The bodies come in two shapes. A "message" is passed on as the error text; with an "error"
    // code alone the text is made from the status, so 400 with "invalid_body" gives "gateway
    // answered 400". The status decides the error code and the reason.
    const Refusal cases[] = {
        {400, {{"error", "invalid_body"}}, keys_failure(ErrorCode::Unreachable, "gateway answered 400", "unverified")},
        {401, {{"message", "token expired"}}, keys_failure(ErrorCode::Unauthorized, "token expired", "signed_out")},
        {404, {{"error", "not_found"}}, keys_failure(ErrorCode::NotFound, "gateway answered 404", "not_offered")},
        {422, {{"message", echoed}}, keys_failure(ErrorCode::InvalidArgs, "provider refused key [redacted]", "key_rejected")},
        {503, {{"message", "vault sealed"}}, keys_failure(ErrorCode::Internal, "vault sealed", "gateway_error")},
    };
    // One capture spans all the cases, so the search for the canary after the loop covers every
    // refusal at once.
    const testing::LogCapture capture;
    std::uint64_t id = 0;
    for (const auto& refusal : cases) {
        SCOPED_TRACE(refusal.status);
        // A new gateway for each case starts with no recorded requests and answers with that
        // case's status alone, which is why the configuration and the sign-in are repeated inside
        // the loop.
        testing::TestGateway gateway;
        gateway.route_prefix("PUT", "/v1/me/provider-credentials/", [&refusal](const testing::RecordedRequest&) {
            return testing::Response::json(refusal.status, refusal.body);
        });
        gateway.start();
        configure_signed_gateway(gateway.base_url());
        sign_in();

        const auto answer = ask(++id, "personalKeys.set", J{{"credential", "anthropic"}, {"apiKey", kCanaryApiKey}});
        EXPECT_EQ(answer, emit::reply_payload(std::unexpected(refusal.expected)));
        // The page gets the same error twice, as the reply to its request and as an "error" event.
        EXPECT_EQ(page_events("error").back().payload, J(refusal.expected));
        EXPECT_EQ(key_lines().back(), "personal key: " + refusal.expected.message);
        EXPECT_EQ(syncs_posted(), 0);
        // The PUT went to the longer path with the credential in it and is not counted here.
        // Nothing on the list path means that a refused set does not go on to refresh the list.
        EXPECT_TRUE(gateway.requests_to("/v1/me/provider-credentials").empty());
    }
    expect_nowhere_but_the_gateway(capture, kCanaryApiKey);
}

TEST_F(PersonalKeys, ARemovalAnswersTheCredentialAndStartsOneSync) {
    testing::TestGateway gateway;
    const testing::ProviderKeyRoutes routes(gateway);
    gateway.start();
    configure_signed_gateway(gateway.base_url());
    sign_in();
    ASSERT_TRUE(ask(1, "personalKeys.set", J{{"credential", "openai"}, {"apiKey", kCanaryApiKey}}).at("ok").get<bool>());
    // Also uses up the sync caused by the set, so that the count after the removal starts from
    // zero.
    EXPECT_EQ(syncs_posted(), 1);

    // Unlike a set, a removal answers with the credential alone and not with the refreshed list.
    EXPECT_EQ(ask(2, "personalKeys.remove", J{{"credential", "openai"}}),
              emit::reply_payload(J{{"credential", "openai"}}));
    EXPECT_EQ(routes.key("openai"), std::nullopt);
    EXPECT_EQ(syncs_posted(), 1);
    // The set above wrote entries 0 and 1, its verifying line and its re-sync line, so the
    // removal's first line is entry 2.
    EXPECT_EQ(key_lines().at(2), "personal key: removing for openai");

    // Nothing left to remove: the gateway's 404.
    EXPECT_EQ(ask(3, "personalKeys.remove", J{{"credential", "openai"}}),
              emit::reply_payload(std::unexpected(
                  keys_failure(ErrorCode::NotFound, "gateway answered 404", "not_offered"))));
    EXPECT_EQ(syncs_posted(), 0);
}

TEST_F(PersonalKeys, SignedOutOrUnreachableEveryOperationFailsWithoutASync) {
    std::string silent;
    {
        testing::TestGateway gone;
        gone.start();
        // Takes the address of a gateway that really ran and is destroyed at the end of this
        // block, so later requests to it find nobody answering.
        silent = gone.base_url();
    }
    testing::TestGateway gateway;
    const testing::ProviderKeyRoutes routes(gateway);
    gateway.start();
    configure_signed_gateway(gateway.base_url());
    // All three commands must give this one answer while no token is cached; sign_in() is left out
    // on purpose until further down.
    const auto signed_out = emit::reply_payload(std::unexpected(
        keys_failure(ErrorCode::Unauthorized, "Sign in to manage personal keys", "signed_out")));
    EXPECT_EQ(ask(1, "personalKeys.list"), signed_out);
    EXPECT_EQ(ask(2, "personalKeys.set", J{{"credential", "openai"}, {"apiKey", kCanaryApiKey}}), signed_out);
    EXPECT_EQ(ask(3, "personalKeys.remove", J{{"credential", "openai"}}), signed_out);
    // The refusal is made before any request goes out, so the running gateway has seen nothing.
    EXPECT_TRUE(gateway.requests().empty());
    EXPECT_EQ(syncs_posted(), 0);
    EXPECT_EQ(key_lines().back(), "personal key: Sign in to manage personal keys");

    configure_signed_gateway(silent);
    // With a token in place, the failure that follows can only come from the connection and not
    // from the sign-in check.
    sign_in();
    const auto answer = ask(4, "personalKeys.list");
    ASSERT_FALSE(answer.at("ok").get<bool>());
    EXPECT_EQ(answer.at("error").at("code"), "unreachable");
    EXPECT_EQ(answer.at("error").at("detail"), (J{{"reason", "unreachable"}}));
    // Only the start is compared, since the rest is the transport's own wording.
    EXPECT_TRUE(answer.at("error").at("message").get<std::string>().starts_with("gateway request failed: "))
        << answer.dump();
}

TEST_F(PersonalKeys, FailuresOutsideTheGatewayAreGatewayErrors) {
    using hosts::handlers::personal_keys::failure;
    // The text is the kind of error, its context and its cause joined by colons. A failure with no
    // gateway answer behind it becomes Internal with the reason "gateway_error".
    EXPECT_EQ(failure(GuiError{GuiError::Profile{"credential cache", "read cache.json: permission denied"}}),
              keys_failure(ErrorCode::Internal, "profile: credential cache: read cache.json: permission denied",
                           "gateway_error"));
    // An error of the gateway client that carries no HTTP status ends in the same code and reason
    // as the local failure above.
    EXPECT_EQ(failure(GuiError{GuiError::Gateway{gateway::GatewayError::unsafe_path("..")}}),
              keys_failure(ErrorCode::Internal, "refused unsafe path: ..", "gateway_error"));
}

}  // namespace
}  // namespace ostrel::gui
