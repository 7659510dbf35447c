// A machine for the policy writer in a temporary tree: its data folder with the spool, the
// system unit folder, the machine policy hive and a PATH whose systemctl only records its
// arguments. Everything is root's, as on a real machine; the tree is open for reading so that
// a case can act as the unprivileged requester.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "brand.hpp"
#include "config/store/store.hpp"
#include "config/trust.hpp"
#include "install/policy_writer/child.hpp"
#include "install/policy_writer/request.hpp"
#include "install/policy_writer/spool.hpp"
#include "install/policy_writer/writer_task.hpp"
#include "json/strict.hpp"
#include "platform/user.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/temp_dir.hpp"
#include "sync/manifest.hpp"
#include "sync/manifest_fixture.hpp"

namespace ostrel::testing {

namespace pw = install::policy_writer;
namespace fs = std::filesystem;

inline constexpr std::string_view kWriterGateway = "https://gw.acme.example";
// A loopback secret whose derived token must never reach a log line or an error.
inline constexpr std::string_view kCanarySecret = "loopback-secret-canary-7d1e";

class WriterMachine {
public:
    WriterMachine() {
        fs::permissions(tmp_.path(), fs::perms(0755));
        fs::create_directories(tmp_ / "var-lib");
        fs::permissions(tmp_ / "var-lib", fs::perms(0755));
        fs::create_directories(tmp_ / "tools");
        write_file(tmp_ / "tools" / "systemctl",
                   "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/systemctl.log\"\n");
        fs::permissions(tmp_ / "tools" / "systemctl", fs::perms(0755));
        machine.data_root = tmp_ / "var-lib";
        machine.unit_dir = tmp_ / "units";
        machine.policy = config::store::StoreLayout{tmp_ / "policy", std::nullopt, brand::policy_key()};
        machine.env = platform::Environment({{"PATH", (tmp_ / "tools").string()}});
        layout = pw::spool::WriterLayout::under(machine.data_root);
    }

    const fs::path& dir() const { return tmp_.path(); }
    std::string systemctl_log() const { return read_file(tmp_ / "tools" / "systemctl.log"); }

    // The stamp install --apply writes for the account `enrolled`.
    static std::string stamp_for(uid_t enrolled) {
        return R"({"ostrel_version":"0.74.0","request_version":1,"user_sid":")" + platform::user_sid(enrolled) +
               R"("})";
    }

    // What install --apply run for `enrolled` leaves: the secured spool, the writer's executable
    // and stamp, the units.
    void install(uid_t enrolled = ::geteuid()) { install(stamp_for(enrolled)); }
    void install(std::string_view stamp) {
        ASSERT_TRUE(pw::spool::secure_layout(layout, true, machine).has_value());
        write_file(layout.exe, "#!/bin/sh\n");
        fs::permissions(layout.exe, fs::perms(0755));
        write_file(layout.stamp(), stamp);
        fs::permissions(layout.stamp(), fs::perms(0644));
        const auto registered = pw::spool::register_writer_task(layout, machine);
        ASSERT_TRUE(registered.has_value()) << registered.error().text();
    }

    // Makes `enrolled` the one account the installed writer serves.
    void enrol(uid_t enrolled) const { write_file(layout.stamp(), stamp_for(enrolled)); }

    // Pins `signer`'s key for `gateway` in the machine policy.
    void pin(const ManifestRoutes& signer, std::string_view gateway = kWriterGateway) {
        const auto record =
            config::trust::TrustRecord::create(gateway, signer.public_key(), config::trust::PinSource::Policy);
        ASSERT_TRUE(record.has_value());
        set_machine_value(config::store::PolicyKey::Own, "manifestTrust", record->serialize().value());
    }

    void set_machine_value(config::store::PolicyKey key, std::string name, std::string text) {
        config::store::RegistryPolicyStore policies(machine.policy);
        const std::vector<config::store::PolicyEntry> entries{{std::move(name), std::move(text)}};
        ASSERT_TRUE(policies.write_values(config::store::PolicyHive::Machine, key, entries).has_value());
    }

    std::optional<std::string> claude_value(const std::string& name) const {
        const config::store::RegistryPolicyStore policies(machine.policy);
        const std::vector<std::string> names{name};
        const auto values =
            policies.read_values(config::store::PolicyHive::Machine, config::store::PolicyKey::Claude, names).value();
        const auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    }

    // A request of `uid` for the manifest `payload` signed by `signer`.
    static pw::PolicyWriteRequest request(const ManifestRoutes& signer, std::string_view payload = kManifestPayload,
                                          uid_t uid = ::geteuid()) {
        auto envelope = json::read<sync::manifest::SignedManifestEnvelope>(signer.envelope(payload)).value();
        return pw::PolicyWriteRequest::create(platform::user_sid(uid), std::string(kWriterGateway) + "/",
                                              std::move(envelope), 48217,
                                              pw::spool::desktop_host_token(kCanarySecret),
                                              {{"X-Team", "platform"}}, std::nullopt, std::nullopt, {});
    }

    // Drops raw request text into the inbox under `name`, owned by `uid`.
    fs::path drop(std::string_view name, std::string_view text, uid_t uid = ::geteuid()) const {
        const auto path = layout.inbox / name;
        write_file(path, text);
        EXPECT_EQ(::chown(path.c_str(), uid, static_cast<gid_t>(-1)), 0);
        return path;
    }

    fs::path drop(const pw::PolicyWriteRequest& request, uid_t uid = ::geteuid()) const {
        json::Value encoded = request;
        return drop(pw::spool::request_file_name(request.job_id), encoded.dump(), uid);
    }

    int run_writer() const { return pw::child::run(std::vector<std::string>{layout.root.string()}, machine); }

    std::optional<install::elevated_job::ElevatedResult> result(const pw::PolicyWriteRequest& request) const {
        const auto text = read_file(pw::spool::result_path(layout, request));
        if (text.empty()) return std::nullopt;
        return json::read_text<install::elevated_job::ElevatedResult>(text).value();
    }

    pw::spool::Machine machine;
    pw::spool::WriterLayout layout;

private:
    TempDir tmp_;
};

// The payload with `edit` applied to its JSON.
inline std::string edited_payload(const std::function<void(nlohmann::json&)>& edit) {
    auto payload = nlohmann::json::parse(kManifestPayload);
    edit(payload);
    return payload.dump();
}

// Waits (for at most half a minute) until the inbox holds a request, then runs `answer`.
inline std::thread answer_when_requested(const fs::path& inbox, std::function<void()> answer) {
    return std::thread([inbox, answer = std::move(answer)] {
        for (int i = 0; i < 3000; ++i) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(inbox, ec))
                if (entry.path().filename().string().starts_with("request-")) return answer();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
}

// The same in a forked process that runs `answer` and exits with its code, for cases that fork
// an unprivileged requester next: a process that forks must not have threads running. The
// process's wait status.
class AnswerProcess {
public:
    AnswerProcess(const fs::path& inbox, const std::function<int()>& answer) {
        pid_ = ::fork();
        if (pid_ != 0) return;
        int code = 3;
        for (int i = 0; i < 3000 && code == 3; ++i) {
            for (const auto& name : names_in(inbox))
                if (name.starts_with("request-")) code = answer();
            if (code == 3) ::usleep(10'000);
        }
        ::_exit(code);
    }
    AnswerProcess(const AnswerProcess&) = delete;
    AnswerProcess& operator=(const AnswerProcess&) = delete;
    ~AnswerProcess() { exit_code(); }

    int exit_code() {
        if (pid_ > 0 && !status_) {
            int status = 0;
            if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
        }
        return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace ostrel::testing
