#include "update/install/windows.hpp"

#include "fsutil/remove.hpp"
#include "platform/processes.hpp"

namespace ostrel::update::install::windows {

void finish_pending_swap() {
    if (auto self = platform::current_executable()) finish_pending_swap(*self);
}

void finish_pending_swap(const std::filesystem::path& executable) {
    auto old = executable;
    old += ".old";
    fsutil::remove::remove_leftover_file(old);
}

}  // namespace ostrel::update::install::windows
