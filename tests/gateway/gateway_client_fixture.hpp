// A started test gateway, a runtime, and a gateway handle on it for the operations under test.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "gateway/client.hpp"
#include "net/client_fixture.hpp"

namespace ostrel::testing {

class GatewayClientFixture : public HttpClientFixture {
public:
    // A handle on the test gateway whose base URL ends in "/", as a configured one may.
    gateway::GatewayClient client() { return gateway::GatewayClient{gateway.base_url() + "/", make_client()}; }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return runtime.run(std::move(task));
    }
};

}  // namespace ostrel::testing
