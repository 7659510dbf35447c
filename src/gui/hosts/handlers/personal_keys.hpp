// The user's personal provider keys from the settings page: list the credential slots, store a
// key (the gateway verifies it against the provider before it answers) and remove one. The
// gateway keeps the keys: the program never stores one, and the key travels only in the set
// request's body, never into a log line, an activity line, the UI state or an error text.
// A stored or removed key changes which models the hosts may use, so either is followed by a
// sync. The jobs never sign in: without a cached gateway token of more than 30 seconds' life
// they answer the "signed_out" failure.
//
// Every failure answers scope "gateway" with the detail {"reason"}:
//   no usable token     unauthorized  "Sign in to manage personal keys"    signed_out
//   rejected 400        unreachable   the rejection's message              unverified
//   rejected 401        unauthorized  the rejection's message              signed_out
//   rejected 404        not_found     the rejection's message              not_offered
//   rejected 422        invalid_args  the rejection's message              key_rejected
//   rejected otherwise  internal      the rejection's message              gateway_error
//   not reached or unreadable answer   unreachable  the gateway error's text  unreachable
//   anything else       internal      the failure's text                   gateway_error
// A rejection without a message reads "gateway answered {status}".
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/personal_keys.hpp"
#include "gui/events.hpp"
#include "gui/handlers/frame.hpp"
#include "gui/ipc_runtime.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::hosts::handlers::personal_keys {

// The info line of a change ("personal key: verifying and storing for {credential}" /
// "personal key: removing for {credential}"), then the job; a list writes nothing.
void on_personal_key_requested(GuiApp& app, host_event::PersonalKeyRequested request);

// The cached token, then list / set and list again / remove. PersonalKeyFinished with the
// list items, or {"credential"} for a removal.
boost::asio::awaitable<UiEvent> personal_key_task(host_event::PersonalKeyOp op, bool resync,
                                                  gui::handlers::JobClones clones);

// A failure: the activity error "personal key: {message}". A success with `resync`: the info
// line and one SyncRequested. Then the answer.
void on_personal_key_finished(GuiApp& app, host_event::PersonalKeyFinished finished);

// One item per status in order (a status equal to an earlier one dropped): the status's keys,
// then "endpoints", the distinct names of the cached gateway profile's providers that use its
// credential, in profile order; [] for every item without a readable cached profile.
json::Value list_items(const std::vector<gateway::personal_keys::ProviderCredentialStatus>& statuses,
                       const platform::Environment& env);

// The table above.
ipc_runtime::OstrelError failure(const GuiError& error);

}  // namespace ostrel::gui::hosts::handlers::personal_keys
