// The owning descriptor: what a move-assignment closes and what it keeps open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace {

using tally::UniqueFd;

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }
bool is_closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// Two distinct descriptors from one pipe: each has exactly one owner.
struct TwoFds {
  int first = -1;
  int second = -1;
  TwoFds() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    first = fds[0];
    second = fds[1];
  }
};

TEST(UniqueFd, MoveAssignmentClosesTheDescriptorItHeld) {
  TwoFds fds;
  UniqueFd target(fds.first);
  UniqueFd source(fds.second);
  target = std::move(source);
  EXPECT_TRUE(is_closed(fds.first));
  EXPECT_EQ(target.get(), fds.second);
  EXPECT_TRUE(is_open(fds.second));
  EXPECT_FALSE(source.valid());  // NOLINT(bugprone-use-after-move): moved-from is empty
}

TEST(UniqueFd, MoveAssignmentToItselfKeepsTheDescriptor) {
  TwoFds fds;
  UniqueFd held(fds.first);
  UniqueFd& same = held;  // a self-move through a second name, as a swap can make one
  held = std::move(same);
  EXPECT_EQ(held.get(), fds.first);
  EXPECT_TRUE(is_open(fds.first));
  ::close(fds.second);
}

TEST(UniqueFd, MoveAssignmentOfAnEmptyOneClosesAndEmpties) {
  TwoFds fds;
  UniqueFd target(fds.first);
  target = UniqueFd();
  EXPECT_TRUE(is_closed(fds.first));
  EXPECT_FALSE(target.valid());
  ::close(fds.second);
}

}  // namespace
