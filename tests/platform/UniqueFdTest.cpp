// The owned descriptor and directory stream: what each closes, and when.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "UniqueFd.h"

namespace tallyra {
namespace {

// Tests ownership of raw descriptors by asking the kernel: isOpen() requests the descriptor flags
// through fcntl, which fails for a number that is not open. The tests take owned pipe ends from
// makePipe(), note the raw number while an owner holds it, then move, reset, release or close the
// owner and probe the number again. The kernel gives the lowest free number out again, so nothing
// may open a descriptor between a close and its probe. The UniqueDir test works the same way
// through the descriptor under its stream.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends of a fresh pipe, each owned.
std::pair<UniqueFd, UniqueFd> makePipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(UniqueFd, ClosesWhatItHoldsWhenItGoesAndWhenItIsReset) {
    int raw = -1;
    {
        auto [readEnd, writeEnd] = makePipe();
        raw = readEnd.get();
        ASSERT_TRUE(readEnd.valid());
        ASSERT_TRUE(isOpen(raw));

        // reset() closes the one held and takes the new one.
        const int writeRaw = writeEnd.get();
        // dup() runs before reset() closes the write end, so the duplicate cannot be given
        // writeRaw's number, and writeRaw can be seen to be closed afterwards.
        writeEnd.reset(::dup(raw));
        EXPECT_FALSE(isOpen(writeRaw));
        EXPECT_TRUE(writeEnd.valid());
        EXPECT_NE(writeEnd.get(), raw);
    }
    EXPECT_FALSE(isOpen(raw)) << "the descriptor outlived its owner";

    UniqueFd none;
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(none.get(), -1);
    none.reset();  // holding nothing, reset closes nothing
    EXPECT_FALSE(none.valid());
}

TEST(UniqueFd, AMoveHandsTheDescriptorOnAndAMoveIntoAnOwnerClosesItsOldOne) {
    auto [first, second] = makePipe();
    const int firstRaw = first.get();
    const int secondRaw = second.get();

    UniqueFd moved(std::move(first));
    EXPECT_FALSE(
        first.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(moved.get(), firstRaw);
    EXPECT_TRUE(isOpen(firstRaw));

    moved = std::move(second);
    EXPECT_FALSE(isOpen(firstRaw)) << "the descriptor that was replaced stayed open";
    EXPECT_EQ(moved.get(), secondRaw);
    EXPECT_FALSE(second.valid());  // NOLINT(bugprone-use-after-move)

    std::vector<UniqueFd> held;
    held.push_back(std::move(moved));
    // Growing the vector may move the owner already in it; a move that closed the descriptor would
    // show in the next check.
    held.emplace_back(::dup(secondRaw));
    EXPECT_TRUE(isOpen(secondRaw));
    held.clear();
    EXPECT_FALSE(isOpen(secondRaw));
}

TEST(UniqueFd, ReleaseGivesTheDescriptorUpOpen) {
    auto [readEnd, writeEnd] = makePipe();
    const int raw = readEnd.release();
    EXPECT_FALSE(readEnd.valid());
    // The owner is empty after release(), so this reset must leave raw alone. The test closes raw
    // itself, and a result of 0 shows that it was still open.
    readEnd.reset();
    EXPECT_TRUE(isOpen(raw)) << "a released descriptor was closed";
    EXPECT_EQ(::close(raw), 0);
}

TEST(UniqueFd, CloseReportsTheResultAndLeavesNothingHeld) {
    auto [readEnd, writeEnd] = makePipe();
    const int raw = writeEnd.get();
    errno = 0;
    EXPECT_EQ(writeEnd.close(), 0);
    EXPECT_FALSE(writeEnd.valid());
    EXPECT_FALSE(isOpen(raw));

    // Cleared so that EBADF below can only come from this second close.
    errno = 0;
    EXPECT_EQ(writeEnd.close(), -1) << "closing nothing succeeded";
    EXPECT_EQ(errno, EBADF);

    // The reader sees the end of the pipe: the writer really was closed.
    char byte = 0;
    // An empty pipe gives 0 only when no write end is open; with one left open this read would
    // block.
    EXPECT_EQ(::read(readEnd.get(), &byte, 1), 0);
}

TEST(UniqueDir, ClosesItsStreamAndMovesLikeADescriptor) {
    int raw = -1;
    {
        UniqueDir listing(::opendir("/"));
        ASSERT_TRUE(listing.valid());
        raw = ::dirfd(listing.get());
        ASSERT_TRUE(isOpen(raw));
        EXPECT_NE(::readdir(listing.get()), nullptr);

        UniqueDir moved(std::move(listing));
        // The moved-from state is the point: it holds nothing (UniqueFd.h).
        // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
        EXPECT_FALSE(listing.valid());
        EXPECT_EQ(::dirfd(moved.get()), raw);

        UniqueDir other(::opendir("/"));
        const int otherRaw = ::dirfd(other.get());
        moved = std::move(other);
        EXPECT_EQ(::dirfd(moved.get()), otherRaw);
        EXPECT_FALSE(isOpen(raw)) << "the stream that was replaced stayed open";
        // Follows the stream that `moved` now holds, so the check after the block covers its
        // destructor.
        raw = otherRaw;
    }
    EXPECT_FALSE(isOpen(raw)) << "the stream outlived its owner";
    EXPECT_FALSE(UniqueDir(::opendir("/nonexistent-directory")).valid());
}

}  // namespace
}  // namespace tallyra
