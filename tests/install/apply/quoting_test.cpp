/*
 * Checks how executable paths are escaped for XML text, for systemd command lines and for the Exec
 * line of a desktop entry. Each case pairs a raw path with the exact expected text, so a path that
 * needs no quoting has to come back bare and unchanged.
 */
#include "install/apply/quoting.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ostrel::install::apply {
namespace {

struct Case {
    std::string in;
    std::string out;
};

TEST(Quoting, XmlEscapesTheFiveMarkupCharacters) {
    EXPECT_EQ(xml_escape(R"(/opt/R&D <x> "q" it's)"), "/opt/R&amp;D &lt;x&gt; &quot;q&quot; it&apos;s");
    EXPECT_EQ(xml_escape("/usr/bin/quenlo-ostrel"), "/usr/bin/quenlo-ostrel");
}

TEST(Quoting, SystemdProgramWord) {
    // The percent sign is doubled because systemd expands specifiers even inside quotes, while the
    // dollar sign stays single in the program word.
    const Case cases[] = {
        {"/usr/bin/quenlo-ostrel", "/usr/bin/quenlo-ostrel"},
        {"/opt/R&D;x|y/{app}", "/opt/R&D;x|y/{app}"},
        {"/opt/My Apps/x", R"("/opt/My Apps/x")"},
        {"/opt/50%/x", R"("/opt/50%%/x")"},
        {"/opt/$HOME/x", R"("/opt/$HOME/x")"},
        {R"(/opt/a\b/x)", R"("/opt/a\\b/x")"},
        {R"(/opt/"q"/x)", R"("/opt/\"q\"/x")"},
        {"/opt/it's/x", R"("/opt/it's/x")"},
        {"/opt/`x`/y", R"("/opt/`x`/y")"},
        {"/opt/a\tb\nc", R"("/opt/a\tb\nc")"},
        {"/opt/a\x01z", R"("/opt/a\x01z")"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(systemd_exec_program(in), out) << in;
}

// In an argument systemd does expand variables, so $pool has to be written $$pool to stay literal.
TEST(Quoting, SystemdArgumentDoublesTheDollarSign) {
    EXPECT_EQ(systemd_exec_argument("/srv/$pool 1/50%"), R"("/srv/$$pool 1/50%%")");
    EXPECT_EQ(systemd_exec_argument("/srv/spool"), "/srv/spool");
}

TEST(Quoting, DesktopEntryExecArgument) {
    // An ampersand alone forces quotes here, unlike in the systemd word. One backslash ends up as
    // four: the quoting rule makes two, the string escapes double each.
    const Case cases[] = {
        {"/usr/bin/quenlo-ostrel", "/usr/bin/quenlo-ostrel"},
        {"/opt/{app}/x", "/opt/{app}/x"},
        {"/opt/My Apps/x", R"("/opt/My Apps/x")"},
        {"/opt/50%/x", R"("/opt/50%%/x")"},
        {"/opt/R&D/x", R"("/opt/R&D/x")"},
        {"/opt/a;b|c(d)/~/*?#<>", R"("/opt/a;b|c(d)/~/*?#<>")"},
        {"/opt/it's/x", R"("/opt/it's/x")"},
        // The quoting rule's backslash is doubled again by the value's string escapes.
        {"/opt/$HOME/x", R"("/opt/\\$HOME/x")"},
        {"/opt/`x`/y", R"("/opt/\\`x\\`/y")"},
        {R"(/opt/"q"/x)", R"("/opt/\\"q\\"/x")"},
        {R"(/opt/a\b/x)", R"("/opt/a\\\\b/x")"},
        {"/opt/a\nb\tc", R"("/opt/a\nb\tc")"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(desktop_exec_argument(in), out) << in;
}

}  // namespace
}  // namespace ostrel::install::apply
