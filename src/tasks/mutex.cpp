#include "tasks/mutex.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace ostrel::tasks {

namespace asio = boost::asio;

// A channel with room for one message is the lock: holding it is having a message in the
// channel, so a second sender waits (queued in order) until the holder takes it out again.
struct MutexGuard::Slot {
    explicit Slot(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        slot_ = std::move(other.slot_);
    }
    return *this;
}

MutexGuard::~MutexGuard() { unlock(); }

void MutexGuard::unlock() {
    if (!slot_) return;
    slot_->channel.try_receive([](boost::system::error_code) {});
    slot_.reset();
}

Mutex::Mutex(asio::any_io_executor executor) : slot_(std::make_shared<MutexGuard::Slot>(std::move(executor))) {}

asio::awaitable<MutexGuard> Mutex::lock() const {
    auto slot = slot_;
    co_await slot->channel.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return MutexGuard(std::move(slot));
}

std::optional<MutexGuard> Mutex::try_lock() const {
    if (!slot_->channel.try_send(boost::system::error_code{})) return std::nullopt;
    return MutexGuard(slot_);
}

}  // namespace ostrel::tasks
