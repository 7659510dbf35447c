/*
 * Answers the support requests: opening the log folder and resetting the proxy secret finish
 * within their handler, while the folder repair and the bundle export run as jobs on the blocking
 * pool. Such a job ends in a finished event carrying the reply target, also when it breaks off,
 * and the matching finished handler logs the outcome and answers the page. For an export,
 * write_bundle creates a temporary file, write_bundle_members fills it through BundleZip, and only
 * a completed archive is renamed to its final name. The configuration enters the bundle only as
 * the text redacted_config returns.
 */
#include "gui/handlers/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <sstream>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "diagnostics_report.hpp"
#include "diagnostics_state.hpp"
#include "feedback/enrol.hpp"
#include "fsutil/files.hpp"
#include "fsutil/unique_name.hpp"
#include "gui/app.hpp"
#include "gui/handlers/frame.hpp"
#include "i18n.hpp"
#include "platform/owner_only.hpp"
#include "proxy/bind.hpp"
#include "proxy/identity.hpp"
#include "proxy/secret.hpp"
#include "sync/apply/libarchive.hpp"
#include "sync/state_files.hpp"
#include "sysproc.hpp"
#include "tasks/blocking.hpp"
#include "update/redact.hpp"
#include "windows_acl/config_dir.hpp"

namespace ostrel::gui::handlers::diagnostics {

namespace {

namespace fs = std::filesystem;
using ipc_runtime::OstrelError;

// Contains only characters that may stand unescaped in a URL's user information, so
// redact_url_userinfo can set it as already encoded text.
constexpr std::string_view kRedactedValue = "***REDACTED***";

// Records `message` as an activity error and answers it {internal, internal}.
void fail_support_action(const GuiApp& app, const std::string& message, const ReplyTo& reply_to) {
    app.log_error(message);
    app.finish_request_value(std::unexpected(OstrelError::internal(message)), reply_to);
}

// The key is also read back in this file: on_config_dir_repair_finished takes the folder from
// "path" in the job's result.
json::Value path_answer(const std::string& path) {
    json::Value out = json::Value::object();
    out["path"] = path;
    return out;
}

// ---- redaction ----

// A URL carrying a user name or password keeps its shape with the user information replaced.
void redact_url_userinfo(::toml::node& node) {
    // Walks the document depth first. Strings are the leaves that matter; numbers, booleans and
    // dates match no branch and stay as they are.
    if (auto* text = node.as_string()) {
        auto parsed = boost::urls::parse_uri(text->get());
        if (!parsed || !parsed->has_userinfo()) return;
        boost::urls::url url(*parsed);
        url.set_encoded_userinfo(kRedactedValue);
        text->get() = std::string(url.buffer());
    } else if (auto* table = node.as_table()) {
        for (auto&& [key, value] : *table) redact_url_userinfo(value);
    } else if (auto* array = node.as_array()) {
        for (auto& element : *array) redact_url_userinfo(element);
    }
}

// ---- the bundle ----

// The log folder's files that go into the bundle.
bool bundled_log_name(std::string_view name) {
    // The dot in the first prefix matters: "ostrel.log" is taken, but "ostrel-proxy.json" is not,
    // and that name is added separately as a record. "activity.jsonl.2" matches no clause and is
    // left out.
    return name.starts_with("ostrel.") || name.starts_with("ostrel-crash-") || name == "activity.jsonl" ||
           name == "activity.jsonl.1";
}

io::Error bundle_archive_error(struct archive* zip, std::string_view what) {
    // libarchive may have no text for a failure, and formatting a null pointer must be avoided.
    const char* text = archive_error_string(zip);
    return io::other(fmt::format("{}: {}", what, text ? text : "archive error"));
}

// A ZIP archive written to an open descriptor; members are added in order.
class BundleZip {
public:
    explicit BundleZip(int fd) : zip_(archive_write_new()), fd_(fd) {}
    ~BundleZip() {
        // Also the way out for an archive that was never finished. Freeing it may still write to
        // the descriptor, which therefore has to outlive this object.
        if (zip_) archive_write_free(zip_);
    }
    BundleZip(const BundleZip&) = delete;
    BundleZip& operator=(const BundleZip&) = delete;

