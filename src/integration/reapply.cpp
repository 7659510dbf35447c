#include "integration/reapply.hpp"

#include "digest.hpp"
#include "fsutil/files.hpp"

namespace ostrel::integration::reapply {

std::expected<FileReceipt, io::Error> write_with_receipt(const std::filesystem::path& path, std::string_view bytes) {
    if (auto verified = fsutil::verify_written(path, bytes); !verified) return std::unexpected(std::move(verified.error()));
    return FileReceipt{path, sha256_hex(bytes)};
}

}  // namespace ostrel::integration::reapply
