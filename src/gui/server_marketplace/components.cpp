/*
 * Reads one plugin folder from disk, turns its parts into listing items and writes those items as
 * JSON. The readers open the plugin folder and then work from its descriptor: open_below walks to
 * an entry, and read_below or list_below checks and loads it. File text then goes through the
 * frontmatter or JSON parser and ends up in a MarketplaceItem or a PluginChild. Failures travel as
 * io::Error, and each caller decides whether one fails the whole list, becomes an error item or
 * counts as nothing there. mark_shared has to run after the plugin items are built, because it
 * compares the children of all of them.
 */
#include "gui/server_marketplace/components.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brand.hpp"
#include "fsutil/files.hpp"
#include "gui/server_marketplace/frontmatter.hpp"
#include "identifiers/text.hpp"
#include "integration/claude_code_cli/bundle.hpp"
#include "platform/owner_only.hpp"
#include "sync/manifest/plugin.hpp"

namespace ostrel::gui::server_marketplace {

namespace fs = std::filesystem;

MarketplaceItem MarketplaceItem::new_component(std::string text, std::string path) {
    MarketplaceItem item;
    // The id is copied before the text is moved into the name; in the other order the id would be
    // taken from a moved-from string.
    item.id = text;
    item.name = std::move(text);
    item.source = "tenant";
    item.path = std::move(path);
    return item;
}

namespace {

// An absent text becomes JSON null, so the key stays in the object instead of disappearing.
json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

}  // namespace

void to_json(json::Value& out, const PluginChild& child) {
    out = json::Value::object();
    out["kind"] = child.kind;
    out["id"] = child.id;
    out["name"] = child.name;
    out["shared"] = child.shared;
}

void to_json(json::Value& out, const MarketplaceItem& item) {
    out = json::Value::object();
    out["id"] = item.id;
    out["name"] = item.name;
    out["source"] = item.source;
    out["path"] = item.path;
    // Summary and readme keep their keys with null when absent, unlike the optional texts below,
    // which are written only when set.
    out["summary"] = text_or_null(item.summary);
    out["readme"] = text_or_null(item.readme);
    if (item.version) out["version"] = *item.version;
    if (item.author) out["author"] = *item.author;
    if (item.homepage) out["homepage"] = *item.homepage;
    if (item.change) out["change"] = *item.change;
    if (!item.children.empty()) out["children"] = item.children;
    if (!item.plugins.empty()) out["plugins"] = item.plugins;
    out["extra"] = item.extra;
    if (item.error) out["error"] = *item.error;
}

std::expected<PluginManifest, json::Error> json_read(const json::Value& v, json::Tag<PluginManifest>) {
    const auto f = TRY(json::Fields::open(v, "PluginManifest"));
    auto name = TRY(f.optional<std::string>("name"));
    auto description = TRY(f.optional<std::string>("description"));
    auto version = TRY(f.optional<std::string>("version"));
    const auto author = TRY(f.optional<sync::manifest::Author>("author"));
    auto homepage = TRY(f.optional<std::string>("homepage"));
    std::optional<std::string> author_name;
    if (author) {
        // A plain text is taken as it is; an object gives its name, or its email when it has no
        // name. For {"email": "x"} the result is "x". std::get throws for any alternative other
        // than these two, so a new form of author needs its own branch before it.
        if (const auto* text = std::get_if<std::string>(&author->value)) author_name = *text;
        else if (const auto& object = std::get<sync::manifest::Author::Object>(author->value); object.name)
            author_name = object.name;
        else author_name = object.email;
    }
    return PluginManifest{std::move(name), std::move(description), std::move(version), std::move(author_name),
                          std::move(homepage)};
}

// The five keys are written whatever the manifest holds. plugin_item stores this form as the
// item's extra, so a plugin with a manifest has the same keys there even if the manifest is empty.
void to_json(json::Value& out, const PluginManifest& manifest) {
    out = json::Value::object();
    out["name"] = text_or_null(manifest.name);
    out["description"] = text_or_null(manifest.description);
    out["version"] = text_or_null(manifest.version);
    out["author"] = text_or_null(manifest.author);
    out["homepage"] = text_or_null(manifest.homepage);
}

void to_json(json::Value& out, const FrontmatterExtra& extra) {
    out = json::Value::object();
    out["id"] = extra.id;
    out["name"] = text_or_null(extra.name);
    out["description"] = text_or_null(extra.description);
}

void to_json(json::Value& out, const McpServerEntry& entry) {
    out = json::Value::object();
    out["proxy_url"] = text_or_null(entry.proxy_url);
    out["upstream_url"] = text_or_null(entry.upstream_url);
    out["command"] = text_or_null(entry.command);
    out["args"] = entry.args;
    out["transport"] = text_or_null(entry.transport);
}

}  // namespace ostrel::gui::server_marketplace