    std::expected<void, io::Error> open() {
        if (auto loaded = sync::apply::libarchive::load(); !loaded) return std::unexpected(io::other(loaded.error().text()));
        // The constructor cannot report a failed allocation, so it surfaces here. The add and
        // finish methods use the handle unchecked and rely on open() having succeeded.
        if (!zip_) return std::unexpected(io::other("archive: out of memory"));
        if (archive_write_set_format_zip(zip_) != ARCHIVE_OK || archive_write_open_fd(zip_, fd_) != ARCHIVE_OK)
            return std::unexpected(bundle_archive_error(zip_, "open archive"));
        return {};
    }

    std::expected<void, io::Error> add_text(const std::string& name, std::string_view bytes) {
        // The header announces the exact size, so it must come first and the same number of bytes
        // must follow.
        if (auto started = header(name, bytes.size()); !started) return started;
        return data(name, bytes.data(), bytes.size());
    }

    // The file's bytes up to the size it had when opened; a link is refused, not followed.
    std::expected<void, io::Error> add_file(const std::string& name, const fs::path& path) {
        // O_NOFOLLOW makes the open fail when the last path component is a link, and O_NONBLOCK
        // keeps a FIFO without a writer from hanging the open. The type check below uses this
        // descriptor rather than the path, so it judges the very file that is read.
        const platform::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (file.get() < 0) return std::unexpected(with_path(io::last_os_error(), path));
        auto st = platform::stat_fd(file.get());
        if (!st) return std::unexpected(with_path(st.error(), path));
        if (!S_ISREG(st->st_mode)) return std::unexpected(io::other(fmt::format("{}: not a regular file", path.string())));
        // Fixed once, because a log can grow while it is copied and the header has already
        // promised a size. A file of 100000 bytes that grows to 100500 is read as 65536 and then
        // 34464 bytes when each read is filled; the new 500 are left out.
        const auto size = static_cast<std::size_t>(st->st_size);
        if (auto started = header(name, size); !started) return started;
        std::array<char, 64 * 1024> buffer{};
        std::size_t left = size;
        while (left > 0) {
            const auto got = ::read(file.get(), buffer.data(), std::min(left, buffer.size()));
            // A read interrupted by a signal has transferred nothing, so it is simply repeated.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::unexpected(with_path(io::last_os_error(), path));
            // End of file with bytes still owed: the member could no longer match its header, so
            // the whole bundle fails instead of holding a short entry.
            if (got == 0) return std::unexpected(io::other(fmt::format("{}: file shrank while read", path.string())));
            if (auto written = data(name, buffer.data(), static_cast<std::size_t>(got)); !written) return written;
            left -= static_cast<std::size_t>(got);
        }
        return {};
    }

    std::expected<void, io::Error> finish() {
        // Closing writes the ZIP's central directory, without which readers cannot list the
        // members. It is done explicitly after the last member because an error at this point
        // could not be reported from the destructor.
        if (archive_write_close(zip_) != ARCHIVE_OK) return std::unexpected(bundle_archive_error(zip_, "finish archive"));
        return {};
    }

private:
    static io::Error with_path(const io::Error& error, const fs::path& path) {
        return error.with_message(fmt::format("{}: {}", path.string(), error.text()));
    }

