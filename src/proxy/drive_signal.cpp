/*
 * Carries change signals from producers to a single receiver over one bounded queue, and turns two
 * kinds of gateway document frames into such signals. channel() makes both ends on the same queue,
 * send() offers a signal without waiting, and the receiver takes signals out by waiting or by
 * polling. A signal that cannot be delivered or a frame that cannot be read is logged and dropped;
 * the producer gets no error.
 */
#include "proxy/drive_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "obs/event.hpp"

namespace ostrel::proxy::drive_signal {

// A moved-from Receiver holds a null pointer and must not close anything.
Receiver::~Receiver() {
    if (queue_) queue_->close();
}

boost::asio::awaitable<std::optional<DriveSignal>> Receiver::receive() {
    // as_tuple hands a closed queue back as an error value instead of an exception.
    auto [ec, signal] = co_await queue_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(signal);
}

std::optional<DriveSignal> Receiver::try_receive() {
    std::optional<DriveSignal> out;
    // The handler runs inside this call, so capturing the local by reference is sound.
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
    // Asked only after the offer failed, and used only for the log text.
    const auto* error = sender.queue_->is_open() ? "queue full" : "receiver gone";
    LOG_DEBUG("nimbrel_ostrel::proxy::drive_signal", "drive signal not delivered; the next poll covers it",
              {"error", error});
}

namespace {

template <class Record>
std::optional<Record> read_notice(std::string_view name, const json::Value& value) {
    auto record = json::read<Record>(value);
    if (record) return std::move(*record);
    LOG_WARN("nimbrel_ostrel::proxy::drive_signal", "document notice frame did not decode; it is skipped",
             {"error", record.error().text()}, {"event", name});
    return std::nullopt;
}

DriveSignal shared(DocumentNotice notice) {
    return DriveSignal{Shared{std::make_shared<const DocumentNotice>(std::move(notice))}};
}

}  // namespace

std::optional<DriveSignal> on_document_notice(std::string_view name, const json::Value& value) {
    if (name == "document.shared") {
        auto event = read_notice<DocumentSharedEvent>(name, value);
        if (!event) return std::nullopt;
        // The level's text becomes the detail, for example "edit"; the subject fields are not
        // passed on.
        return shared(DocumentNotice{std::move(event->document_id), std::move(event->by), std::nullopt,
                                     std::string(text(event->level)), DocumentNotice::Kind::Shared});
    }
    if (name == "document.proposal.opened") {
        // The proposal's status must be readable but does not filter the notice.
        auto event = read_notice<DocumentProposalEvent>(name, value);
        if (!event) return std::nullopt;
        return shared(DocumentNotice{std::move(event->document_id), std::move(event->proposer_id),
                                     std::move(event->proposal_id), std::move(event->message),
                                     DocumentNotice::Kind::ProposalOpened});
    }
    return std::nullopt;
}

}  // namespace ostrel::proxy::drive_signal
