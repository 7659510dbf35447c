// A JSON reader borrowed from the calling thread's own small stock. A reader grows its
// buffers to the largest text it has read; building one afresh for every request body
// costs a fresh allocation and its page faults each time, which for a large body is most
// of the inspection's cost.
//
// A lease is taken and given back on the same thread: hold one only within a function
// that does not suspend.
#pragma once

#include <memory>

#include <simdjson.h>

namespace ostrel::proxy::forward {

class ParserLease {
public:
    ParserLease();
    ~ParserLease();
    ParserLease(const ParserLease&) = delete;
    ParserLease& operator=(const ParserLease&) = delete;

    simdjson::ondemand::parser& operator*() { return *parser_; }

private:
    std::unique_ptr<simdjson::ondemand::parser> parser_;
};

}  // namespace ostrel::proxy::forward
