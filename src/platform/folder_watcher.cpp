/*
 * Turns inotify events into debounced batches of paths. start watches the tree, then gives the
 * State to a thread in run, which from then on is alone in using the maps and the pending error,
 * so they need no lock. run polls inotify and an eventfd; read_events passes events to handle,
 * which touches their paths, and take_ready collects those that have settled. The destructor wakes
 * the thread through the eventfd and joins it, so the watcher must not be destroyed from within
 * its own handler.
 */
#include "platform/folder_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace ostrel::platform {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

// IN_ONLYDIR makes adding a watch fail with ENOTDIR on anything but a folder, and IN_DONT_FOLLOW
// keeps a link from being watched through to its target.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;

io::Error watch_error(const fs::path& folder, int errnum) {
    const auto cause = io::os_error(errnum);
    return cause.with_message(fmt::format("watch {}: {}", folder.string(), cause.text()));
}

}  // namespace

struct FolderWatcher::State {
    State(int inotify, int wake, WatchHandler on_delivery, std::chrono::milliseconds settle)
        : fd(inotify), stop_fd(wake), handler(std::move(on_delivery)), debounce(settle) {}
    ~State() {
        ::close(fd);
        ::close(stop_fd);
    }

    // Adds a watch on `folder` and every folder below it. Paths already there are recorded as
    // touched when `report` (a folder that appeared after the watch began). Folders that
    // cannot be watched are kept as an error for the next delivery; the first failure is
    // returned.
    std::optional<io::Error> add_tree(const fs::path& folder, bool report, steady_clock::time_point now) {
        // The watch comes before the listing in add_below: an entry made in between is then seen
        // by one or both. The other order would leave a gap. Being seen twice only restarts the
        // path's debounce.
        const int wd = ::inotify_add_watch(fd, folder.c_str(), kWatchMask);
        if (wd < 0) {
            // Gone again before it could be watched: its removal is reported by its parent.
            if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
            return watch_error(folder, errno);
        }
        // inotify gives back the same descriptor for a folder it already watches, so one renamed
        // inside the tree has its old path replaced here.
        folders[wd] = folder;
        return add_below(folder, report, now);
    }

