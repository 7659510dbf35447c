#include "integration/hermes/managed_resources.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fsutil/files.hpp"
#include "install/mdm/mcp_sidecar.hpp"
#include "install/mdm/policy.hpp"
#include "integration/hermes/config.hpp"
#include "integration/hermes/paths.hpp"
#include "integration/managed_skills.hpp"
#include "integration/reapply/profile_inputs.hpp"

namespace ostrel::integration::hermes::managed_resources {

namespace {

namespace fs = std::filesystem;
namespace mdm = install::mdm::policy;
using sync::ApplyError;
using yaml::Node;

ApplyError io_error(std::string context, io::Error error) {
    return ApplyError{ApplyError::Io{std::move(context), std::move(error)}};
}

ApplyError foreign(reapply::ForeignShape shape) { return ApplyError{std::move(shape)}; }

// Takes every entry equal to `dir` out of skills.external_dirs, then the emptied containers.
void remove_skills_dir(Node& config, const std::string& dir) {
    auto* skills = config.find("skills");
    if (!skills || !skills->is_mapping()) return;
    auto* dirs = skills->find("external_dirs");
    if (!dirs || !dirs->is_sequence()) return;
    std::erase(dirs->items, Node::string(dir));
    if (!dirs->items.empty()) return;
    skills->erase("external_dirs");
    if (skills->entries.empty()) config.erase("skills");
}

void add_skills_dir(Node& config, const std::string& dir) {
    auto* skills = config.find("skills");
    if (!skills || !skills->is_mapping()) skills = &config.set("skills", Node::mapping());
    auto* dirs = skills->find("external_dirs");
    if (!dirs || !dirs->is_sequence()) dirs = &skills->set("external_dirs", Node::sequence());
    if (std::ranges::find(dirs->items, Node::string(dir)) == dirs->items.end())
        dirs->items.push_back(Node::string(dir));
}

void remove_servers(Node& config, const std::vector<std::string>& slugs) {
    auto* servers = config.find("mcp_servers");
    if (!servers || !servers->is_mapping()) return;
    for (const auto& slug : slugs) servers->erase(slug);
    if (servers->entries.empty()) config.erase("mcp_servers");
}

}  // namespace

fs::path skills_dir(const platform::Environment& env) { return home(env) / "skills"; }

std::expected<void, ApplyError> sync_config(const ConfigTarget& target, bool enabled,
                                            std::span<const sync::manifest::ManagedMcpServerWire> servers,
                                            const proxy::handle::LoopbackEndpoint& endpoint,
                                            const platform::Environment& env) {
    auto text = fsutil::read_to_string_if_exists(target.config);
    if (!text) return std::unexpected(io_error(fmt::format("read config.yaml {}", target.config.string()), text.error()));
    auto config = parse_config(text->value_or(""));
    if (!config) return std::unexpected(io_error("hermes config.yaml: parse", config.error()));
    if (auto shape = foreign_root(*config, target.config)) return std::unexpected(foreign(std::move(*shape)));

    const auto before = *config;
    const auto sidecar = mdm::mcp_sidecar_path(target.config);
    auto owned = mdm::read_mcp_sidecar(sidecar);
    if (!owned) return std::unexpected(std::move(owned).error());
    remove_servers(*config, *owned);
    const auto dir = target.skills_dir.string();
    remove_skills_dir(*config, dir);

    std::vector<std::string> written;
    if (enabled) {
        add_skills_dir(*config, dir);
        if (!servers.empty()) {
            auto authorization = reapply::host_bearer_header(endpoint.secret, HostKind::Hermes, env);
            if (!authorization)
                return std::unexpected(io_error("derive hermes host token for mcp_servers", authorization.error()));
            for (const auto& server : servers) {
                auto slug = mdm::mcp_server_slug(server.name.str());
                // A user's server under the same name gives way whole: a mix of theirs and ours
                // would start neither.
                if (auto* existing = config->find("mcp_servers"); existing && existing->is_mapping())
                    existing->erase(slug);
                const auto base = fmt::format("mcp_servers.{}", slug);
                for (auto [path, value] : {std::pair{base + ".url", reapply::loopback_mcp_url(endpoint, slug)},
                                           std::pair{base + ".headers.Authorization", *authorization},
                                           std::pair{base + ".transport", std::string("streamable")}})
                    if (auto set = set_yaml_path(*config, path, Node::string(std::move(value))); !set)
                        return std::unexpected(foreign(std::move(set).error()));
                if (std::ranges::find(written, slug) == written.end()) written.push_back(std::move(slug));
            }
        }
    }

    if (auto recorded = mdm::write_mcp_sidecar(sidecar, written); !recorded) return recorded;
    if (*config == before) return {};
    auto out = yaml::write(*config);
    if (!out)
        return std::unexpected(
            io_error("hermes config.yaml: serialize", io::error(io::ErrorKind::InvalidData, std::move(out).error())));
    if (auto done = fsutil::write_private_file(target.config, *out); !done)
        return std::unexpected(io_error(fmt::format("write config.yaml {}", target.config.string()), done.error()));
    return {};
}

std::expected<void, ApplyError> apply(const sync::ApplyContext& context, const platform::Environment& env) {
    const auto& manifest = *context.manifest;
    if (manifest.skills.empty() && manifest.managed_mcp_servers.empty()) return clear(context, env);
    const auto dir = skills_dir(env);
    const managed_skills::SkillsTarget skills{dir, models::HostFamily::Hermes, false};
    if (auto written = managed_skills::write_managed_skills(skills, context); !written) return written;
    return sync_config({config_path(env), dir}, true, manifest.managed_mcp_servers, context.endpoint, env);
}

std::expected<void, ApplyError> clear(const sync::ApplyContext& context, const platform::Environment& env) {
    const auto dir = skills_dir(env);
    if (auto removed = managed_skills::remove_managed_skills(dir); !removed) return removed;
    return sync_config({config_path(env), dir}, false, {}, context.endpoint, env);
}

}  // namespace ostrel::integration::hermes::managed_resources
