/*
 * Checks two guards on paths used during an installation, on real files with real owners.
 * check_path_access walks a tree and reports the first entry the intended unprivileged user could
 * not modify, or a link; open_machine_path and require_machine_owner accept a plain file or
 * folder, the latter only if root owns it, and return a descriptor to it. The trees are built as
 * root, since only root can give files to other users, and are then checked either as root on
 * behalf of a user or from a process running as nobody.
 */
#include "install/apply/path_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::install::apply {
namespace {

namespace fs = std::filesystem;
using testing::kNobody;

// The mode is set last and by chmod, because the umask trims the mode given to mkdir and a change
// of owner may clear mode bits. The helpers return void because ASSERT_EQ leaves the function with
// a bare return.
void make_dir(const fs::path& p, uid_t owner, gid_t group, mode_t mode) {
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    ASSERT_EQ(::lchown(p.c_str(), owner, group), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

void make_file(const fs::path& p, uid_t owner, gid_t group, mode_t mode) {
    testing::write_file(p, "x");
    ASSERT_EQ(::lchown(p.c_str(), owner, group), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

// A plain open of a FIFO for reading waits for a writer, so a check that opened one that way would
// hang the test instead of failing it.
void make_fifo(const fs::path& p, uid_t owner, mode_t mode) {
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
    ASSERT_EQ(::lchown(p.c_str(), owner, owner), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

// lchown changes the link itself; chown would follow it and give away the target, or fail on a
// dangling link.
void make_link(const fs::path& target, const fs::path& p, uid_t owner) {
    fs::create_symlink(target, p);
    ASSERT_EQ(::lchown(p.c_str(), owner, owner), 0) << p;
}

// Grants `uid` read and write on `p` through a POSIX access ACL, written in the kernel's
// extended-attribute form: a version word, then (tag, permissions, id) entries sorted by tag.
void grant_acl_read_write(const fs::path& p, uid_t uid) {
    // The fields pack into 8 bytes without padding, so the array can be copied as it stands: the
    // value is 4 + 5 × 8 = 44 bytes long.
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    constexpr std::uint32_t kVersion = 2;
    // Fills the id of the entries that name no particular user or group.
    constexpr std::uint32_t kNoId = static_cast<std::uint32_t>(-1);
    // The mask caps what the named user gets, so it must hold rw too. Others get nothing and the
    // owning group only r, which leaves the named entry as the one grant of write to `uid`.
    const Entry entries[] = {
        {0x01, 06, kNoId},  // owner rw
        {0x02, 06, uid},    // the named user rw
        {0x04, 04, kNoId},  // owning group r
        {0x10, 06, kNoId},  // mask rw
        {0x20, 00, kNoId},  // others none
    };
    std::vector<char> value(sizeof kVersion + sizeof entries);
    std::memcpy(value.data(), &kVersion, sizeof kVersion);
    std::memcpy(value.data() + sizeof kVersion, entries, sizeof entries);
    ASSERT_EQ(::setxattr(p.c_str(), "system.posix_acl_access", value.data(), value.size(), 0), 0)
        << "setting an ACL on " << p << ": " << std::strerror(errno);
}

// Every entry's identity, owner, mode, size and change time, to show that a check changed nothing.
std::map<std::string, std::tuple<ino_t, uid_t, gid_t, mode_t, off_t, std::int64_t, long>> snapshot(const fs::path& root) {
    // The change time moves with a change of content, owner or mode, and cannot be set back by
    // ordinary calls, so even a change that was undone shows. The access time is left out, because
    // reading is no change.
    std::map<std::string, std::tuple<ino_t, uid_t, gid_t, mode_t, off_t, std::int64_t, long>> shot;
    auto add = [&](const fs::path& p) {
        struct stat st {};
        // lstat records a link itself rather than its target, so dangling links are part of the
        // picture.
        if (::lstat(p.c_str(), &st) == 0)
            shot[p.string()] = {st.st_ino, st.st_uid, st.st_gid, st.st_mode, st.st_size, st.st_ctim.tv_sec,
                                st.st_ctim.tv_nsec};
    };
    add(root);
    std::error_code ec;
    // symlink_status keeps a root that is itself a link from being walked, and the iterator does
    // not follow links to folders by default.
    if (fs::is_directory(fs::symlink_status(root)))
        for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
            add(it->path());
    return shot;
}

// A tree under the temporary folder, built as root, checked as nobody.
struct TreeCase {
    // Doubles as the name of the case's own folder, so it must be unique and free of slashes.
    std::string name;
    // Builds the tree at the checked path; returns the path to check (usually that path).
    std::function<fs::path(const fs::path& root)> build;
    // The failing entry relative to the temporary folder and the text after it, or nothing
    // when the check passes.
    std::optional<std::string> error;
};

std::vector<TreeCase> tree_cases() {
    // A tree nobody fully owns: org-plugins/a/b/{file, fifo}.
    auto owned_tree = [](const fs::path& root) {
        make_dir(root, kNobody, kNobody, 0700);
        make_dir(root / "a", kNobody, kNobody, 0700);
        make_dir(root / "a" / "b", kNobody, kNobody, 0755);
        make_file(root / "a" / "b" / "file", kNobody, kNobody, 0600);
        make_fifo(root / "a" / "b" / "fifo", kNobody, 0600);
    };
    // Gives the owned tree with just its nested file swapped for one of another owner, group or
    // mode. The inner function copies its captures, since it is called after these locals are
    // gone.
    auto replace_file = [owned_tree](uid_t owner, gid_t group, mode_t mode) {
        return [=](const fs::path& root) {
            owned_tree(root);
            fs::remove(root / "a" / "b" / "file");
            make_file(root / "a" / "b" / "file", owner, group, mode);
            return root;
        };
    };
    const std::string lacks = ": intended unelevated user lacks Modify access";
    // What counts is whether the user could really write, not who owns the entry: root's file
    // passes with mode 0666, or 0660 in the user's group, while the user's own file fails with
    // 0400. Folders need search as well as write.
    return {
        {"the user's own tree, a FIFO included", [owned_tree](const fs::path& r) { owned_tree(r); return r; },
         std::nullopt},
        {"a nested root file", replace_file(0, 0, 0644), "org-plugins/a/b/file" + lacks},
        {"a nested root file open to all", replace_file(0, 0, 0666), std::nullopt},
        {"a nested root file writable by the user's group", replace_file(0, kNobody, 0660), std::nullopt},
        {"a nested root file writable by root's group", replace_file(0, 0, 0664), "org-plugins/a/b/file" + lacks},
        {"a nested file the user may only read", replace_file(kNobody, kNobody, 0400), "org-plugins/a/b/file" + lacks},
        {"a nested root file whose ACL grants the user",
         [owned_tree](const fs::path& r) {
             owned_tree(r);
             fs::remove(r / "a" / "b" / "file");
             // Mode 0600 for root leaves the ACL as the user's one way in, so a check that
             // compared just owner and mode bits would wrongly refuse this file.
             make_file(r / "a" / "b" / "file", 0, 0, 0600);
             grant_acl_read_write(r / "a" / "b" / "file", kNobody);
             return r;
         },
         std::nullopt},
        {"a nested root FIFO",
         [owned_tree](const fs::path& r) {
             owned_tree(r);
             fs::remove(r / "a" / "b" / "fifo");
             // Everyone may read this FIFO but only root may write, so it is judged by the same
             // rule as a file.
             make_fifo(r / "a" / "b" / "fifo", 0, 0644);
             return r;
         },
         "org-plugins/a/b/fifo" + lacks},
        {"a folder without write",
         [owned_tree](const fs::path& r) {
             owned_tree(r);
             ::chmod((r / "a").c_str(), 0500);
             return r;
         },
         "org-plugins/a" + lacks},
        {"a folder without search",
         [owned_tree](const fs::path& r) {
             // Mode 0600 lets the folder be listed but its entries not be reached; the error has
             // to name the folder, not the first entry that fails inside it.
             owned_tree(r);
             ::chmod((r / "a" / "b").c_str(), 0600);
             return r;
         },
         "org-plugins/a/b" + lacks},
        {"a folder only root may write",
         [](const fs::path& r) {
             make_dir(r, 0, 0, 0755);
             // The user's own file inside does not make up for the folder above it, and the error
             // names the top of the tree.
             make_file(r / "plugin.json", kNobody, kNobody, 0600);
             return r;
         },
         "org-plugins" + lacks},
        {"a link to a writable file",
         [owned_tree](const fs::path& r) {
             owned_tree(r);
             // The user owns both the link and its target, so the refusal is for being a link, not
             // for a lack of access.
             make_link(r / "a" / "b" / "file", r / "a" / "link", kNobody);
             return r;
         },
         "refusing org-plugins link {}/org-plugins/a/link"},
        {"a link to a writable folder, checked itself",
         [owned_tree](const fs::path& r) {
             owned_tree(r);
             // The link lies beside the tree, not in it, and is itself the path returned for
             // checking, so this covers a link at the very start of the walk.
             make_link(r, r.parent_path() / "alias", kNobody);
             return r.parent_path() / "alias";
         },
         "refusing org-plugins link {}/alias"},
        {"a dangling link", [](const fs::path& r) {
             make_dir(r, kNobody, kNobody, 0700);
             // Expecting the link refusal here shows that the entry is recognised as a link before
             // its absent target could be reported.
             make_link(r / "gone", r / "dangling", kNobody);
             return r;
         },
         "refusing org-plugins link {}/org-plugins/dangling"},
        {"a missing path", [](const fs::path& r) { return r; },
         "org-plugins: No such file or directory (os error 2)"},
    };
}

// The expected text for a case, with the temporary folder in place of "{}" or in front.
std::string expected_text(const std::string& pattern, const fs::path& base) {
    // With the base /tmp/t, "refusing org-plugins link {}/alias" becomes "refusing org-plugins
    // link /tmp/t/alias", the + 2 stepping over the braces; a pattern without them, such as
    // "org-plugins/a: ...", is joined to the base.
    if (const auto at = pattern.find("{}"); at != std::string::npos)
        return pattern.substr(0, at) + base.string() + pattern.substr(at + 2);
    return (base / pattern).string();
}

void expect_case(const TreeCase& c, const fs::path& base, const std::expected<void, io::Error>& result) {
    SCOPED_TRACE(c.name);
    if (!c.error) {
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on a result that holds none.
        EXPECT_TRUE(result) << result.error().text();
        return;
    }
    // Leaves this function alone, so the caller's loop goes on to the next case.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), expected_text(*c.error, base));
    if (c.error->find("lacks Modify") != std::string::npos) {
        EXPECT_EQ(result.error().kind, io::ErrorKind::PermissionDenied);
    }
    // Tied to the case by its name: renaming the case in tree_cases without this line would
    // silently drop the check of the kind.
    if (c.name == "a missing path") {
        EXPECT_EQ(result.error().kind, io::ErrorKind::NotFound);
    }
}

class ModifyCheck : public ::testing::Test {
protected:
    void SetUp() override {
        OSTREL_REQUIRE_ROOT();
        // The unprivileged user needs search permission on the folders above a tree; without it
        // the checks would fail before reaching the entry under test.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    }
    testing::TempDir dir_;
};

// As root, the check runs for the user pkexec names, with that user's own credentials.
TEST_F(ModifyCheck, RootChecksTheInvokingUser) {
    const platform::Environment env({{"PKEXEC_UID", std::to_string(kNobody)}});
    for (const auto& c : tree_cases()) {
        const auto base = dir_ / c.name;
        // A folder of its own keeps the cases apart and gives the "alias" link a place beside the
        // tree; root owns it, but its mode lets the user pass through.
        make_dir(base, 0, 0, 0755);
        const auto path = c.build(base / "org-plugins");
        // Taken after the build, so a difference can come only from the check.
        const auto before = snapshot(base);
        expect_case(c, base, check_path_access(path, env));
        EXPECT_EQ(snapshot(base), before) << c.name << ": the check changed the tree";
    }
    // Were the user's identity left on the process, later work that needs root, such as building
    // the next tree, would fail.
    EXPECT_EQ(::geteuid(), 0u) << "the process keeps its own credentials";
}

// A process that is not root checks itself, whatever the environment says.
TEST_F(ModifyCheck, UnprivilegedProcessChecksItself) {
    // The trees are built before the switch to nobody, who could not create files owned by root.
    const auto cases = tree_cases();
    std::vector<fs::path> paths;
    for (const auto& c : cases) {
        const auto base = dir_ / c.name;
        make_dir(base, 0, 0, 0755);
        paths.push_back(c.build(base / "org-plugins"));
    }
    testing::run_as_nobody([&] {
        // Were this variable obeyed, the check would run for root, who can write the root-owned
        // entries, and the cases that expect a refusal would fail.
        const platform::Environment env(std::map<std::string, std::string, std::less<>>{{"PKEXEC_UID", "0"}});
        for (std::size_t i = 0; i < cases.size(); ++i)
            expect_case(cases[i], dir_ / cases[i].name, check_path_access(paths[i], env));
    });
}

TEST_F(ModifyCheck, WhomRootChecks) {
    // Root may write this folder and nobody may not, so the outcome tells which of the two was
    // checked.
    make_dir(dir_ / "org-plugins", 0, 0, 0755);
    const auto path = dir_ / "org-plugins";
    const std::string denied = path.string() + ": intended unelevated user lacks Modify access";
    const std::string nobody = std::to_string(kNobody);
    // PKEXEC_UID wins when both are set: nobody there is denied although SUDO_UID is 0, and
    // swapping the values lets the check pass. With neither set, or with a name in place of a
    // number, the result is an error, not a silent check of root.
    const struct {
        std::map<std::string, std::string, std::less<>> env;
        std::optional<std::string> error;
    } cases[] = {
        {{{"PKEXEC_UID", nobody}}, denied},
        {{{"SUDO_UID", nobody}}, denied},
        {{{"PKEXEC_UID", nobody}, {"SUDO_UID", "0"}}, denied},
        {{{"PKEXEC_UID", "0"}, {"SUDO_UID", nobody}}, std::nullopt},
        {{}, "cannot tell the invoking user: neither PKEXEC_UID nor SUDO_UID is set"},
        {{{"PKEXEC_UID", "nobody"}}, "PKEXEC_UID is not a user id: \"nobody\""},
    };
    for (const auto& c : cases) {
        const auto result = check_path_access(path, platform::Environment(c.env));
        if (!c.error) {
            EXPECT_TRUE(result) << result.error().text();
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), *c.error);
    }
}

class MachinePath : public ::testing::Test {
protected:
    void SetUp() override { OSTREL_REQUIRE_ROOT(); }
    testing::TempDir dir_;
};

TEST_F(MachinePath, OnlyPlainRootOwnedPathsPass) {
    // Spelled out in full, because callers get this text as the error and the comparison is exact.
    const std::string owner_text =
        "machine path owner must be root; remove untrusted pre-existing directories before "
        "installing";
    const std::string plain = " is not a regular machine path";
    const auto d = dir_.path();
    make_dir(d / "root-dir", 0, 0, 0755);
    // Open to everyone, yet expected to pass: the owner is what decides, not the mode or the
    // group. The folder of nobody with root's group, below, is the reverse and is refused.
    make_dir(d / "open-root-dir", 0, 0, 0777);
    make_dir(d / "root-dir-user-group", 0, kNobody, 0775);
    make_dir(d / "user-dir", kNobody, kNobody, 0700);
    make_dir(d / "user-dir-root-group", kNobody, 0, 0755);
    make_file(d / "root-file", 0, 0, 0644);
    make_file(d / "user-file", kNobody, kNobody, 0600);
    make_fifo(d / "root-fifo", 0, 0600);
    // The links and their targets belong to root, so their refusal can only come from their being
    // links.
    make_link(d / "root-dir", d / "dir-link", 0);
    make_link(d / "root-file", d / "file-link", 0);

    const struct {
        fs::path path;
        // States the kind the caller expects; a folder where a file is wanted is refused, and the
        // other way round.
        bool folder;
        std::optional<std::string> open_error;   // of open_machine_path
        std::optional<std::string> owner_error;  // of require_machine_owner, when open passes
    } cases[] = {
        {d / "root-dir", true, std::nullopt, std::nullopt},
        {d / "open-root-dir", true, std::nullopt, std::nullopt},
        {d / "root-dir-user-group", true, std::nullopt, std::nullopt},
        {d / "root-file", false, std::nullopt, std::nullopt},
        {d / "user-dir", true, std::nullopt, owner_text},
        {d / "user-dir-root-group", true, std::nullopt, owner_text},
        {d / "user-file", false, std::nullopt, owner_text},
        {d / "root-file", true, (d / "root-file").string() + plain, std::nullopt},
        {d / "root-dir", false, (d / "root-dir").string() + plain, std::nullopt},
        {d / "root-fifo", false, (d / "root-fifo").string() + plain, std::nullopt},
        {"/dev/null", false, "/dev/null" + plain, std::nullopt},
        {d / "dir-link", true, (d / "dir-link").string() + plain, std::nullopt},
        {d / "file-link", false, (d / "file-link").string() + plain, std::nullopt},
        {d / "missing", true, "open " + (d / "missing").string() + ": No such file or directory (os error 2)",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto opened = open_machine_path(c.path, c.folder);
        // This applies the same test of kind before it looks at the owner, so a path that
        // open_machine_path refuses must fail here with the same text.
        auto owned = require_machine_owner(c.path, c.folder);
        if (c.open_error) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().text(), *c.open_error);
            ASSERT_FALSE(owned);
            EXPECT_EQ(owned.error().text(), *c.open_error);
            continue;
        }
        ASSERT_TRUE(opened) << opened.error().text();
        if (c.owner_error) {
            ASSERT_FALSE(owned);
            EXPECT_EQ(owned.error().text(), *c.owner_error);
            EXPECT_EQ(owned.error().kind, io::ErrorKind::PermissionDenied);
        } else {
            ASSERT_TRUE(owned) << owned.error().text();
        }
        // The descriptors hold the very inode checked, opened without access to its content.
        struct stat want {};
        ASSERT_EQ(::lstat(c.path.c_str(), &want), 0);
        // A refusal for the owner leaves no second descriptor, which the null pointer stands for;
        // the first is present whenever this point is reached.
        for (const platform::Fd* fd : {&*opened, owned ? &*owned : nullptr}) {
            if (!fd) continue;
            struct stat got {};
            ASSERT_EQ(::fstat(fd->get(), &got), 0);
            EXPECT_EQ(got.st_ino, want.st_ino);
            // Inode numbers are unique only within one file system, so the device has to match as
            // well.
            EXPECT_EQ(got.st_dev, want.st_dev);
            EXPECT_NE(::fcntl(fd->get(), F_GETFL) & O_PATH, 0);
        }
    }
}

// Once checked, a folder stays the one checked even when its name is swapped for a link.
TEST_F(MachinePath, TheDescriptorOutlivesASwappedName) {
    const auto spool = dir_ / "spool";
    make_dir(spool, 0, 0, 0755);
    make_file(spool / "writer.json", 0, 0, 0644);
    auto fd = require_machine_owner(spool, true);
    ASSERT_TRUE(fd) << fd.error().text();

    make_dir(dir_ / "planted", kNobody, kNobody, 0700);
    // The move frees the name, since a link cannot be created where an entry exists; the checked
    // folder lives on as "moved".
    fs::rename(spool, dir_ / "moved");
    make_link(dir_ / "planted", spool, kNobody);

    struct stat st {};
    // The lookup starts from the descriptor, not the name. "planted" holds no writer.json, so had
    // the descriptor followed the swap, this call would fail.
    ASSERT_EQ(::fstatat(fd->get(), "writer.json", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_FALSE(require_machine_owner(spool, true)) << "the planted link is refused";
}

}  // namespace
}  // namespace ostrel::install::apply
