#include "install/mdm/desktop_sync.hpp"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "install/mdm/claude_desktop_emitter.hpp"
#include "install/mdm/spool_writer.hpp"
#include "install/policy_writer/writer_machine.hpp"
#include "install/policy_writer/child.hpp"
#include "proxy/scoped_token.hpp"
#include "proxy/secret.hpp"
#include "support/log_capture.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "sync/registry_refresh.hpp"
#include "sysproc.hpp"

namespace ostrel::install::mdm::sync {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace store = config::store;
using host_sync::HostWarningKind;
using policy_writer::PolicyWriterError;
using Vars = std::map<std::string, std::string, std::less<>>;

// A distinctive text, so that finding it in a log line or an error can only mean that the secret
// leaked.
constexpr std::string_view kSecret = "canary-loopback-secret-abcdefghijklmnopqrstuvw";
// Some expected values below spell this port out as 48311, so a change here has to be made there
// too.
constexpr std::uint16_t kPort = 48311;

// The value a policy should carry as its API key: a token derived from the secret for this one
// host kind, not the secret itself.
std::string desktop_token() { return proxy::scoped_token::host_token(kSecret, models::HostKind::ClaudeDesktop); }

// The writer as the elevated side runs it, in this process: it writes what it is asked into
// the machine hive and answers with the receipt.
class InProcessWriter final : public PolicyWriterPort {
public:
    // The store is held by reference and has to outlive the writer. The answer is fixed at
    // construction, so each probe() of one writer reports the same state.
    InProcessWriter(store::PolicyStore& machine, WriterProbe answer) : machine_(machine), answer_(std::move(answer)) {}

    WriterProbe probe() const override {
        ++probes;
        return answer_;
    }
    std::expected<std::vector<PolicyReceipt>, PolicyWriterError> request_write(
        const DesktopWriterRequest& request) const override {
        // Recorded before the write, so a case can still inspect the request if applying it fails.
        requests.push_back(request);
        // Just two values are written, which is why the receipt expected from this writer lists
        // two names in its brackets. The key is copied from the request as it stands, so a machine
        // hive holding the host token shows that the sync derived it before asking.
        const std::vector<store::PolicyEntry> entries = {
            {"inferenceGatewayBaseUrl", fmt::format("http://127.0.0.1:{}", request.endpoint.port)},
            {"inferenceGatewayApiKey", request.endpoint.secret.value_or("")},
        };
        auto receipt = policy_writer::child::apply_policy_list(machine_, store::PolicyHive::Machine, entries);
        if (!receipt) return std::unexpected(PolicyWriterError{PolicyWriterError::Store{std::move(receipt.error())}});
        return std::vector{*receipt};
    }