    std::expected<void, io::Error> header(const std::string& name, std::size_t size) {
        struct archive_entry* entry = archive_entry_new();
        if (!entry) return std::unexpected(io::other("archive: out of memory"));
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_size(entry, static_cast<la_int64_t>(size));
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0600);
        // Members carry the time of bundling, not the modification time of the file they came
        // from.
        archive_entry_set_mtime(entry, std::time(nullptr), 0);
        const int status = archive_write_header(zip_, entry);
        // Freed before the status is looked at, so the failing path does not leak the entry.
        archive_entry_free(entry);
        if (status != ARCHIVE_OK) return std::unexpected(bundle_archive_error(zip_, "write " + name));
        return {};
    }

    std::expected<void, io::Error> data(const std::string& name, const void* bytes, std::size_t size) {
        // An empty member consists of its header alone.
        if (size == 0) return {};
        // The call returns the count of bytes taken or a negative status; anything but the full
        // size counts as failure, so a short write is caught too.
        if (archive_write_data(zip_, bytes, size) != static_cast<la_ssize_t>(size))
            return std::unexpected(bundle_archive_error(zip_, "write " + name));
        return {};
    }

    struct archive* zip_;
    // Borrowed from the caller; this class does not close it.
    int fd_;
};

// Optional members: the file's bytes when its path resolves and it can be read.
std::optional<std::string> readable_member(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    auto text = fsutil::read_to_string_if_exists(*path);
    // Two levels again: the outer one is a failed read, the inner one a file that does not exist.
    // Both merely leave the member out.
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
}

// The feedback folder's "*.json" files but the device record, in path order.
std::vector<fs::path> outbox_members(const platform::Environment& env) {
    std::vector<fs::path> files;
    const auto folder = feedback::feedback_dir(env);
    if (!folder) return files;
    std::error_code ec;
    // A missing folder or an error on the way ends the loop, and the files found so far are still
    // returned.
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        if (path.extension() == ".json" && path.filename() != "device.json") files.push_back(path);
    }
    // Directory order is unspecified; sorting keeps the numbers given to the members stable for
    // the same set of files.
    std::sort(files.begin(), files.end());
    return files;
}

std::expected<void, io::Error> write_bundle_members(BundleZip& zip, const platform::Environment& env,
                                                    const fs::path& log_dir, const std::string& state_report) {
    // An unreadable log folder only means fewer members, as the error code is not reported. A
    // failure to add a file that was selected does end the bundle.
    std::error_code ec;
    for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        std::error_code kind_ec;
        // is_regular_file follows links, so a link to a regular file would pass it; hence the
        // separate link test. add_file refuses links once more at the open, in case the entry was
        // swapped in between.
        if (!bundled_log_name(name) || !it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
        if (auto added = zip.add_file(name, it->path()); !added) return added;
    }
    if (auto added = zip.add_text("diagnostics.txt", diagnostics_report::build_info()); !added) return added;
    if (auto added = zip.add_text("state.txt", state_report); !added) return added;
    if (auto added = zip.add_text("registry.txt", diagnostics_state::registry::render()); !added) return added;
    const auto metadata = basedirs::metadata_dir(env);
    // Each path may be unresolved, in which case its record is skipped. The first element is the
    // member's name in the archive, independent of where the file lies.
    const std::array<std::pair<std::string, std::optional<fs::path>>, 3> records = {{
        {"ostrel-proxy.json", proxy::bind::proxy_port_path(env)},
        {"ostrel-install.id", proxy::identity::install_id_path(env)},
        {"last-sync.json", metadata ? std::optional(*metadata / sync::state_files::kLastSyncFile) : std::nullopt},
    }};
    for (const auto& [name, path] : records) {
        if (auto bytes = readable_member(path))
            if (auto added = zip.add_text(name, *bytes); !added) return added;
    }
    std::size_t number = 0;
    for (const auto& path : outbox_members(env)) {
        auto bytes = readable_member(path);
        // Skipped before the counter moves, so the numbers have no gaps: of three files with the
        // second unreadable, the first and third become 0 and 1.
        if (!bytes) continue;
        if (auto added = zip.add_text(fmt::format("feedback-outbox-{}.json", number++), *bytes); !added) return added;
    }
    if (auto config = redacted_config(env))
        if (auto added = zip.add_text("config.redacted.toml", *config); !added) return added;
    return zip.finish();
}

