#include "context/sync_gate.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace ostrel::context {

namespace asio = boost::asio;

// A channel with room for one message is the permit: holding the permit is having a message
// in the channel, so a second sender waits until the holder takes it out again.
struct SyncPermit::Slots {
    explicit Slots(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

SyncPermit& SyncPermit::operator=(SyncPermit&& other) noexcept {
    if (this != &other) {
        release();
        slots_ = std::move(other.slots_);
    }
    return *this;
}

SyncPermit::~SyncPermit() { release(); }

void SyncPermit::release() {
    if (!slots_) return;
    slots_->channel.try_receive([](boost::system::error_code) {});
    slots_.reset();
}

SyncGate::SyncGate(asio::any_io_executor executor) : slots_(std::make_shared<SyncPermit::Slots>(std::move(executor))) {}

asio::awaitable<SyncPermit> SyncGate::acquire() const {
    auto slots = slots_;
    co_await slots->channel.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return SyncPermit(std::move(slots));
}

}  // namespace ostrel::context
