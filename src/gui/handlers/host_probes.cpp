/*
 * Turns the adapter list into posted events and waits for no probe; an empty list posts nothing.
 */
#include "gui/handlers/host_probes.hpp"

namespace ostrel::gui::handlers {

void request_host_probes(const emit::UiSink& sink, const std::vector<const integration::HostApp*>& adapters) {
    for (const auto* adapter : adapters) emit::emit(sink, host_probe(adapter->kind(), ProbeCause::Tick));
}

}  // namespace ostrel::gui::handlers
