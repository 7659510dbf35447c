#include "proxy/forward/parser_lease.hpp"

#include <vector>

namespace ostrel::proxy::forward {

namespace {

// Readers kept per thread: enough for the nesting the inspection uses.
constexpr std::size_t kKept = 4;
// A reader grown past this (a body of several MiB) is let go rather than kept.
constexpr std::size_t kKeptCapacity = 8 * 1024 * 1024;

std::vector<std::unique_ptr<simdjson::ondemand::parser>>& stock() {
    thread_local std::vector<std::unique_ptr<simdjson::ondemand::parser>> parsers;
    return parsers;
}

}  // namespace

ParserLease::ParserLease() {
    auto& parsers = stock();
    if (parsers.empty()) {
        parser_ = std::make_unique<simdjson::ondemand::parser>();
        return;
    }
    parser_ = std::move(parsers.back());
    parsers.pop_back();
}

ParserLease::~ParserLease() {
    auto& parsers = stock();
    if (parsers.size() < kKept && parser_->capacity() <= kKeptCapacity) parsers.push_back(std::move(parser_));
}

}  // namespace ostrel::proxy::forward