namespace ostrel::gui::server_marketplace::components {

namespace {

namespace fs = std::filesystem;
namespace frontmatter = server_marketplace::frontmatter;
using HooksFile = integration::claude_code_cli::bundle::HooksFile;

// A path as text for messages and item fields. Bytes that are not valid UTF-8 do not survive the
// conversion, so the result must not be used to open the file again.
std::string shown(const fs::path& path) { return identifiers::utf8_lossy(path.native()); }

// The kind matters as much as the text: list_below takes InvalidInput to mean that a folder was a
// link and treats it as absent.
io::Error link_refused() { return io::error(io::ErrorKind::InvalidInput, "symbolic link not followed"); }

// Looks at the entry itself, not at what it points to. It is also false when the entry cannot be
// examined, in which case open_entry reports its original error.
bool is_link_at(int dir, const char* name) {
    struct stat st {};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// `name` in the open folder `dir`, opened with `flags` and never through a link; none when it
// does not exist.
std::expected<std::optional<platform::Fd>, io::Error> open_entry(int dir, const std::string& name, int flags) {
    // O_NOFOLLOW guards only the last component of a path, so `name` has to be a single component;
    // open_below does the splitting.
    platform::Fd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) return std::optional<platform::Fd>(std::move(fd));
    // Saved at once, because is_link_at makes a system call that can overwrite errno.
    const int err = errno;
    if (err == ENOENT) return std::optional<platform::Fd>{};
    // A link opened with O_NOFOLLOW gives ELOOP, but together with O_DIRECTORY it can give
    // ENOTDIR. A plain file where a folder is expected gives ENOTDIR too, so the entry is examined
    // to tell the two apart.
    if ((err == ELOOP || err == ENOTDIR) && is_link_at(dir, name.c_str())) return std::unexpected(link_refused());
    return std::unexpected(io::os_error(err));
}

// The plugin folder itself, refused when it is a link.
std::expected<platform::Fd, io::Error> open_plugin(const fs::path& plugin_dir) {
    platform::Fd fd(::open(plugin_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) return fd;
    const int err = errno;
    if (err == ELOOP) return std::unexpected(link_refused());
    return std::unexpected(io::os_error(err));
}

// The plugin folder for a listing of its components: none when it is gone or a link; other
// failures "read directory {path}: {cause}".
std::expected<std::optional<platform::Fd>, io::Error> open_plugin_to_list(const fs::path& plugin_dir) {
    // Used by skill_items and markdown_items, for which a plugin folder that has gone is an empty
    // list. plugin_children calls open_plugin directly and so reports the same case as an error.
    auto folder = open_plugin(plugin_dir);
    if (folder) return std::optional(std::move(*folder));
    const auto& cause = folder.error();
    if (cause.kind == io::ErrorKind::NotFound || cause.kind == io::ErrorKind::InvalidInput)
        return std::optional<platform::Fd>{};
    return std::unexpected(cause.with_message(fmt::format("read directory {}: {}", shown(plugin_dir), cause.text())));
}

// The folder or file at `relative` below the open folder `base`, every component opened without
// following a link; none when a component is missing.
std::expected<std::optional<platform::Fd>, io::Error> open_below(int base, const fs::path& relative, int last_flags) {
    // "skills/lint/SKILL.md" becomes three parts: the first two are opened as folders and the last
    // with `last_flags`. `relative` must be a relative path without "..", since openat would
    // follow such a part out of `base`; callers here pass fixed names or names taken from a folder
    // listing.
    std::vector<std::string> parts;
    for (const auto& part : relative) parts.push_back(part.string());
    // The walk starts on a duplicate because `current` owns its descriptor and is replaced at each
    // step, while `base` belongs to the caller and has to stay open for further reads. An empty
    // `relative` would return the duplicate itself.
    platform::Fd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) return std::unexpected(io::last_os_error());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        auto next = TRY(open_entry(current.get(), parts[i], last ? last_flags : O_RDONLY | O_DIRECTORY));
        if (!next) return std::optional<platform::Fd>{};
        current = std::move(*next);
    }
    return std::optional<platform::Fd>(std::move(current));
}

// "read {path}: {cause}"
io::Error read_error(const fs::path& path, const io::Error& cause) {
    return cause.with_message(fmt::format("read {}: {}", shown(path), cause.text()));
}

// How a read below a plugin folder failed: the file it was at and why.
struct ReadFailure {
    fs::path path;
    io::Error cause;
    // When set, error() builds its text from the path and the limit, and the text held in `cause`
    // is not shown. The limit passed to error() has to be the one the read used, or the message
    // names a wrong number.
    bool too_large = false;
    // read_error, or "{path} exceeds {limit} bytes".
    io::Error error(std::size_t limit) const {
        if (too_large) return cause.with_message(fmt::format("{} exceeds {} bytes", shown(path), limit));
        return read_error(path, cause);
    }
};

// The UTF-8 text of the regular file at `relative` below `base`; none when it does not exist. A
// FIFO or device is refused without waiting on it, a file over `limit` without reading it.
std::expected<std::optional<std::string>, ReadFailure> read_below(int base, const fs::path& base_path,
                                                                  const fs::path& relative, std::size_t limit) {
    const auto path = base_path / relative;
    // O_NONBLOCK lets the open of a FIFO return even when nobody writes to it, so that the type
    // check below is reached. O_NOCTTY keeps a terminal device from becoming the controlling
    // terminal of the process.
    auto opened = open_below(base, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened) return std::unexpected(ReadFailure{path, std::move(opened.error())});
    if (!*opened) return std::optional<std::string>{};
    const int fd = (*opened)->get();
    struct stat st {};
    // The open descriptor is examined rather than the path, so the checks apply to the very file
    // that is read, even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return std::unexpected(ReadFailure{path, io::last_os_error()});
    // Opening a folder read-only succeeds, so it has to be turned away here, with the error a read
    // of it would give.
    if (S_ISDIR(st.st_mode)) return std::unexpected(ReadFailure{path, io::os_error(EISDIR)});
    if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{path, io::other("not a regular file")});
    // A file of exactly `limit` bytes passes: with kReadLimit, 32768 bytes are read and 32769 are
    // refused.
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        return std::unexpected(ReadFailure{path, io::error(io::ErrorKind::InvalidData, "too large"), true});
    auto bytes = fsutil::read_from(fd);
    if (!bytes) return std::unexpected(ReadFailure{path, std::move(bytes.error())});
    // Checked again on the bytes received, since the file can grow after fstat or report a size
    // smaller than its content.
    if (bytes->size() > limit)
        return std::unexpected(ReadFailure{path, io::error(io::ErrorKind::InvalidData, "too large"), true});
    if (!identifiers::is_valid_utf8(*bytes))
        return std::unexpected(
            ReadFailure{path, io::error(io::ErrorKind::InvalidData, "stream did not contain valid UTF-8")});
    return std::optional<std::string>(std::move(*bytes));
}

