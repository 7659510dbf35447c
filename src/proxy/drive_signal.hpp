// Drive signals: news for the drive loop that something changed in the documents it keeps in
// step, so that it acts before its next poll. Producers (hook forwarding, the gateway event
// stream) never wait: a signal that does not fit the bounded queue is dropped, since the next
// poll covers it anyway.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace ostrel::proxy::drive_signal {

inline constexpr std::size_t kCapacity = 256;

// A local file an agent just wrote, as the agent named it.
struct LocalChange {
    std::string path;
    friend bool operator==(const LocalChange&, const LocalChange&) = default;
};

struct DriveSignal {
    std::variant<LocalChange> value;
    friend bool operator==(const DriveSignal&, const DriveSignal&) = default;
};

using Queue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, DriveSignal)>;

// The sending end; copies share one queue.
class Sender {
public:
    explicit Sender(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

private:
    friend void send(const Sender& sender, DriveSignal signal);
    std::shared_ptr<Queue> queue_;
};

// The receiving end, owned by the drive loop; dropping it closes the queue, so later sends
// are dropped at once.
class Receiver {
public:
    explicit Receiver(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver();

    // The next signal; none once the queue is closed.
    boost::asio::awaitable<std::optional<DriveSignal>> receive();
    // A waiting signal, without waiting.
    std::optional<DriveSignal> try_receive();

private:
    std::shared_ptr<Queue> queue_;
};

struct Channel {
    Sender sender;
    Receiver receiver;
};

// A queue of kCapacity signals on `executor`.
Channel channel(boost::asio::any_io_executor executor);

// Offers `signal` without waiting. A full queue, or one whose receiver has gone, drops it with
// DEBUG "drive signal not delivered; the next poll covers it" {error}.
void send(const Sender& sender, DriveSignal signal);

}  // namespace ostrel::proxy::drive_signal
