/*
 * Pins down the exact text of each ApplyError alternative and what is left of it once to_io_error
 * turns it into an io::Error. The first test walks a table of errors and expected strings, the
 * second compares a file failure with a refusal after conversion. The last covers io_context,
 * whose wrap and check attach an action and a path to a plain I/O error. Messages are compared
 * whole, so a change of wording must be made here too.
 */
#include "install/apply_error.hpp"

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::install {
namespace {

using integration::claude_desktop::windows::writer::RegLineError;

TEST(ApplyErrorText, EveryVariant) {
    using E = ApplyError;
    const config::store::StoreError store{config::store::StoreError::AccessDenied{
        config::store::PolicyHive::Machine, "SOFTWARE\\Policies\\Claude"}};
    struct Case {
        ApplyError error;
        std::string text;
    };
    // Io and RegLine have two rows because their text depends on the contents. An os_error adds
    // its number, as in "(os error 2)", while a custom message stands alone. A RegLineError with a
    // third field reports that name, "a", in place of the line number and raw line.
    const std::vector<Case> cases = {
        {{E::Io{"read staged file", "/run/user/1000/ostrel/m.json", io::os_error(ENOENT)}},
         "read staged file /run/user/1000/ostrel/m.json: No such file or directory (os error 2)"},
        {{E::Io{"verify removal", "/etc/claude-code/managed-mcp.json",
                io::error(io::ErrorKind::AlreadyExists, "file still exists")}},
         "verify removal /etc/claude-code/managed-mcp.json: file still exists"},
        {{E::NoPolicyValues{}}, "staged registry profile contained no policy values"},
        {{E::RegLine{RegLineError{4, "inferenceProvider=gateway"}}},
         "staged registry profile line 4 is not a \"name\"=\"value\" entry: inferenceProvider=gateway"},
        {{E::RegLine{RegLineError{5, "\"a\"=\"x\ny\"", "a"}}},
         "staged registry profile value a holds a line break or NUL"},
        {{E::Policy{store}},
         "policy: administrator rights required to write SOFTWARE\\Policies\\Claude under the machine policy folder"},
        {{E::PolicyRefused{"PATH is not a Claude policy value this program manages"}},
         "policy: PATH is not a Claude policy value this program manages"},
    };
    // Holds variant indices, so repeated alternatives count once: the seven rows give five
    // entries. A new alternative without a row makes the final size comparison fail.
    std::set<std::size_t> covered;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        covered.insert(c.error.value.index());
        EXPECT_EQ(c.error.text(), c.text);
        // Callers that hold an I/O error see the same text.
        EXPECT_EQ(c.error.to_io_error().text(), c.text);
    }
    EXPECT_EQ(covered.size(), std::variant_size_v<decltype(ApplyError::value)>) << "every variant has a row";
}

// A caller that branches on the kind (a denied write asks for approval) still can after the
// step's failure is turned back into an I/O error; only the file failure has a kind to keep.
TEST(ApplyErrorText, TheIoErrorKeepsTheKindOfTheFileFailure) {
    // The path comes first here although the text puts the action first; both are string literals,
    // so swapped arguments would still compile.
    const auto denied = io_context("/opt/Claude/org-plugins", "grant org-plugins access").wrap(io::os_error(EACCES));
    const auto io = denied.to_io_error();
    EXPECT_EQ(io.kind, io::ErrorKind::PermissionDenied);
    EXPECT_EQ(io.os_code, EACCES);
    EXPECT_EQ(io.text(), "grant org-plugins access /opt/Claude/org-plugins: Permission denied (os error 13)");

    const auto refused = ApplyError{ApplyError::PolicyRefused{"x"}}.to_io_error();
    EXPECT_EQ(refused.kind, io::ErrorKind::Other);
    EXPECT_EQ(refused.os_code, 0);
}

TEST(IoContext, NamesTheActionAndPathOfAFailureAndPassesSuccessThrough) {
    const auto context = io_context("/etc/claude-code", "create");
    const auto failed = context.check(std::expected<int, io::Error>(std::unexpected(io::os_error(ENOTDIR))));
    // Must stop the test here, since calling error() on an expected that holds a value is
    // undefined.
    ASSERT_FALSE(failed);
    const auto* io = failed.error().as<ApplyError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->action, "create");
    EXPECT_EQ(io->path, "/etc/claude-code");
    EXPECT_EQ(io->source.os_code, ENOTDIR);
    EXPECT_EQ(failed.error().text(), "create /etc/claude-code: Not a directory (os error 20)");

    EXPECT_EQ(context.check(std::expected<int, io::Error>(7)).value(), 7);
    EXPECT_TRUE(context.check(std::expected<void, io::Error>()));
}

}  // namespace
}  // namespace ostrel::install
