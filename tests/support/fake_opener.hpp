// A folder holding "xdg-open" as a link to the fake-xdg-open program (tests/support/bin), and
// the PATH that finds it there and nothing else. What the fake records and does is driven by
// files in this folder (see fake_xdg_open.cpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/environment.hpp"
#include "support/build_path.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::testing {

class FakeOpener {
public:
    FakeOpener() { std::filesystem::create_symlink(ostrel::testing::build_path("tests/fake-xdg-open"), dir / "xdg-open"); }

    // The variables under which only this folder's xdg-open is found.
    platform::Environment env() const { return platform::Environment({{"PATH", dir.path().string()}}); }

    // From now on the opener acts as a browser in the background.
    void browse() const { write_file(dir / "browse", ""); }
    // From now on the opener fails with this exit status.
    void fail_with(int status) const { write_file(dir / "exit-status", std::to_string(status)); }

    // What the opener wrote to `name` ("opened": its arguments, one per line; "page": the
    // status and body the browser ended on), once written; none after `limit`.
    std::optional<std::string> await_file(std::string_view name,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!std::filesystem::exists(dir / name)) {
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return read_file(dir / name);
    }

    TempDir dir;
};

}  // namespace ostrel::testing
