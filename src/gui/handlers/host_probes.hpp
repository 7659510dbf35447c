// The host probe requests of the start, the resume and the timer.
#pragma once

#include <vector>

#include "gui/emit/sink.hpp"
#include "integration/host_app.hpp"

namespace ostrel::gui::handlers {

// Posts the host event ProbeRequested (cause Tick, no reply target) for every adapter, in the
// adapters' order (the catalogue's key order). Claude Code has no adapter and is not probed so.
void request_host_probes(const emit::UiSink& sink, const std::vector<const integration::HostApp*>& adapters);

}  // namespace ostrel::gui::handlers
