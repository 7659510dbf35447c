/*
 * Works out which account the elevated run acts for and hands it, with the command's words, to
 * child::run, whose result becomes the exit code. The requester is built in steps, from the uid to
 * the home folder and then the policy folders, and the first failure ends the run with a logged
 * error and exit 1.
 */
#include "cli/install_policy.hpp"

#include "install/elevated_job/child.hpp"
#include "install/managed_mcp.hpp"
#include "integration/claude_desktop/windows/org_plugins.hpp"
#include "obs/event.hpp"
#include "platform/user.hpp"

namespace ostrel::cli::install_policy {

namespace {

namespace child = install::elevated_job::child;

constexpr std::string_view kTarget = "nimbrel_ostrel::install::elevated_job::child";

// Only pkexec's word counts: SUDO_UID or a job's own claim never picks the account.
std::expected<child::Requester, io::Error> requester(const platform::Environment& env) {
    const auto pkexec_uid = env.get("PKEXEC_UID");
    if (!pkexec_uid)
        return std::unexpected(
            io::error(io::ErrorKind::NotFound, "cannot tell the invoking user: PKEXEC_UID is not set"));
    // The lookup gets an environment holding this one variable, so nothing else in env can sway
    // the uid.
    const auto uid = platform::invoking_uid(platform::Environment({{"PKEXEC_UID", *pkexec_uid}}));
    if (!uid) return std::unexpected(uid.error());
    const auto home = platform::home_dir(*uid);
    if (!home) return std::unexpected(home.error());
    // The elevated side writes only the machine's own policy folder: no variable moves it.
    const platform::Environment none(std::map<std::string, std::string, std::less<>>{});
    return child::Requester{platform::user_sid(*uid), *home,
                            integration::claude_desktop::windows::org_plugins::system_org_plugins_dir(env),
                            install::managed_mcp::managed_settings_dir(none)};
}

}  // namespace

std::uint8_t run(Args words, const platform::Environment& env) {
    // With fewer than two words child::run has no job to do and gives the usage error, so no
    // account is looked up.
    if (words.size() < 2) return static_cast<std::uint8_t>(child::run(words, child::Requester{}));
    const auto who = requester(env);
    if (!who) {
        LOG_ERROR(kTarget, "elevated installation failed", {"error", who.error().message}, {"job_path", words[0]});
        return 1;
    }
    return static_cast<std::uint8_t>(child::run(words, *who));
}

}  // namespace ostrel::cli::install_policy
