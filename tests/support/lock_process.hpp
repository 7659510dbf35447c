// Another process holding or probing a lock file, for the tests of the cross-process locks.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "fsutil/lock_file.hpp"
#include "support/forked_child.hpp"
#include "support/proc_locks.hpp"

namespace ostrel::testing {

// A child that holds the lock on `path` until released or killed; it has said "held".
inline std::unique_ptr<ForkedChild> lock_holder(const std::filesystem::path& path) {
    auto child = std::make_unique<ForkedChild>([path](const ForkedChild::Link& link) {
        auto fd = fsutil::hold_lock_file(path);
        link.report(fd ? "held" : "failed");
        link.park();
    });
    if (child->next_report() != "held") throw std::runtime_error("the child could not take " + path.string());
    return child;
}

// What another process finds when it tries the lock on `path` once: "free", "busy" or "error".
inline std::string lock_probe(const std::filesystem::path& path) {
    ForkedChild child([path](const ForkedChild::Link& link) {
        auto fd = fsutil::open_lock_file(path);
        auto taken = fd ? fsutil::try_lock_exclusive(fd->get()) : std::expected<bool, io::Error>(false);
        link.report(!taken ? "error" : *taken ? "free" : "busy");
    });
    return child.next_report();
}

// Polls /proc/locks until someone waits on `path`; false after about 20 seconds.
inline bool lock_waiter_appears(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    for (int i = 0; i < 2000; ++i) {
        if (flock_has_waiter(st.st_ino)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Polls until the lock on `path` is free; false after about 20 seconds.
inline bool lock_becomes_free(const std::filesystem::path& path) {
    for (int i = 0; i < 200; ++i) {
        if (lock_probe(path) == "free") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace ostrel::testing
