/*
 * Reads token counts out of a response body as its chunks arrive and adds them to the proxy's
 * statistics once, at the end. The content type picks the path: an event stream is cut into lines
 * and each `data:` line parsed as it completes, while a JSON body is gathered and parsed in
 * finish. Both paths go through read_record, which needs a well-formed object and otherwise yields
 * nothing to count. Text that cannot be parsed is skipped without an error to the caller.
 */
#include "proxy/forward/usage.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <simdjson.h>

#include "identifiers/text.hpp"
#include "proxy/forward/json_text.hpp"
#include "proxy/forward/parser_lease.hpp"

namespace ostrel::proxy {

namespace od = simdjson::ondemand;

namespace {

// None is kept apart from 0, so an event that leaves out a count does not wipe the one read
// earlier.
struct Usage {
    std::optional<std::uint64_t> input;
    std::optional<std::uint64_t> output;
};

// A usage record; absent or null members stay none, a member of another type fails.
bool read_usage(od::value& value, std::optional<Usage>& out) {
    if (forward::is_json_null(value)) return true;
    od::object object;
    if (value.get_object().get(object)) return false;
    Usage usage;
    for (auto field_result : object) {
        od::field field;
        std::string_view key;
        if (std::move(field_result).get(field) || field.unescaped_key().get(key)) return false;
        od::value& member = field.value();
        std::optional<std::uint64_t>* target = key == "input_tokens" ? &usage.input
                                               : key == "output_tokens" ? &usage.output
                                                                        : nullptr;
        if (!target || forward::is_json_null(member)) continue;
        std::uint64_t number = 0;
        // Fails on a negative number, a fraction or a string.
        if (member.get_uint64().get(number)) return false;
        *target = number;
    }
    // Set only after the whole object has been read, so a failure halfway leaves `out` as it was.
    out = usage;
    return true;
}

// The usage of a whole response or of one stream event: the top-level "usage", and the
// "usage" of "message" when `nested` is given.
bool read_record(simdjson::padded_string_view text, std::string* type, std::optional<Usage>& usage,
                 std::optional<Usage>* nested) {
    // Declared before `doc`, so that it is destroyed after it: the document reads through the
    // parser's buffers, which must not go back to the stock while in use.
    forward::ParserLease lease;
    auto& parser = *lease;
    od::document doc;
    od::object object;
    if (parser.iterate(text).get(doc) || doc.get_object().get(object)) return false;
    for (auto field_result : object) {
        od::field field;
        std::string_view key;
        if (std::move(field_result).get(field) || field.unescaped_key().get(key)) return false;
        od::value& member = field.value();
        if (key == "usage") {
            if (!read_usage(member, usage)) return false;
        } else if (type && key == "type") {
            if (forward::is_json_null(member)) continue;
            // This view points into the parser's own string buffer, hence the copy into `type`,
            // which outlives the lease.
            std::string_view text_value;
            if (member.get_string().get(text_value)) return false;
            *type = std::string(text_value);
        } else if (nested && key == "message") {
            if (forward::is_json_null(member)) continue;
            od::object message;
            if (member.get_object().get(message)) return false;
            for (auto inner_result : message) {
                od::field inner;
                std::string_view inner_key;
                if (std::move(inner_result).get(inner) || inner.unescaped_key().get(inner_key)) return false;
                if (inner_key == "usage" && !read_usage(inner.value(), *nested)) return false;
            }
        }
    }
    return true;
}

}  // namespace

// Counts a message even for two zeros; finish therefore calls it only when at least one count is
// not zero.
void record_usage(ProxyStats& stats, const feedback::ActivityLog& activity, std::uint64_t input, std::uint64_t output) {
    stats.messages_total.fetch_add(1);
    if (input) stats.tokens_in_total.fetch_add(input);
    if (output) stats.tokens_out_total.fetch_add(output);
    const auto total = stats.messages_total.load();
    activity.info(fmt::format("tokens: +{} in / +{} out (total {} msgs)", input, output, total));
}

// With `count` false the mode is Off whatever the content type. The type is searched for as a
// substring, so "text/event-stream; charset=utf-8" still selects EventStream.
UsageInspector::UsageInspector(std::string_view content_type, bool count, ProxyStats& stats,
                               const feedback::ActivityLog& activity)
    : mode_(!count                                                      ? Mode::Off
            : content_type.find("text/event-stream") != std::string_view::npos ? Mode::EventStream
            : content_type.find("application/json") != std::string_view::npos  ? Mode::JsonBody
                                                                               : Mode::Off),
      stats_(stats),
      activity_(activity) {}

UsageInspector::~UsageInspector() { finish(); }

void UsageInspector::on_chunk(std::string_view chunk) {
    if (mode_ == Mode::JsonBody) {
        // The size is tested before the append, so the last chunk taken may overshoot the bound:
        // at 262,143 bytes a chunk of 1,000 is still added whole, and later ones are dropped. A
        // body cut short of its closing brace then fails to parse and is not counted.
        if (buffer_.size() < kUsageJsonBound) buffer_.append(chunk);
        return;
    }
    if (mode_ != Mode::EventStream) return;
    buffer_.append(chunk);
    std::size_t start = 0;
    // Lines may span chunks. With "data: a\ndata: b" in the buffer, the first line is handled,
    // `start` becomes 8, and the 7 bytes after it wait for the next chunk.
    for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n', start)) {
        on_line(std::string_view(buffer_).substr(start, end - start));
        start = end + 1;
    }
    buffer_.erase(0, start);
    // Tested after the complete lines are gone, so only one unfinished line can exceed the bound,
    // not a large chunk of short ones. Turning Off also discards counts already read, since finish
    // records none in that mode.
    if (buffer_.size() > kUsageLineBound) {
        mode_ = Mode::Off;
        buffer_ = std::string();
    }
}