    // The folders below `folder`, each with add_tree.
    std::optional<io::Error> add_below(const fs::path& folder, bool report, steady_clock::time_point now) {
        std::optional<io::Error> first;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const auto& path = it->path();
            if (report) touch(path, now);
            std::error_code kind_ec;
            // is_directory follows links, so the second test is what keeps linked folders, and
            // loops through them, out of the walk.
            if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) {
                // A failure does not stop the walk: the remaining folders still get their watches.
                if (auto failed = add_tree(path, report, now); failed && !first) first = std::move(failed);
            }
        }
        return first;
    }

    // Keeps `due` and `order` in step: a path is in both or in neither, and once in each. A
    // further event restarts the wait and moves the path to the end. With a debounce of 1500 ms,
    // events at 0 and 1000 ms settle at 2500 ms.
    void touch(const fs::path& path, steady_clock::time_point now) {
        if (auto found = due.find(path); found != due.end()) {
            found->second = now + debounce;
            std::erase(order, path);
        } else {
            due.emplace(path, now + debounce);
        }
        order.push_back(path);
    }

    // Reads what inotify has; false when reading failed for good.
    bool read_events(steady_clock::time_point now) {
        // The buffer is read through inotify_event pointers below, so it needs that type's
        // alignment.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const auto got = ::read(fd, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                // The descriptor is non-blocking, so EAGAIN means the queue has been drained.
                if (errno == EAGAIN) return true;
                pending_error = io::last_os_error();
                return false;
            }
            for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events vary in size: the fixed part is followed by `len` bytes of name, padding
                // included.
                at += sizeof(inotify_event) + event->len;
                handle(*event, now);
            }
        }
    }

    void handle(const inotify_event& event, steady_clock::time_point now) {
        // An overflow belongs to no watch, so it is handled before the descriptor is looked up. An
        // error already waiting is kept.
        if (event.mask & IN_Q_OVERFLOW) {
            if (!pending_error) pending_error = io::error(io::ErrorKind::Other, "inotify event queue overflowed");
            return;
        }
        // The kernel sends this once a watch has ended, as when its folder was deleted; the
        // descriptor then names nothing.
        if (event.mask & IN_IGNORED) {
            folders.erase(event.wd);
            return;
        }
        const auto folder = folders.find(event.wd);
        // An event without a name is about the watched folder itself. For a sub-folder the
        // parent's watch sends the named one.
        if (folder == folders.end() || event.len == 0) return;
        const auto path = folder->second / event.name;
        touch(path, now);
        if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
            if (auto failed = add_tree(path, true, now); failed && !pending_error) pending_error = std::move(failed);
        }
    }

    // The paths whose debounce has run out, in the order of their last events.
    std::vector<fs::path> take_ready(steady_clock::time_point now) {
        std::vector<fs::path> ready;
        std::erase_if(order, [&](const fs::path& path) {
            const auto found = due.find(path);
            // `found` is used unchecked, which holds only because touch puts each path of `order`
            // in `due` as well.
            if (found->second > now) return false;
            due.erase(found);
            ready.push_back(path);
            return true;
        });
        return ready;
    }

    // How long poll may sleep: without limit (-1) when no path is waiting, else until the earliest
    // one settles. Rounded up, as 0.4 ms cut down to 0 would make the loop spin until the time
    // came.
    int timeout_ms(steady_clock::time_point now) const {
        if (due.empty()) return -1;
        auto next = steady_clock::time_point::max();
        for (const auto& [path, at] : due) next = std::min(next, at);
        if (next <= now) return 0;
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
    }

    void run() {
        for (;;) {
            // The exchange empties the slot, so an error is delivered once. Failures left by start
            // come out here before the first poll.
            if (pending_error) handler(std::unexpected(*std::exchange(pending_error, std::nullopt)));
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, timeout_ms(steady_clock::now()));
            if (ready < 0 && errno != EINTR) return;
            // Stopping drops the paths that have not settled yet.
            if (fds[1].revents) return;
            const auto now = steady_clock::now();
            if (ready > 0 && (fds[0].revents & POLLIN) && !read_events(now)) {
                handler(std::unexpected(*std::exchange(pending_error, std::nullopt)));
                return;
            }
            // The clock is read again because reading the events may have taken a while.
            if (auto settled = take_ready(steady_clock::now()); !settled.empty()) handler(std::move(settled));
        }
    }

    int fd;
    int stop_fd;
    WatchHandler handler;
    std::chrono::milliseconds debounce;
    std::map<int, fs::path> folders;               // watch descriptor -> folder
    std::map<fs::path, steady_clock::time_point> due;  // touched path -> when it settles
    std::vector<fs::path> order;                   // touched paths, by their last events
    // Holds an error until the next pass of run; start may set it before the thread exists.
    std::optional<io::Error> pending_error;
    // Must be joined before the State goes, since destroying a joinable thread ends the process.
    std::thread thread;
};

std::expected<std::unique_ptr<FolderWatcher>, io::Error> FolderWatcher::start(fs::path root, WatchHandler handler,
                                                                             std::chrono::milliseconds debounce) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return std::unexpected(io::last_os_error());
    const int stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop_fd < 0) {
        // Saved first, because close may change errno.
        const auto error = io::last_os_error();
        ::close(fd);
        return std::unexpected(error);
    }
    // From here the State owns both descriptors, so the returns below need not close them.
    auto state = std::make_unique<State>(fd, stop_fd, std::move(handler), debounce);
    // Not done through add_tree, which takes a missing folder for success; a missing root has to
    // fail.
    const int root_wd = ::inotify_add_watch(fd, root.c_str(), kWatchMask);
    if (root_wd < 0) return std::unexpected(watch_error(root, errno));
    state->folders[root_wd] = root;
    state->pending_error = state->add_below(root, false, steady_clock::now());
    // Moving the unique_ptr leaves the State where it is, so this pointer stays good for the
    // thread.
    auto* running = state.get();
    state->thread = std::thread([running] { running->run(); });
    return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(state)));
}

FolderWatcher::FolderWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

FolderWatcher::~FolderWatcher() {
    // An eventfd takes eight-byte writes; a value above zero makes it readable, which ends the
    // poll.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(state_->stop_fd, &one, sizeof one);
    state_->thread.join();
}

}  // namespace ostrel::platform
