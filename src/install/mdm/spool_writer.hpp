// The policy writer the desktop sync asks: the machine's spool (install/policy_writer/spool.hpp)
// behind the sync's PolicyWriterPort.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "install/mdm/desktop_sync.hpp"
#include "install/policy_writer/spool.hpp"

namespace ostrel::install::mdm::sync {

class SpoolPolicyWriter final : public PolicyWriterPort {
public:
    // None: this computer's own spool and machine hive, resolved at each call (the brand is
    // installed after static objects are built, and the machine hive's folder comes from the
    // environment).
    explicit SpoolPolicyWriter(std::optional<policy_writer::spool::Machine> machine = std::nullopt,
                               policy_writer::spool::Polling polling = {})
        : machine_(std::move(machine)), polling_(polling) {}

    // The spool's availability; Unavailable keeps its reason.
    WriterProbe probe() const override;
    // Stages the request under a fresh job id and waits for the writer (blocking, up to the
    // polling deadline). The receipts of every step of the accepted result, in order.
    std::expected<std::vector<PolicyReceipt>, policy_writer::PolicyWriterError> request_write(
        const DesktopWriterRequest& request) const override;

private:
    policy_writer::spool::Machine machine() const { return machine_.value_or(policy_writer::spool::Machine{}); }

    std::optional<policy_writer::spool::Machine> machine_;
    policy_writer::spool::Polling polling_;
};

}  // namespace ostrel::install::mdm::sync