// Each `data:` line must hold a whole JSON object, as lines are not joined. Trimming also removes
// the CR of a CRLF ending.
void UsageInspector::on_line(std::string_view raw) {
    // Lines are short: a padded copy costs less than keeping the whole buffer padded.
    const auto lossy = identifiers::utf8_lossy(raw);
    auto line = forward::trim_ascii_space(lossy);
    constexpr std::string_view data = "data:";
    if (!line.starts_with(data)) return;
    line = forward::trim_ascii_space(line.substr(data.size()));
    if (line.empty() || line == "[DONE]") return;
    const simdjson::padded_string event(line);
    std::string type;
    std::optional<Usage> usage;
    std::optional<Usage> message_usage;
    if (!read_record(event, &type, usage, &message_usage)) return;
    const auto& found = type == "message_start" ? message_usage : type == "message_delta" ? usage : std::nullopt;
    if (!found) return;
    // Counts replace earlier ones rather than adding up: a message_start with input 25 and output
    // 1, then a message_delta with output 15 alone, ends as 25 in and 15 out.
    if (found->input) input_ = *found->input;
    if (found->output) output_ = *found->output;
}

void UsageInspector::finish() {
    if (finished_) return;
    // Set before the work, so the destructor's call after an explicit one cannot count the
    // response twice.
    finished_ = true;
    if (mode_ == Mode::EventStream) {
        if (input_ || output_) record_usage(stats_, activity_, input_, output_);
    } else if (mode_ == Mode::JsonBody) {
        // simdjson may read past the end of the text, so the capacity must exceed the size by its
        // padding. This may move the buffer and so has to come before data() is taken.
        buffer_.reserve(buffer_.size() + simdjson::SIMDJSON_PADDING);
        const simdjson::padded_string_view body(buffer_.data(), buffer_.size(), buffer_.capacity());
        std::optional<Usage> usage;
        if (!read_record(body, nullptr, usage, nullptr) || !usage) return;
        const auto input = usage->input.value_or(0);
        const auto output = usage->output.value_or(0);
        if (input || output) record_usage(stats_, activity_, input, output);
    }
}

}  // namespace ostrel::proxy
