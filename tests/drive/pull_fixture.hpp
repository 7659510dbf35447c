// A Drive folder under a temporary folder, a pass context on a session with the test store,
// and the pieces the pull and conflict tests share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "drive/pass_context.hpp"
#include "drive/pull.hpp"
#include "drive/run.hpp"
#include "drive_session.hpp"
#include "support/gateway_drive_routes.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::testing {

class DrivePullFixture : public ::testing::Test {
protected:
    void SetUp() override {
        start_drive_session(gateway, account, runtime, token, client);
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(outside);
    }

    drive::PassContext context() const { return drive::PassContext{client, folder, "laptop-7", hook}; }

    // The store's document as the pass would hand it over.
    drive::pull::PullItem item_of(std::string_view document_id) const {
        const auto doc = store.document(document_id);
        EXPECT_TRUE(doc);
        return drive::pull::PullItem{doc->path, *identifiers::DocumentId::parse(doc->document_id),
                                     *identifiers::DocumentRevisionId::parse(doc->head_revision_id),
                                     *identifiers::ContentHash::parse(doc->content_sha256)};
    }

    // The entry a pass would have saved when it last synced `item`'s revision.
    static drive::run::DriveEntryState synced_entry(const drive::pull::PullItem& item) {
        return drive::run::DriveEntryState{item.document_id, item.head_revision_id, item.content_sha256, 0, 0};
    }

    std::expected<void, drive::DriveError> pull(drive::pull::PullItem item) {
        return runtime.run(drive::pull::pull_entry(context(), state, std::move(item), tally));
    }

    std::size_t blob_requests() const {
        std::size_t n = 0;
        for (const auto& request : store.received())
            if (request.path.starts_with(kDriveBlobPrefix)) ++n;
        return n;
    }

    AuthAccount account = [] {
        AuthAccount a;
        a.user = "canary-pull-user";
        return a;
    }();
    TestGateway gateway;
    AuthRoutes auth{gateway, account};
    DriveRoutes store{gateway, auth};
    AsyncRuntime runtime;
    TempDir dir;
    std::filesystem::path folder = dir / "Drive";
    std::filesystem::path outside = dir / "outside";
    std::string token;
    drive::client::DriveClient client{
        net::HttpClient::unavailable(net::HttpError{net::HttpError::Kind::Build, "set up later"}, {}), "", "", {}};
    drive::FaultHook hook;
    drive::run::DriveState state;
    drive::pull::PullTally tally;
};

}  // namespace ostrel::testing
