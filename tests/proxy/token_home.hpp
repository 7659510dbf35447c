// A credential home for the proxy's token tests: a PAT file and a configuration naming a
// gateway, and the means to hand the whole tree to the unprivileged user.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "auth/credential_home.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::testing {

class TokenHome : public CredentialHome {
public:
    // A configuration for `gateway` reading the PAT from "~/pat.txt", which holds `pat`.
    void configure(std::string_view gateway, std::string_view pat) {
        write_pat(pat);
        config(gateway, "~/pat.txt", false);
    }

    std::filesystem::path pat_file() const { return dir / "home" / "pat.txt"; }

    // Makes the PAT file readable (0600) or not (0000) for its owner.
    void pat_readable(bool readable) const { ASSERT_EQ(::chmod(pat_file().c_str(), readable ? 0600 : 0), 0); }

    // Every folder and file of the home owned by nobody, so a run_as_nobody body can read
    // and change them.
    void give_to_nobody() const {
        ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
            ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
};

}  // namespace ostrel::testing
