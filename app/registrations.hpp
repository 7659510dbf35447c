// What this build adds to the library's registration lists: the customer's whoami path, the
// host kind it does not offer (the Codex command-line tool), its branded starter artifact and
// the host emitters a sync runs.
#pragma once

namespace ostrel::app {

// Pushes this build's registrations. Called by main before the library starts; calling it
// again changes nothing.
void register_entry();

}  // namespace ostrel::app
