/*
 * Holds this build's contributions as objects with static storage and hands them to the library's
 * registries when main asks. Data passes through three layers: the contributor, app and emitter
 * objects, the registry nodes that carry their addresses or plain values, and register_entry,
 * which pushes the nodes. Defining an object or a node registers nothing by itself, so a new host
 * integration needs a step in all three layers.
 */
#include "registrations.hpp"

#include "feedback_capture/evidence_check.hpp"
#include "install/mdm/claude_desktop_emitter.hpp"
#include "install/mdm/spool_writer.hpp"
#include "integration/claude_code_cli/emitter.hpp"
#include "integration/claude_desktop/app.hpp"
#include "integration/codex/app.hpp"
#include "integration/cowork_artifacts/emitter.hpp"
#include "integration/cowork_plugins/emitter.hpp"
#include "integration/hermes/app.hpp"
#include "integration/host_app.hpp"
#include "integration/opencode/app.hpp"
#include "registry.hpp"

namespace ostrel::app {

namespace {

namespace marketplace = gui::server_marketplace;

// Contributes one fixed item to the artifacts listing. It has no state and ignores the listing
// context, so each call builds an equal item under the id "quenlo-welcome".
class WelcomeArtifact final : public marketplace::StarterArtifactContributor {
public:
    marketplace::ListKind kind() const override { return marketplace::ListKind::Artifacts; }

    std::vector<marketplace::MarketplaceItem> artifacts(const marketplace::ListingContext&) const override {
        auto item = marketplace::MarketplaceItem::new_component("quenlo-welcome");
        item.name = "Harvane — Welcome";
        item.summary = "Branded starter artifact contributed by the Quenlo ostrel.";
        // The move only fills the braced list; the vector then copies the item out of it, so the
        // item type must stay copyable.
        return {std::move(item)};
    }
};

// The nodes below store addresses of these objects, so they need static storage; a local in
// register_entry would leave the registries with dangling pointers once it returned.
const WelcomeArtifact welcome_artifact;
const feedback_capture::OutboxEvidenceCheck outbox_evidence_check;
const integration::codex::CodexApp codex_app;
const integration::codex::CodexCliApp codex_cli_app;
const integration::codex::CodexEmitter codex_emitter;
const integration::hermes::HermesApp hermes_app;
const integration::claude_desktop::ClaudeDesktopApp claude_desktop_app;
const integration::hermes::HermesEmitter hermes_emitter;
const integration::opencode::OpenCodeApp opencode_app;
const integration::opencode::OpenCodeCliApp opencode_cli_app;
const integration::opencode::OpenCodeEmitter opencode_emitter;
const integration::claude_code_cli::Emitter claude_code_emitter;
const install::mdm::sync::SpoolPolicyWriter spool_policy_writer;
// Keeps the address of spool_policy_writer, so it must stay below it: objects in one file are
// built in definition order and destroyed in reverse, which makes the writer outlive this emitter.
const install::mdm::sync::ClaudeDesktopEmitter claude_desktop_emitter{&spool_policy_writer};
const integration::cowork_plugins::CoworkPluginsEmitter cowork_plugins_emitter;
const integration::cowork_artifacts::CoworkArtifactsEmitter cowork_artifacts_emitter;

registry::Node<std::string_view> whoami_path{"/api/public/ostrel/whoami"};
// This list is separate from the adapters: codex_cli_adapter is still pushed below, so removing
// one entry leaves the other in place.
registry::Node<models::HostKind> codex_cli_not_offered{models::HostKind::CodexCli};
registry::Node<registry::ContributorEntry> welcome_contributor{{&welcome_artifact, 10}};
// The inner braces build the entry from a pointer and a number, the outer ones the node around it.
registry::Node<integration::AdapterEntry> codex_adapter{{&codex_app, 0}};
registry::Node<integration::AdapterEntry> codex_cli_adapter{{&codex_cli_app, 0}};
registry::Node<integration::AdapterEntry> hermes_adapter{{&hermes_app, 0}};
registry::Node<integration::AdapterEntry> opencode_adapter{{&opencode_app, 0}};
registry::Node<integration::AdapterEntry> opencode_cli_adapter{{&opencode_cli_app, 0}};
registry::Node<integration::AdapterEntry> claude_desktop_adapter{{&claude_desktop_app, 0}};
registry::Node<integration::EmitterEntry> codex_emitter_entry{{&codex_emitter, 0}};
registry::Node<integration::EmitterEntry> hermes_emitter_entry{{&hermes_emitter, 0}};
registry::Node<integration::EmitterEntry> opencode_emitter_entry{{&opencode_emitter, 0}};
registry::Node<integration::EmitterEntry> claude_code_emitter_entry{{&claude_code_emitter, 0}};
registry::Node<integration::EmitterEntry> claude_desktop_emitter_entry{{&claude_desktop_emitter, 0}};
registry::Node<integration::EmitterEntry> cowork_plugins_entry{{&cowork_plugins_emitter, 0}};
registry::Node<integration::EmitterEntry> cowork_artifacts_entry{{&cowork_artifacts_emitter, 0}};

}  // namespace

void register_entry() {
    // The evidence check goes in as a bare pointer, without a node.
    feedback::sync::register_evidence_check(&outbox_evidence_check);
    registry::whoami_paths().push(whoami_path);
    registry::not_offered_kinds().push(codex_cli_not_offered);
    registry::starter_artifact_contributors().push(welcome_contributor);
    integration::host_adapters().push(codex_adapter);
    integration::host_adapters().push(codex_cli_adapter);
    integration::host_adapters().push(hermes_adapter);
    integration::host_adapters().push(opencode_adapter);
    integration::host_adapters().push(opencode_cli_adapter);
    integration::host_adapters().push(claude_desktop_adapter);
    // Emitters are registered independently of adapters: the two CLI apps have no emitter of their
    // own here, while Claude Code and the two cowork emitters have no adapter.
    integration::host_emitters().push(codex_emitter_entry);
    integration::host_emitters().push(hermes_emitter_entry);
    integration::host_emitters().push(opencode_emitter_entry);
    integration::host_emitters().push(claude_code_emitter_entry);
    integration::host_emitters().push(claude_desktop_emitter_entry);
    integration::host_emitters().push(cowork_plugins_entry);
    integration::host_emitters().push(cowork_artifacts_entry);
}

}  // namespace ostrel::app