    // Both records are mutable because the port's methods are const, yet the cases need to see how
    // often and with what the writer was called.
    mutable int probes = 0;
    mutable std::vector<DesktopWriterRequest> requests;

private:
    store::PolicyStore& machine_;
    WriterProbe answer_;
};

class DesktopSyncTest : public ::testing::Test {
protected:
    // Declared first because the paths below are built from it; it is also destroyed last, after
    // the stores and the runtime that use the folder.
    testing::TempDir dir_;
    // Stands in for the process environment. env() builds a new Environment from this map at each
    // call, so a case that edits it has to do so before it calls desktop_sync().
    Vars vars_ = {{"HOME", (dir_ / "home").string()},
                  {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                  {"XDG_STATE_HOME", (dir_ / "state").string()},
                  {"XDG_DATA_HOME", (dir_ / "data").string()},
                  {brand::env_var("ORG_PLUGINS_SYSTEM"), (dir_ / "org-plugins").string()},
                  // The org-plugins access check asks for the user a root run acts for.
                  {"SUDO_UID", std::to_string(::getuid())}};
    // Both hives are sibling folders here, so a case can reset one with remove_all and no real
    // machine policy is touched.
    store::StoreLayout layout_{dir_ / "machine", dir_ / "user", brand::policy_key()};
    store::RegistryPolicyStore store_{layout_};
    // The Claude key's folder in a hive, as receipts and summaries name it.
    std::string claude_folder(store::PolicyHive hive) const {
        return store_.key_location(hive, store::PolicyKey::Claude);
    }
    // Made on first use: a case that forks must have no other thread.
    std::optional<testing::AsyncRuntime> runtime_;
    // desktop_sync() hands out this same table and not a copy, so servers added or erased here
    // show up in syncs built before or after the change.
    std::shared_ptr<mcp_registry::McpRegistryTable> registry_ = std::make_shared<mcp_registry::McpRegistryTable>();
    std::vector<proxy::mcp_probe::McpServerAuth> probe_results_;
    // When set, the profile refresh fails with this text; when empty, it succeeds without doing
    // anything.
    std::optional<std::string> refresh_error_;
    int probes_ = 0;

    // A sync that is not elevated and writes directly fails if this folder is missing, so it
    // exists by default and the cases about its absence remove it.
    DesktopSyncTest() { fs::create_directories(dir_ / "org-plugins"); }

    platform::Environment env() const { return platform::Environment(vars_); }
    fs::path metadata() const { return *basedirs::metadata_dir(env()); }

    // The result points into the fixture: the store, the writer and the this captured by both
    // callbacks must outlive the sync. The blocking executor is left unset, and run() or
    // run_in_one_thread() fills it in, so do not pass the result to sync_desktop_policy()
    // directly.
    DesktopSync desktop_sync(bool elevated, const PolicyWriterPort* writer = nullptr,
                             store::PolicyStore* policies = nullptr) {
        DesktopSync sync;
        // A case may put in a store of its own, for instance one that refuses writes; values()
        // still reads through store_.
        sync.store = policies ? policies : &store_;
        sync.endpoint = {.port = kPort, .secret = std::string(kSecret)};
        sync.gateway = "https://gateway.example";
        sync.context = {.registry = registry_, .overrides = {}, .env = env(), .layout = layout_};
        sync.elevated = elevated;
        sync.writer = writer;
        sync.refresh_profile = [this]() -> asio::awaitable<std::expected<void, std::string>> {
            if (refresh_error_) co_return std::unexpected(*refresh_error_);
            co_return std::expected<void, std::string>{};
        };
        // Counts the call and returns what the case prepared, so probes_ tells whether the sync
        // asked for a probe at all.
        sync.probe_servers = [this]() -> asio::awaitable<std::vector<proxy::mcp_probe::McpServerAuth>> {
            ++probes_;
            co_return probe_results_;
        };
        return sync;
    }

    // The runtime is kept for later runs in the same case. Taking the sync by value lets the
    // executor be set here without changing the caller's copy.
    std::expected<Warnings, ApplyError> run(DesktopSync sync) {
        if (!runtime_) runtime_.emplace();
        sync.blocking = runtime_->blocking_executor();
        return runtime_->run(sync_desktop_policy(std::move(sync)));
    }

    // The same without starting a thread, for a forked child: the blocking part runs on the
    // one io_context too. None when the sync did not finish.
    static std::optional<std::expected<Warnings, ApplyError>> run_in_one_thread(DesktopSync sync) {
        // The context is local, and run() returns once it has no work left. The handler therefore
        // writes result during that call, while the captured reference is still valid.
        asio::io_context io;
        sync.blocking = io.get_executor();
        std::optional<std::expected<Warnings, ApplyError>> result;
        asio::co_spawn(io, sync_desktop_policy(std::move(sync)),
                       [&](std::exception_ptr, std::expected<Warnings, ApplyError> done) { result = std::move(done); });
        io.run();
        return result;
    }

    // Reads the owned value names alone; a name that is not set is simply missing from the map, so
    // empty() means that none of them is present. A failed read fails the test and also yields an
    // empty map, in which case a later at() throws.
    store::ValueMap values(store::PolicyHive hive) const {
        const std::vector<std::string> names(policy::kOwnedValueNames.begin(), policy::kOwnedValueNames.end());
        auto read = store_.read_values(hive, store::PolicyKey::Claude, names);
        EXPECT_TRUE(read) << read.error().text();
        return read.value_or(store::ValueMap{});
    }

    // By default for another gateway than the configured one: the signed desktop settings are
    // not read.
    void keep_envelope(std::string_view gateway = "https://elsewhere.example",
                       const ostrel::sync::manifest::SignedManifestEnvelope& envelope = {"e30", "c2ln"}) {
        // The record is written for the current env(), so a case that changes vars_ has to do that
        // first if the sync is to find the envelope.
        const auto dir = ostrel::sync::registry_refresh::ensure_metadata_dir(env());
        ASSERT_TRUE(dir);
        ASSERT_TRUE(
            ostrel::sync::registry_refresh::write_envelope_record(*dir, gateway, envelope, std::nullopt));
    }

    // The key also becomes the end of the server's URL. Adding a key again replaces the earlier
    // entry.
    void add_server(const std::string& key, std::map<std::string, ostrel::sync::manifest::ToolPermission> policy) {
        (*registry_)[key] =
            mcp_registry::McpRegistryEntry{"https://mcp.example/" + key, key, std::nullopt, {}, std::move(policy)};
    }
};

// No secret or host token ever reaches a log line.
void expect_no_secret(const testing::LogCapture& logs) {
    // Message and field values are searched for both the raw secret and the token derived from it,
    // since a line could carry either one. Field names are not searched.
    for (const auto& event : logs.events()) {
        EXPECT_EQ(event.message.find(kSecret), std::string::npos) << event.message;
        EXPECT_EQ(event.message.find(desktop_token()), std::string::npos) << event.message;
        for (const auto& [name, value] : event.fields) {
            // A failure prints the field's name, which is enough to find the line without
            // repeating its value.
            EXPECT_EQ(value.find(kSecret), std::string::npos) << name;
            EXPECT_EQ(value.find(desktop_token()), std::string::npos) << name;
        }
    }
}

// The one "policy_writer" warning when one is expected, else none at all.
void expect_writer_warning(const Warnings& warnings, const std::optional<std::string>& expected) {
    // With nothing expected, a warning of another kind fails the case too.
    if (!expected) {
        EXPECT_TRUE(warnings.empty());
        return;
    }
    // An ASSERT, because the lines below index the first warning and must not run on an empty
    // list.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].kind(), HostWarningKind::PolicyWriter);
    EXPECT_EQ(warnings[0].message(), *expected);
}

TEST_F(DesktopSyncTest, ElevatedWritesTheMachineHiveWithoutTheWriterOrOrgPluginsCheck) {
    // With the folder gone, a sync that is not elevated would fail, so success here shows that the
    // elevated path skips the check.
    fs::remove(dir_ / "org-plugins");
    // The writer reports itself available, so a probe count of zero means that it was passed over
    // and not that it was unusable.
    const InProcessWriter writer(store_, {WriterProbe::State::Available, ""});
    testing::LogCapture logs;
    const auto warnings = run(desktop_sync(true, &writer));
    ASSERT_TRUE(warnings) << warnings.error().text();
    EXPECT_TRUE(warnings->empty());
    EXPECT_EQ(writer.probes, 0);

    const auto machine = values(store::PolicyHive::Machine);
    EXPECT_EQ(machine.at("inferenceGatewayBaseUrl"), "http://127.0.0.1:48311");
    EXPECT_EQ(machine.at("inferenceGatewayApiKey"), desktop_token());
    EXPECT_EQ(machine.at("inferenceProvider"), "gateway");
    EXPECT_TRUE(values(store::PolicyHive::User).empty());
    // The home folder did not exist before the run, so the sync itself made the workspace folder.
    EXPECT_TRUE(fs::is_directory(dir_ / "home" / brand::current().workspace_folder));

    const auto enforced = logs.with_message("managed policy enforced on sync");
    ASSERT_EQ(enforced.size(), 1u);
    // The folder is spelled out once here. Other checks build their expected text from
    // claude_folder() and would otherwise agree with whatever location the store returned.
    EXPECT_EQ(claude_folder(store::PolicyHive::Machine), (dir_ / "machine/SOFTWARE/Policies/Claude").string());
    EXPECT_TRUE(enforced[0].field("summary")->starts_with(
        "Written(Machine): " + claude_folder(store::PolicyHive::Machine) + " ["))
        << *enforced[0].field("summary");
    expect_no_secret(logs);
}

// The existing key is compared with this sync's own token after trimming: the same token with a
// space before it and a newline after it counts as equal, while a token derived from
// "another-secret" is reported.
TEST_F(DesktopSyncTest, AMachinePolicyOfAnotherSecretIsReplacedWithANote) {
    struct Case {
        std::string name;
        std::string existing;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"another secret", proxy::scoped_token::host_token("another-secret", models::HostKind::ClaudeDesktop), true},
        {"the same secret, padded", " " + desktop_token() + "\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The hive is not wiped between cases; this write overwrites the key left by the case
        // before, so each run starts from its own existing value.
        const std::vector<store::PolicyEntry> old = {{"inferenceGatewayApiKey", c.existing}};
        ASSERT_TRUE(store_.write_values(store::PolicyHive::Machine, store::PolicyKey::Claude, old));
        // Created after the old policy is written and anew for each case, so the counts below
        // cover a single sync.
        testing::LogCapture logs;
        ASSERT_TRUE(run(desktop_sync(true)));

        const auto warned = logs.with_message("replacing a machine Claude policy written for another ostrel secret");
        const auto summary = *logs.with_message("managed policy enforced on sync").at(0).field("summary");
        // The note identifies the old key by its fingerprint, which lets a user compare keys
        // without the token itself being shown.
        const auto note = fmt::format(
            "; replaced a machine policy carrying another ostrel's secret (fingerprint {}) — any other account's "
            "Claude Desktop on this computer now needs a repair",
            proxy::secret::fingerprint(c.existing));
        if (c.replaced) {
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_EQ(warned[0].field("old_fingerprint"), proxy::secret::fingerprint(c.existing));
            EXPECT_TRUE(summary.ends_with(note)) << summary;
        } else {
            EXPECT_TRUE(warned.empty());
            EXPECT_EQ(summary.find("replaced a machine policy"), std::string::npos) << summary;
        }
        expect_no_secret(logs);
    }
}

// A missing or unregistered writer is passed over silently, while a registered one that cannot
// serve leaves a warning. In both situations the policy goes to the user hive; when the writer
// applies it, it goes to the machine hive and the user hive stays empty.
TEST_F(DesktopSyncTest, NotElevatedTheWriterDecidesWhereThePolicyGoes) {
    struct Case {
        std::string name;
        std::optional<WriterProbe> writer;  // none: not registered
        bool envelope;
        std::optional<std::string> warning;  // the policy_writer warning expected, when any
        bool direct;
    };
    const std::vector<Case> cases = {
        {"no writer", std::nullopt, true, std::nullopt, true},
        {"writer not registered", WriterProbe{WriterProbe::State::NotRegistered, ""}, true, std::nullopt, true},
        {"writer unavailable", WriterProbe{WriterProbe::State::Unavailable, "its stamp is missing"}, true,
         "the elevated policy writer did not apply the policy (the policy writer task is registered but its stamp is "
         "missing); falling back to the write that needs administrator approval",
         true},
        {"no kept envelope", WriterProbe{WriterProbe::State::Available, ""}, false,
         "the elevated policy writer did not apply the policy (the policy writer task is registered but no verified "
         "manifest envelope has been kept yet; sync once first); falling back to the write that needs administrator "
         "approval",
         true},
        {"writer applies it", WriterProbe{WriterProbe::State::Available, ""}, true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three folders are cleared because the cases share one fixture. The "no kept
        // envelope" case follows three that kept one, and the direct cases expect to find an empty
        // machine hive.
        fs::remove_all(dir_ / "machine");
        fs::remove_all(dir_ / "user");
        fs::remove_all(dir_ / "state");
        if (c.envelope) keep_envelope();
        // An optional, so that a case without a writer passes a null pointer, which differs from a
        // writer that answers NotRegistered.
        std::optional<InProcessWriter> writer;
        if (c.writer) writer.emplace(store_, *c.writer);
        testing::LogCapture logs;
        const auto warnings = run(desktop_sync(false, writer ? &*writer : nullptr));
        ASSERT_TRUE(warnings) << warnings.error().text();

        expect_writer_warning(*warnings, c.warning);
        const auto via_writer = logs.with_message("managed policy enforced on sync through the elevated writer");
        if (c.direct) {
            EXPECT_TRUE(via_writer.empty());
            EXPECT_EQ(values(store::PolicyHive::User).at("inferenceGatewayApiKey"), desktop_token());
            EXPECT_TRUE(values(store::PolicyHive::Machine).empty());
        } else {
            ASSERT_EQ(via_writer.size(), 1u);
            // The part in parentheses is the writer's own receipt, and its two names are those
            // InProcessWriter writes.
            EXPECT_EQ(via_writer[0].field("summary"),
                      claude_folder(store::PolicyHive::Machine) +
                          " ← full policy via the elevated writer (Written(Machine): " +
                          claude_folder(store::PolicyHive::Machine) +
                          " [inferenceGatewayBaseUrl, inferenceGatewayApiKey])");
            // The direct write's message is the beginning of the writer's message. with_message()
            // compares the whole text, so this being empty shows that no direct write followed.
            EXPECT_TRUE(logs.with_message("managed policy enforced on sync").empty());
            EXPECT_TRUE(values(store::PolicyHive::User).empty());
            ASSERT_EQ(writer->requests.size(), 1u);
            const auto& request = writer->requests[0];
            EXPECT_EQ(request.endpoint.port, kPort);
            // The request carries the derived host token, so the raw secret does not reach the
            // writer.
            EXPECT_EQ(request.endpoint.secret, desktop_token());
            // The gateway comes from the kept envelope and not from sync.gateway, which names a
            // different host.
            EXPECT_EQ(request.gateway, "https://elsewhere.example");
            EXPECT_EQ(request.requester_sid, sysproc::current_user_sid());
            EXPECT_EQ(request.envelope.signature, "c2ln");
            EXPECT_EQ(request.headers, (std::map<std::string, std::string>{{"x-inference-protocol", "claude"}}));
            EXPECT_EQ(values(store::PolicyHive::Machine).at("inferenceGatewayApiKey"), desktop_token());
        }
        expect_no_secret(logs);
    }
}

// The machine's writer through its spool: a root-owned spool and units in a temporary tree,
// the real writer answering in this process, its machine hive the one this sync writes.
TEST_F(DesktopSyncTest, TheSpoolWriterServesTheSyncOrItsFailureIsAWarning) {
    OSTREL_REQUIRE_ROOT();
    // One signer serves both roles: it signs the kept envelope, and its key is what host.pin()
    // makes the writer trust. Two different signers would make the "served" case fail.
    const testing::ManifestRoutes signer;
    struct Case {
        std::string name;
        std::optional<std::string> stamp;  // none: the writer is not installed
        bool pinned;
        WriterProbe::State state;
        std::optional<std::string> warning;  // the policy_writer warning expected, when any
    };
    // The payload's first server gets a wildcard that allows and one tool that is denied, so the
    // result shows both the expansion and the exception.
    const auto wildcard = testing::edited_payload([](nlohmann::json& payload) {
        payload["managed_mcp_servers"][0]["tool_policy"] = {{"*", "allow"}, {"delete_ticket", "deny"}};
    });
    const auto warning = [](std::string_view error) {
        return fmt::format("the elevated policy writer did not apply the policy ({}); falling back to the write that "
                           "needs administrator approval",
                           error);
    };
    const std::string stamp = testing::WriterMachine::stamp_for(::geteuid());
    // The first two cases stop at the probe, so no request is answered. The third gets an answer,
    // but a refusal, because nothing is pinned. The last one alone ends with the policy in the
    // machine hive.
    const std::vector<Case> cases = {
        {"not installed", std::nullopt, true, WriterProbe::State::NotRegistered, std::nullopt},
        {"another protocol", R"({"ostrel_version":"0.80.0","request_version":2})", true,
         WriterProbe::State::Unavailable,
         warning("the policy writer task is registered but the installed writer (0.80.0) speaks request protocol 2; "
                 "this ostrel speaks 1 — re-run install --apply as root (sudo or pkexec)")},
        {"no trust anchor", stamp, false, WriterProbe::State::Available,
         warning("policy writer result: elevated installation failed after verified steps []: no signing trust anchor "
                 "in the machine policy; the writer refuses an unverifiable manifest")},
        {"served", stamp, true, WriterProbe::State::Available, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "machine");
        fs::remove_all(dir_ / "user");
        // A new machine for each case gives it an empty spool and no stamp or pin from the case
        // before.
        testing::WriterMachine host;
        // The writer is pointed at the fixture's own hives, so values() sees what it writes.
        host.machine.policy = layout_;
        if (c.stamp) host.install(*c.stamp);
        if (c.pinned) host.pin(signer);
        keep_envelope(testing::kWriterGateway,
                      json::read<ostrel::sync::manifest::SignedManifestEnvelope>(signer.envelope(wildcard)).value());
        // Only the catalog the request carries can spell the wildcard out.
        testing::write_file(metadata() / "mcp-tools.json", R"({"acme-tickets": ["close_ticket", "search_tickets"]})");
        const SpoolPolicyWriter writer(host.machine, {std::chrono::milliseconds(5), std::chrono::seconds(30)});
        // Checked before the thread below starts, because that thread waits for a request that is
        // sent only if the writer is available.
        ASSERT_EQ(writer.probe().state, c.state);

        // The answering thread has to be running before run(), which blocks until the sync has its
        // answer or gives up.
        std::optional<std::thread> answering;
        if (c.state == WriterProbe::State::Available)
            answering = testing::answer_when_requested(host.layout.inbox, [&host] { host.run_writer(); });
        testing::LogCapture logs;
        const auto warnings = run(desktop_sync(false, &writer));
        // Joined before the next ASSERT: a failed ASSERT returns from the test, and destroying a
        // thread that is still joinable ends the whole process.
        if (answering) answering->join();
        ASSERT_TRUE(warnings) << warnings.error().text();
        expect_writer_warning(*warnings, c.warning);

        const auto via_writer = logs.with_message("managed policy enforced on sync through the elevated writer");
        // True for the "served" case alone; "no trust anchor" is available but not pinned and has
        // to end in the user hive like the others.
        if (c.pinned && c.state == WriterProbe::State::Available) {
            ASSERT_EQ(via_writer.size(), 1u);
            const auto summary = *via_writer[0].field("summary");
            EXPECT_TRUE(summary.starts_with(claude_folder(store::PolicyHive::Machine) +
                                            " ← full policy via the elevated writer (Written(Machine): " +
                                            claude_folder(store::PolicyHive::Machine) + " ["))
                << summary;
            EXPECT_NE(summary.find("inferenceGatewayApiKey"), std::string::npos) << summary;
            EXPECT_TRUE(logs.with_message("managed policy enforced on sync").empty());
            EXPECT_EQ(values(store::PolicyHive::Machine).at("inferenceGatewayApiKey"), desktop_token());
            EXPECT_EQ(values(store::PolicyHive::Machine).at("inferenceGatewayBaseUrl"), "http://127.0.0.1:48311");
            const auto servers = json::Value::parse(values(store::PolicyHive::Machine).at("managedMcpServers"));
            ASSERT_EQ(servers.size(), 1u) << servers.dump();
            EXPECT_EQ(servers[0]["name"], "acme-tickets");
            // The catalog lists close_ticket and search_tickets, so "*": allow becomes an allow
            // for both. delete_ticket is not in the catalog but has a rule of its own, and its
            // deny is written as "blocked".
            EXPECT_EQ(servers[0]["toolPolicy"],
                      json::Value::parse(
                          R"({"close_ticket": "allow", "delete_ticket": "blocked", "search_tickets": "allow"})"));
            EXPECT_TRUE(values(store::PolicyHive::User).empty());
            // The writer took the request and the requester its result.
            EXPECT_TRUE(testing::names_in(host.layout.inbox).empty());
            EXPECT_TRUE(testing::names_in(host.layout.outbox).empty());
        } else {
            EXPECT_TRUE(via_writer.empty());
            EXPECT_EQ(values(store::PolicyHive::User).at("inferenceGatewayApiKey"), desktop_token());
            EXPECT_FALSE(values(store::PolicyHive::Machine).contains("inferenceGatewayApiKey"));
        }
        expect_no_secret(logs);
    }
}

// An ordinary user's sync: the request is the user's own, the root writer (forked before any
// thread starts) serves it, and the user's process reads the answer and the machine hive back.
TEST_F(DesktopSyncTest, AnOrdinaryUsersSyncIsServedByTheRootWriter) {
    OSTREL_REQUIRE_ROOT();
    const testing::ManifestRoutes signer;
    testing::WriterMachine host;
    host.machine.policy = layout_;
    host.install(testing::kNobody);
    host.pin(signer);
    keep_envelope(testing::kWriterGateway, json::read<ostrel::sync::manifest::SignedManifestEnvelope>(
                                               signer.envelope(testing::kManifestPayload))
                                               .value());
    // The user needs to pass through the temporary folder to reach the ones inside it.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    // These folders become the user's. The machine folder is left out on purpose, so the user's
    // process can read that hive but has to rely on the root writer to change it.
    for (const auto* mine : {"home", "config", "state", "data", "user"}) {
        fs::create_directories(dir_ / mine);
        for (const auto& entry : fs::recursive_directory_iterator(dir_ / mine))
            ASSERT_EQ(::chown(entry.path().c_str(), testing::kNobody, testing::kNobody), 0);
        // The recursive iterator yields what is inside a folder but not the folder itself, so that
        // needs its own chown.
        ASSERT_EQ(::chown((dir_ / mine).c_str(), testing::kNobody, testing::kNobody), 0);
    }
    // This sync runs as the user and not as root on a user's behalf. The variable has to go before
    // desktop_sync() takes its copy of the environment.
    vars_.erase("SUDO_UID");
    const SpoolPolicyWriter writer(host.machine, {std::chrono::milliseconds(5), std::chrono::seconds(30)});

    testing::AnswerProcess root_writer(host.layout.inbox, [&host] { return host.run_writer(); });
    // The body runs in another process, so changes it makes to fixture members are lost here. The
    // checks after it look at files and at the writer's exit code for that reason.
    testing::run_as_nobody([&] {
        // run() would start the runtime's threads; this variant keeps the sync on the child's
        // single thread.
        const auto result = run_in_one_thread(desktop_sync(false, &writer));
        ASSERT_TRUE(result);
        ASSERT_TRUE(*result) << (*result).error().text();
        expect_writer_warning(**result, std::nullopt);
    });
    // A zero exit code shows that the root side finished its work, so the hive and the spool can
    // be inspected after this.
    EXPECT_EQ(root_writer.exit_code(), 0);
    EXPECT_EQ(values(store::PolicyHive::Machine).at("inferenceGatewayApiKey"), desktop_token());
    EXPECT_TRUE(values(store::PolicyHive::User).empty());
    EXPECT_TRUE(testing::names_in(host.layout.inbox).empty());
    EXPECT_TRUE(testing::names_in(host.layout.outbox).empty());
}

TEST_F(DesktopSyncTest, TheToolCatalogIsRefreshedOnlyWithServers) {
    const auto catalog = metadata() / "mcp-tools.json";
    // With an empty registry there is nothing to probe: the sync succeeds, and the catalog file is
    // not created.
    ASSERT_TRUE(run(desktop_sync(true)));
    EXPECT_EQ(probes_, 0);
    EXPECT_FALSE(fs::exists(catalog));

    add_server("docs", {{"*", ostrel::sync::manifest::ToolPermission::Allow}});
    add_server("gone", {{"*", ostrel::sync::manifest::ToolPermission::Allow}});
    fs::create_directories(metadata());
    // The old catalog names a server that was just removed from the registry and one that was
    // never in it. Neither may survive the refresh, which rewrites the file instead of merging
    // into it.
    testing::write_file(catalog, R"({"gone": ["x"], "stale": ["y"]})");
    registry_->erase("gone");
    proxy::mcp_probe::McpServerAuth docs;
    docs.id = "docs";
    docs.state = proxy::mcp_probe::McpAuthState::Authenticated;
    // "search" is listed twice and out of order, so the expected ["fetch", "search"] shows that
    // names are sorted and written once.
    docs.tools = {{"search", std::nullopt}, {"fetch", std::nullopt}, {"search", std::nullopt}};
    proxy::mcp_probe::McpServerAuth failing;
    // A result that timed out adds no entry to the catalog and is not counted in the
    // "authenticated" field, which stays at 1.
    failing.id = "other";
    failing.state = proxy::mcp_probe::McpAuthState::ProbeTimeout;
    probe_results_ = {docs, failing};
    testing::LogCapture logs;
    const auto warnings = run(desktop_sync(true));
    ASSERT_TRUE(warnings) << warnings.error().text();
    EXPECT_TRUE(warnings->empty());
    // The first run in this case made no probe, so a total of one belongs to the second run.
    EXPECT_EQ(probes_, 1);
    EXPECT_EQ(json::Value::parse(testing::read_file(catalog)), json::Value::parse(R"({"docs": ["fetch", "search"]})"));
    const auto refreshed = logs.with_message("mcp tool catalog refreshed for the desktop tool policy");
    ASSERT_EQ(refreshed.size(), 1u);
    EXPECT_EQ(refreshed[0].field("authenticated"), "1");
}

TEST_F(DesktopSyncTest, AFailedCatalogRefreshIsDeletedOrWithholdsThePolicy) {
    // The two servers differ in what they need: "docs" has a wildcard that depends on the catalog,
    // while "tickets" names its tool and can be written without it.
    add_server("docs", {{"*", ostrel::sync::manifest::ToolPermission::Allow}});
    add_server("tickets", {{"list", ostrel::sync::manifest::ToolPermission::Allow}});
    // Probed, but "docs" does not answer: its wildcard cannot be spelled out without the catalog.
    proxy::mcp_probe::McpServerAuth tickets;
    tickets.id = "tickets";
    tickets.state = proxy::mcp_probe::McpAuthState::Authenticated;
    probe_results_ = {tickets};
    const auto catalog = metadata() / "mcp-tools.json";

    // Unreadable but deletable: a warning, and the policy is still written without the
    // wildcard server.
    fs::create_directories(metadata());
    testing::write_file(metadata() / mcp_registry::kCacheFileName, "{}");
    testing::write_file(catalog, "{not json");
    const auto warned = run(desktop_sync(true));
    ASSERT_TRUE(warned) << warned.error().text();
    // A single warning and a successful result: losing the catalog costs the wildcard server its
    // place in the policy but does not stop the sync.
    ASSERT_EQ(warned->size(), 1u);
    EXPECT_EQ((*warned)[0].kind(), HostWarningKind::ToolCatalog);
    EXPECT_TRUE((*warned)[0].message().starts_with("tool catalog not refreshed (parse "));
    EXPECT_TRUE((*warned)[0].message().ends_with(
        "); managed connectors with a wildcard tool policy are withheld until the next successful sync"));
    // The broken file is removed, so a later sync does not trip over it again.
    EXPECT_FALSE(fs::exists(catalog));
    const auto servers = json::Value::parse(values(store::PolicyHive::Machine).at("managedMcpServers"));
    ASSERT_EQ(servers.size(), 1u) << servers.dump();
    EXPECT_EQ(servers[0]["name"], "tickets");
    EXPECT_EQ(servers[0]["toolPolicy"], json::Value::parse(R"({"list": "allow"})"));

    // Neither readable nor deletable: the policy is withheld.
    fs::remove_all(dir_ / "machine");
    // A folder with something in it, at the path where the file belongs, cannot be read as a
    // catalog, and a plain remove refuses it.
    fs::create_directories(catalog / "in-the-way");
    const auto withheld = run(desktop_sync(true));
    ASSERT_FALSE(withheld);
    ASSERT_TRUE(withheld.error().as<ApplyError::Io>());
    EXPECT_TRUE(withheld.error().text().starts_with("io error in tool catalog not refreshed ("));
    EXPECT_NE(withheld.error().text().find(") and could not be invalidated; desktop policy withheld: "),
              std::string::npos)
        << withheld.error().text();
    // The machine folder was wiped before this run, so an empty hive shows that nothing was
    // written once the catalog could not be dealt with.
    EXPECT_TRUE(values(store::PolicyHive::Machine).empty());
}

TEST_F(DesktopSyncTest, DirectWriteFailures) {
    // A values file the file system refuses to write, as for a user without the rights.
    store::RegistryPolicyStore refusing(
        layout_, [](const fs::path&, std::string_view) -> std::expected<void, io::Error> {
            // Refuses regardless of who runs the test, so the denial is seen even under root, whom
            // file permissions would not stop.
            return std::unexpected(io::error(io::ErrorKind::PermissionDenied, "denied"));
        });
    // The expected text is just the beginning of the error, since the rest can list value names or
    // details that are not at issue here.
    struct Case {
        std::string name;
        bool elevated;
        std::function<void()> arrange;
        store::PolicyStore* policies;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a machine policy that differs", false,
         [&] {
             // The sync wants "gateway" for this name, so the machine hive now disagrees with it.
             // A user's sync cannot correct that and has to ask for approval.
             const std::vector<store::PolicyEntry> other = {{"inferenceProvider", "other"}};
             ASSERT_TRUE(store_.write_values(store::PolicyHive::Machine, store::PolicyKey::Claude, other));
         },
         &store_,
         "the Claude Desktop machine policy needs administrator approval: SOFTWARE\\Policies\\Claude in the "
         "machine policy folder holds different values for "},
        {"no rights", false, [] {}, &refusing,
         "the Claude Desktop machine policy needs administrator approval: writing SOFTWARE\\Policies\\Claude under "
         "the user policy folder was denied"},
        {"no rights while elevated", true, [] {}, &refusing, "mdm refresh: "},
        {"org-plugins not provisioned", false, [&] { fs::remove(dir_ / "org-plugins"); }, &store_,
         fmt::format("mdm refresh: {} is not provisioned; run install --apply as root (sudo or pkexec) before using Cowork",
                     (dir_ / "org-plugins").string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "machine");
        fs::remove_all(dir_ / "user");
        fs::create_directories(dir_ / "org-plugins");
        // Has to follow the resets above, which would otherwise undo what the case arranges.
        c.arrange();
        const auto result = run(desktop_sync(c.elevated, nullptr, c.policies));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().text().starts_with(c.expected)) << result.error().text();
        // The first two cases are the ones that raising rights would solve. A denial while already
        // elevated and a missing org-plugins folder are reported as plain "mdm refresh" errors.
        EXPECT_EQ(result.error().as<ApplyError::ElevationRequired>() != nullptr,
                  !c.elevated && c.expected.starts_with("the Claude"));
        // The error text reaches the user, so it is held to the same rule as the log lines.
        EXPECT_EQ(result.error().text().find(kSecret), std::string::npos);
        EXPECT_EQ(result.error().text().find(desktop_token()), std::string::npos);
    }
}

// An ordinary user whose policy folder belongs to someone else: the refusal of the real file
// system becomes the request for approval.
TEST_F(DesktopSyncTest, AnOrdinaryUserRefusedByTheFileSystemNeedsApproval) {
    OSTREL_REQUIRE_ROOT();
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    fs::create_directories(dir_ / "home");
    ASSERT_EQ(::chown((dir_ / "home").c_str(), testing::kNobody, testing::kNobody), 0);
    // Made by root and not handed over like the home folder above, which is what makes the user's
    // write fail.
    fs::create_directories(dir_ / "user");
    vars_.erase("SUDO_UID");

    testing::run_as_nobody([&] {
        // is_elevated() is asked inside the child, after the change of user, so it describes the
        // ordinary user and not the root process that started the test.
        const auto result = run_in_one_thread(desktop_sync(sysproc::is_elevated()));
        ASSERT_TRUE(result);
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().text(),
                  "the Claude Desktop machine policy needs administrator approval: writing SOFTWARE\\Policies\\Claude "
                  "under the user policy folder was denied");
    });
    EXPECT_TRUE(values(store::PolicyHive::User).empty());
}

TEST_F(DesktopSyncTest, AFailedProfileRefreshStopsBeforeAnyWrite) {
    refresh_error_ = "gateway unreachable";
    const auto result = run(desktop_sync(true));
    ASSERT_FALSE(result);
    // The callback's text is kept and prefixed with the step that failed.
    EXPECT_EQ(result.error().text(), "refresh the ostrel profile: gateway unreachable");
    EXPECT_TRUE(values(store::PolicyHive::Machine).empty());
}

TEST_F(DesktopSyncTest, ClearResetsTheManagedServerList) {
    const std::vector<std::string> name = {"managedMcpServers"};
    const std::vector<store::PolicyEntry> user_copy = {{"managedMcpServers", R"([{"name":"docs"}])"}};
    // Seeded so that the first clear has a user value to replace, and the second one a user copy
    // to remove.
    ASSERT_TRUE(store_.write_values(store::PolicyHive::User, store::PolicyKey::Claude, user_copy));

    testing::LogCapture logs;
    ASSERT_TRUE(clear_managed_mcp_servers(store_, false));
    // The value is set to an empty list and not deleted, so the name stays present in the hive.
    EXPECT_EQ(store_.read_values(store::PolicyHive::User, store::PolicyKey::Claude, name),
              (store::ValueMap{{"managedMcpServers", "[]"}}));
    EXPECT_TRUE(store_.read_values(store::PolicyHive::Machine, store::PolicyKey::Claude, name)->empty());
    auto cleared = logs.with_message("managedMcpServers policy cleared");
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0].field("result"), claude_folder(store::PolicyHive::User) + " ← managedMcpServers");

    ASSERT_TRUE(clear_managed_mcp_servers(store_, true));
    EXPECT_EQ(store_.read_values(store::PolicyHive::Machine, store::PolicyKey::Claude, name),
              (store::ValueMap{{"managedMcpServers", "[]"}}));
    // The elevated clear writes the empty list to the machine hive and also drops the user's copy,
    // leaving one place that holds the value.
    EXPECT_TRUE(store_.read_values(store::PolicyHive::User, store::PolicyKey::Claude, name)->empty());
    cleared = logs.with_message("managedMcpServers policy cleared");
    // The capture has been running since before the first clear, so the second line is found at
    // index 1.
    ASSERT_EQ(cleared.size(), 2u);
    EXPECT_EQ(cleared[1].field("result"), claude_folder(store::PolicyHive::Machine) + " ← managedMcpServers");
}

