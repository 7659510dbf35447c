/*
 * Turns the usage records into JSON and back, one writer and one reader for each. Writing runs
 * from the profile record down: its writer has the window and conversation writers fill its nested
 * objects, and `list` does the same for vectors. Reading mirrors this, with nested records
 * requested from the opened fields by type. The first key that fails ends a read through TRY, so
 * no partly filled record gets out. A key's name and place must be kept in step between a record's
 * writer, its reader's key list and its struct.
 */
#include "gateway/identity/usage.hpp"

#include "json/write.hpp"

namespace ostrel::gateway::identity {

namespace {

// Writes the items in vector order with the to_json overload that matches T. An empty vector gives
// an empty array, not null.
template <class T>
json::Value list(const std::vector<T>& items) {
    auto out = json::Value::array();
    for (const auto& item : items) {
        // A new value for each round, since the previous one has been moved into the array.
        json::Value one;
        to_json(one, item);
        out.push_back(std::move(one));
    }
    return out;
}

// Reads a required time in two steps, first the text and then its RFC 3339 value, so a missing key
// and a malformed time both come back as a json::Error.
std::expected<rfc3339::Time, json::Error> read_time(const json::Fields& fields, std::string_view key) {
    const auto text = TRY(fields.required<std::string>(key));
    return rfc3339::read_json(text);
}

}  // namespace

void to_json(json::Value& out, const UsageWindow& record) {
    out = json::Value::object();
    out["requests"] = record.requests;
    out["tokens"] = record.tokens;
    out["cost_microdollars"] = record.cost_microdollars;
    // A window without an earlier cost has three keys, not a fourth one holding null; a previous
    // cost of 0 is still written, because it is a value.
    json::put_optional(out, "previous_cost_microdollars", record.previous_cost_microdollars);
}

void to_json(json::Value& out, const ModelShare& record) {
    out = json::Value::object();
    out["model"] = record.model;
    out["requests"] = record.requests;
    out["tokens"] = record.tokens;
    out["cost_microdollars"] = record.cost_microdollars;
    out["token_share"] = record.token_share;
}

void to_json(json::Value& out, const ConversationGroup& record) {
    out = json::Value::object();
    out["name"] = record.name;
    out["conversations"] = record.conversations;
    out["ai_requests"] = record.ai_requests;
}

void to_json(json::Value& out, const RecentConversationSummary& record) {
    out = json::Value::object();
    // The id and the time go out as text, the forms in which the reader asks for them.
    out["context_id"] = record.context_id.str();
    out["last_activity"] = rfc3339::format(record.last_activity);
    out["ai_requests"] = record.ai_requests;
    json::put_optional(out, "model", record.model);
    json::put_optional(out, "agent_name", record.agent_name);
    json::put_optional(out, "context_name", record.context_name);
}

// The three lists are written even when empty, although the reader also accepts an answer that
// lacks them.
void to_json(json::Value& out, const ConversationSummary& record) {
    out = json::Value::object();
    out["total_conversations"] = record.total_conversations;
    out["total_ai_requests"] = record.total_ai_requests;
    out["by_model"] = list(record.by_model);
    out["by_agent"] = list(record.by_agent);
    out["recent"] = list(record.recent);
}

void to_json(json::Value& out, const OstrelProfileUsage& record) {
    out = json::Value::object();
    // Indexing creates the key and passes its new slot to the window writer, which makes it an
    // object in place; no temporary is needed.
    to_json(out["d1"], record.d1);
    to_json(out["d7"], record.d7);
    to_json(out["d30"], record.d30);
    out["top_models"] = list(record.top_models);
    to_json(out["conversations"], record.conversations);
}

std::expected<UsageWindow, json::Error> json_read(const json::Value& v, json::Tag<UsageWindow>) {
    // The key list also gives the positions for the array form, so its order matters: [3, 900,
    // 1200, 1000] reads as 3 requests, 900 tokens, a cost of 1200 and a previous cost of 1000.
    const auto fields = TRY(json::Fields::open(
        v, "UsageWindow", {"requests", "tokens", "cost_microdollars", "previous_cost_microdollars"}));
    const auto requests = TRY(fields.required<std::int64_t>("requests"));
    const auto tokens = TRY(fields.required<std::int64_t>("tokens"));
    const auto cost = TRY(fields.required<std::int64_t>("cost_microdollars"));
    const auto previous = TRY(fields.optional<std::int64_t>("previous_cost_microdollars"));
    // Filled by position. The counters share one type, so a swapped pair would compile and report
    // wrong figures.
    return UsageWindow{requests, tokens, cost, previous};
}

std::expected<ModelShare, json::Error> json_read(const json::Value& v, json::Tag<ModelShare>) {
    const auto fields = TRY(
        json::Fields::open(v, "ModelShare", {"model", "requests", "tokens", "cost_microdollars", "token_share"}));
    auto model = TRY(fields.required<std::string>("model"));
    const auto requests = TRY(fields.required<std::int64_t>("requests"));
    const auto tokens = TRY(fields.required<std::int64_t>("tokens"));
    const auto cost = TRY(fields.required<std::int64_t>("cost_microdollars"));
    // Read as a double, unlike the counters, because a share may have a fraction. Its range is not
    // checked here.
    const auto share = TRY(fields.required<double>("token_share"));
    return ModelShare{std::move(model), requests, tokens, cost, share};
}

std::expected<ConversationGroup, json::Error> json_read(const json::Value& v, json::Tag<ConversationGroup>) {
    const auto fields = TRY(json::Fields::open(v, "ConversationGroup", {"name", "conversations", "ai_requests"}));
    auto name = TRY(fields.required<std::string>("name"));
    const auto conversations = TRY(fields.required<std::int64_t>("conversations"));
    const auto ai_requests = TRY(fields.required<std::int64_t>("ai_requests"));
    // Both counts are 64-bit integers filled by position, conversations before requests, as the
    // struct declares them.
    return ConversationGroup{std::move(name), conversations, ai_requests};
}

std::expected<RecentConversationSummary, json::Error> json_read(const json::Value& v,
                                                                json::Tag<RecentConversationSummary>) {
    const auto fields = TRY(json::Fields::open(
        v, "RecentConversationSummary",
        {"context_id", "last_activity", "ai_requests", "model", "agent_name", "context_name"}));
    auto context_id = TRY(fields.required<identifiers::ContextId>("context_id"));
    // Goes through `read_time`, so an entry without a valid time is refused and not given a
    // default one.
    const auto last_activity = TRY(read_time(fields, "last_activity"));
    const auto ai_requests = TRY(fields.required<std::int64_t>("ai_requests"));
    auto model = TRY(fields.optional<std::string>("model"));
    auto agent_name = TRY(fields.optional<std::string>("agent_name"));
    auto context_name = TRY(fields.optional<std::string>("context_name"));
    // The last three values are all optional strings; their order here is the only thing that
    // keeps model, agent name and context name apart.
    return RecentConversationSummary{std::move(context_id), last_activity,         ai_requests,
                                     std::move(model),      std::move(agent_name), std::move(context_name)};
}

std::expected<ConversationSummary, json::Error> json_read(const json::Value& v, json::Tag<ConversationSummary>) {
    const auto fields = TRY(json::Fields::open(
        v, "ConversationSummary", {"total_conversations", "total_ai_requests", "by_model", "by_agent", "recent"}));
    const auto total_conversations = TRY(fields.required<std::int64_t>("total_conversations"));
    const auto total_ai_requests = TRY(fields.required<std::int64_t>("total_ai_requests"));
    // A missing breakdown becomes an empty list, whereas a missing total above is an error.
    auto by_model = TRY(fields.or_default<std::vector<ConversationGroup>>("by_model", {}));
    auto by_agent = TRY(fields.or_default<std::vector<ConversationGroup>>("by_agent", {}));
    auto recent = TRY(fields.or_default<std::vector<RecentConversationSummary>>("recent", {}));
    return ConversationSummary{total_conversations, total_ai_requests, std::move(by_model), std::move(by_agent),
                               std::move(recent)};
}

std::expected<OstrelProfileUsage, json::Error> json_read(const json::Value& v, json::Tag<OstrelProfileUsage>) {
    const auto fields =
        TRY(json::Fields::open(v, "OstrelProfileUsage", {"d1", "d7", "d30", "top_models", "conversations"}));
    // The three windows are required and have no default, so an answer lacking one of them fails
    // as a whole.
    const auto d1 = TRY(fields.required<UsageWindow>("d1"));
    const auto d7 = TRY(fields.required<UsageWindow>("d7"));
    const auto d30 = TRY(fields.required<UsageWindow>("d30"));
    auto top_models = TRY(fields.or_default<std::vector<ModelShare>>("top_models", {}));
    // Without this key the summary is the default one, with zero totals and empty lists. When the
    // key is present, the summary's own reader applies and both totals are required.
    auto conversations = TRY(fields.or_default<ConversationSummary>("conversations", {}));
    return OstrelProfileUsage{d1, d7, d30, std::move(top_models), std::move(conversations)};
}

}  // namespace ostrel::gateway::identity
