// makeDirectories: the mode of each directory it makes, whatever the umask,
// and an error that names the path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "Files.h"
#include "TestSupport.h"

namespace tallyra {
namespace {

// Creates directory chains in a temporary directory and reads their modes back with stat, to check
// that makeDirectories gives new directories exactly the requested mode, leaves existing ones
// alone and reports failures by path. A scoped umask surrounds the creation in the mode test,
// since the kernel removes the umask's bits from the mode given to mkdir. Failure rows compare the
// whole error text and repeat the call without a place for it.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the permission, set-id and sticky bits and drops the file type, so the result compares
    // directly with a value such as 0755.
    return st.st_mode & 07777;
}

// Sets the umask while it lives.
class ScopedUmask {
  public:
    // umask() returns the mask it replaces, so one call both sets the new mask and saves the old
    // one. The mask belongs to the whole process, not to this object.
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t previous_;
};

TEST(MakeDirectories, EachDirectoryMadeGetsTheModeWhateverTheUmask) {
    struct Case {
        const char* what;
        mode_t umask;
        mode_t mode;
    } cases[] = {
        {"0755 under umask 077, as the helper runs", 077, 0755},
        {"0755 under umask 022", 022, 0755},
        {"0700 under umask 000", 0, 0700},
        {"0711 under umask 027", 027, 0711},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string top = dir.file("a");
        const std::string deepest = top + "/b/c";
        // A marker text, so that a success that writes to or clears the error is noticed.
        std::string error = "untouched";
        {
            // Under umask 077 a plain mkdir with 0755 would leave 0700, so finding 0755 afterwards
            // shows that the umask did not decide the mode.
            const ScopedUmask mask(c.umask);
            ASSERT_TRUE(makeDirectories(deepest, c.mode, &error)) << error;
        }
        EXPECT_EQ(error, "untouched") << "a success left an error";
        for (const std::string& made : {top, top + "/b", deepest}) {
            EXPECT_EQ(modeOf(made), c.mode) << made;
        }
        // Made again, with a trailing slash too: nothing to do, and success.
        EXPECT_TRUE(makeDirectories(deepest, c.mode, &error)) << error;
        EXPECT_TRUE(makeDirectories(deepest + "/", c.mode, &error)) << error;
    }
}

TEST(MakeDirectories, DirectoriesThatExistKeepTheirMode) {
    test::TempDir dir;
    const std::string existing = dir.file("existing");
    ASSERT_EQ(::mkdir(existing.c_str(), 0700), 0);
    // chmod is not subject to the umask, so the starting mode is exactly 0700.
    ASSERT_EQ(::chmod(existing.c_str(), 0700), 0);
    const mode_t parentMode = modeOf(dir.path());

    std::string error;
    ASSERT_TRUE(makeDirectories(existing + "/new", 0755, &error)) << error;
    EXPECT_EQ(modeOf(existing), 0700u);
    EXPECT_EQ(modeOf(dir.path()), parentMode);
    EXPECT_EQ(modeOf(existing + "/new"), 0755u);
}

TEST(MakeDirectories, AFailureNamesThePath) {
    test::TempDir dir;
    const std::string file = dir.file("file");
    test::writeFile(file, "not a directory");
    struct Case {
        const char* what;
        std::string path;
        std::string error;
    } cases[] = {
        {"the path is a file", file, file + " is not a directory"},
        {"a file in the way", file + "/sub/deeper",
         "cannot create directory " + file + "/sub: Not a directory"},
        {"an empty path", "", "no directory named (an empty path)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(makeDirectories(c.path, 0755, &error));
        EXPECT_EQ(error, c.error);
        // The error pointer is optional: null must give the same false result.
        EXPECT_FALSE(makeDirectories(c.path, 0755, nullptr)) << "without a slot for the error";
    }
    EXPECT_EQ(test::readFile(file), "not a directory");
}

}  // namespace
}  // namespace tallyra
