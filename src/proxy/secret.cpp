/*
 * Reads, creates, replaces and checks the secret file. Reading goes through read_private_bytes,
 * which repairs access once, and read_secret, which separates a missing file (an empty optional)
 * from a failure. load_or_mint and reset end in mint_secret, whose create-without-replace step
 * settles races between processes through the file system, with no lock here. The error kind
 * steers recovery: PermissionDenied leads to removal in load_or_mint, and other failures are
 * handed back with the file left in place.
 */
#include "proxy/secret.hpp"

#include <fcntl.h>

#include <array>

#include <fmt/format.h>
#include <sodium.h>

#include "base64.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "digest.hpp"
#include "fsutil/files.hpp"
#include "identifiers/text.hpp"
#include "json/try.hpp"
#include "obs/event.hpp"
#include "platform/owner_only.hpp"
#include "sysproc.hpp"
#include "windows_acl/repair.hpp"

namespace ostrel::proxy::secret {

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::proxy::secret";

std::expected<std::string, io::Error> read_once(const fs::path& path) {
    // O_CLOEXEC keeps programs started meanwhile from inheriting a descriptor to the secret.
    platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return std::unexpected(io::last_os_error());
    return fsutil::read_from(fd.get());
}

std::string new_secret_text() {
    [[maybe_unused]] static const int sodium = sodium_init();
    std::array<unsigned char, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    // 32 bytes are 256 bits at 6 bits a character, hence 43 characters without padding.
    return base64::encode_url_safe_unpadded(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::expected<fs::path, io::Error> config_folder(const Env& env) {
    auto dir = basedirs::config_dir(env);
    if (!dir) return std::unexpected(io::other("no config dir"));
    return *dir;
}

std::optional<fs::path> loopback_key_path(const Env& env) {
    auto dir = basedirs::config_dir(env);
    if (!dir) return std::nullopt;
    return *dir / kKeyFileName;
}

std::string fingerprint(std::string_view text) {
    // Without this case an empty text would show the digest of nothing, which looks like any other
    // fingerprint.
    if (text.empty()) return "<empty>";
    return sha256_hex(text).substr(0, 8);
}

std::string reapply_hint() {
    const auto slug = brand::current().app_slug;
    return fmt::format(
        "re-apply the host profile from the ostrel (Re-apply in the app, or `{} install --apply`), then restart the "
        "client. A client that was never enrolled has no profile to re-apply — enrol it with `{} install --host <id>` "
        "(for example `--host opencode`), then restart the client",
        slug, slug);
}

bool constant_time_eq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Collects the differing bits of every pair: equal bytes add 0, and OR never clears a bit, so
    // one mismatch anywhere leaves it nonzero. 'a' (0x61) against 'c' (0x63) leaves 2.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    // Keeps the compiler from turning the loop into one that stops at the first difference.
    volatile unsigned char result = diff;
    return result == 0;
}

std::expected<std::string, io::Error> read_private_bytes(const fs::path& path) {
    auto bytes = read_once(path);
    // Only a denied read is worth a repair. NotFound must pass through unchanged, because
    // read_secret turns it into "no file".
    if (bytes || bytes.error().kind != io::ErrorKind::PermissionDenied) return bytes;
    // A failed repair returns its own error, and load_or_mint removes the file only when that
    // error's kind is PermissionDenied.
    TRY(windows_acl::repair::repair_private_file(path, sysproc::current_user_sid()));
    auto again = read_once(path);
    if (!again) return std::unexpected(again.error().with_message("read after DACL repair: " + again.error().text()));
    return again;
}

io::Error unreadable_file(const fs::path& path, const io::Error& cause) {
    return cause.with_message(fmt::format(
        "{} cannot be read ({}); this account does not own the file and cannot repair it. Use \"Reset local proxy "
        "secret\" in the app or delete the file (as an administrator if needed), start the ostrel again, then repair "
        "each agent",
        path.string(), cause.text()));
}

std::expected<void, io::Error> remove_unreadable(const fs::path& path, const io::Error& read_error) {
    if (auto removed = fsutil::remove_file_if_exists(path); !removed) {
        // The kind is PermissionDenied whatever stopped the removal; the text carries both
        // failures.
        const auto unremovable =
            io::error(io::ErrorKind::PermissionDenied,
                      fmt::format("{}; it could not be removed either: {}", read_error.text(), removed.error().text()));
        return std::unexpected(unreadable_file(path, unremovable));
    }
    LOG_WARN(kTarget, "private file was unreadable and could not be repaired; removed so it is minted afresh",
             {"path", path}, {"error", read_error.text()}, {"remediation", reapply_hint()});
    return {};
}

// Callers must test the outer result before the inner optional: an error means a file that could
// not be used, an empty optional means there is none.
std::expected<std::optional<std::string>, io::Error> read_secret(const fs::path& path) {
    auto bytes = read_private_bytes(path);
    if (!bytes) {
        if (bytes.error().kind == io::ErrorKind::NotFound) {
            LOG_INFO(kTarget, "loopback secret file not present; will mint on proxy_init", {"path", path});
            return std::nullopt;
        }
        return std::unexpected(std::move(bytes.error()));
    }
    if (!identifiers::is_valid_utf8(*bytes))
        return std::unexpected(io::error(io::ErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    // A line break added by an editor does not change the secret, and a file of white space alone
    // counts as empty below.
    const auto text = identifiers::trim_unicode(*bytes);
    if (text.empty())
        return std::unexpected(
            io::error(io::ErrorKind::InvalidData,
                      fmt::format("{}: loopback secret is empty; re-apply enrollment", path.string())));
    return std::string(text);
}

std::expected<std::string, io::Error> mint_secret(const fs::path& path) {
    auto secret = new_secret_text();
    auto created = fsutil::create_private_file_no_replace(path, secret);
    if (created) return secret;
    // Only AlreadyExists means that another process won the race; any other failure ends the mint.
    if (created.error().kind != io::ErrorKind::AlreadyExists) return std::unexpected(std::move(created.error()));
    // Another process minted at the same moment: its secret is the one host profiles will get.
    auto theirs = TRY(read_secret(path));
    // The winner's file vanished again before it was read. There is no second attempt: the caller
    // gets the original AlreadyExists error.
    if (!theirs) return std::unexpected(std::move(created.error()));
    return std::move(*theirs);
}

std::expected<std::string, io::Error> load_or_mint(const Env& env) {
    const auto path = TRY(config_folder(env)) / kKeyFileName;
    auto existing = read_secret(path);
    if (existing && *existing) return std::move(**existing);
    if (!existing) {
        // An empty file or one that is not UTF-8 gives InvalidData and stops here, so its contents
        // are not discarded without an explicit reset.
        if (existing.error().kind != io::ErrorKind::PermissionDenied) return std::unexpected(existing.error());
        // The unreadable file has to go first, since mint_secret does not replace a file and would
        // only try to read it again.
        TRY(remove_unreadable(path, existing.error()));
    }
    auto secret = TRY(mint_secret(path));
    LOG_INFO(kTarget, "minted fresh loopback secret", {"path", path}, {"fp", fingerprint(secret)},
             {"remediation", reapply_hint()});
    return secret;
}

std::expected<std::string, io::Error> load_existing(const Env& env) {
    const auto path = TRY(config_folder(env)) / kKeyFileName;
    // Though nothing is minted or removed here, this read may still repair the file's access.
    auto existing = read_secret(path);
    if (!existing) {
        if (existing.error().kind == io::ErrorKind::PermissionDenied)
            return std::unexpected(unreadable_file(path, existing.error()));
        return std::unexpected(std::move(existing.error()));
    }
    // Turns "no file" into an error, as a caller of this function has no secret to go on with.
    if (!*existing)
        return std::unexpected(
            io::error(io::ErrorKind::NotFound, "loopback secret unavailable; proxy has not been started"));
    return std::move(**existing);
}

std::expected<ResetSecret, io::Error> reset(const Env& env) {
    const auto path = TRY(config_folder(env)) / kKeyFileName;
    // Removal must come before minting: with the old file still in place, mint_secret would find
    // it and return the old secret as the new one.
    if (auto removed = fsutil::remove_file_if_exists(path); !removed)
        return std::unexpected(removed.error().with_message(fmt::format(
            "{}; delete {} as an administrator, then start the ostrel again", removed.error().text(), path.string())));
    // If another process mints between the removal and this call, its secret is adopted and
    // returned.
    auto secret = TRY(mint_secret(path));
    LOG_WARN(kTarget, "loopback secret reset; every installed host profile is now stale", {"path", path},
             {"fp", fingerprint(secret)}, {"remediation", reapply_hint()});
    return ResetSecret{std::move(secret), path};
}

}  // namespace ostrel::proxy::secret
