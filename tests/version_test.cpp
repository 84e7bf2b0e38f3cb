// The version: the library, its headers and the project's VERSION in
// CMakeLists.txt (given here as ZEL_PROJECT_VERSION and its three parts)
// all say the same.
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

// The macros are integer constants the preprocessor sees with their values,
// so a program can test them in #if (a name the preprocessor does not know
// would read as 0 there, and still compile above).
#if ZEL_VERSION_MAJOR != ZEL_PROJECT_VERSION_MAJOR || \
    ZEL_VERSION_MINOR != ZEL_PROJECT_VERSION_MINOR || \
    ZEL_VERSION_PATCH != ZEL_PROJECT_VERSION_PATCH
#error "ZEL_VERSION_MAJOR/MINOR/PATCH do not give the project's version in #if"
#endif

}  // namespace
