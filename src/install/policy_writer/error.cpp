/*
 * Turns a PolicyWriterError into one line of text. text() visits the variant and lands in the show
 * overload for the case it holds; a case that wraps another error ends with that error's own text,
 * so a chain reads from the outermost context inwards. source() visits the same variant but yields
 * only the wrapped part. Neither changes the error.
 */
#include "install/policy_writer/error.hpp"

#include <fmt/format.h>

#include "install/error.hpp"
#include "install/source_text.hpp"

namespace ostrel::install::policy_writer {

namespace {

using E = PolicyWriterError;

// The expected 1 is fixed text, not taken from kRequestProtocol, so the two have to be changed
// together.
std::string show(const E::Version& e) {
    return fmt::format("policy write request protocol {} is unsupported; expected 1", e.actual);
}
std::string show(const E::NoAnchor&) {
    return "no signing trust anchor in the machine policy; the writer refuses an unverifiable manifest";
}
std::string show(const E::GatewayMismatch& e) {
    return fmt::format("the request names gateway {} but the machine anchor is pinned for {}", e.requested,
                       e.anchored);
}
std::string show(const E::Signature& e) { return fmt::format("manifest signature: {}", e.source.text()); }
std::string show(const E::Anchor& e) { return fmt::format("trust anchor: {}", e.source.text()); }
// The source is a shared pointer and is dereferenced untested, so whoever builds this case must
// set it; OrgPluginsUnusable relies on the same.
std::string show(const E::Policy& e) { return fmt::format("policy: {}", e.source->text()); }
std::string show(const E::Store& e) { return fmt::format("policy store: {}", e.source.text()); }
std::string show(const E::Io& e) { return fmt::format("{}: {}", e.context, e.source.text()); }
std::string show(const E::NotRegistered&) { return "the policy writer task is not registered on this computer"; }
std::string show(const E::Unavailable& e) { return fmt::format("the policy writer task is registered but {}", e.reason); }
std::string show(const E::OrgPluginsUnusable& e) {
    return fmt::format("policy written through the elevated writer, but org-plugins is not usable: {}",
                       e.source->text());
}
std::string show(const E::Timeout&) { return "the policy writer did not answer within 60s"; }
std::string show(const E::Protocol& e) { return fmt::format("policy writer result: {}", e.source.text()); }
std::string show(const E::NotEnrolled& e) {
    if (!e.enrolled)
        return "the policy writer has no enrolled account; re-run install --apply through sudo or pkexec from the "
               "user's own account";
    return fmt::format("the policy writer serves only the account install --apply enrolled ({}); the request of {} "
                       "is refused",
                       *e.enrolled, e.requester);
}

}  // namespace

// Each alternative needs a show overload: a case added to the variant without one stops this visit
// from compiling.
std::string PolicyWriterError::text() const {
    return std::visit([](const auto& e) { return show(e); }, value);
}

// text() already includes this part, so a caller printing both shows it twice.
std::optional<std::string> PolicyWriterError::source() const {
    return std::visit([](const auto& e) { return source_text(e); }, value);
}

}  // namespace ostrel::install::policy_writer
