/*
 * Builds the plugin copy Claude Code loads, and reads and writes the records of a hooks file.
 * install_bundle drives the copy: it clears the destination, mirrors the staged plugin, then edits
 * the mirrored files in place, so the staged source stays as it was. Mirror does the recursive
 * copying and carries the folder identities that stop link cycles and repeated copies. Failures
 * travel up as ApplyError and end the run at that step, with no rollback of what was already
 * written. The json_read and to_json overloads stand apart from that path and convert hook records
 * one level at a time.
 */
#include "integration/claude_code_cli/bundle.hpp"

#include <sys/stat.h>

#include <array>
#include <set>
#include <system_error>

#include "fsutil/files.hpp"
#include "ids_hosts.hpp"
#include "install/mdm/policy.hpp"
#include "integration/cowork_plugins/hooks.hpp"
#include "integration/reapply.hpp"
#include "integration/reapply/profile_inputs.hpp"
#include "json/try.hpp"
#include "obs/event.hpp"

namespace ostrel::integration::claude_code_cli::bundle {

namespace fs = std::filesystem;
using sync::ApplyError;

namespace {

constexpr std::string_view kTarget = "ostrel::claude-code-cli";

ApplyError io_failure(std::string context, io::Error source) {
    return ApplyError{ApplyError::Io{std::move(context), std::move(source)}};
}

// Takes the code's number as an errno value and drops its category, which fits the filesystem
// calls below.
ApplyError io_failure(std::string context, const std::error_code& ec) {
    return io_failure(std::move(context), io::os_error(ec.value()));
}

// Unset optional fields are left out instead of written as null, so absent stays absent when the
// file is read again. Headers become object keys: of two with the same name, the later value wins.
json::Value http_json(const HttpHook& hook) {
    json::Value out = json::Value::object();
    out["type"] = "http";
    out["url"] = hook.url;
    json::Value headers = json::Value::object();
    for (const auto& [name, value] : hook.headers) headers[name] = value;
    out["headers"] = std::move(headers);
    out["allowedEnvVars"] = hook.allowed_env_vars;
    out["timeout"] = hook.timeout;
    if (hook.async) out["async"] = *hook.async;
    if (hook.event) out["event"] = *hook.event;
    return out;
}

json::Value command_json(const CommandHook& hook) {
    json::Value out = json::Value::object();
    out["type"] = "command";
    out["command"] = hook.command;
    if (hook.timeout) out["timeout"] = *hook.timeout;
    if (hook.async) out["async"] = *hook.async;
    out["event"] = hook.event;
    return out;
}

std::expected<HttpHook, json::Error> read_http(const json::Fields& fields) {
    auto url = TRY(fields.required<std::string>("url"));
    // Read through a map, so the headers come out sorted by name. A hook built in code with
    // another header order does not compare equal to itself after being written and read.
    const auto headers = TRY((fields.required<std::map<std::string, std::string>>("headers")));
    auto allowed = TRY(fields.required<std::vector<std::string>>("allowedEnvVars"));
    const auto timeout = TRY(fields.required<std::uint32_t>("timeout"));
    const auto async = TRY(fields.optional<bool>("async"));
    auto event = TRY(fields.optional<std::string>("event"));
    HttpHook hook;
    hook.url = std::move(url);
    hook.headers.assign(headers.begin(), headers.end());
    hook.allowed_env_vars = std::move(allowed);
    hook.timeout = timeout;
    hook.async = async;
    hook.event = std::move(event);
    return hook;
}

std::expected<CommandHook, json::Error> read_command(const json::Fields& fields) {
    auto command = TRY(fields.required<std::string>("command"));
    const auto timeout = TRY(fields.optional<std::uint32_t>("timeout"));
    const auto async = TRY(fields.optional<bool>("async"));
    // Required here but optional for an HTTP hook, while the timeout is the reverse; the two
    // writers above follow the same split.
    auto event = TRY(fields.required<std::string>("event"));
    return CommandHook{std::move(command), timeout, async, std::move(event)};
}

}  // namespace

std::expected<HookEntry, json::Error> json_read(const json::Value& v, json::Tag<HookEntry>) {
    static constexpr std::array<std::string_view, 2> kTypes{"http", "command"};
    const auto fields = TRY(json::Fields::open(v, "HookEntry"));
    // The type is read first because it decides which fields are required. Any other value, say
    // "prompt", is an error that carries the two accepted names.
    const auto type = TRY(fields.required<std::string>("type"));
    if (type == "http") {
        auto hook = TRY(read_http(fields));
        return HookEntry{std::move(hook)};
    }
    if (type == "command") {
        auto hook = TRY(read_command(fields));
        return HookEntry{std::move(hook)};
    }
    return std::unexpected(json::unknown_variant(type, kTypes));
}

std::expected<HookMatcher, json::Error> json_read(const json::Value& v, json::Tag<HookMatcher>) {
    const auto fields = TRY(json::Fields::open(v, "HookMatcher"));
    auto matcher = TRY(fields.required<std::string>("matcher"));
    auto hooks = TRY(fields.required<std::vector<HookEntry>>("hooks"));
    return HookMatcher{std::move(matcher), std::move(hooks)};
}

std::expected<HooksFile, json::Error> json_read(const json::Value& v, json::Tag<HooksFile>) {
    const auto fields = TRY(json::Fields::open(v, "HooksFile"));
    auto hooks = TRY((fields.required<std::map<std::string, std::vector<HookMatcher>>>("hooks")));
    return HooksFile{std::move(hooks)};
}

void to_json(json::Value& out, const HookEntry& entry) {
    if (const auto* http = std::get_if<HttpHook>(&entry.value)) out = http_json(*http);
    else out = command_json(std::get<CommandHook>(entry.value));
}

void to_json(json::Value& out, const HookMatcher& matcher) {
    out = json::Value::object();
    out["matcher"] = matcher.matcher;
    // Started as an array, since a default value is null: a matcher without hooks is written with
    // "hooks": [].
    json::Value hooks = json::Value::array();
    for (const auto& entry : matcher.hooks) {
        json::Value one;
        to_json(one, entry);
        hooks.push_back(std::move(one));
    }
    out["hooks"] = std::move(hooks);
}

void to_json(json::Value& out, const HooksFile& file) {
    // Started as an object for the same reason, so a file without events becomes {"hooks": {}}.
    json::Value events = json::Value::object();
    for (const auto& [event, matchers] : file.hooks) {
        json::Value list = json::Value::array();
        for (const auto& matcher : matchers) {
            json::Value one;
            to_json(one, matcher);
            list.push_back(std::move(one));
        }
        events[event] = std::move(list);
    }
    out = json::Value::object();
    out["hooks"] = std::move(events);
}

namespace {

using FileId = std::pair<dev_t, ino_t>;

// stat follows links, so a folder has the same id whichever path or link led to it. None when the
// path cannot be examined.
std::optional<FileId> file_id(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// Compares path components without touching the disk, so both paths must be resolved beforehand.
// With root /p, /p/a gives "a" and is inside; /p-old gives "../p-old" and is not, though a plain
// prefix test would accept it. The root itself gives "." and counts as inside; a link to it is
// caught by open_folders instead.
bool lies_inside(const fs::path& path, const fs::path& root) {
    const auto relative = path.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

// The state of one mirror_tree run. open_folders grows and shrinks with the recursion, while
// linked keeps its ids to the end.
struct Mirror {
    fs::path root;  // the source, resolved
    std::set<FileId> open_folders;  // the folders being copied, from the root down
    std::set<FileId> linked;        // the folders already copied through a link

    std::expected<void, ApplyError> folder(const fs::path& source, const fs::path& destination) {
        const auto id = file_id(source);
        if (id) open_folders.insert(*id);
        // The result is held back instead of returned through TRY, so the folder leaves
        // open_folders on failure too. Once closed, the folder may still be copied through one
        // link elsewhere in the tree.
        auto copied = entries(source, destination);
        if (id) open_folders.erase(*id);
        return copied;
    }

    std::expected<void, ApplyError> entries(const fs::path& source, const fs::path& destination) {
        std::error_code ec;
        fs::create_directories(destination, ec);
        if (ec) return std::unexpected(io_failure("create " + destination.string(), ec));
        fs::directory_iterator it(source, ec);
        if (ec) return std::unexpected(io_failure("read dir " + source.string(), ec));
        // A failed increment sets the error code and turns the iterator into the end, so the check
        // after the loop is what tells a broken listing from a finished one.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            TRY(entry(it->path(), destination / it->path().filename()));
        }
        if (ec) return std::unexpected(io_failure("read dir " + source.string(), ec));
        return {};
    }

    std::expected<void, ApplyError> entry(const fs::path& source, const fs::path& target) {
        std::error_code ec;
        // Looks at the entry itself, not at what a link points to; otherwise a link to a folder
        // would be descended into without the checks below.
        const auto own = fs::symlink_status(source, ec);
        if (ec) return std::unexpected(io_failure("read dir " + source.parent_path().string(), ec));
        if (fs::is_directory(own)) return folder(source, target);
        if (fs::is_symlink(own)) {
            const auto resolved = fs::canonical(source, ec);
            // A link that cannot be resolved is skipped, not an error, so one stale link does not
            // stop the whole plugin.
            if (ec) {
                LOG_DEBUG(kTarget, "skipped a dangling symlink while mirroring", {"path", source.string()});
                return {};
            }
            // A link may lead out of the plugin, back into a folder being copied, or to a folder
            // other links copied already: these would copy files that are not the plugin's, never
            // end, or multiply with every link to the same folder.
            const auto id = file_id(resolved);
            const bool is_folder = fs::is_directory(resolved, ec);
            // The order matters: a link to an open folder is refused before its id reaches linked.
            // With a real folder a and links b and c to it, a is copied, then whichever link is
            // listed first gets a copy and the other is skipped.
            if (!lies_inside(resolved, root) ||
                (is_folder && id && (open_folders.contains(*id) || !linked.insert(*id).second))) {
                LOG_DEBUG(kTarget, "skipped a symlink leading outside the plugin or into a copied folder while mirroring",
                          {"path", source.string()});
                return {};
            }
            // Copies from the resolved folder but under the link's own name. A link to a file
            // falls through to copy_file, which copies the contents, so links are not recreated as
            // links.
            if (is_folder) return folder(resolved, target);
        }
        // Overwriting lets mirror_tree run over an existing destination. Entries that are neither
        // folder, link nor regular file, such as a socket, fail here and end the mirror.
        fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
        if (ec) return std::unexpected(io_failure("copy " + source.string() + " -> " + target.string(), ec));
        return {};
    }
};

// Claude Code loads the standard hooks file by itself; naming it again in plugin.json makes it
// load the hooks twice.
std::expected<void, ApplyError> drop_standard_hooks_pointer(const fs::path& bundle) {
    const auto path = bundle / ".claude-plugin" / "plugin.json";
    // Three outcomes: an unreadable manifest is logged and left, a missing one needs nothing, and
    // a readable one goes on. The first two do not fail the install.
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) {
        LOG_WARN(kTarget, "plugin manifest unreadable; leaving its hooks pointer untouched", {"path", path.string()},
                 {"error", text.error().text()});
        return {};
    }
    if (!*text) return {};
    auto manifest = json::parse(**text, json::kLastWinsEverywhere);
    if (!manifest || !manifest->is_object()) {
        LOG_WARN(kTarget, "plugin manifest is not a JSON object; leaving its hooks pointer untouched",
                 {"path", path.string()});
        return {};
    }
    const auto hooks = manifest->find("hooks");
    // Hooks given as an object or a list are not a pointer and stay.
    if (hooks == manifest->end() || !hooks->is_string()) return {};
    const auto& pointer = hooks->get_ref<const std::string&>();
    // These two spellings name the standard file; a pointer such as "./hooks/extra.json" is kept,
    // because Claude Code would not find that file by itself.
    if (pointer != "./hooks/hooks.json" && pointer != "hooks/hooks.json") return {};
    // `pointer` refers into the manifest and must not be used after this.
    manifest->erase(hooks);
    std::string bytes;
    // dump throws on text that is not valid UTF-8; the exception is turned into an error value
    // here like the other failures.
    try {
        bytes = manifest->dump(2);
    } catch (const json::Value::exception& ex) {
        return std::unexpected(ApplyError{ApplyError::Serialize{path.string(), ex.what()}});
    }
    if (auto written = fsutil::write_file_atomic(path, bytes); !written)
        return std::unexpected(io_failure("write " + path.string(), std::move(written.error())));
    return {};
}

}  // namespace

std::expected<void, ApplyError> mirror_tree(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    // Link targets are compared in resolved form, so the root must be resolved too. If `source`
    // were itself a link from /tmp/s to /data/p, a link to /data/p/x would otherwise seem to lead
    // outside.
    auto root = fs::canonical(source, ec);
    if (ec) return std::unexpected(io_failure("read dir " + source.string(), ec));
    Mirror mirror{std::move(root), {}, {}};
    return mirror.folder(source, destination);
}

std::expected<void, ApplyError> remove_excluded_skills(const fs::path& destination,
                                                       std::span<const sync::manifest::SkillEntry> skills,
                                                       models::HostKind host) {
    // Collects the names to remove before looking at the disk. An id such as code_review that does
    // not target the host becomes "code-review".
    std::set<std::string> excluded;
    for (const auto& skill : skills) {
        if (ids::targets_host(skill.hosts, host)) continue;
        auto name = skill.id.str();
        std::ranges::replace(name, '_', '-');
        excluded.insert(std::move(name));
    }
    const auto folder = destination / "skills";
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) return std::unexpected(io_failure("read " + folder.string(), ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // The whole name must match, so "code-review.md" stays when "code-review" is excluded.
        // Folders that belong to no listed skill stay as well.
        if (!excluded.contains(it->path().filename().string())) continue;
        const auto status = fs::symlink_status(it->path(), ec);
        if (ec) return std::unexpected(io_failure("read skill entry", ec));
        if (fs::is_directory(status)) {
            fs::remove_all(it->path(), ec);
            if (ec) return std::unexpected(io_failure("remove host-excluded skill", ec));
        } else {
            fs::remove(it->path(), ec);
            if (ec) return std::unexpected(io_failure("remove host-excluded skill file", ec));
        }
    }
    if (ec) return std::unexpected(io_failure("read skill entry", ec));
    return {};
}

std::expected<void, ApplyError> install_bundle(const sync::ApplyContext& context, const fs::path& source,
                                               const fs::path& destination, std::span<const std::string> mcp_server_ids,
                                               std::span<const sync::manifest::SkillEntry> skills,
                                               const platform::Environment& env) {
    // remove_all unlinks a link in place and never descends through links below; a missing
    // destination is nothing to clear.
    std::error_code ec;
    // Clearing first keeps files that the plugin no longer has from surviving in the new copy. The
    // steps after the mirror edit what it wrote, so they cannot come before it.
    fs::remove_all(destination, ec);
    if (ec) return std::unexpected(io_failure("clear " + destination.string(), ec));
    TRY(mirror_tree(source, destination));
    TRY(remove_excluded_skills(destination, skills, models::HostKind::ClaudeCode));
    TRY(drop_standard_hooks_pointer(destination));
    TRY(cowork_plugins::stamp_hooks_for_host(destination / "hooks" / "hooks.json", models::HostKind::ClaudeCode));

    // Derived once and shared by all the servers below. A failure here comes after the plugin was
    // copied, so the destination then holds the new files without the generated ".mcp.json".
    auto bearer = reapply::host_bearer_header(context.endpoint.secret, models::HostKind::ClaudeCode, env);
    if (!bearer)
        return std::unexpected(io_failure("derive claude-code host token for .mcp.json", std::move(bearer.error())));
    json::Value servers = json::Value::object();
    for (const auto& id : mcp_server_ids) {
        const auto slug = install::mdm::policy::mcp_server_slug(id);
        json::Value server = json::Value::object();
        server["type"] = "http";
        server["url"] = reapply::loopback_mcp_url(context.endpoint, slug);
        server["headers"] = json::Value::object();
        server["headers"]["Authorization"] = *bearer;
        // The slug is both the key and part of the URL. Two ids that give the same slug end up as
        // one entry, the later one.
        servers[slug] = std::move(server);
    }
    json::Value file = json::Value::object();
    file["mcpServers"] = std::move(servers);
    // Written last and even when there are no ids, with an empty "mcpServers", so a ".mcp.json"
    // the plugin brought along is replaced and its servers are not kept.
    return reapply::write_json_atomic(destination / ".mcp.json", file);
}

}  // namespace ostrel::integration::claude_code_cli::bundle
