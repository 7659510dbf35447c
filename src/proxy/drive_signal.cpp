#include "proxy/drive_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "obs/event.hpp"

namespace ostrel::proxy::drive_signal {

Receiver::~Receiver() {
    if (queue_) queue_->close();
}

boost::asio::awaitable<std::optional<DriveSignal>> Receiver::receive() {
    auto [ec, signal] = co_await queue_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(signal);
}

std::optional<DriveSignal> Receiver::try_receive() {
    std::optional<DriveSignal> out;
    queue_->try_receive([&](boost::system::error_code ec, DriveSignal signal) {
        if (!ec) out = std::move(signal);
    });
    return out;
}

Channel channel(boost::asio::any_io_executor executor) {
    auto queue = std::make_shared<Queue>(std::move(executor), kCapacity);
    return Channel{Sender(queue), Receiver(queue)};
}

void send(const Sender& sender, DriveSignal signal) {
    if (sender.queue_->try_send(boost::system::error_code{}, std::move(signal))) return;
    const auto* error = sender.queue_->is_open() ? "queue full" : "receiver gone";
    LOG_DEBUG("nimbrel_ostrel::proxy::drive_signal", "drive signal not delivered; the next poll covers it",
              {"error", error});
}

}  // namespace ostrel::proxy::drive_signal
