// A fresh folder for one test under the system temporary folder, removed with everything in
// it when the object goes. Mode 0755, so that a part of the test running as an unprivileged
// user can reach what the test puts there.
#pragma once

#include <filesystem>
#include <string_view>

namespace ostrel::testing {

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace ostrel::testing
