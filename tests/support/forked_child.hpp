// A forked copy of the test process, for cases that need a second process holding something
// (a lock) while this one checks it. The child runs `body`, which tells the parent what
// happened through `report` and may `park` to keep what it holds until the parent lets it go
// (or ends). The child then exits with 0; the destructor kills and reaps it if it still runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace ostrel::testing {

class ForkedChild {
public:
    // The child's side.
    class Link {
    public:
        // Sends one line to the parent (no line ends inside).
        void report(std::string_view line) const;
        // Waits until the parent calls release() or goes away.
        void park() const;

    private:
        friend class ForkedChild;
        Link(int report_fd, int release_fd) : report_fd_(report_fd), release_fd_(release_fd) {}
        int report_fd_;
        int release_fd_;
    };

    explicit ForkedChild(const std::function<void(const Link&)>& body);
    ~ForkedChild();
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    // The child's next line; empty once it has ended without sending one.
    std::string next_report();
    // Ends the child's park.
    void release();
    // Kills the child with SIGKILL and reaps it.
    void kill();
    // Waits for the child to end; its wait status.
    int wait();

private:
    pid_t pid_ = -1;
    int report_fd_ = -1;   // read end
    int release_fd_ = -1;  // write end
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace ostrel::testing