// A user's sync cannot change the machine's server list and must not fail over it.
TEST_F(DesktopSyncTest, ClearAsAUserLeavesAMachineServerListAlone) {
    const std::vector<std::string> name = {"managedMcpServers"};
    const std::vector<store::PolicyEntry> machine_list = {{"managedMcpServers", R"([{"name":"corp"}])"}};
    ASSERT_TRUE(store_.write_values(store::PolicyHive::Machine, store::PolicyKey::Claude, machine_list));
    const std::vector<store::PolicyEntry> user_copy = {{"managedMcpServers", R"([{"name":"docs"}])"}};
    ASSERT_TRUE(store_.write_values(store::PolicyHive::User, store::PolicyKey::Claude, user_copy));

    testing::LogCapture logs;
    // The call succeeds even though the machine list stays: the situation is logged as a warning
    // instead of being returned as an error.
    const auto cleared = clear_managed_mcp_servers(store_, false);
    ASSERT_TRUE(cleared) << cleared.error().text();
    EXPECT_EQ(store_.read_values(store::PolicyHive::Machine, store::PolicyKey::Claude, name),
              (store::ValueMap{{"managedMcpServers", R"([{"name":"corp"}])"}}));
    // The user's copy is removed and not emptied, so the machine hive is left as the one holder of
    // the list.
    EXPECT_TRUE(store_.read_values(store::PolicyHive::User, store::PolicyKey::Claude, name)->empty());
    const auto warned = logs.with_message("managedMcpServers left as the machine policy holds it");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, obs::Level::Warn);
    EXPECT_EQ(warned[0].field("location"), claude_folder(store::PolicyHive::Machine));
    // The usual "cleared" line must be absent, since a list is still in force.
    EXPECT_TRUE(logs.with_message("managedMcpServers policy cleared").empty());
}