// The repair's failure as the user reads it: the cause's own text.
std::string repair_failure_text(const GuiError& error) {
    // Takes the inner error directly, so the message shown does not depend on how GuiError words
    // its Io kind.
    if (const auto* io = std::get_if<GuiError::Io>(&error.kind)) return io->source.text();
    return error.text();
}

// Builds the same event a finished repair posts, with the reply target kept, so
// on_config_dir_repair_finished answers a broken-off job as well.
UiEvent repair_job_failed(std::string what, ReplyTo reply_to) {
    return UiEvent{ui_event::ConfigDirRepairFinished{
        std::unexpected(GuiError{GuiError::Io{io::other("config dir repair task join: " + what)}}), reply_to}};
}

UiEvent bundle_job_failed(std::string what, ReplyTo reply_to) {
    return UiEvent{ui_event::ExportDiagnosticBundleFinished{std::unexpected(task_failed(what).text()), reply_to}};
}

}  // namespace

void on_open_log_directory(GuiApp& app, const ReplyTo& reply_to) {
    const auto dir = basedirs::log_dir(app.context()->environment());
    if (!dir) {
        return app.finish_request_value(
            std::unexpected(OstrelError::not_found("log directory unavailable on this platform")), reply_to);
    }
    std::error_code ec;
    fs::create_directories(*dir, ec);
    // A folder that already exists sets no error, so only a real failure to create it ends here.
    if (ec) return fail_support_action(app, "create log dir failed: " + io::os_error(ec.value()).text(), reply_to);
    if (auto shown = app.toolkit().reveal(dir->string()); !shown)
        return fail_support_action(app, "reveal log dir failed: " + shown.error(), reply_to);
    app.log_info("opened log folder " + dir->string());
    app.finish_request_value(path_answer(dir->string()), reply_to);
}

void on_reset_proxy_secret(GuiApp& app, const ReplyTo& reply_to) {
    auto reset = proxy::secret::reset(app.context()->environment());
    if (!reset) return fail_support_action(app, "reset local proxy secret failed: " + reset.error().text(), reply_to);
    app.log_info(fmt::format(
        "local proxy secret reset at {}; restarting the ostrel, then repair each agent so it learns the new secret",
        reset->path.string()));
    app.finish_request_value(path_answer(reset->path.string()), reply_to);
    // Posted only once the new secret is in place and the request has been answered; a failed
    // reset returns above and causes no restart.
    emit::emit(app.sink(), UiEvent{ui_event::UpdateRestartRequested{}});
}

void on_config_dir_repair_requested(GuiApp& app, const ReplyTo& reply_to) {
    // Passes a factory instead of a launcher: the job's body stays copyable, and the launcher is
    // created on the pool by the work that uses it.
    on_config_dir_repair_requested(app, reply_to, [] { return std::make_unique<platform::PkexecLauncher>(); });
}

void on_config_dir_repair_requested(GuiApp& app, const ReplyTo& reply_to, RepairLauncher launcher) {
    app.log_info(i18n::t("config-dir-repair-started"));
    auto body = [launcher = std::move(launcher)](JobClones clones) -> boost::asio::awaitable<UiEvent> {
        // Captured by value in the pool work below, which therefore does not refer to this
        // coroutine's local.
        const auto context = clones.context;
        // A named awaitable: g++ 12 mishandles temporaries with destructors inside a co_await.
        auto repairing = tasks::run_blocking(context->blocking_executor(), [context, launcher]() -> ValueOutcome {
            const auto& env = context->environment();
            const auto config_file = basedirs::config_file_path(env);
            const auto staging = basedirs::staging_dir(env);
            if (!staging)
                return std::unexpected(GuiError{GuiError::Io{io::other("staging folder unresolvable on this platform")}});
            const auto elevated = launcher();
            auto repaired = windows_acl::repair_config_dir_elevated(config_file, sysproc::current_user_sid(), *staging,
                                                                    *elevated);
            if (!repaired) return std::unexpected(GuiError{GuiError::Io{std::move(repaired.error())}});
            return path_answer(config_file->parent_path().string());
        });
        auto result = co_await std::move(repairing);
        co_return UiEvent{ui_event::ConfigDirRepairFinished{std::move(result), clones.reply_to}};
    };
    start_job(job_clones(app, reply_to), std::move(body), repair_job_failed);
}

