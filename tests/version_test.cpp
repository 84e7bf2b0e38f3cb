// The version: the library, its headers and the project's VERSION in
// CMakeLists.txt (given here as ZEL_PROJECT_VERSION) all say the same.
#include <gtest/gtest.h>

#include <string>

#include "zel.h"

namespace {

TEST(Version, LibraryHeadersAndProjectAgree) {
    const char *version = zel_version();
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, ZEL_VERSION_STRING);
    EXPECT_EQ(std::string(version), std::to_string(ZEL_VERSION_MAJOR) + "." +
                                        std::to_string(ZEL_VERSION_MINOR) + "." +
                                        std::to_string(ZEL_VERSION_PATCH));
    EXPECT_STREQ(version, ZEL_PROJECT_VERSION);
    EXPECT_EQ(zel_version(), version) << "the same string on every call";
}

// The macros are integer constants usable by the preprocessor, so a
// program can test them in #if.
#if ZEL_VERSION_MAJOR < 1 || ZEL_VERSION_MINOR < 0 || ZEL_VERSION_PATCH < 0
#error "ZEL_VERSION_MAJOR/MINOR/PATCH are not usable in #if"
#endif

}  // namespace
