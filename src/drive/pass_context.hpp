// What one sync pass lends the steps that touch the Drive folder and the document store.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "drive/client.hpp"

namespace ostrel::drive {

// The disk steps of keeping both sides of a conflict that a fault hook may fail.
enum class KeepBothStep { HeadWrite, Restore };

// Called right before each such step; an errno returned fails the step with it instead of
// doing it. Only tests set one: failures there cannot be provoked from outside reliably.
using FaultHook = std::function<std::optional<int>(KeepBothStep)>;

struct PassContext {
    client::DriveClient client;
    std::filesystem::path drive_folder;  // absolute; may be a link the user made
    std::string who;                     // names this device in conflict copies
    FaultHook fault_hook;
};

}  // namespace ostrel::drive