void on_config_dir_repair_finished(GuiApp& app, ui_event::ConfigDirRepairFinished finished) {
    // Done for failures too, before the result is examined, so the state shown matches the disk
    // whatever the repair managed to do.
    state::refresh_from_disk(app.state());
    app.refresh_tray();
    if (finished.result) {
        // Copied out before the result is moved into the answer.
        const auto path = finished.result->at("path").get<std::string>();
        app.log_info(i18n::t_args("config-dir-repaired", {{"path", path}}));
        return app.finish_request_value(std::move(*finished.result), finished.reply_to);
    }
    const auto& error = finished.result.error();
    const auto message = i18n::t_args("config-dir-repair-failed", {{"error", repair_failure_text(error)}});
    app.log_error(message);
    const auto* io = std::get_if<GuiError::Io>(&error.kind);
    // Only an Io error of kind PermissionDenied counts as refused; all other kinds, including a
    // job that broke off, are answered as internal.
    const bool refused = io && io->source.kind == io::ErrorKind::PermissionDenied;
    app.finish_request_value(std::unexpected(OstrelError::of(ipc_runtime::ErrorScope::Identity,
                                                             refused ? ipc_runtime::ErrorCode::Unauthorized
                                                                     : ipc_runtime::ErrorCode::Internal,
                                                             message)),
                             finished.reply_to);
}

std::optional<std::string> redacted_config(const platform::Environment& env) {
    const auto path = basedirs::config_file_path(env);
    // Without a value write_bundle_members leaves the configuration member out altogether.
    if (!path) return std::nullopt;
    auto text = fsutil::read_to_string_if_exists(*path);
    if (!text || !*text) return std::nullopt;
    ::toml::table document;
    try {
        document = ::toml::parse(**text);
    } catch (const ::toml::parse_error&) {
        // Redaction works on the parsed tree, so text that does not parse is withheld rather than
        // passed on raw.
        return std::nullopt;
    }
    // Two passes over the same tree: the first replaces values by their key, the second finds
    // credentials inside URLs under keys that say nothing about them.
    ostrel::update::redact_secret_values(document);
    redact_url_userinfo(document);
    try {
        std::ostringstream out;
        // Serialised from the tree instead of editing the source text. Comments in the file are
        // not part of the tree, so they do not reach the output, where redaction would not have
        // covered them.
        out << document;
        if (!out) return std::string("# redaction failed\n");
        return out.str();
    } catch (const std::exception&) {
        return std::string("# redaction failed\n");
    }
}

