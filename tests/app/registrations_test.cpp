/*
 * Checks what register_entry() adds to the process-wide lists and what the catalogues built from
 * them offer. The tests call it twice before they look, so a count of one shows that a repeated
 * call adds nothing. That also lets them run alone or in any order within one process, as none
 * depends on an earlier one having registered. The raw lists are checked for what is registered,
 * the built catalogues for what is served. One test uses a list of its own to check order and
 * repeated pushes.
 */
#include "registrations.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "gui/server_marketplace.hpp"
#include "integration/host_app.hpp"
#include "registry.hpp"

namespace ostrel::app {
namespace {

namespace marketplace = gui::server_marketplace;

TEST(Registrations, TheEntryUnitAddsItsThreeNodesOnce) {
    register_entry();
    register_entry();  // a second call must not link a node twice (a cycle would never end)

    EXPECT_EQ(registry::whoami_path(), "/api/public/ostrel/whoami");
    EXPECT_EQ(registry::whoami_paths().values().size(), 1u);
    // The whole list is compared, so a second kind left out of the catalogue would fail here.
    EXPECT_EQ(registry::not_offered_kinds().values(), std::vector{models::HostKind::CodexCli});

    const auto contributors = registry::starter_artifact_contributors().values();
    // An ASSERT, since the lines below index element 0.
    ASSERT_EQ(contributors.size(), 1u);
    EXPECT_EQ(contributors[0].order, 10);
    EXPECT_EQ(contributors[0].contributor->kind(), marketplace::ListKind::Artifacts);
    // Pins the number behind the enumerator: a kind inserted before it would shift the value and
    // fail here.
    EXPECT_EQ(static_cast<int>(contributors[0].contributor->kind()), 5);

    // Starts from the factory's defaults and sets the two fields that differ. The checks on
    // `expected` further down pin those defaults, which the comparison alone would not show if
    // both sides changed together.
    auto expected = marketplace::MarketplaceItem::new_component("quenlo-welcome");
    expected.name = "Harvane — Welcome";
    expected.summary = "Branded starter artifact contributed by the Quenlo ostrel.";
    EXPECT_EQ(contributors[0].contributor->artifacts(marketplace::ListingContext{}), std::vector{expected});
    EXPECT_EQ(expected.source, "tenant");
    EXPECT_EQ(expected.path, "");
    EXPECT_TRUE(expected.extra.is_null());

    // Other emitters may be in the list, so the check counts one id and leaves the total size
    // alone.
    const auto emitters = integration::host_emitters().values();
    EXPECT_EQ(std::ranges::count_if(emitters, [](const auto& entry) { return entry.emitter->id() == "claude-code"; }), 1);
}

TEST(Registrations, EachAdapterIsServedOnce) {
    register_entry();
    register_entry();
    const auto adapters = integration::host_adapters().values();
    // Counted in the raw adapter list, before any catalogue could drop a duplicate and hide it.
    for (const auto kind : {models::HostKind::Hermes, models::HostKind::ClaudeDesktop, models::HostKind::OpenCode,
                            models::HostKind::OpenCodeCli})
        EXPECT_EQ(std::ranges::count_if(adapters, [&](const auto& e) { return e.app->kind() == kind; }), 1);
    const auto emitters = integration::host_emitters().values();
    EXPECT_EQ(std::ranges::count_if(emitters, [](const auto& e) { return e.emitter->id() == "hermes"; }), 1);
}

// Both Codex adapters are registered, the command line's is left out of the catalogue, and one
// emitter serves both kinds.
TEST(Registrations, CodexIsServedByTheAppAdapterAndOneEmitterForBothKinds) {
    register_entry();
    register_entry();
    const auto adapters = integration::host_adapters().values();
    for (const auto kind : {models::HostKind::Codex, models::HostKind::CodexCli})
        EXPECT_EQ(std::ranges::count_if(adapters, [&](const auto& e) { return e.app->kind() == kind; }), 1);
    // The kinds passed second are withheld from the result. CodexCli is on that list, so its
    // adapter counts once in `adapters` above and not at all here.
    const auto catalogue =
        integration::build_adapter_catalogue(adapters, registry::not_offered_kinds().values());
    EXPECT_EQ(std::ranges::count_if(catalogue, [](const auto* a) { return a->kind() == models::HostKind::Codex; }), 1);
    EXPECT_EQ(std::ranges::count_if(catalogue, [](const auto* a) { return a->kind() == models::HostKind::CodexCli; }), 0);
    // Collected and not just counted, because the handles() checks need the emitter itself.
    std::vector<const integration::HostEmitter*> codex;
    for (const auto* emitter : integration::build_emitter_catalogue(integration::host_emitters().values()))
        if (emitter->id() == "codex-cli") codex.push_back(emitter);
    ASSERT_EQ(codex.size(), 1u);
    EXPECT_TRUE(codex[0]->handles(models::HostKind::Codex));
    EXPECT_TRUE(codex[0]->handles(models::HostKind::CodexCli));
    // The negative check matters: an emitter that accepted every kind would pass the two lines
    // above.
    EXPECT_FALSE(codex[0]->handles(models::HostKind::OpenCode));
}

// One emitter serves the OpenCode app and its command line, which share one configuration.
TEST(Registrations, OneOpenCodeEmitterServesBothKinds) {
    register_entry();
    register_entry();
    // Two emitters with this id, one for each kind, would fail the size check below even if each
    // handled its own kind.
    std::vector<const integration::HostEmitter*> opencode;
    for (const auto* emitter : integration::build_emitter_catalogue(integration::host_emitters().values()))
        if (emitter->id() == "opencode") opencode.push_back(emitter);
    ASSERT_EQ(opencode.size(), 1u);
    EXPECT_TRUE(opencode[0]->handles(models::HostKind::OpenCode));
    EXPECT_TRUE(opencode[0]->handles(models::HostKind::OpenCodeCli));
    EXPECT_FALSE(opencode[0]->handles(models::HostKind::Codex));
}

TEST(Registrations, ASyncReachesTheClaudeDesktopEmitter) {
    register_entry();
    register_entry();
    // Looked up in the built catalogue and not in the raw list, since being registered does not by
    // itself show that an emitter is served.
    const auto catalogue = integration::build_emitter_catalogue(integration::host_emitters().values());
    const auto desktop = std::ranges::count_if(catalogue, [](const auto* emitter) { return emitter->id() == "claude-desktop"; });
    EXPECT_EQ(desktop, 1);
}

// Uses a local list and nodes, so the paths pushed here never reach the registry the other tests
// read.
TEST(Registrations, TheWhoamiPathPushedLastWins) {
    registry::List<std::string_view> list;
    registry::Node<std::string_view> first{"/first"};
    registry::Node<std::string_view> second{"/second"};
    EXPECT_EQ(list.head(), nullptr);
    list.push(first);
    list.push(second);
    // Linking `first` again at the head would make it point to `second`, which already points to
    // `first`, and a walk would not end. The order checked below also shows that the node is not
    // moved to the front.
    list.push(first);  // already linked: no change
    EXPECT_EQ(list.head()->value(), "/second");
    EXPECT_EQ(list.values(), (std::vector<std::string_view>{"/second", "/first"}));
}

// The ids are collected in catalogue order and compared as a sequence, so swapping the two
// emitters fails the test just as losing one does.
TEST(Registrations, TheCoworkEmittersServeClaudeDesktopPluginsBeforeArtifacts) {
    register_entry();
    register_entry();
    std::vector<std::string_view> cowork;
    for (const auto* emitter : integration::build_emitter_catalogue(integration::host_emitters().values()))
        if (emitter->id().starts_with("cowork-")) {
            cowork.push_back(emitter->id());
            EXPECT_TRUE(emitter->handles(models::HostKind::ClaudeDesktop));
            // Claude Code is a different kind from Claude Desktop, and these emitters must not
            // answer for it.
            EXPECT_FALSE(emitter->handles(models::HostKind::ClaudeCode));
        }
    EXPECT_EQ(cowork, (std::vector<std::string_view>{"cowork-plugins", "cowork-artifacts"}));
}

}  // namespace
}  // namespace ostrel::app
