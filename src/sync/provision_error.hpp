// What can stop org-plugins provisioning: the elevated run that never completed, the failure
// it reported, or the preparation before it.
#pragma once

#include <string>
#include <variant>

namespace ostrel::sync::provision {

struct ProvisionError {
    // "provisioning task for {path} did not complete: {source}"
    struct Task {
        std::string path;
        std::string source;
    };
    // "org-plugins provisioning for {path}: {source}"
    struct Elevated {
        std::string path;
        std::string source;
    };
    // "stage {path}: {source}"
    struct Stage {
        std::string path;
        std::string source;
    };
    std::variant<Task, Elevated, Stage> value;

    std::string text() const;
};

}  // namespace ostrel::sync::provision