// A component file read whole, as far as any text file of the program goes.
std::expected<std::optional<std::string>, io::Error> read_whole(int base, const fs::path& base_path,
                                                                const fs::path& relative) {
    // A missing file stays none and is not an error, because callers differ: a missing SKILL.md is
    // a failure, a missing agent file is skipped, and missing hooks or MCP files count as empty.
    auto text = read_below(base, base_path, relative, fsutil::kMaxTextFile);
    if (!text) return std::unexpected(text.error().error(fsutil::kMaxTextFile));
    return std::move(*text);
}

// Link is a type of its own and is not resolved to its target, so a link to a folder does not pass
// as a Folder.
enum class EntryType { Folder, File, Link, Other };

struct FolderEntry {
    std::string name;
    EntryType type = EntryType::Other;
};

// The type usually comes with the directory entry and costs no further call. Some file systems
// report DT_UNKNOWN, and only then is the entry examined. If that fails, for instance because the
// entry has just been removed, it counts as Other, which is neither a skill folder nor a file.
EntryType entry_type(int dir, const dirent& entry) {
    switch (entry.d_type) {
        case DT_DIR: return EntryType::Folder;
        case DT_REG: return EntryType::File;
        case DT_LNK: return EntryType::Link;
        case DT_UNKNOWN: break;
        default: return EntryType::Other;
    }
    struct stat st {};
    if (::fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::Other;
    if (S_ISDIR(st.st_mode)) return EntryType::Folder;
    if (S_ISREG(st.st_mode)) return EntryType::File;
    return S_ISLNK(st.st_mode) ? EntryType::Link : EntryType::Other;
}

// The entries of the folder `relative` below `base`, sorted by name; none when it is missing or
// a link. Failures: "read directory {path}: {cause}".
std::expected<std::optional<std::vector<FolderEntry>>, io::Error> list_below(int base, const fs::path& base_path,
                                                                            const fs::path& relative) {
    const auto path = base_path / relative;
    const auto failed = [&](const io::Error& cause) {
        return std::unexpected(cause.with_message(fmt::format("read directory {}: {}", shown(path), cause.text())));
    };
    auto opened = open_below(base, relative, O_RDONLY | O_DIRECTORY);
    if (!opened) {
        // open_entry reports a link with this kind, and a linked folder is listed as if it were
        // not there.
        if (opened.error().kind == io::ErrorKind::InvalidInput) return std::optional<std::vector<FolderEntry>>{};
        return failed(opened.error());
    }
    if (!*opened) return std::optional<std::vector<FolderEntry>>{};
    // On success the stream owns the descriptor and closedir closes it, so the Fd gives it up
    // right afterwards to avoid a second close. On failure the Fd still owns it and closes it on
    // return.
    DIR* stream = ::fdopendir((*opened)->get());
    if (!stream) return failed(io::last_os_error());
    (*opened)->release();
    std::vector<FolderEntry> entries;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call, and again at the end of the loop body because entry_type may have
    // set it.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") entries.push_back({std::string(name), entry_type(::dirfd(stream), *entry)});
        errno = 0;
    }
    // Taken before closedir, which can change errno.
    const int err = errno;
    ::closedir(stream);
    if (err != 0) return failed(io::os_error(err));
    // readdir gives no fixed order. Sorting here keeps the skills and agents of plugin_children in
    // the same order from one run to the next.
    std::ranges::sort(entries, {}, &FolderEntry::name);
    return std::optional(std::move(entries));
}

