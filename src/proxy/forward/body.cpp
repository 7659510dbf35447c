/*
 * Reads what forwarding needs from a request body held in memory: a context key for the
 * conversation, the client's own session id, the JSON-RPC method, or a copy of the body tagged
 * with a session id. The readers run simdjson's on-demand parser in place over the body's buffer,
 * so the buffer must keep its padding and stay unchanged while views into it are in use. Detecting
 * the host decides where the session id is looked for, and a found id waits in a mutex-guarded set
 * until drained. Unreadable input yields no result or the unchanged body; the errors reported here
 * are full containers.
 */
#include "proxy/forward/body.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <simdjson.h>

#include "identifiers/fingerprint.hpp"
#include "identifiers/ids.hpp"
#include "identifiers/text.hpp"
#include "identifiers/uuid.hpp"
#include "json/strict.hpp"
#include "models/product_token.hpp"
#include "proxy/forward/json_text.hpp"
#include "proxy/forward/parser_lease.hpp"
#include "proxy/session_namespace.hpp"

namespace ostrel::proxy {

namespace od = simdjson::ondemand;

// The on-demand parser may read up to SIMDJSON_PADDING bytes past the end of its input, so the
// spare room kept behind a body must be at least that large.
static_assert(kBodyPadding >= simdjson::SIMDJSON_PADDING);

namespace {

// Matched as whole strings by body_limit: "/v1/messages/" with a trailing slash gets the ordinary
// limit.
constexpr std::array<std::string_view, 4> kLargeBodyPaths = {"/v1/messages", "/v1/messages/count_tokens",
                                                             "/v1/chat/completions", "/v1/responses"};
constexpr std::string_view kOpenCodeSession = "x-opencode-session";

// Bytes of the body from `at` on, with the padding the reader may touch.
simdjson::padded_string_view padded(const RequestBody& body, std::string_view part) {
    // `part` must be a view into this body's own buffer, since the subtraction means nothing for
    // other memory. With 1000 readable bytes, a part starting at offset 100 is given a capacity of
    // 900.
    const auto offset = static_cast<std::size_t>(part.data() - body.bytes().data());
    return simdjson::padded_string_view(part.data(), part.size(), body.readable() - offset);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The returned view borrows from `headers` and must not outlive them.
std::optional<std::string_view> header(const http::fields& headers, std::string_view name) {
    const auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return std::string_view(found->value());
}

// The source text of a value: the whole array or object, or the scalar's token.
std::optional<std::string_view> raw_text(od::value& value) {
    // The result points into the source buffer, not into the parser, so it stays usable after the
    // parser moves to another document. Reading an array or object this way consumes it, so the
    // value cannot be read again afterwards.
    od::json_type type;
    if (value.type().get(type)) return std::nullopt;
    std::string_view raw;
    if (type == od::json_type::array) {
        od::array array;
        if (value.get_array().get(array) || array.raw_json().get(raw)) return std::nullopt;
    } else if (type == od::json_type::object) {
        od::object object;
        if (value.get_object().get(object) || object.raw_json().get(raw)) return std::nullopt;
    } else {
        // The token may carry trailing white space; compact drops it, and a fresh parse ignores
        // it.
        raw = value.raw_json_token();
    }
    return raw;
}

// JSON source text without insignificant white space.
std::string compact(std::string_view raw) {
    // minify writes into a caller-supplied buffer, so it is sized for the worst case plus padding
    // and cut to the real length afterwards.
    std::string out(raw.size() + simdjson::SIMDJSON_PADDING, '\0');
    std::size_t length = 0;
    // Text that cannot be minified, such as one with an unclosed string, is kept as it stands
    // apart from its outer white space.
    if (simdjson::minify(raw.data(), raw.size(), out.data(), length)) {
        return std::string(forward::trim_ascii_space(raw));
    }
    out.resize(length);
    return out;
}

// The content text of a message's content, given as its source text within the body.
std::string content_text(const RequestBody& body, std::optional<std::string_view> raw) {
    // Parses the source slice again as a document of its own. Absent, null and unreadable content
    // all give an empty text, a string gives its unescaped value, an array its joined texts, and
    // other values their compacted source. conversation_key calls this while holding its own
    // lease, so a second parser is leased here.
    if (!raw) return {};
    forward::ParserLease lease;
    auto& parser = *lease;
    od::document doc;
    if (parser.iterate(padded(body, *raw)).get(doc)) return {};
    od::json_type type;
    if (doc.type().get(type)) return {};
    if (type == od::json_type::null) return {};
    if (type == od::json_type::string) {
        std::string_view text;
        return doc.get_string().get(text) ? std::string() : std::string(text);
    }
    if (type != od::json_type::array) return compact(*raw);
    od::array items;
    if (doc.get_array().get(items)) return {};
    std::string joined;
    bool first = true;
    for (auto item_result : items) {
        od::value item;
        if (std::move(item_result).get(item) || item.type().get(type)) return {};
        std::string_view text;
        if (type == od::json_type::string) {
            if (item.get_string().get(text)) return {};
        } else if (type == od::json_type::object) {
            od::value member;
            // Objects without a string "text" member, images for example, are passed over and
            // leave no separator behind.
            if (item.find_field_unordered("text").get(member) || member.get_string().get(text)) continue;
        } else {
            continue;
        }
        // `first` is tracked apart from `joined` because an empty text still counts as an item:
        // ["", "a"] gives "\na", which differs from the "a" of ["a"].
        if (!first) joined.push_back('\n');
        joined.append(text);
        first = false;
    }
    return joined;
}

// What conversation_key keeps of a message array. The anchor is the first message whose role is
// not system; contents are held as views into the body and turned into text only if needed.
struct MessageList {
    bool present = false;
    std::optional<std::string> anchor_role;
    std::optional<std::string_view> anchor_content;
    std::vector<std::optional<std::string_view>> system_contents;
};

// The comparison ignores ASCII case, so "System" is kept out of the anchor too.
bool is_system(std::string_view role) { return identifiers::ascii_iequals(role, "system"); }

// Reads an array of messages, keeping only where the anchor and the system messages lie.
bool read_messages(od::value& value, MessageList& list) {
    // A null list is accepted but leaves `present` false, so conversation_key treats it like a
    // missing one. A value that is neither null nor an array fails the read, and with it the key.
    if (forward::is_json_null(value)) return true;
    od::array messages;
    if (value.get_array().get(messages)) return false;
    list.present = true;
    for (auto message_result : messages) {
        od::object message;
        if (std::move(message_result).get_object().get(message)) return false;
        std::optional<std::string> role;
        std::optional<std::string_view> content;
        for (auto field_result : message) {
            od::field field;
            std::string_view key;
            if (std::move(field_result).get(field) || field.unescaped_key().get(key)) return false;
            od::value& member = field.value();
            if (key == "role") {
                // A null role counts as missing, whereas a role of another non-string type fails
                // the whole read.
                if (forward::is_json_null(member)) continue;
                std::string_view text;
                if (member.get_string().get(text)) return false;
                // Copied because the unescaped text lives in the parser's string buffer, which is
                // reused for a later document.
                role = std::string(text);
            } else if (key == "content") {
                content = raw_text(member);
            }
        }
        // System messages are gathered wherever they stand in the list, also after the anchor.
        if (role && is_system(*role)) {
            list.system_contents.push_back(content);
        } else if (!list.anchor_role) {
            // A message without a role becomes the anchor as "user".
            list.anchor_role = role.value_or("user");
            list.anchor_content = content;
        }
    }
    return true;
}

// Each pointer lookup rewinds the document, so lookups may come in any order. The rewind also
// reuses the parser's string buffer: use or copy the returned view before the next lookup on the
// same document.
template <class Doc>
std::optional<std::string_view> string_at(Doc& doc, std::string_view pointer) {
    std::string_view text;
    if (doc.at_pointer(pointer).get_string().get(text)) return std::nullopt;
    return text;
}

// Accepts just the spelling that printing the parsed UUID gives back. Upper-case digits or braces
// may parse but do not compare equal.
bool canonical_uuid(std::string_view text) {
    const auto parsed = identifiers::parse_uuid(text);
    return parsed && boost::uuids::to_string(*parsed) == text;
}

// Accepts 1 to 512 bytes without control characters. The length is that of the original id, not of
// the converted text.
bool valid_session_id(std::string_view id) {
    if (id.empty() || id.size() > 512) return false;
    // The conversion makes the text valid UTF-8, so the byte after 0xC2 lies in 0x80 to 0xBF and
    // one upper bound is enough below. U+0085 (C2 85) is refused, while U+00A0 (C2 A0) passes.
    const auto text = identifiers::utf8_lossy(id);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7f) return false;
        // U+0080 to U+009F are 0xC2 0x80..0x9F in UTF-8.
        if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return false;
    }
    return true;
}

// Reads a small JSON text held outside the body (it gets its own padded copy).
std::optional<std::string> string_member_of(std::string_view json_text, std::string_view member) {
    // The parser needs padding behind its input, which a borrowed view does not promise. The
    // result is copied out because both this buffer and the lease end with the function.
    const simdjson::padded_string copy(json_text);
    forward::ParserLease lease;
    auto& parser = *lease;
    od::document doc;
    od::object object;
    if (parser.iterate(copy).get(doc) || doc.get_object().get(object)) return std::nullopt;
    std::string_view text;
    if (object.find_field_unordered(member).get_string().get(text)) return std::nullopt;
    return std::string(text);
}

// Reads a system text that begins with the billing marker as parts separated by ";". For
// "x-anthropic-billing-header: a=1; cc_entrypoint=cli;" the part "a=1" is skipped and "cli" gives
// ClaudeCodeBillingEntrypoint. The first cc_entrypoint decides: an unlisted value ends the search
// with no answer, and classify goes on to the user id.
std::optional<ClaudeBody> billing_entrypoint(std::string_view system_text) {
    constexpr std::string_view billing = "x-anthropic-billing-header:";
    std::string_view rest = system_text;
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    if (!rest.starts_with(billing)) return std::nullopt;
    rest.remove_prefix(billing.size());
    while (!rest.empty()) {
        const auto end = rest.find(';');
        const auto part = forward::trim_ascii_space(rest.substr(0, end));
        // Without a further ";" the rest becomes empty, which ends the loop after this last part.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        constexpr std::string_view key = "cc_entrypoint=";
        if (!part.starts_with(key)) continue;
        const auto value = part.substr(key.size());
        if (value == "cli") return ClaudeBody::ClaudeCodeBillingEntrypoint;
        if (value == "local-agent" || value.starts_with("claude-desktop")) return ClaudeBody::ClaudeDesktop;
        return std::nullopt;
    }
    return std::nullopt;
}

// Recognises two shapes of user id: a JSON object, and text joined by underscores.
ClaudeBody classify_user_id(std::string_view user_id) {
    user_id = forward::trim_ascii_space(user_id);
    if (user_id.starts_with('{')) {
        const simdjson::padded_string copy(user_id);
        forward::ParserLease lease;
        auto& parser = *lease;
        od::document doc;
        od::object object;
        if (parser.iterate(copy).get(doc) || doc.get_object().get(object)) return ClaudeBody::Unknown;
        bool device = false;
        bool session = false;
        for (auto field_result : object) {
            od::field field;
            std::string_view key;
            std::string_view text;
            if (std::move(field_result).get(field) || field.unescaped_key().get(key)) return ClaudeBody::Unknown;
            // Both members must be strings, in any order. An id holding session_id alone, as
            // tag_request writes it, therefore stays Unknown.
            if (key == "device_id") device = !field.value().get_string().get(text);
            if (key == "session_id") session = !field.value().get_string().get(text);
        }
        return device && session ? ClaudeBody::ClaudeCodeJsonUserId : ClaudeBody::Unknown;
    }
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto end = user_id.find('_', start);
        // At the last part `end` is npos, and substr clamps the huge count to the end of the text.
        parts.push_back(user_id.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // The shape is user_X_account_UUID_session_UUID, where X is not empty. UUIDs contain hyphens
    // and no underscore, so a match splits into exactly six parts; an underscore inside X would
    // make seven and fail.
    const bool legacy = parts.size() == 6 && parts[0] == "user" && !parts[1].empty() && parts[2] == "account" &&
                        identifiers::parse_uuid(parts[3]) && parts[4] == "session" && identifiers::parse_uuid(parts[5]);
    return legacy ? ClaudeBody::ClaudeCodeLegacyUserId : ClaudeBody::Unknown;
}

// The checks run from strongest to weakest and the first match wins: turn metadata of any type,
// then the billing marker in the system text, then the user id. `parser` must not be serving
// another open document, because iterate takes it over.
ClaudeBody classify(od::parser& parser, const RequestBody& body) {
    od::document doc;
    od::json_type type;
    if (body.size() == 0 || parser.iterate(padded(body, body.bytes())).get(doc) || doc.type().get(type) ||
        type != od::json_type::object)
        return ClaudeBody::Unknown;
    if (!doc.at_pointer("/client_metadata/x-codex-turn-metadata").error()) return ClaudeBody::Codex;
    std::optional<std::string_view> system_text = string_at(doc, "/system");
    // When system is an array, just the text of its first block is looked at.
    if (!system_text) system_text = string_at(doc, "/system/0/text");
    if (system_text)
        if (const auto entrypoint = billing_entrypoint(*system_text)) return *entrypoint;
    if (const auto user_id = string_at(doc, "/metadata/user_id")) return classify_user_id(*user_id);
    return ClaudeBody::Unknown;
}

// `parser` is free again on return.
std::optional<models::ConsumerHost> host_of(std::optional<models::HostKind> caller, const http::fields& headers,
                                            const RequestBody& body, od::parser& parser) {
    // A known caller settles the question, even when it maps to no consumer host; body and headers
    // are not consulted then.
    if (caller) {
        auto host = models::consumer_host_for_client(models::client_kind_for_host(*caller));
        return host ? std::optional(*host) : std::nullopt;
    }
    switch (classify(parser, body)) {
        case ClaudeBody::ClaudeCodeBillingEntrypoint:
        case ClaudeBody::ClaudeCodeLegacyUserId:
        case ClaudeBody::ClaudeCodeJsonUserId: return models::ConsumerHost::ClaudeCode;
        case ClaudeBody::ClaudeDesktop: return models::ConsumerHost::ClaudeDesktop;
        case ClaudeBody::Codex: return models::ConsumerHost::Codex;
        case ClaudeBody::Unknown: break;
    }
    // The user agent is the last resort, used when the body shows no known mark.
    const auto product = models::parse_product_token(header(headers, "user-agent"));
    if (!product) return std::nullopt;
    const auto kind = models::client_kind_from_name(product->name);
    if (!kind) return std::nullopt;
    auto host = models::consumer_host_for_client(*kind);
    return host ? std::optional(*host) : std::nullopt;
}

std::optional<std::string> codex_session(od::document& doc, const http::fields& headers) {
    // Sources in order: turn metadata, the body's thread_id, then the headers. Turn metadata that
    // is a string is decisive: if it is not a JSON object with a string thread_id, there is no
    // session and the later sources are not tried.
    if (const auto turn = string_at(doc, "/client_metadata/x-codex-turn-metadata"))
        return string_member_of(*turn, "thread_id");
    if (const auto thread = string_at(doc, "/client_metadata/thread_id")) return std::string(*thread);
    const auto dashed = header(headers, "session-id");
    const auto underscored = header(headers, "session_id");
    // Two header spellings that disagree give no session rather than an arbitrary pick.
    if (dashed && underscored && *dashed != *underscored) return std::nullopt;
    if (dashed) return std::string(*dashed);
    if (underscored) return std::string(*underscored);
    return std::nullopt;
}

}  // namespace

std::uint64_t body_limit(std::string_view path) {
    return std::ranges::find(kLargeBodyPaths, path) != kLargeBodyPaths.end() ? kLargeBodyLimit : kBodyLimit;
}

// Keeps kBodyPadding bytes of spare capacity behind the content for in-place parsing. Capacity at
// least doubles on growth, so many small chunks do not each copy the whole body. Growth can move
// the buffer, so append must not run while views into it are in use.
void RequestBody::append(std::string_view chunk) {
    const auto needed = bytes_.size() + chunk.size() + kBodyPadding;
    if (bytes_.capacity() < needed) bytes_.reserve(std::max(needed, bytes_.capacity() * 2));
    bytes_.append(chunk);
}

// Returns the formatted key of a fingerprint, building it on a miss. A hit takes a new stamp, so
// low stamps mark the entries unused for longest.
std::string ContextKeyCache::key_for(std::uint64_t fingerprint) {
    const std::lock_guard lock(mutex_);
    const auto stamp = uses_.fetch_add(1);
    if (const auto found = entries_.find(fingerprint); found != entries_.end()) {
        found->second.stamp = stamp;
        return found->second.key;
    }
    if (entries_.size() >= kCapacity) {
        std::vector<std::uint64_t> stamps;
        stamps.reserve(entries_.size());
        for (const auto& [_, entry] : entries_) stamps.push_back(entry.stamp);
        // Eviction drops the older part of a full cache in one go, so the sort cost is not paid on
        // each insert. With stamps 10, 11, 12, 13 the middle index is 2, the threshold 12, and
        // only 13 survives. The new entry is added afterwards and so cannot be evicted by its own
        // insert.
        const auto middle = stamps.begin() + static_cast<std::ptrdiff_t>(stamps.size() / 2);
        std::ranges::nth_element(stamps, middle);
        const auto threshold = *middle;
        std::erase_if(entries_, [threshold](const auto& item) { return item.second.stamp <= threshold; });
    }
    auto key = identifiers::format_context_key(fingerprint);
    entries_.emplace(fingerprint, Entry{key, stamp});
    return key;
}

std::size_t ContextKeyCache::size() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
}

