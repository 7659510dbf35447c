/*
 * Exercises the steps by which a root process works as the user who invoked it: reading that
 * user's uid from the environment, looking up the uid's credentials, and running a callable under
 * them. The last two tests need root and pass looked-up credentials to the run. One compares the
 * identity inside the work with the caller's afterwards, the other starts as nobody so that the
 * switch is refused.
 */
#include "platform/user.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::platform {
namespace {

using testing::kNobody;

// An empty PKEXEC_UID counts as unset and falls through to SUDO_UID, but a malformed one is an
// error even when SUDO_UID is good, as the alice row shows. 4294967295 fits in 32 bits yet equals
// uid_t's -1, which the set-id calls read as "leave unchanged", so it is refused.
TEST(InvokingUid, PkexecThenSudo) {
    const struct {
        std::map<std::string, std::string, std::less<>> env;
        std::optional<uid_t> uid;
        std::string error;
    } cases[] = {
        {{{"PKEXEC_UID", "1000"}}, 1000, ""},
        {{{"SUDO_UID", "1001"}}, 1001, ""},
        {{{"PKEXEC_UID", "1000"}, {"SUDO_UID", "1001"}}, 1000, ""},
        {{{"PKEXEC_UID", ""}, {"SUDO_UID", "1001"}}, 1001, ""},
        {{{"PKEXEC_UID", "0"}}, 0, ""},
        {{}, std::nullopt, "cannot tell the invoking user: neither PKEXEC_UID nor SUDO_UID is set"},
        {{{"PKEXEC_UID", "alice"}, {"SUDO_UID", "1001"}}, std::nullopt, "PKEXEC_UID is not a user id: \"alice\""},
        {{{"SUDO_UID", " 1001"}}, std::nullopt, "SUDO_UID is not a user id: \" 1001\""},
        {{{"SUDO_UID", "1001x"}}, std::nullopt, "SUDO_UID is not a user id: \"1001x\""},
        {{{"SUDO_UID", "-1"}}, std::nullopt, "SUDO_UID is not a user id: \"-1\""},
        {{{"SUDO_UID", "4294967295"}}, std::nullopt, "SUDO_UID is not a user id: \"4294967295\""},
        {{{"SUDO_UID", "99999999999"}}, std::nullopt, "SUDO_UID is not a user id: \"99999999999\""},
    };
    for (const auto& c : cases) {
        const auto got = invoking_uid(Environment(c.env));
        if (c.uid) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, *c.uid);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), c.error);
        }
    }
}

TEST(UserCredentials, FromTheUserDatabase) {
    const auto nobody = user_credentials(kNobody);
    ASSERT_TRUE(nobody) << nobody.error().text();
    EXPECT_EQ(nobody->uid, kNobody);
    EXPECT_EQ(nobody->gid, 65534u);
    EXPECT_NE(std::find(nobody->groups.begin(), nobody->groups.end(), nobody->gid), nobody->groups.end());

    const auto root = user_credentials(0);
    ASSERT_TRUE(root) << root.error().text();
    EXPECT_EQ(root->gid, 0u);

    // getpwuid_r reports a missing user with a null result and no errno, so this message has no
    // "os error" part.
    const auto unknown = user_credentials(3999999);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "getpwuid_r: no user with uid 3999999");
    EXPECT_EQ(unknown.error().kind, io::ErrorKind::NotFound);
}

TEST(RunWithCredentials, TheThreadActsAsTheUserAndTheProcessStaysRoot) {
    OSTREL_REQUIRE_ROOT();
    testing::TempDir dir;
    const auto secret = dir / "root-only";
    testing::write_file(secret, "s");
    // Owned by root with mode 0600, the file opens for another uid only through root's
    // capabilities, so the open inside the work shows whether those were dropped.
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    // Linux can reset the dumpable flag when credentials change, so its value is kept for
    // comparison after the run.
    const int dumpable = ::prctl(PR_GET_DUMPABLE);

    const auto nobody = user_credentials(kNobody).value();
    uid_t inside_uid = 0;
    gid_t inside_gid = 0;
    std::vector<gid_t> inside_groups(8);
    int open_errno = 0;
    const auto result = run_with_credentials(nobody, [&]() -> std::expected<void, io::Error> {
        inside_uid = ::geteuid();
        inside_gid = ::getegid();
        inside_groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(inside_groups.size()),
                                                                  inside_groups.data())));
        const int fd = ::open(secret.c_str(), O_RDONLY);
        open_errno = fd < 0 ? errno : 0;
        if (fd >= 0) ::close(fd);
        // The work fails on purpose: its own error must come back unchanged.
        return std::unexpected(io::other("from the work"));
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "from the work");
    EXPECT_EQ(inside_uid, kNobody);
    EXPECT_EQ(inside_gid, nobody.gid);
    EXPECT_EQ(inside_groups, nobody.groups);
    EXPECT_EQ(open_errno, EACCES) << "root's capabilities are gone on that thread";

    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_EQ(::getegid(), 0u);
    const int fd = ::open(secret.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << "the calling thread is still root";
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE), dumpable);
}

TEST(RunWithCredentials, WithoutRootTheFirstCredentialCallIsNamed) {
    OSTREL_REQUIRE_ROOT();
    const auto root = user_credentials(0).value();
    testing::run_as_nobody([&] {
        bool ran = false;
        const auto result = run_with_credentials(root, [&]() -> std::expected<void, io::Error> {
            ran = true;
            return {};
        });
        ASSERT_FALSE(result);
        // The group list has to be replaced first, because a process that has already given up
        // root may no longer call setgroups.
        EXPECT_EQ(result.error().text(), "setgroups: Operation not permitted (os error 1)");
        EXPECT_EQ(result.error().kind, io::ErrorKind::PermissionDenied);
        // Work must not run under an identity that was not fully set.
        EXPECT_FALSE(ran);
    });
}

}  // namespace
}  // namespace ostrel::platform
