#include "auth/loopback/browser.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_opener.hpp"
#include "support/run_coroutine.hpp"

namespace ostrel::auth::loopback {
namespace {

TEST(OpenBrowser, OnlyHttpAndHttpsUrlsAreHandedOver) {
    testing::AsyncRuntime runtime;
    const testing::FakeOpener opener;
    for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "-h", "ssh://host/", ""}) {
        const auto refused = runtime.run(open_browser(url, opener.env()));
        ASSERT_FALSE(refused) << url;
        EXPECT_EQ(refused.error().kind, io::ErrorKind::InvalidInput) << url;
        EXPECT_EQ(refused.error().text(), "refusing to open a URL that is not http or https") << url;
    }
    EXPECT_FALSE(std::filesystem::exists(opener.dir / "opened"));
    for (const std::string url : {"http://127.0.0.1:1/", "HTTPS://gw.example.com/"}) {
        // The opener counts as started once its grace passes (a busy machine): the previous
        // URL's record must not pass for this one's.
        std::filesystem::remove(opener.dir / "opened");
        const auto opened = runtime.run(open_browser(url, opener.env()));
        ASSERT_TRUE(opened) << url << ": " << opened.error().text();
        EXPECT_EQ(opener.await_file("opened"), url + "\n");
    }
}

}  // namespace
}  // namespace ostrel::auth::loopback
