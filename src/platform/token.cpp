/*
 * Classifies the process by its effective uid and the names of its groups. `elevation_type`
 * collects the group ids from the kernel, resolves them through `group_name` and hands the names
 * to `elevation_type_of`, which decides without any system call. Ids without a name are skipped,
 * but a real lookup error fails the whole query.
 */
#include "platform/token.hpp"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "json/try.hpp"

namespace ostrel::platform {

namespace {

constexpr std::array<std::string_view, 3> kAdminGroups{"sudo", "wheel", "admin"};

// The group's name, or none when the group database does not know it.
std::expected<std::optional<std::string>, io::Error> group_name(gid_t gid) {
    std::vector<char> buf(1024);
    for (;;) {
        struct group entry {};
        struct group* found = nullptr;
        const int rc = ::getgrgid_r(gid, &entry, buf.data(), buf.size(), &found);
        // The buffer doubles from 1 KiB up to 1 MiB; ERANGE at that size is returned as an error,
        // so the loop ends.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // Some group databases report an unknown gid as one of these errors, not as no entry.
        if (rc == 0 ? !found : rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return std::nullopt;
        if (rc != 0) return std::unexpected(io::os_error(rc));
        // Copied because `gr_name` points into `buf`, which dies with this call.
        return std::string(found->gr_name);
    }
}

}  // namespace

ElevationType elevation_type_of(uid_t effective_uid, std::span<const std::string> group_names) {
    // Root is Full whatever its groups are.
    if (effective_uid == 0) return ElevationType::Full;
    const bool admin = std::ranges::any_of(group_names, [](const std::string& name) {
        return std::ranges::find(kAdminGroups, name) != kAdminGroups.end();
    });
    return admin ? ElevationType::Limited : ElevationType::Default;
}

std::expected<ElevationType, io::Error> elevation_type() {
    // A size of 0 asks for the number of groups only.
    const int count = ::getgroups(0, nullptr);
    if (count < 0) return std::unexpected(io::last_os_error());
    std::vector<gid_t> gids(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, gids.data());
    if (got < 0) return std::unexpected(io::last_os_error());
    gids.resize(static_cast<std::size_t>(got));
    // getgroups may leave out the effective gid; a duplicate does no harm to the any-match test.
    gids.push_back(::getegid());
    std::vector<std::string> names;
    for (const gid_t gid : gids)
        if (auto name = TRY(group_name(gid))) names.push_back(std::move(*name));
    return elevation_type_of(::geteuid(), names);
}

}  // namespace ostrel::platform