std::expected<fs::path, std::string> write_bundle(const platform::Environment& env, const fs::path& log_dir,
                                                  const fs::path& desktop, const std::string& name,
                                                  const std::string& state_report) {
    std::error_code ec;
    fs::create_directories(desktop, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", desktop.string(), io::os_error(ec.value()).text()));
    // The temporary lies in the target's own folder so that the rename stays within one file
    // system and replaces the name in a single step. The leading dot keeps it out of ordinary
    // listings.
    auto created = fsutil::create_with_unique_name(desktop, "." + name + ".", [](const fs::path& candidate) {
        return platform::create_owner_only(candidate, ::geteuid());
    });
    if (!created) return std::unexpected(created.error().text());
    const auto temporary = created->first;
    const platform::Fd file = std::move(created->second);
    const auto target = desktop / name;
    // Collects the steps in one result so that all failures meet in a single cleanup below. It
    // also bounds the archive's lifetime: `zip` is destroyed on return, while `file` is still
    // open.
    auto written = [&]() -> std::expected<void, io::Error> {
        BundleZip zip(file.get());
        if (auto opened = zip.open(); !opened) return opened;
        if (auto members = write_bundle_members(zip, env, log_dir, state_report); !members) return members;
        // The data is flushed before the rename; otherwise a crash could leave the final name
        // pointing at incomplete content. The folder sync afterwards does the same for the new
        // directory entry.
        if (::fsync(file.get()) != 0) return std::unexpected(io::last_os_error());
        if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(io::last_os_error());
        return fsutil::sync_folder(desktop);
    }();
    // The OS error was captured inside the steps, so the unlink here cannot overwrite the errno it
    // came from.
    if (!written) {
        ::unlink(temporary.c_str());
        return std::unexpected(written.error().text());
    }
    return target;
}

// Folders and file name are settled before the job starts, so an unresolved folder is answered at
// once and no job is created.
void on_export_diagnostic_bundle(GuiApp& app, const ReplyTo& reply_to) {
    const auto fail = [&](std::string_view error) {
        fail_support_action(app, fmt::format("export diagnostic bundle failed: {}", error), reply_to);
    };
    const auto& env = app.context()->environment();
    auto log_dir = basedirs::log_dir(env);
    if (!log_dir) return fail("log dir unavailable");
    auto desktop = basedirs::desktop_dir(env);
    if (!desktop) return fail("no home dir");
    const auto now = std::time(nullptr);
    // The stamp is UTC with a resolution of one second: time 0 gives
    // "-diagnostics-19700101T000000Z.zip" after the slug. Two exports within the same second share
    // a name, and the later rename replaces the earlier bundle.
    auto name = fmt::format("{}-diagnostics-{:%Y%m%dT%H%M%SZ}.zip", brand::current().app_slug, fmt::gmtime(now));
    auto body = [log_dir = std::move(*log_dir), desktop = std::move(*desktop),
                 name = std::move(name)](JobClones clones) -> boost::asio::awaitable<UiEvent> {
        const auto context = clones.context;
        // A named awaitable: g++ 12 mishandles temporaries with destructors inside a co_await.
        auto writing = tasks::run_blocking(context->blocking_executor(), [context, log_dir, desktop, name] {
            return write_bundle(context->environment(), log_dir, desktop, name,
                                diagnostics_report::render_report(*context));
        });
        auto written = co_await std::move(writing);
        // The event carries text on both sides, so the path is converted here. The initial empty
        // success is overwritten in either branch.
        std::expected<std::string, std::string> outcome;
        if (written) outcome = written->string();
        else outcome = std::unexpected(std::move(written.error()));
        co_return UiEvent{ui_event::ExportDiagnosticBundleFinished{std::move(outcome), clones.reply_to}};
    };
    start_job(job_clones(app, reply_to), std::move(body), bundle_job_failed);
}

void on_export_diagnostic_bundle_finished(GuiApp& app, ui_event::ExportDiagnosticBundleFinished finished) {
    if (!finished.written) {
        return fail_support_action(app, "export diagnostic bundle failed: " + finished.written.error(),
                                   finished.reply_to);
    }
    const auto& path = *finished.written;
    app.log_info("diagnostic bundle written to " + path);
    // The bundle exists whether or not the toolkit can show it, so this error does not change the
    // answer and the page still learns the path.
    if (auto shown = app.toolkit().reveal(path); !shown)
        app.log_error(fmt::format("bundle saved at {}, but reveal failed: {}", path, shown.error()));
    app.finish_request_value(path_answer(path), finished.reply_to);
}

}  // namespace ostrel::gui::handlers::diagnostics
