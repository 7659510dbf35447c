// The drive status: what the drive shows of itself (enabled, folder, last pass, pending
// uploads, conflicts, proposals, last error). One value behind a small mutex; an operation
// that changes nothing leaves the version as it was, so readers are not woken for nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drive/conflict.hpp"
#include "drive/proposals.hpp"
#include "rfc3339.hpp"

namespace ostrel::drive::status {

struct DriveStatus {
    bool enabled = false;
    std::optional<std::filesystem::path> root;
    std::optional<rfc3339::Time> synced_at;
    std::uint64_t pending_uploads = 0;
    std::vector<conflict::ConflictNotice> conflicts;
    std::vector<proposals::OpenProposal> proposals;
    std::optional<std::string> last_error;
    friend bool operator==(const DriveStatus&, const DriveStatus&) = default;
};

class DriveStatusHandle {
public:
    DriveStatus snapshot() const;
    // Grows by one with every change that altered the value.
    std::uint64_t version() const;

    // enabled, root := folder.
    void set_enabled(const std::filesystem::path& folder);
    // enabled := false, last_error cleared.
    void set_disabled();
    // synced_at := now, pending, conflicts and proposals replaced, last_error cleared.
    void record_pass(std::uint64_t pending, std::vector<conflict::ConflictNotice> conflicts,
                     std::vector<proposals::OpenProposal> proposals);

private:
    template <class Change>
    void apply(Change change);

    mutable std::mutex mutex_;
    DriveStatus value_;
    std::uint64_t version_ = 0;
};

}  // namespace ostrel::drive::status
