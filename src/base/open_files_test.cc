/*
 * Checks raising and counting against the real process, so each test changes the limit or opens
 * descriptors and then undoes it.
 */
#include "base/open_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zuvo::openfiles {
namespace {

// Puts the process's limit back as it was when the test began.
class SavedLimit {
 public:
  SavedLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~SavedLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  const rlimit& saved() const { return saved_; }

 private:
  rlimit saved_{};
};

TEST(OpenFilesTest, RaiseLimitLiftsTheSoftLimitToTheHardOne) {
  SavedLimit saved;
  const rlim_t hard = saved.saved().rlim_max;
  // The limit is lowered to 64 below and must end above that, which a small hard limit would not
  // leave room to show.
  if (hard != RLIM_INFINITY && hard < 128) GTEST_SKIP() << "hard limit " << hard;
  // Only the soft limit drops; the hard one is kept, since an unprivileged process could not raise
  // it again.
  rlimit low{.rlim_cur = 64, .rlim_max = hard};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_EQ(Limit(), 64u);

  Result<size_t> raised = RaiseLimit();
  ASSERT_TRUE(raised.has_value()) << raised.error().message;
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, hard);
  EXPECT_EQ(now.rlim_max, hard);
  EXPECT_EQ(*raised, Limit());
  EXPECT_GT(*raised, 64u);
}

TEST(OpenFilesTest, CountOpenSeesEveryDescriptorTheProcessHolds) {
  Result<size_t> before = CountOpen();
  ASSERT_TRUE(before.has_value());
  int fds[3];
  // Duplicates of descriptor 0 each take a new slot, so the count must rise by 3 and fall back
  // once they are closed.
  for (int& fd : fds) fd = ::dup(0);
  Result<size_t> during = CountOpen();
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(during, *before + 3);
  EXPECT_EQ(CountOpen(), *before);
}

}  // namespace
}  // namespace zuvo::openfiles