// Skill folders: not hidden, a folder (never a link), a name that is text.
bool is_skill_folder(const FolderEntry& entry) {
    // Entries that fail the test are passed over without an error: ".git" is hidden, and a stray
    // "notes.txt" is no folder. The name becomes the item's id and is written as JSON, hence the
    // demand for valid text.
    return !entry.name.starts_with('.') && entry.type == EntryType::Folder && identifiers::is_valid_utf8(entry.name);
}

// The stem of a "*.md" name that is text; none for any other name.
std::optional<std::string> markdown_stem(const std::string& name) {
    // "review.md" gives "review" and "a.b.md" gives "a.b". A file named just ".md" has no
    // extension in std::filesystem terms and gives none, and so does "X.MD", as case counts.
    const fs::path file(name);
    if (file.extension() != ".md") return std::nullopt;
    auto stem = file.stem().string();
    if (!identifiers::is_valid_utf8(stem)) return std::nullopt;
    return stem;
}

// A skill, agent or rule read from its Markdown text.
MarketplaceItem markdown_item(const std::string& id, const fs::path& path, std::string text) {
    // Has to come before the text is moved into the readme. The item's name falls back to the id,
    // while extra keeps what the heading really held: for "lint" without a name in its heading,
    // the item is called "lint" and extra has a null name.
    const auto heading = frontmatter::parse(std::string_view(text));
    auto item = MarketplaceItem::new_component(id, shown(path));
    item.name = heading.name.value_or(id);
    item.summary = heading.description;
    item.extra = FrontmatterExtra{id, heading.name, heading.description};
    item.readme = std::move(text);
    return item;
}

// None means there is no file, while a file that cannot be read or parsed is an error.
// plugin_children passes that error on, and hook_items treats both cases as no hooks.
std::expected<std::optional<HooksFile>, io::Error> read_hooks_file(int base, const fs::path& plugin_dir) {
    const fs::path relative = fs::path("hooks") / "hooks.json";
    const auto text = TRY(read_whole(base, plugin_dir, relative));
    if (!text) return std::optional<HooksFile>{};
    auto file = json::read_text<HooksFile>(*text);
    if (!file)
        return std::unexpected(io::error(io::ErrorKind::InvalidData,
                                         fmt::format("parse {}: {}", shown(plugin_dir / relative), file.error().text())));
    return std::optional(std::move(*file));
}