std::expected<void, std::string> PendingSessions::insert(NativeSession session) {
    const std::lock_guard lock(mutex_);
    // Checked before the capacity, so a session already pending succeeds even when the set is
    // full.
    if (sessions_.contains(session)) return {};
    if (sessions_.size() >= kCapacity) return std::unexpected(std::string(kOutboxFull));
    sessions_.insert(std::move(session));
    return {};
}

// Reading and clearing happen under one lock, so a concurrent insert lands either in this result
// or in the next drain.
std::vector<NativeSession> PendingSessions::drain() {
    const std::lock_guard lock(mutex_);
    std::vector<NativeSession> out(std::make_move_iterator(sessions_.begin()), std::make_move_iterator(sessions_.end()));
    sessions_.clear();
    return out;
}

std::size_t PendingSessions::size() const {
    const std::lock_guard lock(mutex_);
    return sessions_.size();
}

// Queues an item and starts a runner if none is active, so items are recorded one at a time in
// arrival order. The runner keeps the `record` of the push that started it; a push that finds it
// running adds its item and its own `record` goes unused. The queue must be owned by a shared_ptr,
// which the posted task copies to keep it alive.
std::expected<void, std::string> HookSessionQueue::push(const boost::asio::any_io_executor& blocking, Item item,
                                                       Record record) {
    {
        const std::lock_guard lock(mutex_);
        // The item being recorded has already left the queue and does not count towards the limit.
        if (items_.size() >= PendingSessions::kCapacity) return std::unexpected(std::string(kOutboxFull));
        items_.push_back(std::move(item));
        if (running_) return {};
        running_ = true;
    }
    boost::asio::post(blocking, [self = shared_from_this(), record = std::move(record)] {
        for (;;) {
            std::optional<Item> next;
            {
                const std::lock_guard lock(self->mutex_);
                // Emptiness is tested and running_ cleared under the lock push takes, so an item
                // arriving now is either seen here or starts a new runner.
                if (self->items_.empty()) {
                    self->running_ = false;
                    return;
                }
                next = std::move(self->items_.front());
                self->items_.pop_front();
            }
            // Called without the lock, so a slow record does not block requests that push
            // meanwhile.
            record(*next);
        }
    });
    return {};
}

