// A user_alert::Dialog for tests: records every alert and answers with `failure` when set.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "user_alert.hpp"

namespace ostrel::testing {

// Stores a copy of each alert in call order and returns the same preset result every time:
// success, or the failure text given at construction.
class RecordingDialog final : public user_alert::Dialog {
public:
    struct Shown {
        std::string title;
        std::string message;
        // Lets a test compare the whole list of alerts with an expected one.
        friend bool operator==(const Shown&, const Shown&) = default;
    };

    explicit RecordingDialog(std::optional<std::string> failure = std::nullopt) : failure_(std::move(failure)) {}

    std::expected<void, std::string> show(std::string_view title, std::string_view message) override {
        // Recorded before the failure is returned, so a refused alert appears in shown() too.
        shown_.push_back({std::string(title), std::string(message)});
        if (failure_) return std::unexpected(*failure_);
        return {};
    }

    // The reference follows later alerts and is valid as long as the dialog lives.
    const std::vector<Shown>& shown() const { return shown_; }

private:
    std::optional<std::string> failure_;
    std::vector<Shown> shown_;
};

}  // namespace ostrel::testing