// The member names of ".mcp.json"'s "mcpServers", sorted.
std::expected<std::vector<std::string>, io::Error> mcp_server_names(int base, const fs::path& plugin_dir) {
    const auto text = TRY(read_whole(base, plugin_dir, ".mcp.json"));
    if (!text) return std::vector<std::string>{};
    const auto invalid = [&](const json::Error& error) {
        return std::unexpected(io::error(io::ErrorKind::InvalidData,
                                         fmt::format("parse {}: {}", shown(plugin_dir / ".mcp.json"), error.text())));
    };
    const auto value = json::parse(*text);
    if (!value) return invalid(value.error());
    const auto fields = json::Fields::open(*value, "PluginMcpFile");
    if (!fields) return invalid(fields.error());
    const auto servers = fields->optional<json::Value>("mcpServers");
    if (!servers) return invalid(servers.error());
    std::vector<std::string> names;
    // Without "mcpServers" the list is empty. A value that is not an object, such as an array,
    // fails with the same "parse" message as broken JSON. Only the member names are used; the
    // server definitions are not checked.
    if (*servers) {
        if (!(*servers)->is_object()) return invalid(json::invalid_type(**servers, "a map"));
        for (const auto& [name, _] : (*servers)->items()) names.push_back(name);
    }
    std::ranges::sort(names);
    return names;
}

}  // namespace

std::expected<std::optional<std::string>, io::Error> first_readable(const fs::path& base,
                                                                   std::span<const std::string_view> candidates) {
    // A failure to open the folder is held back until the loop, so that the message can name the
    // first candidate. With no candidates, the result is none even if the folder could not be
    // opened.
    const auto folder = open_plugin(base);
    for (const auto candidate : candidates) {
        const fs::path relative(candidate);
        if (!folder) return std::unexpected(ReadFailure{base / relative, folder.error()}.error(kReadLimit));
        auto text = read_below(folder->get(), base, relative, kReadLimit);
        // Only a missing file leads on to the next candidate. If "README.md" exists but is too
        // large, the search ends with that error and "readme.md" is not tried.
        if (!text) return std::unexpected(text.error().error(kReadLimit));
        if (*text) return std::move(*text);
    }
    return std::optional<std::string>{};
}

MarketplaceItem error_item(std::string name, std::string path, const io::Error& error) {
    auto item = MarketplaceItem::new_component(std::move(name), std::move(path));
    item.error = error.text();
    return item;
}

MarketplaceItem plugin_item(const fs::path& plugin_dir) {
    auto name = shown(plugin_dir.filename());
    // Holds `name` by reference, so `name` must not be moved from while a later step can still
    // fail; new_component below is given a copy.
    const auto failed = [&](const io::Error& error) { return error_item(name, shown(plugin_dir), error); };

    // The order is the precedence: when both files exist, only the first is read.
    static constexpr std::string_view kManifests[] = {".claude-plugin/plugin.json", "claude-plugin/plugin.json"};
    const auto manifest_text = first_readable(plugin_dir, kManifests);
    if (!manifest_text) return failed(manifest_text.error());
    std::optional<PluginManifest> manifest;
    if (*manifest_text) {
        auto read = json::read_text<PluginManifest>(**manifest_text);
        if (!read) return failed(io::error(io::ErrorKind::InvalidData, read.error().text()));
        manifest = std::move(*read);
    }

    static constexpr std::string_view kReadmes[] = {"README.md", "readme.md", "README.txt"};
    auto readme = first_readable(plugin_dir, kReadmes);
    if (!readme) return failed(readme.error());

    // One unreadable part fails the whole plugin. The manifest and README already read are
    // dropped, and the page gets an error item instead.
    auto children = plugin_children(plugin_dir);
    if (!children) return failed(children.error());

    auto item = MarketplaceItem::new_component(name, shown(plugin_dir));
    item.readme = std::move(*readme);
    item.children = std::move(*children);
    if (manifest) {
        // Only the display name comes from the manifest. A folder "db-tools" whose manifest says
        // "Database" has the id "db-tools" and the name "Database". Without a manifest, the name
        // stays the folder name and extra stays null.
        item.name = manifest->name.value_or(name);
        item.summary = manifest->description;
        item.version = manifest->version;
        item.author = manifest->author;
        item.homepage = manifest->homepage;
        item.extra = *manifest;
    }
    return item;
}

