// Shared pieces of the outbox tests: an outbox under a temporary folder, receipts and states
// built in memory, and what the file on disk looks like.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "feedback/outbox.hpp"
#include "rfc3339.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::feedback::outbox_testing {

namespace fs = std::filesystem;

inline rfc3339::Time at(std::string_view text) { return rfc3339::parse(text).value(); }

inline const rfc3339::Time kT0 = at("2026-03-01T07:30:00Z");

inline std::string digest_of(char c) { return std::string(64, c); }

inline outbox::OutboxScope scope_of(std::string consumer) {
    return outbox::OutboxScope{"https://gw.example.com", identifiers::UserId::parse(consumer).value(),
                               identifiers::DeviceId::parse("dev-1").value()};
}

inline FileReadback file_readback(std::string revision, std::string path, char digest = 'a') {
    return FileReadback{std::move(revision), std::move(path), identifiers::Sha256Digest::parse(digest_of(digest)).value(),
                        12, false, ContentCheck::Verified, ContentCheck::Verified};
}

inline RuntimeFileReadback runtime_readback(std::string path) {
    return RuntimeFileReadback{std::move(path), identifiers::Sha256Digest::parse(digest_of('c')).value(), 3, true,
                               ContentCheck::Verified, ContentCheck::Mismatch};
}

// A receipt for publication `publication` of resource "r-1" on `host`.
inline ConsumerReceiptRequest receipt(std::string publication, rfc3339::Time observed_at = kT0,
                                      ReceiptHost host = ReceiptHost::Codex, std::uint64_t generation = 1) {
    return ConsumerReceiptRequest{"i-1",
                                  std::move(publication),
                                  "r-1",
                                  "rev-1",
                                  generation,
                                  identifiers::Sha256Digest::parse(digest_of('b')).value(),
                                  host,
                                  observed_at,
                                  {file_readback("rev-1", "SKILL.md")},
                                  {}};
}

inline ConsumerReceiptResponse acknowledgement(std::string receipt_id, bool fully_verified = true) {
    return ConsumerReceiptResponse{std::move(receipt_id), ReceiptAcknowledgement::Accepted, kT0, fully_verified};
}

inline outbox::Entry entry_of(ConsumerReceiptRequest request, outbox::DeliveryState delivery = {},
                              std::map<std::string, bool> bindings = {}) {
    return outbox::Entry{std::move(request), std::move(delivery), 0, kT0, std::move(bindings)};
}

inline std::string key_of(const ConsumerReceiptRequest& request) { return outbox::entry_key(request).value(); }

// An outbox of consumer "u-1" in `<dir>/feedback`.
class OutboxTest : public ::testing::Test {
protected:
    fs::path folder() const { return dir / "feedback"; }
    fs::path path() const { return outbox::outbox_path(folder(), scope); }

    // Writes `state` as the outbox file, as the program would.
    void store(const outbox::State& state) const {
        json::Value value;
        to_json(value, state);
        fs::create_directories(folder());
        testing::write_file(path(), value.dump());
    }
    outbox::State stored() const { return json::read_text<outbox::State>(testing::read_file(path())).value(); }
    std::string bytes() const { return testing::read_file(path()); }
    // The data file's inode: every write replaces the file, so an unchanged inode means no write.
    ino_t inode() const {
        struct stat st {};
        return ::stat(path().c_str(), &st) == 0 ? st.st_ino : 0;
    }

    testing::TempDir dir;
    outbox::OutboxScope scope = scope_of("u-1");
};

}  // namespace ostrel::feedback::outbox_testing
