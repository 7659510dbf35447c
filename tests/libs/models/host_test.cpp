/*
 * Checks the fixed list of hosts: their ids, debug names, families and order, and their JSON
 * forms. HOSTS is the one table behind the HostKind tests, so a new host needs a row there in the
 * same position as in host_kind::ALL. HostKind refuses an unknown id, while StoredHostId keeps its
 * text so that stored data can be written back unchanged.
 */
#include "models/host.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrel::models {
namespace {

struct HostRow {
    HostKind kind;
    std::string_view id;
    std::string_view debug;
    HostFamily family;
};

// In the fixed order every caller (and the web front end's copy) relies on.
constexpr HostRow HOSTS[] = {
    {HostKind::ClaudeCode, "claude-code", "ClaudeCode", HostFamily::Claude},
    {HostKind::ClaudeDesktop, "claude-desktop", "ClaudeDesktop", HostFamily::Claude},
    {HostKind::Codex, "codex", "Codex", HostFamily::Codex},
    {HostKind::CodexCli, "codex-cli", "CodexCli", HostFamily::Codex},
    {HostKind::OpenCode, "opencode", "OpenCode", HostFamily::OpenCode},
    {HostKind::OpenCodeCli, "opencode-cli", "OpenCodeCli", HostFamily::OpenCode},
    {HostKind::Hermes, "hermes", "Hermes", HostFamily::Hermes},
};

TEST(HostKind, IdsFamiliesAndOrder) {
    // Stops on a size mismatch, because the loop indexes both arrays with the same counter.
    ASSERT_EQ(host_kind::ALL.size(), std::size(HOSTS));
    for (std::size_t i = 0; i < std::size(HOSTS); ++i) {
        const auto& row = HOSTS[i];
        EXPECT_EQ(host_kind::ALL[i], row.kind) << row.id;
        EXPECT_EQ(host_kind::id(row.kind), row.id);
        EXPECT_EQ(host_kind::debug_name(row.kind), row.debug);
        EXPECT_EQ(host_kind::family(row.kind), row.family) << row.id;
        // A failed lookup holds an error and so compares unequal to the kind.
        EXPECT_EQ(host_kind::from_id(row.id), row.kind) << row.id;
    }
}

TEST(HostKind, FromIdRefusesAnythingButAnExactId) {
    // Covers the debug name, a trailing space, empty text, a family-like prefix and an extra
    // hyphen; no trimming or case folding rescues them.
    for (std::string_view text : {"OpenCode", "opencode ", "", "claude", "open-code"}) {
        auto kind = host_kind::from_id(text);
        ASSERT_FALSE(kind) << text;
        EXPECT_EQ(kind.error().text(), fmt::format("unknown host id `{}`", text));
    }
}

TEST(HostKind, JsonIsTheId) {
    for (const auto& row : HOSTS) {
        EXPECT_EQ(json::Value(row.kind), json::Value(row.id));
        EXPECT_EQ(json::read<HostKind>(json::Value(row.id)), row.kind);
        // The nested braces build an object with one member, such as {"codex": null}, which is
        // read as the same kind as the plain string. Writing gives the string form.
        EXPECT_EQ(json::read<HostKind>(json::Value{{row.id, nullptr}}), row.kind);
    }
    struct Case {
        const char* text;
        const char* error;
    };
    // The error lists every id in table order, so adding or moving a host changes this text.
    const Case cases[] = {
        {R"("CodexCli")",
         "unknown variant `CodexCli`, expected one of `claude-code`, `claude-desktop`, `codex`, `codex-cli`, "
         "`opencode`, `opencode-cli`, `hermes`"},
        {R"(3)", "invalid type: integer `3`, expected variant identifier"},
    };
    for (const auto& c : cases) {
        auto kind = json::read_text<HostKind>(c.text);
        ASSERT_FALSE(kind) << c.text;
        EXPECT_EQ(kind.error().text(), c.error);
    }
}

TEST(StoredHostId, KnownIdOrKeptText) {
    auto known = json::read_text<StoredHostId>(R"("claude-code")");
    ASSERT_TRUE(known) << known.error().text();
    EXPECT_EQ(known->kind(), HostKind::ClaudeCode);
    EXPECT_EQ(json::Value(*known), json::Value("claude-code"));

    // A host of a later build, or an id in another case, survives a read and write unchanged.
    for (const char* text : {"future-app", "Claude-Code", ""}) {
        auto kept = json::read<StoredHostId>(json::Value(text));
        ASSERT_TRUE(kept) << text;
        EXPECT_EQ(kept->kind(), std::nullopt) << text;
        EXPECT_EQ(kept->text(), text);
        EXPECT_EQ(json::Value(*kept), json::Value(text));
    }
    // Text that is a known id gives the same value as constructing from the kind, so equality does
    // not depend on how the id was obtained.
    EXPECT_EQ(StoredHostId::from_text("hermes"), StoredHostId{HostKind::Hermes});
}

TEST(StoredHostId, NonStringFails) {
    // Only a string can be kept as unknown text. The object with an "id" member fails like the
    // rest, with one message for every wrong type.
    for (const char* text : {"3", R"({"id":"codex"})", "null", "[]"}) {
        auto id = json::read_text<StoredHostId>(text);
        ASSERT_FALSE(id) << text;
        EXPECT_EQ(id.error().text(), "data did not match any variant of untagged enum StoredHostId");
    }
}

}  // namespace
}  // namespace ostrel::models
