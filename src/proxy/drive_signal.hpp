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

#include "json/strict.hpp"
#include "proxy/drive_signal/documents.hpp"

namespace ostrel::proxy::drive_signal {

inline constexpr std::size_t kCapacity = 256;

// A local file an agent just wrote, as the agent named it.
struct LocalChange {
    std::string path;
    friend bool operator==(const LocalChange&, const LocalChange&) = default;
};

// The document variants hold their record boxed, so that a signal stays small; equal when
// the records are.
template <class Record>
struct Boxed {
    std::shared_ptr<const Record> record;
    friend bool operator==(const Boxed& a, const Boxed& b) {
        return a.record == b.record || (a.record && b.record && *a.record == *b.record);
    }
};
// A new revision of a document the gateway announced.
using RevisionAnnounced = Boxed<DocumentRevisionCreatedEvent>;
// Who views or edits a document now.
using Presence = Boxed<DocumentPresenceEvent>;
// A document shared with the user or a proposal opened on one.
using Shared = Boxed<DocumentNotice>;

struct DriveSignal {
    std::variant<LocalChange, RevisionAnnounced, Presence, Shared> value;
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

// The Shared signal of a "document.shared" or "document.proposal.opened" frame; none for any
// other name, and none with WARN "document notice frame did not decode; it is skipped"
// {error, event} for a value that does not read.
std::optional<DriveSignal> on_document_notice(std::string_view name, const json::Value& value);

}  // namespace ostrel::proxy::drive_signal