std::expected<std::vector<PluginChild>, io::Error> plugin_children(const fs::path& plugin_dir) {
    const auto folder = TRY(open_plugin(plugin_dir));
    const int base = folder.get();
    std::vector<PluginChild> children;

    const auto skills = TRY(list_below(base, plugin_dir, "skills"));
    for (const auto& entry : skills.value_or(std::vector<FolderEntry>{})) {
        if (!is_skill_folder(entry)) continue;
        const auto text = TRY(read_whole(base, plugin_dir, fs::path("skills") / entry.name / "SKILL.md"));
        // read_whole reports a missing file as none, so the "not found" error is made up here. It
        // fails the whole list, whereas skill_items turns the same case into an error item for
        // that one skill.
        if (!text) return std::unexpected(read_error(plugin_dir / "skills" / entry.name / "SKILL.md", io::os_error(ENOENT)));
        const auto heading = frontmatter::parse(std::string_view(*text));
        children.push_back({"skills", entry.name, heading.name.value_or(entry.name), false});
    }

    const auto agents = TRY(list_below(base, plugin_dir, "agents"));
    for (const auto& entry : agents.value_or(std::vector<FolderEntry>{})) {
        const auto stem = markdown_stem(entry.name);
        if (!stem) continue;
        const auto text = TRY(read_whole(base, plugin_dir, fs::path("agents") / entry.name));
        // Gone since the listing: nothing to show.
        if (!text) continue;
        const auto heading = frontmatter::parse(std::string_view(*text));
        children.push_back({"agents", *stem, heading.name.value_or(*stem), false});
    }

    // Each event gives one child, however many matcher groups or hooks it holds; hook_items is
    // where the single commands are listed.
    const auto hooks = TRY(read_hooks_file(base, plugin_dir));
    if (hooks)
        for (const auto& [event, _] : hooks->hooks) children.push_back({"hooks", event, event, false});

    for (auto& server : TRY(mcp_server_names(base, plugin_dir))) children.push_back({"mcp", server, server, false});
    return children;
}

// Takes two passes, since whether a server is shared is known only once every plugin has been
// counted. If "db" is in two plugins and "mail" in one, both "db" children are marked and "mail"
// is left as it was. The flag is only ever set, not cleared. Counting children equals counting
// plugins because server names do not repeat within a plugin.
void mark_shared(std::vector<MarketplaceItem>& plugins) {
    std::map<std::string, std::size_t> carried;
    for (const auto& plugin : plugins)
        for (const auto& child : plugin.children)
            if (child.kind == "mcp") ++carried[child.id];
    for (auto& plugin : plugins)
        for (auto& child : plugin.children)
            if (child.kind == "mcp" && carried[child.id] > 1) child.shared = true;
}

std::expected<std::vector<MarketplaceItem>, io::Error> skill_items(const fs::path& plugin_dir) {
    const auto folder = TRY(open_plugin_to_list(plugin_dir));
    if (!folder) return std::vector<MarketplaceItem>{};
    const auto skills = TRY(list_below(folder->get(), plugin_dir, "skills"));
    std::vector<MarketplaceItem> items;
    for (const auto& entry : skills.value_or(std::vector<FolderEntry>{})) {
        if (!is_skill_folder(entry)) continue;
        const auto skill_dir = plugin_dir / "skills" / entry.name;
        auto text = read_whole(folder->get(), plugin_dir, fs::path("skills") / entry.name / "SKILL.md");
        // Turns a missing SKILL.md into a failure so that the next line handles it like an
        // unreadable one.
        if (text && !*text) text = std::unexpected(read_error(skill_dir / "SKILL.md", io::os_error(ENOENT)));
        if (!text) items.push_back(error_item(entry.name, shown(skill_dir), text.error()));
        else items.push_back(markdown_item(entry.name, skill_dir, std::move(**text)));
    }
    // The listing was ordered by folder name, but the display name may come from the heading, so
    // the finished items need sorting again.
    sort_by_name(items);
    return items;
}

