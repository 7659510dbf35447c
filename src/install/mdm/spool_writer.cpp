/*
 * Adapts the spool's functions to the port the desktop sync calls. Both methods ask machine()
 * afresh and translate between the spool's types and the sync's, keeping no state of their own
 * between calls.
 */
#include "install/mdm/spool_writer.hpp"

#include <utility>
#include <variant>

#include "overloaded.hpp"

namespace ostrel::install::mdm::sync {

namespace spool = policy_writer::spool;

// std::visit needs a handler for each alternative, so a new kind of availability has to be mapped
// here before the code compiles. Only Unavailable carries text; the other two states leave the
// reason empty.
WriterProbe SpoolPolicyWriter::probe() const {
    using State = WriterProbe::State;
    return std::visit(Overloaded{
                          [](const spool::availability::Available&) { return WriterProbe{State::Available, ""}; },
                          [](const spool::availability::NotRegistered&) {
                              return WriterProbe{State::NotRegistered, ""};
                          },
                          [](const spool::availability::Unavailable& unavailable) {
                              return WriterProbe{State::Unavailable, unavailable.reason};
                          },
                      },
                      spool::probe(machine()));
}

std::expected<std::vector<PolicyReceipt>, policy_writer::PolicyWriterError> SpoolPolicyWriter::request_write(
    const DesktopWriterRequest& request) const {
    // An endpoint without a token fails the writer's own slot check, which names the slot only.
    const auto asked = policy_writer::PolicyWriteRequest::create(
        request.requester_sid, request.gateway, request.envelope, request.endpoint.port,
        request.endpoint.secret.value_or(""), request.headers, request.models, request.organization_uuid,
        request.tool_catalog);
    auto steps = spool::request_write(asked, machine(), polling_);
    // A failed request passes the spool's error on unchanged, with no receipts beside it.
    if (!steps) return std::unexpected(std::move(steps.error()));
    std::vector<PolicyReceipt> receipts;
    // Flattens the steps: two steps with two and one receipts give three, and the step borders are
    // lost. The receipts are moved out, so `steps` must not be read afterwards.
    for (auto& step : *steps)
        for (auto& receipt : step.policies) receipts.push_back(std::move(receipt));
    return receipts;
}

}  // namespace ostrel::install::mdm::sync
