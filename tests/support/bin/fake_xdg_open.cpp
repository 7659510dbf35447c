// A stand-in for xdg-open in tests, driven by files in the folder it is run from:
//   opened       written with its arguments, one per line
//   fds          written with the descriptors above 2 it was started with, one per line
//   exit-status  when present: exits with the number it holds, doing nothing else
//   browse       when present: acts as a browser in the background (after exiting 0 itself,
//                as an opener does): follows the URL and its redirects with plain GETs on
//                127.0.0.1 and writes the final answer's status and body to "page"
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/url/parse.hpp>

#include "support/http_client.hpp"

namespace fs = std::filesystem;

namespace {

// Written beside and renamed over, so a test polling for the file never sees part of it.
void write_whole(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.string() + ".tmp";
    std::ofstream(temporary, std::ios::binary) << text;
    fs::rename(temporary, path);
}

std::string page_after_redirects(std::string url) {
    for (int hop = 0; hop < 5; ++hop) {
        const auto parsed = boost::urls::parse_uri(url);
        if (!parsed || parsed->scheme() != "http" || parsed->host() != "127.0.0.1") return "refused " + url;
        const auto port = static_cast<std::uint16_t>(std::stoul(std::string(parsed->port())));
        std::string target(parsed->encoded_target());
        const auto response = ostrel::testing::http_request(port, "GET", target.empty() ? "/" : target);
        const auto location = response.headers.get("location");
        if (response.status / 100 != 3 || !location) return std::to_string(response.status) + "\n" + response.body;
        url = *location;
    }
    return "too many redirects";
}

}  // namespace

int main(int argc, char** argv) {
    std::string inherited;
    for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) inherited += std::to_string(fd) + "\n";
    const fs::path folder = fs::path(argv[0]).parent_path();
    std::string arguments;
    for (int i = 1; i < argc; ++i) arguments += std::string(argv[i]) + "\n";
    write_whole(folder / "fds", inherited);
    write_whole(folder / "opened", arguments);

    if (std::ifstream status(folder / "exit-status"); status) {
        int code = 0;
        status >> code;
        return code;
    }
    if (!fs::exists(folder / "browse") || argc < 2) return EXIT_SUCCESS;
    if (::fork() != 0) return EXIT_SUCCESS;
    try {
        write_whole(folder / "page", page_after_redirects(argv[1]));
    } catch (const std::exception& e) {
        write_whole(folder / "page", std::string("failed ") + e.what());
    }
    return EXIT_SUCCESS;
}
