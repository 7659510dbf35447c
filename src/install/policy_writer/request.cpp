/*
 * Builds policy write requests, carries them and the writer's stamp to and from JSON, and checks
 * the request values that fill policy slots. A request starts in create, is written by to_json and
 * comes back through json_read, which settles structure and the job id's form. check_slots is a
 * separate step that json_read does not call, so a request that decodes may still be refused
 * there.
 */
#include "install/policy_writer/request.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "identifiers/uuid.hpp"

namespace ostrel::install::policy_writer {

namespace {

constexpr std::size_t kHostTokenLength = 43;  // unpadded URL-safe Base64 of 32 bytes

// Spelled out as ranges because std::isalnum depends on the locale and is undefined for negative
// char values.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The length rules out forms such as 32 bare digits whatever the parser accepts. Together with the
// ban on capitals it leaves one spelling per UUID, so ids can be compared as text.
bool lower_hyphenated_uuid(std::string_view text) {
    return text.size() == 36 && identifiers::parse_uuid(text).has_value() &&
           std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// An empty name is refused explicitly, since all_of is true for an empty range. Spaces and colons
// are not in the set, so a name cannot run into its value.
bool http_token(std::string_view text) {
    constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
        return ascii_alnum(c) || kMarks.find(c) != std::string_view::npos;
    });
}

bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
        // character without this cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

}  // namespace

PolicyWriteRequest PolicyWriteRequest::create(std::string requester_sid, std::string gateway,
                                              sync::manifest::SignedManifestEnvelope envelope,
                                              std::uint16_t loopback_port, std::string host_token,
                                              std::map<std::string, std::string> headers,
                                              std::optional<std::string> models, std::optional<std::string> org_uuid,
                                              std::map<std::string, std::vector<std::string>> tool_catalog) {
    // The values are matched to members by position, and several neighbours are strings, so a
    // reordering of the struct could swap them without a compile error. Each call draws a new job
    // id, and nothing is checked here.
    return PolicyWriteRequest{kRequestProtocol,       identifiers::new_uuid_string(), std::move(requester_sid),
                              std::move(gateway),     std::move(envelope),            loopback_port,
                              std::move(host_token),  std::move(headers),             std::move(models),
                              std::move(org_uuid),    std::move(tool_catalog)};
}

void to_json(json::Value& out, const PolicyWriteRequest& r) {
    out = json::Value::object();
    out["version"] = r.version;
    out["job_id"] = r.job_id;
    out["requester_sid"] = r.requester_sid;
    out["gateway"] = r.gateway;
    out["envelope"] = r.envelope;
    out["loopback_port"] = r.loopback_port;
    out["host_token"] = r.host_token;
    out["headers"] = r.headers;
    // An absent value is written as null, so all eleven keys are present in every request.
    out["models"] = r.models ? json::Value(*r.models) : json::Value(nullptr);
    out["org_uuid"] = r.org_uuid ? json::Value(*r.org_uuid) : json::Value(nullptr);
    out["tool_catalog"] = r.tool_catalog;
}

std::expected<PolicyWriteRequest, json::Error> json_read(const json::Value& v, json::Tag<PolicyWriteRequest>) {
    // This list has to match what to_json writes: a key added only there makes the reader refuse
    // the program's own requests. The array size must grow with it.
    static constexpr std::array<std::string_view, 11> kKeys{
        "version",    "job_id",  "requester_sid", "gateway",  "envelope",    "loopback_port",
        "host_token", "headers", "models",        "org_uuid", "tool_catalog"};
    auto f = TRY(json::Fields::open(v, "PolicyWriteRequest"));
    // Runs before the version is read, so a request from a later protocol with an additional key
    // fails as an unknown field and not by its number. The version value itself is not compared
    // here.
    TRY(json::deny_unknown_fields(v, kKeys));
    PolicyWriteRequest r;
    r.version = TRY(f.required<std::uint32_t>("version"));
    r.job_id = TRY(f.required<std::string>("job_id"));
    if (!lower_hyphenated_uuid(r.job_id))
        return std::unexpected(json::invalid_value("job_id", "a lower-case hyphenated UUID"));
    r.requester_sid = TRY(f.required<std::string>("requester_sid"));
    r.gateway = TRY(f.required<std::string>("gateway"));
    r.envelope = TRY(f.required<sync::manifest::SignedManifestEnvelope>("envelope"));
    r.loopback_port = TRY(f.required<std::uint16_t>("loopback_port"));
    r.host_token = TRY(f.required<std::string>("host_token"));
    // The inner parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    r.headers = TRY((f.required<std::map<std::string, std::string>>("headers")));
    r.models = TRY(f.optional<std::string>("models"));
    r.org_uuid = TRY(f.optional<std::string>("org_uuid"));
    r.tool_catalog = TRY((f.required<std::map<std::string, std::vector<std::string>>>("tool_catalog")));
    return r;
}

// Stops at the first slot that fails. The messages name the slot and never quote its value, as the
// token and headers may be secret. Empty header and catalog maps pass.
std::expected<void, std::string> check_slots(const PolicyWriteRequest& r) {
    if (r.loopback_port == 0) return std::unexpected("loopback_port must be 1 to 65535");
    // 32 bytes make ten groups of three, giving 40 characters, and two bytes left over, giving 3
    // more: 43. A padded token has 44 and is refused. Only the shape is tested; the token is not
    // decoded.
    if (r.host_token.size() != kHostTokenLength ||
        !std::all_of(r.host_token.begin(), r.host_token.end(),
                     [](char c) { return ascii_alnum(c) || c == '-' || c == '_'; }))
        return std::unexpected(fmt::format("host_token must be {} URL-safe Base64 characters", kHostTokenLength));
    for (const auto& [name, value] : r.headers) {
        if (!http_token(name)) return std::unexpected("a header name is not an HTTP token");
        // This covers carriage return and line feed, which could otherwise start another header
        // line, and also refuses a tab.
        if (has_control(value)) return std::unexpected("a header value holds a control character");
    }
    for (const auto& [server, tools] : r.tool_catalog)
        if (has_control(server) || std::any_of(tools.begin(), tools.end(), has_control))
            return std::unexpected("a tool catalog name holds a control character");
    return {};
}

void to_json(json::Value& out, const WriterStamp& stamp) {
    out = json::Value{{"ostrel_version", stamp.ostrel_version}, {"request_version", stamp.request_version}};
    // Unlike the request's optional members, an absent account leaves the key out instead of
    // writing null.
    if (stamp.user_sid) out["user_sid"] = *stamp.user_sid;
}

// Does not call deny_unknown_fields as the request reader does, and compares neither version with
// the running program's; both are handed on as read.
std::expected<WriterStamp, json::Error> json_read(const json::Value& v, json::Tag<WriterStamp>) {
    auto f = TRY(json::Fields::open(v, "WriterStamp"));
    auto version = TRY(f.required<std::string>("ostrel_version"));
    const auto request_version = TRY(f.required<std::uint32_t>("request_version"));
    auto user_sid = TRY(f.optional<std::string>("user_sid"));
    return WriterStamp{std::move(version), request_version, std::move(user_sid)};
}

}  // namespace ostrel::install::policy_writer