// Adds the session header to a chat completion body as metadata.user_id. The body comes back
// unchanged if the path or header does not fit, the JSON is not an object, metadata is something
// other than an object, or user_id already exists.
RequestBody tag_request(std::string_view path, const http::fields& headers, RequestBody body) {
    if (!path.ends_with("/v1/chat/completions")) return body;
    const auto session = header(headers, kOpenCodeSession);
    if (!session || !canonical_uuid(*session)) return body;
    auto parsed = json::parse(body.bytes());
    if (!parsed || !parsed->is_object()) return body;
    if (!parsed->contains("metadata")) (*parsed)["metadata"] = json::Value::object();
    auto& metadata = (*parsed)["metadata"];
    if (!metadata.is_object() || metadata.contains("user_id")) return body;
    // user_id is a string that itself holds JSON, hence the inner dump: {"session_id":"..."} is
    // stored as escaped text.
    metadata["user_id"] = json::Value{{"session_id", std::string(*session)}}.dump();
    try {
        return RequestBody(parsed->dump());
    } catch (const json::Value::exception&) {
        return body;
    }
}

// Derives the key from the system text and the first non-system message, so messages appended on
// later turns leave it unchanged, unless the system text comes from the list and a system message
// is added. No key results when the body is not a readable object or the list has no anchor.
std::optional<std::string> conversation_key(const RequestBody& body, ContextKeyCache& cache) {
    forward::ParserLease lease;
    auto& parser = *lease;
    od::document doc;
    od::object object;
    if (parser.iterate(padded(body, body.bytes())).get(doc) || doc.get_object().get(object)) return std::nullopt;
    std::optional<std::string> system;
    std::optional<std::string> instructions;
    MessageList messages;
    MessageList input;
    for (auto field_result : object) {
        od::field field;
        std::string_view key;
        if (std::move(field_result).get(field) || field.unescaped_key().get(key)) return std::nullopt;
        od::value& member = field.value();
        if (key == "system") {
            if (forward::is_json_null(member)) continue;
            od::json_type type;
            if (member.type().get(type)) return std::nullopt;
            std::string_view text;
            if (type == od::json_type::string) {
                if (member.get_string().get(text)) return std::nullopt;
                system = std::string(text);
            } else {
                const auto raw = raw_text(member);
                if (!raw) return std::nullopt;
                // Compacting keeps layout out of the fingerprint: [ {"text": "a"} ] and
                // [{"text":"a"}] give the same text.
                system = compact(*raw);
            }
        } else if (key == "instructions") {
            if (forward::is_json_null(member)) continue;
            std::string_view text;
            if (member.get_string().get(text)) return std::nullopt;
            instructions = std::string(text);
        } else if (key == "messages") {
            if (!read_messages(member, messages)) return std::nullopt;
        } else if (key == "input") {
            if (!read_messages(member, input)) return std::nullopt;
        }
    }
    // A "messages" array takes precedence over "input", even when it is empty and so leaves no
    // anchor.
    const MessageList& list = messages.present ? messages : input;
    if (!list.present || !list.anchor_role) return std::nullopt;
    // The system text comes from "system", then "instructions", then the system messages. An empty
    // string counts as given and stops the search.
    if (!system) system = std::move(instructions);
    if (!system) {
        std::string joined;
        bool any = false;
        for (const auto& raw : list.system_contents) {
            auto text = content_text(body, raw);
            // Empty system messages are left out together with their separator, unlike empty items
            // inside one content array.
            if (text.empty()) continue;
            if (any) joined.push_back('\n');
            joined += text;
            any = true;
        }
        if (any) system = std::move(joined);
    }
    const auto content = content_text(body, list.anchor_content);
    const auto fingerprint = identifiers::conversation_fingerprint(
        system ? std::optional<std::string_view>(*system) : std::nullopt, *list.anchor_role, content);
    return cache.key_for(fingerprint);
}

