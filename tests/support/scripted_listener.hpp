// A loopback listener that answers every connection with fixed bytes, or stays silent, on a
// thread of its own: the stand-in for whatever else may hold a port the program probes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/identity.hpp"

namespace ostrel::testing {

class ScriptedListener {
public:
    // Binds 127.0.0.1:`port` (0: a free port; one in TIME_WAIT counts as free) and answers each
    // connection, once its request head arrived, with `answer` and closes it; an empty answer
    // holds the connection open and silent until the listener goes. Throws std::runtime_error
    // when the port cannot be held.
    explicit ScriptedListener(std::string answer, std::uint16_t port = 0);
    ~ScriptedListener();
    ScriptedListener(const ScriptedListener&) = delete;
    ScriptedListener& operator=(const ScriptedListener&) = delete;

    std::uint16_t port() const;
    // The request heads received so far, in order.
    std::vector<std::string> requests() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A 200 answer with `body` as JSON, closing the connection.
std::string json_answer(std::string_view body);
// The whoami answer of `whoami`.
std::string whoami_answer(const proxy::identity::WhoAmI& whoami);

// A port nothing listens on now (bound and released).
std::uint16_t closed_port();

// `count` consecutive loopback ports nothing listens on now: the first one.
std::uint16_t free_port_run(std::size_t count);

}  // namespace ostrel::testing
