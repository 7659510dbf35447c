/*
 * Turns a DriveError into its one-line message. std::visit picks the lambda for the alternative
 * held, which fills a fixed sentence with that alternative's fields. Alternatives that wrap
 * another error end with the inner error's own text, so the cause reads last. There is no
 * catch-all lambda, so a new alternative in the variant does not compile until it gets a sentence
 * here.
 */
#include "drive/error.hpp"

#include <fmt/format.h>

#include "net/status_line.hpp"
#include "overloaded.hpp"

namespace ostrel::drive {

std::string DriveError::text() const {
    return std::visit(
        Overloaded{
            [](const Io& e) { return fmt::format("{} {}: {}", e.context, e.path.native(), e.source.text()); },
            [](const StateCorrupt& e) {
                // Names both places, so the reader can find the old state where it was moved to.
                return fmt::format("drive state {} is corrupt and was moved to {}: {}", e.path.native(),
                                   e.moved_to.native(), e.source.text());
            },
            [](const Encode& e) { return fmt::format("drive payload could not be encoded: {}", e.source.text()); },
            [](const PathOutsideFolder& e) {
                return fmt::format("gateway path {} does not name a file inside the Drive folder", e.path);
            },
            [](const BlobDigestMismatch& e) {
                // The expected digest is a typed hash and needs str(); the actual one is already
                // plain text.
                return fmt::format("blob {} arrived with digest {}; it was not written", e.expected.str(), e.actual);
            },
            [](const ChangeWithoutContent& e) {
                return fmt::format("change for document {} at {} carries no revision or digest", e.document_id.str(),
                                   e.path);
            },
            [](const HeadMissing& e) { return fmt::format("head of {} is not in the gateway manifest", e.path); },
            [](const StoreDisabled& e) {
                // The 404 is part of the sentence because this alternative stores only the
                // endpoint, no status.
                return fmt::format("gateway has the document store disabled ({} answered 404)", e.endpoint);
            },
            [](const CredentialRejected& e) {
                return fmt::format("gateway rejected the credential at {}", e.endpoint);
            },
            [](const Rejected& e) {
                // status_line supplies the code together with its reason phrase, and display() the
                // gateway's own explanation.
                return fmt::format("gateway answered {} at {}: {}", net::status_line(e.status), e.endpoint,
                                   e.rejection.display());
            },
            [](const Network& e) { return fmt::format("network at {}: {}", e.endpoint, e.source.text()); },
            [](const Decode& e) {
                return fmt::format("gateway response at {} did not decode: {}", e.endpoint, e.source.text());
            },
            [](const DeviceId& e) { return fmt::format("drive device id: {}", e.source.text()); },
            [](const Token& e) { return fmt::format("gateway token: {}", e.source.text()); },
            [](const Credential& e) { return fmt::format("credential: {}", e.source.text()); },
            [](const Config& e) { return fmt::format("config: {}", e.source.text()); },
        },
        value);
}

}  // namespace ostrel::drive
