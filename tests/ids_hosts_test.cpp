/*
 * Checks how a list of host ids selects hosts: an empty list selects every host, any other list
 * only those whose id it holds exactly.
 */
#include "ids_hosts.hpp"

#include <gtest/gtest.h>

namespace ostrel::ids {
namespace {

using models::HostKind;

TEST(TargetsHost, EmptyListTargetsEveryHost) {
    for (HostKind kind : models::host_kind::ALL) EXPECT_TRUE(targets_host({}, kind)) << models::host_kind::id(kind);
}

TEST(TargetsHost, ExactIdOnly) {
    const std::vector<std::string> opencode = {"opencode"};
    EXPECT_TRUE(targets_host(opencode, HostKind::OpenCode));
    EXPECT_FALSE(targets_host(opencode, HostKind::OpenCodeCli));

    // Near misses on purpose: a capital letter and a trailing space each keep an entry from
    // matching.
    const std::vector<std::string> list = {"Codex", "claude-desktop", "codex-cli "};
    EXPECT_TRUE(targets_host(list, HostKind::ClaudeDesktop));
    EXPECT_FALSE(targets_host(list, HostKind::Codex));
    EXPECT_FALSE(targets_host(list, HostKind::CodexCli));
}

}  // namespace
}  // namespace ostrel::ids