ClaudeBody classify_claude_body(const RequestBody& body) {
    forward::ParserLease lease;
    auto& parser = *lease;
    return classify(parser, body);
}

std::optional<NativeSession> native_session(std::optional<models::HostKind> caller, const http::fields& headers,
                                            const RequestBody& body) {
    // One parser for the classification and the reading after it.
    forward::ParserLease lease;
    auto& parser = *lease;
    // Must finish before the iterate below: one parser serves one document at a time, and host_of
    // returns a plain value that does not depend on it.
    const auto host = host_of(caller, headers, body, parser);
    if (!host) return std::nullopt;
    od::document doc;
    od::json_type type;
    if (parser.iterate(padded(body, body.bytes())).get(doc) || doc.type().get(type) || type != od::json_type::object)
        return std::nullopt;
    std::optional<std::string> id;
    switch (*host) {
        case models::ConsumerHost::ClaudeCode:
        case models::ConsumerHost::ClaudeDesktop:
            if (const auto user_id = string_at(doc, "/metadata/user_id")) {
                auto session = identifiers::ClientSessionId::from_metadata_user_id(*user_id);
                // The parse can fail, or succeed without finding a session; both leave the id
                // unset.
                if (session && *session) id = (*session)->str();
            }
            break;
        case models::ConsumerHost::OpenCode:
            if (const auto session = header(headers, kOpenCodeSession)) {
                // A canonical UUID is kept as it is. Any other value is hashed into a name-based
                // UUID, so the same header value maps to the same id each time.
                if (canonical_uuid(*session)) {
                    id = std::string(*session);
                } else {
                    boost::uuids::name_generator_sha1 derive(session_namespace);
                    id = boost::uuids::to_string(derive(session->data(), session->size()));
                }
            }
            break;
        case models::ConsumerHost::Codex: id = codex_session(doc, headers); break;
        case models::ConsumerHost::Hermes:
            if (const auto session = string_at(doc, "/session_id")) id = std::string(*session);
            break;
    }
    // The shared check for ids from every source, including header and body text taken over
    // unchanged.
    if (!id || !valid_session_id(*id)) return std::nullopt;
    return NativeSession{std::move(*id), *host};
}

// A request without a recognisable session is a success; the error comes from a full pending set.
std::expected<void, std::string> record_native_session(PendingSessions& pending, std::optional<models::HostKind> caller,
                                                       const http::fields& headers, const RequestBody& body) {
    auto session = native_session(caller, headers, body);
    if (!session) return {};
    return pending.insert(std::move(*session));
}

std::optional<std::string> jsonrpc_method(const RequestBody& body) {
    forward::ParserLease lease;
    auto& parser = *lease;
    od::document doc;
    od::object object;
    if (parser.iterate(padded(body, body.bytes())).get(doc) || doc.get_object().get(object)) return std::nullopt;
    std::string_view method;
    // Looks at the top level of a single object, so a JSON-RPC batch, which is an array, has
    // already returned no method.
    if (object.find_field_unordered("method").get_string().get(method)) return std::nullopt;
    return std::string(method);
}

}  // namespace ostrel::proxy
