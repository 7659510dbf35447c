/*
 * Opens libraries by path or by name and looks up functions in them, checking that each failure
 * names what was absent. Results carry either a value or an error whose text can be shown.
 */
#include "shared_library.hpp"
#include "support/build_path.hpp"

#include <gtest/gtest.h>

namespace ostrel::shared_library {
namespace {

TEST(SharedLibrary, ResolvesAFunctionOfTheLibrary) {
    const auto library = Library::open(ostrel::testing::build_path("tests/libfake-webkit.so"));
    ASSERT_TRUE(library) << library.error().text();
    const auto major = library->function<unsigned int (*)()>("webkit_get_major_version");
    ASSERT_TRUE(major) << major.error().text();
    // The 2 comes from the fake library in the build tree, so no installed WebKit is needed.
    EXPECT_EQ((*major)(), 2u);
}

TEST(SharedLibrary, AMissingLibraryIsNamedWithTheLoadersCause) {
    const auto library = Library::open("libostrel-absent.so.0");
    ASSERT_FALSE(library);
    EXPECT_EQ(library.error().library, "libostrel-absent.so.0");
    EXPECT_TRUE(library.error().text().starts_with("cannot load libostrel-absent.so.0: ")) << library.error().text();
    // This part of the text is the dynamic loader's own.
    EXPECT_NE(library.error().text().find("No such file"), std::string::npos) << library.error().text();
}

TEST(SharedLibrary, AMissingSymbolNamesTheLibraryAndTheSymbol) {
    // The C library opens without trouble, so only the symbol lookup can fail here.
    const auto library = Library::open("libc.so.6");
    ASSERT_TRUE(library) << library.error().text();
    const auto absent = library->function<void (*)()>("ostrel_absent_function");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().text(), "libc.so.6 lacks ostrel_absent_function");
}

}  // namespace
}  // namespace ostrel::shared_library
