// Pending installations: installations the program made whose receipts are not queued yet,
// kept in the outbox file (see outbox.hpp for its lock and file rules) under their pending key.
// One exists per resource, publication and host. A newer generation of a resource recorded for
// a host supersedes the older ones of that host; superseded ones are never retried and are the
// first to go when the map is full. The listing is outbox::pending_installations.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "feedback/error.hpp"
#include "feedback/outbox.hpp"
#include "feedback/receipts.hpp"
#include "sync/manifest.hpp"
#include "sync/manifest/plugin.hpp"

namespace ostrel::feedback::outbox_installations {

inline constexpr std::size_t kMaxPending = 512;
inline constexpr std::size_t kMaxRoots = 256;

// SHA-256 hex of the compact JSON array [resource_id, publication_id, host]; Data when a text
// is not UTF-8.
std::expected<std::string, FeedbackError> pending_key(const ostrel::sync::manifest::ManagedPublicationRef& publication,
                                                      ReceiptHost host);

// Stores `installation` (its superseded flag decided here) and returns its key. Readback "no
// installed root to read back" unless it has 1 to 256 roots, before any file is touched. The
// same data again returns the key and writes nothing; other data under the key is
// ScopeMismatch. A new key in a full map removes the first superseded one in key order, else
// OutboxFull.
std::expected<std::string, FeedbackError> record_pending(const std::filesystem::path& path,
                                                         const outbox::OutboxScope& scope,
                                                         PendingInstallation installation);

// Counts one recovery attempt and puts the next one 2^min(attempts, 10) seconds after `now`.
// ScopeMismatch for an unknown key.
std::expected<void, FeedbackError> record_attempt(const std::filesystem::path& path, const outbox::OutboxScope& scope,
                                                  const std::string& key,
                                                  rfc3339::Time now = std::chrono::system_clock::now());

// Removes the pending installation once a receipt for its host and publication id is queued
// (in any delivery state). ScopeMismatch for an unknown key or when no such receipt exists.
std::expected<void, FeedbackError> complete_pending(const std::filesystem::path& path,
                                                    const outbox::OutboxScope& scope, const std::string& key);

// Whether the gateway acknowledged a receipt of `host` for exactly this publication (id,
// revision, generation and bundle digest). Shared lock, nothing written.
std::expected<bool, FeedbackError> is_acknowledged(const std::filesystem::path& path, const outbox::OutboxScope& scope,
                                                   ReceiptHost host,
                                                   const ostrel::sync::manifest::ManagedPublicationRef& publication);

// Whether `manifest` still asks for `installation`: one of its enabled hosts is of the
// installation's receipt host, and one of its skills carries the same publication (all five
// fields) for that host (its hosts list empty or naming a host of it).
bool still_published(const ostrel::sync::manifest::SignedManifest& manifest, const PendingInstallation& installation);

}  // namespace ostrel::feedback::outbox_installations
