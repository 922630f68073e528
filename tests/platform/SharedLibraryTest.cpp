/*
 * Checks the loading of functions by name against the real C library and against a library that
 * does not exist. Each load either fills the given pointer or sets it to null, and the first
 * failure stays in error() and makes usable() false, so callers can load everything and check
 * once.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "SharedLibrary.h"

namespace tallyra {
namespace {

TEST(SharedLibrary, FindsItsFunctionsAndNamesWhatIsMissing) {
    SharedLibrary libc("libc.so.6");
    decltype(&::getpid) pid = nullptr;
    libc.load(pid, "getpid");
    ASSERT_TRUE(libc.usable()) << libc.error();
    ASSERT_NE(pid, nullptr);
    EXPECT_EQ(pid(), ::getpid());

    // One missing function makes the whole library unusable, and the first
    // one missing is named.
    decltype(&::getpid) none = &::getpid;
    libc.load(none, "tallyra_no_such_function");
    libc.load(pid, "tallyra_nor_this_one");
    EXPECT_EQ(none, nullptr);
    EXPECT_FALSE(libc.usable());
    EXPECT_EQ(libc.error(), "libc.so.6 has no function tallyra_no_such_function");

    SharedLibrary absent("libtallyra-absent.so.9");
    // Starts as a valid pointer, so the null afterwards proves that load cleared it.
    decltype(&::getpid) fromAbsent = &::getpid;
    absent.load(fromAbsent, "getpid");
    EXPECT_EQ(fromAbsent, nullptr);
    EXPECT_FALSE(absent.usable());
    EXPECT_EQ(absent.error().rfind("libtallyra-absent.so.9 cannot be loaded: ", 0), 0u)
        << absent.error();
}

}  // namespace
}  // namespace tallyra
