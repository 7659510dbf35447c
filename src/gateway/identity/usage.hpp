// The user's usage figures as the gateway reports them, handed on unchanged in shape to the
// web front end: each record reads and writes the same keys in the same order. Counters are
// signed 64-bit integers (no fraction, nothing beyond the range); unknown keys are ignored; a
// record may also come as an array of its values in key order. Absent optional values stay
// absent and are left out when written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "identifiers/ids.hpp"
#include "json/strict.hpp"
#include "rfc3339.hpp"

namespace ostrel::gateway::identity {

struct UsageWindow {
    std::int64_t requests = 0;
    std::int64_t tokens = 0;
    std::int64_t cost_microdollars = 0;
    std::optional<std::int64_t> previous_cost_microdollars;
    friend bool operator==(const UsageWindow&, const UsageWindow&) = default;
};

struct ModelShare {
    std::string model;
    std::int64_t requests = 0;
    std::int64_t tokens = 0;
    std::int64_t cost_microdollars = 0;
    double token_share = 0;
    friend bool operator==(const ModelShare&, const ModelShare&) = default;
};

struct ConversationGroup {
    std::string name;
    std::int64_t conversations = 0;
    std::int64_t ai_requests = 0;
    friend bool operator==(const ConversationGroup&, const ConversationGroup&) = default;
};

struct RecentConversationSummary {
    identifiers::ContextId context_id;
    rfc3339::Time last_activity;  // UTC
    std::int64_t ai_requests = 0;
    std::optional<std::string> model;
    std::optional<std::string> agent_name;
    std::optional<std::string> context_name;
    friend bool operator==(const RecentConversationSummary&, const RecentConversationSummary&) = default;
};

struct ConversationSummary {
    std::int64_t total_conversations = 0;
    std::int64_t total_ai_requests = 0;
    std::vector<ConversationGroup> by_model;
    std::vector<ConversationGroup> by_agent;
    std::vector<RecentConversationSummary> recent;
    friend bool operator==(const ConversationSummary&, const ConversationSummary&) = default;
};

struct OstrelProfileUsage {
    UsageWindow d1;
    UsageWindow d7;
    UsageWindow d30;
    std::vector<ModelShare> top_models;
    ConversationSummary conversations;
    friend bool operator==(const OstrelProfileUsage&, const OstrelProfileUsage&) = default;
};

void to_json(json::Value& out, const UsageWindow& record);
void to_json(json::Value& out, const ModelShare& record);
void to_json(json::Value& out, const ConversationGroup& record);
void to_json(json::Value& out, const RecentConversationSummary& record);
void to_json(json::Value& out, const ConversationSummary& record);
void to_json(json::Value& out, const OstrelProfileUsage& record);

std::expected<UsageWindow, json::Error> json_read(const json::Value& v, json::Tag<UsageWindow>);
std::expected<ModelShare, json::Error> json_read(const json::Value& v, json::Tag<ModelShare>);
std::expected<ConversationGroup, json::Error> json_read(const json::Value& v, json::Tag<ConversationGroup>);
std::expected<RecentConversationSummary, json::Error> json_read(const json::Value& v,
                                                                json::Tag<RecentConversationSummary>);
std::expected<ConversationSummary, json::Error> json_read(const json::Value& v, json::Tag<ConversationSummary>);
std::expected<OstrelProfileUsage, json::Error> json_read(const json::Value& v, json::Tag<OstrelProfileUsage>);

}  // namespace ostrel::gateway::identity
