// The inputs of a local proxy served in a test: the test's runtime, the home's environment
// (also the gateway client's, so the machine's own proxy settings never reach it) and the
// ports it may bind.
#pragma once

#include <string>

#include "platform/environment.hpp"
#include "proxy/bind.hpp"
#include "proxy/handle.hpp"
#include "support/threaded_runtime.hpp"

namespace ostrel::testing {

inline proxy::handle::ProxyInputs proxy_inputs(std::string install_id, ThreadedRuntime& runtime,
                                               const platform::Environment& env, proxy::bind::PortRange ports) {
    proxy::handle::ProxyInputs in;
    in.install_id = std::move(install_id);
    in.executor = runtime.io.get_executor();
    in.blocking = runtime.blocking.get_executor();
    in.env = env;
    in.client_base.environment = env;
    in.ports = ports;
    return in;
}

}  // namespace ostrel::testing
