// The doctor through the dispatcher, with a context over a temporary policy store in a
// temporary HOME/XDG tree, against the test gateway; then `doctor` and `validate` as the built
// executable for their exit codes.
#include "cli/doctor/run.hpp"

#include <sys/wait.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/chain.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "brand_record.hpp"
#include "cli/credential_failure.hpp"
#include "cli/dispatch.hpp"
#include "cli/doctor/local_checks.hpp"
#include "cli/output.hpp"
#include "config/file.hpp"
#include "config/profile.hpp"
#include "config/store/store.hpp"
#include "gateway/auth.hpp"
#include "identifiers/url.hpp"
#include "install/apply/run.hpp"
#include "install/policy_writer/spool.hpp"
#include "integration/enrol/claude_code.hpp"
#include "platform/processes.hpp"
#include "proxy/bind.hpp"
#include "support/build_path.hpp"
#include "support/child_process.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_identity_routes.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/scoped_home.hpp"
#include "support/scratch_home.hpp"
#include "support/stdout_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::cli::doctor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Claude Code's settings as enrolment leaves them for the proxy's first-choice port, with
// `helper` as the credential helper: without them the routing check fails.
void enrol_claude_code(const std::string& helper, const fs::path& settings) {
    // `create_directories` is content with a folder that already exists, so this works on a bare
    // tree as well as on one that has a `.claude` folder.
    fs::create_directories(settings.parent_path());
    // The file is replaced whole. The doubled braces around `ANTHROPIC_BASE_URL` make `env` an
    // object with one member; a single pair of braces would give an array of two strings.
    testing::write_file(settings,
                        nlohmann::ordered_json{{"env", {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:48217"}}},
                                               {"apiKeyHelper", helper}}
                            .dump());
}

// The names of a report's lines, in order.
std::vector<std::string> names(const DoctorReport& report) {
    // Repeated names are kept, so comparing this list with an expected one catches a line that is
    // missing, doubled or out of place.
    std::vector<std::string> out;
    for (const auto& check : report.checks) out.emplace_back(check.name);
    return out;
}

// Returns the first line of that name, or null when the report has none. The pointer leads into
// `report.checks`, so it is good only while the report lives. `*find(report(), ...)` inside one
// EXPECT_EQ works because the temporary report lasts until the comparison is done.
const DoctorCheck* find(const DoctorReport& report, std::string_view name) {
    for (const auto& check : report.checks)
        if (check.name == name) return &check;
    return nullptr;
}

// Runs the doctor inside the test process. Environment variables and the configuration file are
// the inputs, and each `report()` or `dispatch_doctor()` builds a new context, so a test can
// change an input and call again to see the effect. Both helpers also search the text they get for
// secrets, which gives the tests that use them that check without asking for it.
class ProxyPortsDoctorRun : public ::testing::Test {
protected:
    void SetUp() override {
        // No desktop keyring of the machine's user is ever reached.
        home.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
        // The machine-wide folders the checks read and write-probe stay in the test's tree.
        home.set(brand::env_var("ORG_PLUGINS_SYSTEM"), (dir / "machine" / "org-plugins").string());
        home.set(brand::env_var("CLAUDE_CODE_MANAGED_DIR"), (dir / "machine" / "claude-code").string());
        // Which desktop apps are installed is the test's to say, through its own menu entries.
        home.set("XDG_DATA_DIRS", (dir / "machine" / "share").string());
        // The order matters: the gateway must be up with its identity routes before its URL goes
        // into the configuration that the checks will follow.
        gateway.start();
        testing::add_identity_routes(gateway);
        write_config(gateway.base_url());
    }

    // Worked out anew on each call from the environment that `home` has set up, so it names a file
    // in the test's tree and not one of the real user's.
    fs::path config_file() const { return *basedirs::config_file_path(); }
    // Replaces the whole file, so a second call moves the machine to another gateway and leaves
    // nothing of the first configuration behind.
    void write_config(std::string_view gateway_url, std::string_view more = {}) const {
        fs::create_directories(config_file().parent_path());
        testing::write_file(config_file(), fmt::format("gateway_url = \"{}\"\n{}", gateway_url, more));
    }
    // Signing in means just putting the PAT of the account behind `auth` into the environment. A
    // test that leaves this out runs without a credential.
    void sign_in() { home.set(brand::env_var("PAT"), account.pat); }

    // `install` as this process, as the user, with the machine's folders in the test's tree.
    void install_here(const install::InstallOptions& options) {
        // These must be set before the call below, because `machine_from_env()` takes the
        // machine's folders from the environment.
        home.set(brand::env_var("MACHINE_POLICY_DIR"), (dir / "machine" / "policy").string());
        home.set(brand::env_var("MACHINE_DATA_DIR"), (dir / "machine" / "data").string());
        home.set(brand::env_var("SYSTEM_UNIT_DIR"), (dir / "machine" / "units").string());
        const auto installed =
            install::apply::run(options, *context(), {false, install::policy_writer::spool::machine_from_env()});
        // A failed ASSERT leaves only this helper, not the test that called it; the test goes on
        // and its later expectations then fail too.
        ASSERT_TRUE(installed) << installed.error().text();
    }

    // Each call creates a new context over the same `store`. What a context finds at startup is
    // fixed when it is created, so files a test wants noticed there have to be written before this
    // call. EXPECT is used since ASSERT cannot appear in a function that returns a value.
    std::shared_ptr<context::OstrelContext> context() const {
        auto app = context::OstrelContext::create(context::ProxyMode::Attach, store);
        EXPECT_TRUE(app);
        return *app;
    }

    // A gateway token from the real credential chain, which also caches it.
    std::string mint_token(context::OstrelContext& app) const {
        // The configuration is read at this point, so the token belongs to the gateway configured
        // now, not to the one in force when `app` was created.
        const auto config = config::profile::load_with_default_gateway();
        EXPECT_TRUE(config);
        auto minting = auth::bearer_token(*config, "session-1", app.http_client());
        const auto minted = app.block_on(std::move(minting));
        // There are two layers to look at: the outer result comes from `block_on`, the inner one
        // from the credential chain. A token exists only when both hold.
        EXPECT_TRUE(minted && *minted);
        return (*minted)->token;
    }

    // Runs the checks without the dispatcher, so a test can compare single lines as values. The
    // text is rendered here just to be searched for secrets.
    DoctorReport report() const {
        const auto app = context();
        // `app` stays in a local variable until `block_on` has returned, because the pending run
        // was started from a reference to it.
        auto running = run(*app);
        auto done = app->block_on(std::move(running));
        EXPECT_TRUE(done);
        expect_no_secret(doctor_report_text(*done));
        return std::move(*done);
    }

    // The dispatcher's exit code and what it wrote on standard output.
    std::pair<std::uint8_t, std::string> dispatch_doctor() const {
        // The arguments carry the program name first, as in `main`, while the command is also
        // passed on its own. The context is created inside the captured call, so output from its
        // creation would land in the text as well.
        const std::vector<std::string> args{"ostrel", "doctor"};
        auto done = testing::with_stdout_to(dir / "stdout", [&] { return dispatch("doctor", args, context()); });
        expect_no_secret(done.second);
        return done;
    }

    void expect_no_secret(const std::string& text) const {
        // The PAT is matched in full, the others as fixed fragments, so a generated value is
        // caught whatever follows its `gw-` or `hook-secret-`. The reverse holds too: a harmless
        // path or message containing `gw-` would fail these tests.
        for (const std::string_view secret : {std::string_view(account.pat), std::string_view("gw-"),
                                              std::string_view("hook-secret-"), std::string_view("hook-1")})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    }

    // Members are built in the order they are declared, and this order is needed: `home` and
    // `store` take paths from `dir`, and `auth` is given `gateway` and `account`. Destruction runs
    // backwards, so the folder goes last.
    testing::TempDir dir;
    testing::ScopedHome home{dir};
    // One store serves the contexts of a test, so policy state written through one of them is
    // there for the next.
    std::shared_ptr<config::store::RegistryPolicyStore> store = std::make_shared<config::store::RegistryPolicyStore>(
        config::store::StoreLayout{dir / "machine", dir / "user", "SOFTWARE\\Policies\\test"});
    testing::TestGateway gateway;
    testing::AuthAccount account;
    testing::AuthRoutes auth{gateway, account};
};

// Cowork comes with Claude Desktop: its checks run where Claude Desktop is installed, and on a
// machine without it one line says they were skipped.
TEST_F(ProxyPortsDoctorRun, TheCoworkChecksRunOnlyWhereClaudeDesktopIsInstalled) {
    sign_in();
    // The same three names are expected to be absent in the first report and present in the
    // second, so the menu entry written in between is what makes the difference.
    const std::vector<std::string> cowork{"cowork enable", "plugin auto-install", "personal-session sentinel"};
    const auto absent = report();
    // Stops the test with the full report when the line is missing, since the next line
    // dereferences the result.
    ASSERT_TRUE(find(absent, "claude desktop")) << doctor_report_text(absent);
    EXPECT_EQ(*find(absent, "claude desktop"),
              DoctorCheck::ok("claude desktop", "not installed on this machine — the Cowork checks were skipped"));
    for (const auto& name : cowork) EXPECT_FALSE(find(absent, name)) << name;

    // The entry goes into the `applications` folder below the `XDG_DATA_DIRS` value from SetUp,
    // which is where desktop entries are looked up.
    testing::write_file_in(dir / "machine" / "share" / "applications" / "claude.desktop",
                           "[Desktop Entry]\nType=Application\nName=Claude\nExec=/bin/true\n");
    const auto installed = report();
    // The line about skipped checks and the Cowork lines exclude each other: once the app is
    // found, its own line is gone.
    EXPECT_FALSE(find(installed, "claude desktop"));
    for (const auto& name : cowork) EXPECT_TRUE(find(installed, name)) << name;
}

TEST_F(ProxyPortsDoctorRun, ASignedInMachineRunsEveryCheckInOrderAndWarningsExitZero) {
    sign_in();
    // The settings name this process's own helper command and the first-choice port. They have to
    // be in place before the report, or the routing check would turn the result into a failure.
    enrol_claude_code(*integration::enrol::claude_code::own_helper_command(), dir / ".claude" / "settings.json");
    const auto state = *basedirs::state_dir();
    const auto done = report();
    // The comparison is exact, so a new check has to be entered here at its place in the run.
    // `claude desktop` stands where the three Cowork lines would be, as no menu entry exists in
    // this tree.
    EXPECT_EQ(names(done), (std::vector<std::string>{
                               "config file", "credential source", "cached token scope", "install record", "mint JWT",
                               "gateway reachable", "authenticated whoami", "loopback secret", "inference proxy",
                               "claude code settings", "claude code routing", "manifest pubkey pinned",
                               "claude policy hive", "policy writer", "config dir owner", "ostrel version",
                               "org marketplace", "claude desktop", "private files", "ostrel working dir",
                               "org-plugins writable", "credential store", "hook token mint"}));
    // Several lines are warnings, among them `install record` and `hook token mint`, and the
    // report still does not count as failed. Only a Fail line does that.
    EXPECT_FALSE(done.failed) << doctor_report_text(done);
    const auto gw = gateway.base_url();
    // These lines are compared word for word. `cached token scope` can say that no token is cached
    // because it comes before `mint JWT`, which fills the cache; in a second run on the same tree
    // that detail would differ.
    const struct {
        std::string_view name;
        CheckStatus status;
        std::string detail;
    } expected[] = {
        {"config file", CheckStatus::Ok, fmt::format("{} parses cleanly", config_file().string())},
        {"credential source", CheckStatus::Ok, "at least one auth provider is configured (PAT, session, or mTLS)"},
        {"cached token scope", CheckStatus::Ok, "no cached token; the next call mints against the configured gateway"},
        {"install record", CheckStatus::Warn,
         fmt::format("no install record — run `{} install --apply` so host launchers can be checked against a known "
                     "binary",
                     brand::current().app_slug)},
        {"mint JWT", CheckStatus::Ok,
         "auth chain produced a bearer token — see `authenticated whoami` below for whether the gateway actually "
         "accepts it"},
        {"gateway reachable", CheckStatus::Ok, fmt::format("{} responds on /health", gw)},
        {"authenticated whoami", CheckStatus::Ok, "GET /v1/ostrel/whoami returned identity"},
        {"ostrel working dir", CheckStatus::Ok, fmt::format("staging+metadata writable under {}", state.string())},
    };
    // The null check is an ASSERT because the lines after it read through the pointer.
    for (const auto& e : expected) {
        const auto* check = find(done, e.name);
        ASSERT_TRUE(check) << e.name;
        EXPECT_EQ(check->status, e.status) << e.name;
        EXPECT_EQ(check->detail, e.detail) << e.name;
    }
    EXPECT_EQ(find(done, "loopback secret")->status, CheckStatus::Warn);
    EXPECT_EQ(*find(done, "hook token mint"),
              DoctorCheck::warn("hook token mint",
                                "no ostrel OAuth client provisioned yet — provisioning is lazy, on the first plugin hook "
                                "request, not during sync. On the in-memory credential backend a separate process "
                                "legitimately sees none; check `credential store` above."));
    // The working folders exist now, without a probe left in them.
    for (const auto* sub : {"staging", "updates", "metadata"}) {
        EXPECT_TRUE(fs::is_directory(state / sub)) << sub;
        EXPECT_FALSE(fs::exists(state / sub / kWriteProbeName)) << sub;
    }

    // This second run goes through the dispatcher and shows that a report with warnings gives exit
    // code 0.
    const auto [code, text] = dispatch_doctor();
    EXPECT_EQ(code, 0) << text;
    // Names are padded to 28 columns and followed by one space: `config file` has 11 characters,
    // so 18 blanks come before the detail. Being the very start of the text, the line also shows
    // that no startup fault was printed.
    EXPECT_TRUE(text.starts_with(fmt::format("[OK  ] {:<28} {} parses cleanly\n", "config file",
                                             config_file().string())))
        << text;
    EXPECT_NE(text.find("\nsummary: "), std::string::npos) << text;
}

TEST_F(ProxyPortsDoctorRun, TheRecordInstallWroteIsCheckedAgainstThisProcessAndTheGatewayInForce) {
    sign_in();
    const auto first = gateway.base_url();
    // The gateway given in these options is what the install record keeps and what the later
    // comparison uses.
    install::InstallOptions wired_to_first;
    wired_to_first.gateway = identifiers::ValidatedUrl::parse(first).value();
    install_here(wired_to_first);
    // The expected text is put together from the running executable and the brand's version, since
    // the install ran in this same process.
    const auto launched =
        fmt::format("hosts launch {} ({})", platform::current_executable()->string(), brand::current().version);
    EXPECT_EQ(*find(report(), "install record"), DoctorCheck::ok("install record", launched));
    const auto text = dispatch_doctor().second;
    // The newline in front and the newline with a bracket behind pin a complete line that is
    // followed by another check, not just a piece of text somewhere in the report.
    EXPECT_NE(text.find(fmt::format("\n[OK  ] install record               {}\n[", launched)), std::string::npos) << text;

    // A later sign-in to another gateway leaves the hosts wired for the first one.
    testing::TestGateway next;
    next.start();
    testing::add_identity_routes(next);
    // Only the configuration changes here; the record from the install still names `first`, and
    // that mismatch is what produces the warning. Other lines of this report are not looked at.
    write_config(next.base_url());
    EXPECT_EQ(*find(report(), "install record"),
              DoctorCheck::warn("install record", fmt::format("hosts were wired for gateway {} but the configured "
                                                              "gateway is {}",
                                                              first, next.base_url())));
    // An install that named no gateway never warns about one.
    install_here({});
    // The configuration still points at `next`, yet the line is Ok again: the second install
    // replaced the record, and without a gateway in it there is nothing to compare.
    EXPECT_EQ(*find(report(), "install record"), DoctorCheck::ok("install record", launched));
}

TEST_F(ProxyPortsDoctorRun, WithoutACredentialTheGatewayChecksFailAndTheRestStillRuns) {
    // No `sign_in()` comes before this, so the credential chain has no PAT to work with.
    const auto done = report();
    EXPECT_TRUE(done.failed);
    EXPECT_EQ(find(done, "credential source")->status, CheckStatus::Fail);
    const auto* mint = find(done, "mint JWT");
    // The expected wording comes from the same function that words credential failures for the
    // command line, so a change of wording there needs no change here.
    EXPECT_EQ(mint->detail, credential_failure(auth::ChainError{auth::ChainError::NoneSucceeded{}}).message);
    EXPECT_EQ(mint->status, CheckStatus::Fail);
    EXPECT_EQ(*find(done, "authenticated whoami"),
              DoctorCheck::fail("authenticated whoami", "skipped: no bearer token available (see `mint JWT` above)"));
    // The whoami line says it was skipped, and the gateway's own record confirms that no request
    // was sent.
    EXPECT_TRUE(gateway.requests_to("/v1/ostrel/whoami").empty());
    // The health check needs no token, so it passes even though the sign-in lines fail.
    EXPECT_EQ(find(done, "gateway reachable")->status, CheckStatus::Ok);
    EXPECT_TRUE(find(done, "credential store"));
    EXPECT_EQ(dispatch_doctor().first, 11);
}

TEST_F(ProxyPortsDoctorRun, GatewayRefusalsBecomeTheirLines) {
    sign_in();
    // Registering the same method and path again takes the place of the answer that SetUp
    // installed.
    gateway.route("GET", "/v1/ostrel/whoami", [](const testing::RecordedRequest&) {
        return testing::Response::json(401, {{"error", "unauthorized"}});
    });
    gateway.route("GET", "/health", [](const testing::RecordedRequest&) {
        return testing::Response::json(503, {{"error", "maintenance"}});
    });
    const auto done = report();
    // The chain produced a token; the gateway does not accept it.
    EXPECT_EQ(find(done, "mint JWT")->status, CheckStatus::Ok);
    EXPECT_EQ(*find(done, "authenticated whoami"),
              DoctorCheck::fail("authenticated whoami",
                                fmt::format("whoami returned 401 — the PAT is invalid or revoked; mint a new one and "
                                            "re-run `{} login`",
                                            brand::current().app_slug)));
    // Only the URL at the front and the status number are pinned, which leaves the wording between
    // them free to change.
    const auto* reachable = find(done, "gateway reachable");
    EXPECT_EQ(reachable->status, CheckStatus::Fail);
    EXPECT_TRUE(reachable->detail.starts_with(gateway.base_url() + ": ")) << reachable->detail;
    EXPECT_NE(reachable->detail.find("503"), std::string::npos) << reachable->detail;
}

TEST_F(ProxyPortsDoctorRun, AMintTheGatewayCannotServeNowIsTransientAndARefusedPatIsNot) {
    sign_in();
    // A 503 means the gateway cannot answer at the moment, so the detail starts with `transient
    // auth failure: `. A 401 is a verdict on the PAT, so that prefix has to be missing.
    const struct {
        int status;
        bool transient;
    } cases[] = {{503, true}, {401, false}};
    for (const auto& c : cases) {
        // The status is copied into the handler, which then does not depend on the loop variable.
        // The second pass replaces the handler of the first.
        gateway.route("POST", "/v1/auth/ostrel/pat", [status = c.status](const testing::RecordedRequest&) {
            return testing::Response::json(status, {{"error", "no"}});
        });
        const auto done = report();
        const auto* mint = find(done, "mint JWT");
        EXPECT_EQ(mint->status, CheckStatus::Fail) << c.status;
        // Comparing the two booleans tests both directions: the prefix must be there for 503 and
        // must not be there for 401.
        EXPECT_EQ(mint->detail.starts_with("transient auth failure: "), c.transient) << mint->detail;
        EXPECT_NE(mint->detail.find(std::to_string(c.status)), std::string::npos) << mint->detail;
        EXPECT_EQ(*find(done, "authenticated whoami"),
                  DoctorCheck::fail("authenticated whoami", "skipped: no bearer token available (see `mint JWT` above)"));
    }
    // Checked once after the loop, so it covers both passes: neither failed mint was followed by a
    // whoami request.
    EXPECT_TRUE(gateway.requests_to("/v1/ostrel/whoami").empty());
}

TEST_F(ProxyPortsDoctorRun, ATokenCachedForAPreviousGatewayWarns) {
    sign_in();
    // The returned token is not needed; the call is made for the cache entry it leaves, which
    // belongs to the first gateway.
    mint_token(*context());
    const auto first = gateway.base_url();
    testing::TestGateway next;
    next.start();
    write_config(next.base_url());
    const auto config = config::profile::load_with_default_gateway();
    ASSERT_TRUE(config);
    // The check is called directly with just a configuration, so no mint takes place in between
    // that could replace the cached token.
    EXPECT_EQ(check_cached_token_scope(*config),
              DoctorCheck::warn("cached token scope",
                                fmt::format("cached token was minted for {} but the configured gateway is {} — it "
                                            "will be discarded and re-minted on the next call",
                                            first, next.base_url())));
    // Going back to the first gateway makes the same cached token fit again. The line being Ok
    // shows that the check before it only compared and did not discard the token.
    write_config(first);
    EXPECT_EQ(check_cached_token_scope(*config::profile::load_with_default_gateway()),
              DoctorCheck::ok("cached token scope", fmt::format("cached token was minted for {}", first)));
}

TEST_F(ProxyPortsDoctorRun, TheHookTokenMintIsAcceptedOrRejected) {
    sign_in();
    const auto app = context();
    const gateway::GatewayClient client{gateway.base_url(), app->http_client()};
    // Provisioning stores the OAuth client in the secrets of this `app`. The runs below therefore
    // use the same context instead of `report()`, which would create a new one.
    auto provisioning = gateway::provision_and_store_oauth_client(client, mint_token(*app), app->plugin_oauth().secrets(),
                                                                  app->blocking_executor());
    const auto provisioned = app->block_on(std::move(provisioning));
    ASSERT_TRUE(provisioned && *provisioned);
    const auto endpoint = (*provisioned)->token_endpoint;

    // Relies on the hook token mint being the last line of a report. The line is returned as a
    // copy, because the report it sits in ends with the lambda.
    const auto mint_line = [&] {
        auto running = run(*app);
        auto done = app->block_on(std::move(running));
        EXPECT_TRUE(done);
        expect_no_secret(doctor_report_text(*done));
        return done->checks.back();
    };
    EXPECT_EQ(mint_line(), DoctorCheck::ok("hook token mint",
                                           fmt::format("{} accepted hook:govern hook:track for client hook-client-1",
                                                       endpoint)));
    // One run of the doctor has asked for exactly one hook token.
    EXPECT_EQ(auth.hook_tokens(), 1u);

    // The refusal replaces the token route after a successful run. The second run can only fail if
    // it asks the gateway again and does not reuse the first token.
    gateway.route("POST", "/oauth/token", [](const testing::RecordedRequest&) {
        return testing::Response::json(403, {{"error", "insufficient_scope"}});
    });
    EXPECT_EQ(mint_line(),
              DoctorCheck::fail("hook token mint",
                                "gateway rejected hook token: status=403 body={\"error\":\"insufficient_scope\"} — "
                                "operator action: confirm the ostrel OAuth client grants `hook:govern hook:track` and "
                                "that service-tier scopes are not being intersected with owner roles"));
}

TEST_F(ProxyPortsDoctorRun, StartupFaultsComeFirstInTheContextsOrder) {
    sign_in();
    const auto port_file = ostrel::proxy::bind::proxy_port_path();
    ASSERT_TRUE(port_file);
    fs::create_directories(port_file->parent_path());
    // Written before the context is created, since startup faults are gathered at that moment. The
    // text cannot be read as a port record, which gives at least one fault.
    testing::write_file(*port_file, "not a port record");
    const auto app = context();
    // Without this the loop below would pass with nothing compared.
    ASSERT_FALSE(app->startup_faults().empty());
    auto running = run(*app);
    const auto done = app->block_on(std::move(running));
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->failed);
    for (std::size_t i = 0; i < app->startup_faults().size(); ++i) {
        const auto& fault = app->startup_faults()[i];
        // Fault number i must be line number i. `at` throws when the report is shorter than the
        // list of faults, where plain indexing would read past its end.
        EXPECT_EQ(done->checks.at(i), DoctorCheck::fail("startup", fmt::format("{}: {}", fault.label, fault.detail)));
    }
    EXPECT_EQ(done->checks.at(app->startup_faults().size()).name, "config file");
}

TEST_F(ProxyPortsDoctorRun, AConfigurationThatDoesNotLoadIsTheOnlyLine) {
    // An array that is never closed is not valid TOML, so loading fails before any setting can be
    // used.
    testing::write_file(config_file(), "gateway_url = [\n");
    // Loaded here as well to obtain the error text, which the report's single line has to repeat
    // exactly.
    const auto loaded = config::profile::load_with_default_gateway();
    ASSERT_FALSE(loaded);
    const auto done = report();
    EXPECT_EQ(done.checks, (std::vector<DoctorCheck>{DoctorCheck::fail("config", loaded.error().text())}));
    EXPECT_TRUE(done.failed);
    // The run ends at the configuration error, and neither the context nor the doctor has
    // contacted the gateway by then.
    EXPECT_TRUE(gateway.requests().empty());
    const auto [code, text] = dispatch_doctor();
    EXPECT_EQ(code, 11);
    // The whole output is compared: one line, an empty line and the summary. `config` has 6
    // characters, so 22 blanks fill the column and one more separates it from the detail.
    EXPECT_EQ(text, fmt::format("[FAIL] config                       {}\n\nsummary: 0 ok, 0 warn, 1 fail\n",
                                loaded.error().text()));
}

// The built executable, as a user runs it. Like the run above, it probes the proxy's first-choice
// port, so it takes its turn with the tests that serve there.
class ProxyPortsDoctorProcess : public ::testing::Test {
protected:
    void SetUp() override {
        gateway.start();
        testing::add_identity_routes(gateway);
        // The variables are collected in a map and handed to the child process alone; this
        // process's own environment is not changed by it.
        tree = testing::scratch_home(dir.path());
        tree["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus").string();
    }

    fs::path folder() const { return dir / "config" / std::string(app::brand_record.short_slug); }
    fs::path config_file() const { return folder() / std::string(app::brand_record.config_file_name); }
    void write_config(std::string_view more = {}) const {
        fs::create_directories(folder());
        // `more` comes after the `gateway_url` line because in TOML a top-level key must stand
        // before the first table header. A `[sync.trust]` table passed in here would otherwise
        // take the key into itself.
        testing::write_file(config_file(), fmt::format("gateway_url = \"{}\"\n{}", gateway.base_url(), more));
    }

    std::pair<int, std::string> run(const std::string& command) const {
        std::vector<std::string> environment;
        for (const auto& [name, value] : tree) environment.push_back(name + "=" + value);
        const fs::path out = dir / "stdout", err = dir / "stderr";
        // Stays -1 when the child does not finish within the wait or is ended by a signal, so
        // neither case can be mistaken for an exit code the tests expect.
        int code = -1;
        {
            // The child is confined to this block, so the output files are read after it has gone
            // out of scope.
            testing::ChildProcess child({ostrel::testing::executable(), command}, err.string(), out.string(), {},
                                        environment);
            const auto status = child.wait(60s);
            if (status && WIFEXITED(*status)) code = WEXITSTATUS(*status);
        }
        auto text = testing::read_file(out);
        // Both streams are searched for the PAT, so each command run through this helper gets that
        // check, whatever its exit code.
        for (const auto& shown : {text, testing::read_file(err)}) EXPECT_EQ(shown.find(account.pat), std::string::npos);
        return {code, std::move(text)};
    }

    testing::TempDir dir;
    std::map<std::string, std::string> tree;
    testing::TestGateway gateway;
    testing::AuthAccount account;
    testing::AuthRoutes auth{gateway, account};
};

TEST_F(ProxyPortsDoctorProcess, DoctorExitsZeroOnWarningsAndElevenOnAFailure) {
    write_config();
    // The helper has to name the built executable by its resolved path, because here that program
    // runs the doctor, not the test process.
    enrol_claude_code(integration::enrol::claude_code::api_key_helper_command(
                          fs::canonical(ostrel::testing::executable())),
                      dir / "home" / ".claude" / "settings.json");
    tree[brand::env_var("PAT", app::brand_record)] = account.pat;
    // The install comes first so that the doctor finds a record; the configuration and the PAT it
    // works with are already in place.
    const auto [installed, install_report] = run("install");
    ASSERT_EQ(installed, 0) << install_report;
    const auto [passed, report] = run("doctor");
    EXPECT_EQ(passed, 0) << report;
    // Shows only that the summary is the last thing printed. That nothing failed is told by exit
    // code 0.
    EXPECT_TRUE(report.ends_with(" fail\n")) << report;
    // The record the executable wrote names the executable itself, as the kernel resolves it.
    EXPECT_NE(report.find(fmt::format("\n[OK  ] install record               hosts launch {} ({})\n",
                                      fs::canonical(ostrel::testing::executable()).string(),
                                      app::brand_record.version)),
              std::string::npos)
        << report;

    testing::write_file(config_file(), "gateway_url = [\n");
    // The file is parsed here under the same path that the child will read, so a path or position
    // in the message is the same in both.
    const auto error = config::Config::load_from(config_file()).error().text();
    const auto [failed, text] = run("doctor");
    // A configuration that does not load gives 11, the same code as a failed check.
    EXPECT_EQ(failed, 11);
    EXPECT_EQ(text, fmt::format("[FAIL] config                       {}\n\nsummary: 0 ok, 0 warn, 1 fail\n", error));
}

TEST_F(ProxyPortsDoctorProcess, ValidateExitsOneOnAFailAndZeroWhenEveryPolicyIsInPlace) {
    write_config();
    // With only a gateway configured, the critical checks cannot pass. `validate` reports that
    // with exit code 1, where `doctor` uses 11.
    const auto [failed, failing] = run("validate");
    EXPECT_EQ(failed, 1) << failing;
    EXPECT_TRUE(failing.starts_with(fmt::format("{} validate\n", app::brand_record.app_slug))) << failing;
    EXPECT_TRUE(failing.ends_with("\nResult: FAIL — one or more critical checks did not pass.\n")) << failing;

    // The Claude policy in the user hive, the workspace folder, and the gateway's key pinned.
    config::store::RegistryPolicyStore user_hive(
        config::store::StoreLayout{dir / "machine", folder() / "policy", "SOFTWARE\\Policies\\test"});
    // The values are given as strings throughout, including the switches (`"true"`) and the lists
    // (`"[]"`). Passing through a map puts the entries in order of name.
    std::vector<config::store::PolicyEntry> values;
    for (const auto& [name, value] : std::map<std::string, std::string>{
             {"allowedWorkspaceFolders", "[\"~\"]"}, {"inferenceProvider", "gateway"},
             {"inferenceGatewayBaseUrl", "https://inference.example.test"}, {"inferenceGatewayApiKey", "key-canary"},
             {"managedMcpServers", "[]"}, {"disableEssentialTelemetry", "true"},
             {"disableNonessentialTelemetry", "true"}, {"disableNonessentialServices", "false"},
             {"disableAutoUpdates", "true"}, {"disableDeploymentModeChooser", "true"},
             {"isLocalDevMcpEnabled", "false"}})
        values.push_back({name, value});
    ASSERT_TRUE(user_hive.write_values(config::store::PolicyHive::User, config::store::PolicyKey::Claude, values));
    // A brand without a workspace folder needs none created, and joining an empty name would only
    // give the home folder itself.
    if (!app::brand_record.workspace_folder.empty())
        fs::create_directories(dir / "home" / std::string(app::brand_record.workspace_folder));
    // Used only as the source of a public key; it is not connected to `gateway`.
    const testing::ManifestRoutes manifest;
    // The trust entry names the same URL as `gateway_url`, which ties the pinned key to the
    // gateway in force.
    write_config(fmt::format("[sync.trust]\ngateway = \"{}\"\nkey = \"{}\"\nsource = \"operator\"\n",
                             gateway.base_url(), manifest.public_key()));
    const auto [passed, passing] = run("validate");
    EXPECT_EQ(passed, 0) << passing;
    EXPECT_TRUE(passing.ends_with("\nResult: OK\n")) << passing;
    // The API key was written into the policy above, so this shows that `validate` can pass on it
    // without printing its value.
    EXPECT_EQ(passing.find("key-canary"), std::string::npos) << passing;
}

}  // namespace
}  // namespace ostrel::cli::doctor
