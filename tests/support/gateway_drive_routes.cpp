/*
 * Keeps an in-memory document store behind six HTTP routes and lets a test edit the same store
 * directly. Route handlers and test calls share one State under one mutex, so each sees the
 * other's edits whole. A request passes the bearer check, is recorded, and is then answered by a
 * queued scripted response or, failing that, by the route's own code. Commits and web edits both
 * go through set_head() and add_change(), in that order, which keeps documents, blobs and the
 * change feed in step.
 */
#include "support/gateway_drive_routes.hpp"

#include <cctype>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "digest.hpp"
#include "rfc3339.hpp"

namespace ostrel::testing {

// Shared by the DriveRoutes object and every handler it registers. The helper methods take no lock
// themselves: the caller must already hold `mutex`, and since it is not recursive, a helper that
// locked it again would deadlock.
struct DriveRoutes::State {
    mutable std::mutex mutex;
    std::map<std::string, DriveDocument> documents;  // by id
    std::map<std::string, std::string> blobs;        // by digest
    std::vector<nlohmann::json> feed;                // each change with its "cursor"
    std::vector<nlohmann::json> proposals;
    std::vector<nlohmann::json> presence;
    std::vector<RecordedRequest> received;
    // Answers waiting per route, first in, first out.
    std::map<DriveRoute, std::deque<Response>> scripted;
    std::uint64_t next_id = 0;
    std::size_t page_limit = 0;
    bool disabled = false;
    bool merging = false;
    bool stall_blob = false;
    // Set while a pause is armed; the blob answer that uses it clears it.
    std::shared_ptr<PausedBlob> paused_blob;
    bool hang_commit = false;

    // One counter serves documents, revisions and proposals alike. The first web_create()
    // therefore gives a document ending in 000000000001 and a revision ending in 000000000002. The
    // digits are hexadecimal, so the tenth id ends in 00a.
    std::string fresh_id() { return fmt::format("00000000-0000-4000-8000-{:012x}", ++next_id); }
    // Opaque to clients: a prefix and the number of changes before the position.
    static std::string cursor_at(std::size_t position) { return fmt::format("feed:{:06}", position); }
    // With an empty feed this is "feed:000000", the position before the first change.
    std::string end_cursor() const { return cursor_at(feed.size()); }

    // Appends a change describing `doc` as it is now, so call it after the document has been
    // altered. `with_content` is false for a deletion, which has no head to name.
    void add_change(const DriveDocument& doc, nlohmann::json kind, bool with_content) {
        // A change carries the position just after itself: the first one gets "feed:000001", and
        // asking for changes since that cursor starts at the second.
        nlohmann::json change = {{"cursor", cursor_at(feed.size() + 1)},
                                 {"document_id", doc.document_id},
                                 {"path", doc.path},
                                 {"kind", std::move(kind)}};
        if (with_content) {
            change["revision_id"] = doc.head_revision_id;
            change["content_sha256"] = doc.content_sha256;
        } else {
            // The revision is an explicit null, while "content_sha256" is left out altogether.
            change["revision_id"] = nullptr;
        }
        feed.push_back(std::move(change));
    }

    // A new head of `doc` holding `bytes`.
    void set_head(DriveDocument& doc, std::string bytes) {
        doc.head_revision_id = fresh_id();
        doc.content_sha256 = sha256_hex(bytes);
        doc.size_bytes = bytes.size();
        doc.updated_at = rfc3339::format(std::chrono::system_clock::now());
        // Moved last, because the digest and the size are read from `bytes` above. Nothing erases
        // from `blobs`, so contents of earlier revisions and deleted documents can still be
        // fetched.
        blobs[doc.content_sha256] = std::move(bytes);
    }

    // Scans in id order, so if two documents share a path the one created first is found. The
    // pointer stays valid until that document is erased, as std::map does not move its elements.
    DriveDocument* find_at(std::string_view path) {
        for (auto& [id, doc] : documents)
            if (doc.path == path) return &doc;
        return nullptr;
    }
    DriveDocument& known(std::string_view id) {
        const auto it = documents.find(std::string(id));
        if (it == documents.end()) throw std::invalid_argument(fmt::format("no document {}", id));
        return it->second;
    }

