// libcurl as the program reaches it: loaded on first use, every function the program calls
// resolved from the installed library, the variadic calls passing each argument type through,
// and a clear error on a machine without the library.
#include "net/libcurl.hpp"

#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "net/client.hpp"
#include "support/hidden_libraries.hpp"

namespace ostrel::net::libcurl {
namespace {

TEST(LibCurl, EveryFunctionTheProgramCallsResolvesFromTheInstalledLibrary) {
    const auto& loaded = load();
    EXPECT_TRUE(loaded) << loaded.error().text();
}

TEST(LibCurl, OptionsOfEachTypeReachTheLibrary) {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    // long: a known value is taken, an unknown one refused.
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS}), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, 999L), CURLE_UNSUPPORTED_PROTOCOL);
    // object pointer, read back through the pointer curl_easy_getinfo writes to.
    int marker = 0;
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_PRIVATE, &marker), CURLE_OK);
    void* back = nullptr;
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_PRIVATE, &back), CURLE_OK);
    EXPECT_EQ(back, &marker);
    // off_t: a negative size is refused, a positive one taken.
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{-1}), CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1} << 40), CURLE_OK);
    // function pointer.
    const curl_write_callback write = [](char*, size_t size, size_t count, void*) { return size * count; };
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write), CURLE_OK);
    curl_easy_cleanup(easy);
}

constexpr auto kChildVariable = "OSTREL_TEST_LIBCURL_HIDDEN";

TEST(LibCurl, WithoutTheLibraryTheClientFailsNamingIt) {
    if (std::getenv(kChildVariable)) {
        boost::asio::io_context io;
        const auto client = HttpClient::build(io.get_executor(), {});
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().kind, HttpError::Kind::Build);
        const auto text = client.error().text();
        EXPECT_TRUE(text.starts_with("http client unavailable: libcurl did not start: cannot load libcurl.so.4: "))
            << text;
        EXPECT_NE(text.find("file too short"), std::string::npos) << text;
        return;
    }
    testing::expect_passes_with_libraries_hidden({std::string(kLibrary)}, kChildVariable);
}

}  // namespace
}  // namespace ostrel::net::libcurl