std::expected<std::vector<MarketplaceItem>, io::Error> markdown_items(const fs::path& plugin_dir,
                                                                      std::string_view subfolder) {
    const auto folder = TRY(open_plugin_to_list(plugin_dir));
    if (!folder) return std::vector<MarketplaceItem>{};
    const auto files = TRY(list_below(folder->get(), plugin_dir, subfolder));
    std::vector<MarketplaceItem> items;
    for (const auto& entry : files.value_or(std::vector<FolderEntry>{})) {
        const auto stem = markdown_stem(entry.name);
        // Only regular files count. A link or a folder with a name ending in ".md" is passed over
        // and gives no error item.
        if (!stem || entry.type != EntryType::File) continue;
        const auto path = plugin_dir / subfolder / entry.name;
        auto text = read_whole(folder->get(), plugin_dir, fs::path(subfolder) / entry.name);
        // A file that has vanished since the listing gives neither branch and adds nothing, unlike
        // a skill folder without its SKILL.md.
        if (!text) items.push_back(error_item(*stem, shown(path), text.error()));
        else if (*text) items.push_back(markdown_item(*stem, path, std::move(**text)));
    }
    sort_by_name(items);
    return items;
}

std::vector<MarketplaceItem> hook_items(const fs::path& plugin_dir) {
    const auto folder = open_plugin(plugin_dir);
    if (!folder) return {};
    const auto file = read_hooks_file(folder->get(), plugin_dir);
    if (!file || !*file) return {};

    std::vector<MarketplaceItem> items;
    // Sets, because an event can have several HTTP hooks but is to be named once, in sorted order.
    std::set<std::string> governing, tracking;
    for (const auto& [event, groups] : (*file)->hooks)
        for (const auto& group : groups)
            for (std::size_t n = 0; n < group.hooks.size(); ++n) {
                const auto& entry = group.hooks[n].value;
                // An HTTP hook gives no item of its own; only its event is noted for the summary
                // item. It counts as governing when its URL contains "/hooks/govern" anywhere,
                // else as tracking, and one event can end up in both sets.
                if (const auto* http = std::get_if<integration::claude_code_cli::bundle::HttpHook>(&entry)) {
                    (http->url.find("/hooks/govern") != std::string::npos ? governing : tracking).insert(event);
                    continue;
                }
                // std::get throws for anything but a command hook, so a further kind of hook needs
                // its own branch above.
                const auto& command = std::get<integration::claude_code_cli::bundle::CommandHook>(entry);
                // The number is the hook's position in its group, with HTTP hooks counted. A Bash
                // group under PreToolUse with an HTTP hook first and a command second gives
                // "PreToolUse:Bash:1". No path is passed, so the item's path stays empty.
                auto item = MarketplaceItem::new_component(fmt::format("{}:{}:{}", event, group.matcher, n));
                // The matcher "*" covers everything and is left out of the name: "PreToolUse"
                // alone, but "PreToolUse (Bash)" for a narrower one.
                item.name = group.matcher == "*" ? event : fmt::format("{} ({})", event, group.matcher);
                item.summary = command.async.value_or(false) ? command.command + " (async)" : command.command;
                items.push_back(std::move(item));
            }
    // Sorted before the governance item is put in front; a sort afterwards would move that item to
    // its place by name.
    sort_by_name(items);
    if (governing.empty() && tracking.empty()) return items;

    auto governance = MarketplaceItem::new_component(std::string(kGovernanceId),
                                                     shown(plugin_dir / "hooks" / "hooks.json"));
    governance.name = kGovernanceName;
    std::vector<std::string> parts;
    auto readme = fmt::format("System hooks installed by {}.\n", brand::current().display_name);
    if (!governing.empty()) {
        parts.push_back(fmt::format("Governing {}", fmt::join(governing, ", ")));
        readme += fmt::format("\nGovernance (PreToolUse policy):\n- {}\n", fmt::join(governing, "\n- "));
    }
    if (!tracking.empty()) {
        // Counts distinct events, not hooks. With PreToolUse governed and Stop and SessionStart
        // tracked, the summary reads "Governing PreToolUse; tracking 2 events".
        parts.push_back(fmt::format("tracking {} events", tracking.size()));
        readme += fmt::format("\nTracking:\n- {}\n", fmt::join(tracking, "\n- "));
    }
    governance.summary = fmt::format("{}", fmt::join(parts, "; "));
    governance.readme = std::move(readme);
    items.insert(items.begin(), std::move(governance));
    return items;
}

// Uppercase ASCII letters come before lowercase ones, so "Zed" precedes "alpha". Items of equal
// name keep their earlier order, which for skills and Markdown files is that of their names on
// disk.
void sort_by_name(std::vector<MarketplaceItem>& items) { std::ranges::stable_sort(items, {}, &MarketplaceItem::name); }

}  // namespace ostrel::gui::server_marketplace::components