    // Removes the answer it returns, so each scripted response is used once and the route then
    // goes back to its own code.
    std::optional<Response> take_script(DriveRoute route) {
        auto& queue = scripted[route];
        if (queue.empty()) return std::nullopt;
        auto response = std::move(queue.front());
        queue.pop_front();
        return response;
    }
};

namespace {

Response drive_refusal(unsigned status, std::string_view error) { return Response::json(status, {{"error", error}}); }

nlohmann::json drive_entry_json(const DriveDocument& doc) {
    return {{"document_id", doc.document_id},   {"path", doc.path},
            {"format", doc.format},             {"head_revision_id", doc.head_revision_id},
            {"content_sha256", doc.content_sha256}, {"size_bytes", doc.size_bytes},
            {"updated_at", doc.updated_at}};
}

// application/x-www-form-urlencoded back to bytes; none for a broken escape.
std::optional<std::string> drive_form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // At the end of the text this yields fewer than two characters instead of throwing,
            // and the size check below rejects the cut-off escape.
            const auto hex = std::string(text.substr(i + 1, 2));
            // Checking the digits first keeps std::stoi from throwing on non-digits or accepting a
            // sign or a blank, as in "%+f".
            if (hex.size() != 2 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return std::nullopt;
            out += static_cast<char>(std::stoi(hex, nullptr, 16));
            // Skips the two digits; the loop's own step passes the '%'. "feed%3A000002" becomes
            // "feed:000002".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// Walks the body from delimiter to delimiter. Any departure from the expected framing gives none
// for the whole body, never a partial list.
std::optional<std::vector<DrivePart>> drive_multipart(const RecordedRequest& request) {
    const auto type = request.headers.get("content-type").value_or("");
    const auto at = type.find("boundary=");
    if (!type.starts_with("multipart/form-data") || at == std::string::npos) return std::nullopt;
    // Takes everything after "boundary=" as it stands, so the boundary has to be unquoted and the
    // last parameter of the header.
    const std::string delimiter = "--" + type.substr(at + 9);
    const std::string& body = request.body;
    if (!body.starts_with(delimiter)) return std::nullopt;
    std::vector<DrivePart> parts;
    std::size_t pos = delimiter.size();
    for (;;) {
        // `pos` is just past a delimiter here: "--" marks the closing one, a line break starts
        // another part.
        if (body.compare(pos, 2, "--") == 0) return parts;
        if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
        pos += 2;
        const auto head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) return std::nullopt;
        // The line break before a delimiter belongs to the delimiter, not to the content. With
        // head_end at 50 and next at 60 the content is the 6 bytes from 54, and any line break the
        // file itself ends with is kept.
        const auto next = body.find("\r\n" + delimiter, head_end + 4);
        if (next == std::string::npos) return std::nullopt;
        DrivePart part;
        part.content = body.substr(head_end + 4, next - head_end - 4);
        std::string_view head(body.data() + pos, head_end - pos);
        while (!head.empty()) {
            const auto eol = head.find("\r\n");
            const auto line = head.substr(0, eol);
            // The last header line has no line break left in `head`, so a failed search means this
            // was the final line.
            head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) return std::nullopt;
            std::string name(line.substr(0, colon));
            // Header names are case-insensitive. The cast to unsigned char is needed because
            // std::tolower is undefined for negative values.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const auto value = line.substr(colon + 1);
            if (name == "content-type") part.content_type = std::string(value.substr(value.find_first_not_of(' ')));
            if (name != "content-disposition") continue;
            const auto quoted = [&](std::string_view key) -> std::optional<std::string> {
                // The leading "; " keeps a search for "name" from matching inside "filename".
                const auto k = value.find(fmt::format("; {}=\"", key));
                if (k == std::string_view::npos) return std::nullopt;
                // The 4 counts "; ", "=" and the opening quote. For ` form-data; name="meta"` k is
                // 10 and the value starts at 18.
                const auto start = k + key.size() + 4;
                const auto end = value.find('"', start);
                if (end == std::string_view::npos) return std::nullopt;
                return std::string(value.substr(start, end - start));
            };
            part.name = quoted("name").value_or("");
            part.filename = quoted("filename");
        }
        parts.push_back(std::move(part));
        // Steps over the line break and the delimiter, back to the state the loop starts in.
        pos = next + 2 + delimiter.size();
    }
}

DriveRoutes::DriveRoutes(TestGateway& gateway, const AuthRoutes& auth) : state_(std::make_shared<State>()) {
    // Registers one route. It captures by reference because it runs only within this constructor;
    // the handler it builds holds its own shared_ptr to the state, which is what lets the routes
    // outlive this object.
    const auto serve = [&](std::string method, std::string_view path, bool prefix, DriveRoute route, auto answer) {
        Handler handler = [state = state_, route, answer](const RecordedRequest& request) {
            // Held until the answer is built, so a request never sees half of a test's edit or of
            // another commit.
            std::lock_guard lock(state->mutex);
            // Recorded before the script is consulted, so requests given a scripted answer show up
            // in received() too.
            state->received.push_back(request);
            if (auto scripted = state->take_script(route)) return std::move(*scripted);
            return answer(*state, request);
        };
        // The bearer check wraps the handler from outside: a refused request is neither recorded
        // nor does it use up a scripted answer.
        auto guarded = auth.with_gateway_bearer(std::move(handler));
        if (prefix)
            gateway.route_prefix(std::move(method), std::string(path), std::move(guarded));
        else
            gateway.route(std::move(method), std::string(path), std::move(guarded));
    };

    serve("GET", kDriveManifestPath, false, DriveRoute::Manifest, [](State& s, const RecordedRequest&) {
        if (s.disabled) return drive_refusal(404, "not_found");
        nlohmann::json entries = nlohmann::json::array();
        for (const auto& [id, doc] : s.documents) entries.push_back(drive_entry_json(doc));
        // Cursor and entries are read under the same lock, so no change can fall between them.
        return Response::json(200, {{"generated_at", rfc3339::format(std::chrono::system_clock::now())},
                                    {"cursor", s.end_cursor()},
                                    {"entries", std::move(entries)}});
    });
    serve("GET", kDriveChangesPath, false, DriveRoute::Changes, [](State& s, const RecordedRequest& request) {
        if (s.disabled) return drive_refusal(404, "not_found");
        if (!request.query.starts_with("since=")) return drive_refusal(400, "missing_cursor");
        const auto since = drive_form_decode(std::string_view(request.query).substr(6));
        std::optional<std::size_t> from;
        // Finds the position by comparing with every cursor the feed could have issued, the end
        // included. A broken escape leaves `from` empty and is refused like an unknown cursor.
        for (std::size_t i = 0; since && i <= s.feed.size(); ++i)
            if (State::cursor_at(i) == *since) from = i;
        if (!from) return drive_refusal(400, "invalid_cursor");
        nlohmann::json changes = nlohmann::json::array();
        std::size_t at = *from;
        // With five changes and a page limit of 2, successive requests from the start end at
        // cursors 2, 4 and 5. At the end of the feed the list is empty and the client gets its own
        // cursor back.
        while (at < s.feed.size() && (s.page_limit == 0 || changes.size() < s.page_limit))
            changes.push_back(s.feed[at++]);
        return Response::json(200, {{"changes", std::move(changes)}, {"next_cursor", State::cursor_at(at)}});
    });
    serve("GET", kDriveBlobPrefix, true, DriveRoute::Blob, [](State& s, const RecordedRequest& request) {
        const auto digest = request.path.substr(kDriveBlobPrefix.size());
        const auto it = s.blobs.find(digest);
        // An unknown digest returns before the switches below are read, so an armed pause or stall
        // waits for a blob that exists.
        if (it == s.blobs.end()) return drive_refusal(404, "blob_not_found");
        Response response;
        response.headers.set("content-type", "application/octet-stream");
        response.body = it->second;
        // A pause is taken ahead of a stall; if both are armed, the stall stays set for the blob
        // request after this one.
        if (auto paused = std::exchange(s.paused_blob, nullptr)) {
            const auto half = it->second.size() / 2;
            paused->live->push(it->second.substr(0, half));
            // The second half includes the odd byte: 5 bytes are split into 2 and 3.
            paused->rest = it->second.substr(half);
            return Response::stream("application/octet-stream", paused->live);
        }
        if (std::exchange(s.stall_blob, false)) {
            response.body.resize(response.body.size() / 2);
            response.fault = Fault::StallBody;
        }
        return response;
    });
    serve("GET", kDriveProposalsPath, false, DriveRoute::Proposals, [](State& s, const RecordedRequest&) {
        return Response::json(200, {{"proposals", s.proposals}});
    });
    serve("PUT", kDrivePresencePath, false, DriveRoute::Presence, [](State& s, const RecordedRequest& request) {
        auto beacon = nlohmann::json::parse(request.body, nullptr, false);
        // Parsing with exceptions off turns malformed text into a discarded value, which is not an
        // object, so bad JSON and other JSON types are refused alike.
        if (!beacon.is_object()) return drive_refusal(400, "invalid_beacon");
        s.presence.push_back(std::move(beacon));
        Response response;
        response.status = 204;
        return response;
    });
    // Checks the shape, then the digest and size, then the revision, and changes the store only
    // after all of them pass.
    serve("POST", kDriveCommitPath, false, DriveRoute::Commit, [](State& s, const RecordedRequest& request) {
        const auto parts = drive_multipart(request);
        if (!parts || parts->size() != 2 || (*parts)[0].name != "meta" || (*parts)[1].name != "blob")
            return drive_refusal(400, "invalid_multipart");
        const auto meta = nlohmann::json::parse((*parts)[0].content, nullptr, false);
        const auto& bytes = (*parts)[1].content;
        // The keys must be known to exist before they are read: indexing a const JSON object with
        // a missing key is undefined. The blob's filename has to repeat the path, so a blob
        // without a filename is refused as well.
        if (!meta.is_object() || !meta.contains("path") || !meta.contains("content_sha256") ||
            !meta.contains("size_bytes") || !meta.contains("device_id") || (*parts)[1].filename != meta["path"])
            return drive_refusal(400, "invalid_meta");
        if (meta["content_sha256"] != sha256_hex(bytes)) return drive_refusal(422, "digest_mismatch");
        if (meta["size_bytes"] != bytes.size()) return drive_refusal(422, "size_mismatch");
        const auto if_match = request.headers.get("if-match");
        const auto base = meta.contains("base_revision") ? std::optional<std::string>(meta["base_revision"]) : std::nullopt;
        // The two statements of the base must agree: a base of R requires the header to be R in
        // double quotes, and without a base the header must be absent.
        if (base ? if_match != fmt::format("\"{}\"", *base) : if_match.has_value())
            return drive_refusal(400, "if_match_disagrees");

        const auto conflict = [](const DriveDocument& doc, const std::optional<std::string>& compared) {
            nlohmann::json answer = {{"status", "conflict"},
                                     {"head_revision_id", doc.head_revision_id},
                                     {"head_content_sha256", doc.content_sha256}};
            // Left out when there was no base to compare, as for a new file on an occupied path.
            if (compared) answer["base_revision_id"] = *compared;
            return Response::json(409, answer);
        };
        DriveDocument* doc = nullptr;
        bool created = false;
        if (meta.contains("document_id")) {
            const auto it = s.documents.find(meta["document_id"].get<std::string>());
            if (it == s.documents.end()) return drive_refusal(404, "document_not_found");
            doc = &it->second;
            // Updating an existing document without a base counts as a conflict too, so a client
            // cannot overwrite a head it has not named.
            if (!base || *base != doc->head_revision_id) return conflict(*doc, base);
        } else if (DriveDocument* holder = s.find_at(meta["path"].get<std::string>())) {
            return conflict(*holder, std::nullopt);
        } else {
            auto id = s.fresh_id();
            // Creates the entry. All refusals lie above, so a refused commit leaves no empty
            // document behind.
            doc = &s.documents[id];
            doc->document_id = id;
            doc->path = meta["path"];
            doc->format = "docx";
            created = true;
        }
        // A new document has nothing to merge with and is always stored as uploaded.
        const bool merge = s.merging && !created;
        s.set_head(*doc, merge ? bytes + "\nmerged by the store\n" : bytes);
        s.add_change(*doc, {{"type", created ? "created" : "updated"}}, true);
        // A merged head differs from the upload, so this answer also carries the digest the client
        // needs to fetch it.
        Response response = merge ? Response::json(200, {{"status", "merged"},
                                                         {"revision_id", doc->head_revision_id},
                                                         {"content_sha256", doc->content_sha256}})
                                  : Response::json(200, {{"status", "committed"}, {"revision_id", doc->head_revision_id}});
        // Reached only once the commit is stored, so a refused commit is answered normally and
        // leaves the switch armed.
        if (std::exchange(s.hang_commit, false)) response.fault = Fault::Hang;
        return response;
    });
}

// Unlike a commit, this does not look for a document already at `path`.
std::string DriveRoutes::web_create(std::string path, std::string bytes, std::string format) {
    std::lock_guard lock(state_->mutex);
    auto id = state_->fresh_id();
    auto& doc = state_->documents[id];
    doc.document_id = id;
    doc.path = std::move(path);
    doc.format = std::move(format);
    state_->set_head(doc, std::move(bytes));
    state_->add_change(doc, {{"type", "created"}}, true);
    return id;
}

// Takes no base and so never conflicts; a client still holding the former head gets a 409 on its
// next commit.
std::string DriveRoutes::web_update(std::string_view document_id, std::string bytes) {
    std::lock_guard lock(state_->mutex);
    auto& doc = state_->known(document_id);
    state_->set_head(doc, std::move(bytes));
    state_->add_change(doc, {{"type", "updated"}}, true);
    return doc.head_revision_id;
}

// Only the path changes. The feed entry repeats the current revision and digest, so a client can
// tell that the content is the same.
void DriveRoutes::web_rename(std::string_view document_id, std::string new_path) {
    std::lock_guard lock(state_->mutex);
    auto& doc = state_->known(document_id);
    auto from = std::exchange(doc.path, std::move(new_path));
    state_->add_change(doc, {{"type", "renamed"}, {"from", std::move(from)}}, true);
}

void DriveRoutes::web_delete(std::string_view document_id) {
    std::lock_guard lock(state_->mutex);
    // A copy, not a reference: the entry is erased next, and the change still needs its id and
    // path.
    const auto doc = state_->known(document_id);
    state_->documents.erase(doc.document_id);
    state_->add_change(doc, {{"type", "deleted"}}, false);
}

// Adds nothing to the manifest or the feed, so a client can reach these bytes only by knowing the
// digest.
std::string DriveRoutes::put_blob(std::string bytes) {
    std::lock_guard lock(state_->mutex);
    auto digest = sha256_hex(bytes);
    state_->blobs[digest] = std::move(bytes);
    return digest;
}

// The document id is stored without being looked up, and the change feed is not touched.
std::string DriveRoutes::add_proposal(std::string_view document_id, std::string proposer_id, std::string actor_kind,
                                      std::optional<std::string> message) {
    std::lock_guard lock(state_->mutex);
    auto id = state_->fresh_id();
    nlohmann::json proposal = {{"proposal_id", id},
                               {"document_id", document_id},
                               {"proposer_id", std::move(proposer_id)},
                               {"actor_kind", std::move(actor_kind)},
                               {"created_at", rfc3339::format(std::chrono::system_clock::now())}};
    // Without a message the key is missing rather than null.
    if (message) proposal["message"] = *message;
    state_->proposals.push_back(std::move(proposal));
    return id;
}

// Scripted answers still take precedence while the store is disabled.
void DriveRoutes::set_disabled(bool disabled) {
    std::lock_guard lock(state_->mutex);
    state_->disabled = disabled;
}

void DriveRoutes::set_merging(bool merging) {
    std::lock_guard lock(state_->mutex);
    state_->merging = merging;
}

void DriveRoutes::set_page_limit(std::size_t limit) {
    std::lock_guard lock(state_->mutex);
    state_->page_limit = limit;
}

// A scripted answer replaces the route's code entirely: a commit answered this way stores nothing,
// whatever status it reports.
void DriveRoutes::script(DriveRoute route, Response response) {
    std::lock_guard lock(state_->mutex);
    state_->scripted[route].push_back(std::move(response));
}

// A flag, not a count: calling this twice before a blob is requested stalls one answer.
void DriveRoutes::stall_next_blob() {
    std::lock_guard lock(state_->mutex);
    state_->stall_blob = true;
}

// Call this once, after wait_started() has returned true. `rest` is filled in only when the blob
// is requested, so an earlier call would end the body without the second half.
void PausedBlob::release() {
    live->push(rest);
    live->end();
}

// Arming again before a blob is requested replaces the former handle, which then never starts.
std::shared_ptr<PausedBlob> DriveRoutes::pause_next_blob() {
    std::lock_guard lock(state_->mutex);
    state_->paused_blob = std::make_shared<PausedBlob>();
    return state_->paused_blob;
}

void DriveRoutes::leave_next_commit_unanswered() {
    std::lock_guard lock(state_->mutex);
    state_->hang_commit = true;
}

// This and the readers below return copies, made while the lock is held, so a test can keep them
// while requests go on changing the store.
std::optional<DriveDocument> DriveRoutes::document(std::string_view document_id) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->documents.find(std::string(document_id));
    if (it == state_->documents.end()) return std::nullopt;
    return it->second;
}

std::optional<DriveDocument> DriveRoutes::document_at(std::string_view path) const {
    std::lock_guard lock(state_->mutex);
    if (const auto* doc = state_->find_at(path)) return *doc;
    return std::nullopt;
}

// Also finds contents that are no longer the head of a document.
std::optional<std::string> DriveRoutes::blob(std::string_view digest) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->blobs.find(std::string(digest));
    if (it == state_->blobs.end()) return std::nullopt;
    return it->second;
}

std::vector<nlohmann::json> DriveRoutes::presence() const {
    std::lock_guard lock(state_->mutex);
    return state_->presence;
}

std::vector<RecordedRequest> DriveRoutes::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

}  // namespace ostrel::testing
