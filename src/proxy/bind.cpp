/*
 * Reads, checks, writes and deletes one small JSON file, and turns the port in it into the order
 * in which ports are tried. candidate_ports and remove_own_port_record both go through
 * read_port_record, so its schema, owner and range checks hold for both, and a foreign record is
 * neither preferred nor deleted. write_port_record does not look at the earlier record. Nothing is
 * kept in memory between calls: the file is the only shared state.
 */
#include "proxy/bind.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/std.h>
#include <nlohmann/json.hpp>

#include "brand.hpp"
#include "feedback/activity_log.hpp"
#include "fsutil/files.hpp"
#include "json/try.hpp"
#include "proxy/identity.hpp"
#include "proxy/secret.hpp"

namespace ostrel::proxy::bind {

// The keys must match the ones json_read requires, or a process could not read back its own
// record. ordered_json keeps them in the order listed here.
void to_json(nlohmann::ordered_json& out, const PortRecord& record) {
    out = nlohmann::ordered_json{
        {"schema", record.schema},
        {"port", record.port},
        {"pid", record.pid},
        {"install_id", record.install_id},
        {"config_dir", record.config_dir},
        {"bound_at_unix", record.bound_at_unix},
        {"version", record.version},
    };
}

std::expected<PortRecord, json::Error> json_read(const json::Value& v, json::Tag<PortRecord>) {
    const auto fields = TRY(json::Fields::open(v, "PortRecord"));
    PortRecord out;
    out.schema = TRY(fields.required<std::uint32_t>("schema"));
    out.port = TRY(fields.required<std::uint16_t>("port"));
    out.pid = TRY(fields.required<std::uint32_t>("pid"));
    out.install_id = TRY(fields.required<std::string>("install_id"));
    out.config_dir = TRY(fields.required<std::string>("config_dir"));
    out.bound_at_unix = TRY(fields.required<std::uint64_t>("bound_at_unix"));
    out.version = TRY(fields.required<std::string>("version"));
    return out;
}

bool known_install_id(std::string_view id) { return !id.empty() && id != "unknown"; }

std::optional<fs::path> proxy_port_path(const Env& env) {
    auto folder = secret::config_folder(env);
    if (!folder) return std::nullopt;
    return *folder / kPortRecordFileName;
}

// The order of the checks decides the outcome. The schema comes before the owner, so an
// unsupported schema is an error whoever wrote the record. The owner comes before the range, so
// another install's record with a port outside `range` is none and not an error.
std::expected<std::optional<PortRecord>, io::Error> read_port_record(std::string_view install_id,
                                                                     const PortRange& range, const Env& env) {
    const auto path = proxy_port_path(env);
    if (!path) return std::unexpected(io::other("proxy port path unresolvable"));
    auto text = fsutil::read_to_string_if_exists(*path);
    if (!text) return std::unexpected(std::move(text).error());
    if (!*text) return std::nullopt;
    auto record = json::read_text<PortRecord>(**text);
    if (!record)
        return std::unexpected(
            io::error(io::ErrorKind::InvalidData, fmt::format("parse {}: {}", path->string(), record.error().text())));
    if (record->schema != 1)
        return std::unexpected(io::error(
            io::ErrorKind::InvalidData,
            fmt::format("{}: unsupported port record schema {}", path->string(), record->schema)));
    // Both ids are tested on their own because two placeholders would compare equal: "unknown"
    // against "unknown" must not count as the same install.
    if (!known_install_id(record->install_id) || !known_install_id(install_id) || record->install_id != install_id)
        return std::nullopt;
    if (!range.contains(record->port))
        return std::unexpected(
            io::error(io::ErrorKind::InvalidData, fmt::format("{}: port outside supported range", path->string())));
    return std::move(*record);
}

std::vector<std::uint16_t> fixed_candidates(const PortRange& range) {
    std::vector<std::uint16_t> ports;
    // The counter is wider than a port so that a range ending at 65535 ends: a 16-bit counter
    // would wrap to 0 and stay within the range forever.
    for (auto port = static_cast<unsigned>(range.first); port <= range.last; ++port)
        ports.push_back(static_cast<std::uint16_t>(port));
    return ports;
}

std::expected<std::vector<std::uint16_t>, io::Error> candidate_ports(std::string_view install_id,
                                                                     const PortRange& range, const Env& env) {
    auto record = read_port_record(install_id, range, env);
    if (!record) return std::unexpected(std::move(record).error());
    std::vector<std::uint16_t> ports;
    // With the default range and a recorded port of 48220 the result is 48220, 48217, 48218,
    // 48219, 48221 and on to 48226: ten ports, because the loop leaves out the one already in
    // front.
    if (*record) ports.push_back((*record)->port);
    for (const auto port : fixed_candidates(range))
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    return ports;
}

std::expected<void, io::Error> write_port_record(std::uint16_t port, std::string_view install_id, const Env& env) {
    const auto path = proxy_port_path(env);
    if (!path) return std::unexpected(io::other("no config dir"));
    const PortRecord record{
        .schema = 1,
        .port = port,
        .pid = static_cast<std::uint32_t>(::getpid()),
        .install_id = std::string(install_id),
        .config_dir = identity::config_dir_display(env),
        .bound_at_unix = feedback::unix_now().seconds,
        .version = std::string(brand::current().version),
    };
    return fsutil::write_private_file(*path, nlohmann::ordered_json(record).dump(2));
}

std::expected<void, io::Error> remove_own_port_record(std::string_view install_id, const PortRange& range,
                                                      const Env& env) {
    const auto path = proxy_port_path(env);
    if (!path) return std::unexpected(io::other("proxy port path unresolvable"));
    auto record = read_port_record(install_id, range, env);
    if (!record) return std::unexpected(std::move(record).error());
    // The install id alone is not enough here: another process of the same install may have
    // written its own record since, and that one has to stay.
    if (!*record || (*record)->pid != static_cast<std::uint32_t>(::getpid())) return {};
    return fsutil::remove_file_if_exists(*path);
}

}  // namespace ostrel::proxy::bind
