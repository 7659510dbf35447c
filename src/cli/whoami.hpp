// `whoami`: who the gateway thinks the signed-in user is.
#pragma once

#include <cstdint>
#include <string>

#include "context.hpp"
#include "gateway/identity/records.hpp"

namespace ostrel::cli::whoami {

// The identity as JSON indented by two spaces: "user_id", "tenant_id", "email",
// "display_name", "provider" (each only when sent), "roles" (always), then the further keys.
std::string identity_json(const gateway::identity::WhoamiResponse& identity);

// Configuration and credential failures as `run` reports them (1, 5, 10); a failed fetch is
// WARN "whoami failed: {error}" and 3; else identity_json and a line end on standard output, 0.
std::uint8_t run(context::OstrelContext& app);

}  // namespace ostrel::cli::whoami