TEST_F(DesktopSyncTest, ThePolicyValuesComeFromTheProfileInputsForClaudeDesktop) {
    const proxy::handle::LoopbackEndpoint endpoint{.port = kPort, .secret = std::nullopt};
    const DesktopPolicyContext context{.registry = registry_, .overrides = {}, .env = env(), .layout = layout_};
    // No secret on file yet: one is minted, and the token derives from it.
    const auto lines = desktop_policy_registry_lines(endpoint, context, std::vector<std::string>{"127.0.0.1"});
    ASSERT_TRUE(lines) << lines.error().text();
    // Read after the lines are built, because building them is what creates the secret; loading it
    // earlier would find none.
    const auto minted = proxy::secret::load_existing(env());
    ASSERT_TRUE(minted) << minted.error().text();
    const auto pairs = name_text_pairs(*lines);
    EXPECT_EQ(lookup_pair(pairs, "inferenceGatewayApiKey"),
              proxy::scoped_token::host_token(*minted, models::HostKind::ClaudeDesktop));
    EXPECT_EQ(lookup_pair(pairs, "coworkEgressAllowedHosts"), R"(["127.0.0.1"])");
    EXPECT_EQ(lookup_pair(pairs, "inferenceModels"), R"(["claude-sonnet-5[1m]"])");
    EXPECT_EQ(lookup_pair(pairs, "inferenceCustomHeaders"), R"({"x-inference-protocol":"claude"})");
    // The registry is empty in this case, so the value is left out altogether instead of being
    // written as an empty list.
    EXPECT_EQ(lookup_pair(pairs, "managedMcpServers"), std::nullopt);
}

TEST_F(DesktopSyncTest, TheEmitterServesClaudeDesktopOnly) {
    const ClaudeDesktopEmitter emitter;
    EXPECT_EQ(emitter.id(), "claude-desktop");
    EXPECT_EQ(emitter.kind(), models::HostKind::ClaudeDesktop);
    // Going through the full list of kinds means that a host kind added later is checked here
    // without an edit.
    for (const auto kind : models::host_kind::ALL)
        EXPECT_EQ(emitter.handles(kind), kind == models::HostKind::ClaudeDesktop);
}

}  // namespace
}  // namespace ostrel::install::mdm::sync
