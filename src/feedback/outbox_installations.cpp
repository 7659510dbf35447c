/*
 * Keeps the installations whose receipts are not queued yet, inside the outbox state that also
 * holds the receipt entries. An installation is recorded under a hashed key, its failed or
 * repeated tries push back the next one, and it is dropped once an entry for its host and
 * publication exists. Each change runs as a callback of outbox::update, so it sees and edits the
 * whole state under one exclusive lock, and an error returned from the callback leaves the file as
 * it was. The remaining queries compare a publication with acknowledged entries or with a signed
 * manifest and change nothing.
 */
#include "feedback/outbox_installations.hpp"

#include <algorithm>
#include <utility>


namespace ostrel::feedback::outbox_installations {

namespace fs = std::filesystem;

namespace {

// Serves for an absent key, for a key already held by different content and for a completion with
// no queued receipt, so callers cannot tell these apart.
FeedbackError unknown_pending() { return FeedbackError{FeedbackError::ScopeMismatch{}}; }

// Retry progress and the superseded mark are left out, so recording again after some attempts
// still counts as equal. Host, resource and publication ids need no check because the key covers
// them.
bool same_installation(const PendingInstallation& a, const PendingInstallation& b) {
    return a.roots == b.roots && a.publication.revision_id == b.publication.revision_id &&
           a.publication.bundle_digest == b.publication.bundle_digest &&
           a.publication.generation == b.publication.generation;
}

// The other pending installation of the same host and resource.
bool same_resource(const PendingInstallation& a, const PendingInstallation& b) {
    return a.host == b.host && a.publication.resource_id == b.publication.resource_id;
}

}  // namespace

std::expected<std::string, FeedbackError> pending_key(const ostrel::sync::manifest::ManagedPublicationRef& publication,
                                                      ReceiptHost host) {
    // The parts are hashed as a JSON array, so their borders count: "ab","c" and "a","bc" give
    // different keys. Changing the order or the parts would orphan the keys already on disk.
    return outbox::hashed_key(
        json::Value::array({publication.resource_id, publication.publication_id, models::consumer_host::text(host)}));
}

std::expected<std::string, FeedbackError> record_pending(const fs::path& path, const outbox::OutboxScope& scope,
                                                         PendingInstallation installation) {
    // Checked before the outbox is locked or read.
    if (installation.roots.empty() || installation.roots.size() > kMaxRoots)
        return std::unexpected(
            FeedbackError{FeedbackError::Readback{{ostrel::sync::apply::evidence::ReadbackError::NoInstalledRoot{}}}});
    auto key = TRY(pending_key(installation.publication, installation.host));
    TRY(outbox::update(path, scope, [&](outbox::State& state) -> std::expected<void, FeedbackError> {
        auto& pending = state.pending_installations;
        if (const auto found = pending.find(key); found != pending.end()) {
            // Keeps the stored attempts and next attempt, so recording twice does not restart the
            // backoff.
            if (same_installation(found->second, installation)) return {};
            return std::unexpected(unknown_pending());
        }
        if (pending.size() >= kMaxPending) {
            // Takes the superseded installation with the smallest key, not the oldest; one that is
            // still current is never evicted.
            const auto superseded = std::ranges::find_if(pending, [](const auto& p) { return p.second.superseded; });
            if (superseded == pending.end()) return std::unexpected(FeedbackError{FeedbackError::OutboxFull{}});
            pending.erase(superseded);
        }
        // With generation 5 arriving, a pending 4 becomes superseded, while a pending 6 makes the
        // newcomer superseded. Equal generations do not affect each other.
        const auto generation = installation.publication.generation;
        bool newer_known = false;
        for (auto& [other_key, other] : pending) {
            if (!same_resource(other, installation)) continue;
            if (other.publication.generation < generation) other.superseded = true;
            if (other.publication.generation > generation) newer_known = true;
        }
        // A newer generation may already have left the pending map for the entries, so both must
        // be searched.
        for (const auto& [entry_key, entry] : state.entries) {
            if (entry.request.host == installation.host &&
                entry.request.resource_id == installation.publication.resource_id &&
                std::cmp_greater(entry.request.generation, generation))
                newer_known = true;
        }
        // Overwrites whatever mark the caller passed in.
        installation.superseded = newer_known;
        pending.emplace(key, std::move(installation));
        return {};
    }));
    return key;
}

std::expected<void, FeedbackError> record_attempt(const fs::path& path, const outbox::OutboxScope& scope,
                                                  const std::string& key, rfc3339::Time now) {
    return outbox::update(path, scope, [&](outbox::State& state) -> std::expected<void, FeedbackError> {
        const auto found = state.pending_installations.find(key);
        if (found == state.pending_installations.end()) return std::unexpected(unknown_pending());
        auto& installation = found->second;
        // Counted before the delay is computed: the first attempt waits 2 seconds, the tenth and
        // later ones 1,024.
        installation.attempts = outbox::count_attempt(installation.attempts);
        installation.next_attempt = now + outbox::retry_delay(installation.attempts);
        return {};
    });
}

std::expected<void, FeedbackError> complete_pending(const fs::path& path, const outbox::OutboxScope& scope,
                                                    const std::string& key) {
    return outbox::update(path, scope, [&](outbox::State& state) -> std::expected<void, FeedbackError> {
        const auto found = state.pending_installations.find(key);
        if (found == state.pending_installations.end()) return std::unexpected(unknown_pending());
        const auto& installation = found->second;
        // Only the entry's presence matters, not its delivery state, since from then on the entry
        // carries the receipt.
        const bool queued = std::ranges::any_of(state.entries, [&](const auto& entry) {
            return entry.second.request.host == installation.host &&
                   entry.second.request.publication_id == installation.publication.publication_id;
        });
        if (!queued) return std::unexpected(unknown_pending());
        // `installation` refers into this element and must not be used afterwards.
        state.pending_installations.erase(found);
        return {};
    });
}

std::expected<bool, FeedbackError> is_acknowledged(const fs::path& path, const outbox::OutboxScope& scope,
                                                   ReceiptHost host,
                                                   const ostrel::sync::manifest::ManagedPublicationRef& publication) {
    const auto state = TRY(outbox::snapshot(path, scope));
    return std::ranges::any_of(state.entries, [&](const auto& entry) {
        const auto& request = entry.second.request;
        // An acknowledgement of another revision, generation or digest of the same publication
        // does not count.
        return entry.second.delivery.acknowledged() && request.host == host &&
               request.publication_id == publication.publication_id &&
               request.revision_id == publication.revision_id &&
               std::cmp_equal(request.generation, publication.generation) &&
               request.bundle_digest == publication.bundle_digest;
    });
}

bool still_published(const ostrel::sync::manifest::SignedManifest& manifest, const PendingInstallation& installation) {
    // An unknown host id has no family and so matches no installation.
    const auto of_host = [&](std::string_view host_id) { return host_family_of(host_id) == installation.host; };
    const bool enabled = std::ranges::any_of(
        manifest.enabled_hosts, [&](models::HostKind kind) { return of_host(models::host_kind::id(kind)); });
    return enabled && std::ranges::any_of(manifest.skills, [&](const ostrel::sync::manifest::SkillEntry& skill) {
               // A skill that lists no hosts applies to every enabled host.
               return skill.publication == installation.publication &&
                      (skill.hosts.empty() || std::ranges::any_of(skill.hosts, of_host));
           });
}

}  // namespace ostrel::feedback::outbox_installations
