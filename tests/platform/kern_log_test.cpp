// The kernel log and panic: whole lines under concurrency, partial lines joined per thread,
// long lines, and panics that tests can observe (throw mode) or die of (default).
#include "kern_testing.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

using kt_kern::KernTest;

// Text is held until its newline arrives. The first call logs "one 1" and keeps "two", the second
// completes it as "two still two", and its doubled newline yields an empty line. "unfinished" is
// missing from the list because nothing has ended it yet.
TEST_F(KernTest, PrintfSplitsAndJoinsLines) {
  kern_printf("one %d\ntwo", 1);
  kern_printf(" still two\n\nfour %s\n", "x");
  kern_printf("unfinished");
  EXPECT_EQ(sk::log_lines(), (std::vector<std::string>{"one 1", "two still two", "", "four x"}));
  kern_printf("\n");
  // Taking the lines also empties the log, which the next check relies on.
  EXPECT_EQ(sk::log_take().back(), "unfinished");
  EXPECT_TRUE(sk::log_lines().empty());
}

TEST_F(KernTest, PrintfReturnsLengthAndKeepsLongLines) {
  std::string big(5000, 'q');
  // The count includes the newline, 1 + 5000 + 1 + 1 = 5003, although the stored line leaves it
  // out.
  EXPECT_EQ(kern_printf("<%s>\n", big.c_str()), 5003);
  ASSERT_EQ(sk::log_lines().size(), 1u);
  EXPECT_EQ(sk::log_lines()[0], "<" + big + ">");
  EXPECT_TRUE(sk::log_contains("<qqq"));
  EXPECT_FALSE(sk::log_contains("absent"));
}

// Lines built from several printf calls by many threads at once stay whole and in each
// thread's order.
TEST_F(KernTest, ConcurrentLinesStayWhole) {
  constexpr int threads = 8, lines = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([t] {
      for (int i = 0; i < lines; i++) {
        kern_printf("thread %d ", t);
        kern_printf("line %d", i);
        kern_printf(" end\n");
      }
    });
  for (auto &th : ts) th.join();
  std::vector<std::string> got = sk::log_take();
  ASSERT_EQ(got.size(), static_cast<size_t>(threads * lines));
  std::map<int, int> next;
  for (const std::string &l : got) {
    int t = -1, i = -1;
    char end[4] = {};
    // sscanf lets a blank match any run of white space, so it only extracts the numbers; the exact
    // comparison below is what catches damaged spacing.
    ASSERT_EQ(sscanf(l.c_str(), "thread %d line %d %3s", &t, &i, end), 3) << l;
    ASSERT_STREQ(end, "end") << l;
    EXPECT_EQ(l, "thread " + std::to_string(t) + " line " + std::to_string(i) + " end");
    // A thread's first lookup creates the entry as 0, so its lines must count 0 to 299 without gap
    // or repeat, however the threads interleave.
    EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
  }
}

TEST_F(KernTest, ThreadEndingMidLineStillLogsIt) {
  // The join comes before the check, so the thread's exit has already flushed its unended text.
  std::thread([] { kern_printf("left open %d", 7); }).join();
  EXPECT_EQ(sk::log_lines(), std::vector<std::string>{"left open 7"});
}

TEST_F(KernTest, EchoCopiesLinesToStandardError) {
  sk::log_set_echo(true);
  testing::internal::CaptureStderr();
  kern_printf("echoed %d\n", 1);
  sk::log_set_echo(false);
  kern_printf("not echoed\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "echoed 1\n");
  EXPECT_EQ(sk::log_lines().size(), 2u);
}

TEST_F(KernTest, PanicThrowsWithFormattedTextAndLogs) {
  uint64_t before = sk::panic_count();
  try {
    panic("%s(): lock is 0x%x which is invalid!\n", "ntfs_inode_get", 3);
    FAIL() << "panic returned";
  } catch (const sk::kernel_panic &e) {
    // The exception keeps the trailing newline, while the log turns the text into one line
    // prefixed "panic: ".
    EXPECT_STREQ(e.what(), "ntfs_inode_get(): lock is 0x3 which is invalid!\n");
    EXPECT_EQ(e.message(), e.what());
  }
  EXPECT_EQ(sk::panic_count(), before + 1);
  EXPECT_EQ(sk::last_panic_text(), "ntfs_inode_get(): lock is 0x3 which is invalid!\n");
  EXPECT_EQ(sk::log_lines(),
            std::vector<std::string>{"panic: ntfs_inode_get(): lock is 0x3 which is invalid!"});
}

TEST_F(KernTest, PanicThrowsScopeRestoresMode) {
  // Starting from abort makes the restore visible: the fixture's own throw mode would look the
  // same with or without it.
  sk::set_panic_mode(sk::panic_mode::abort);
  {
    sk::panic_throws scope;
    EXPECT_EQ(sk::get_panic_mode(), sk::panic_mode::throw_exception);
    EXPECT_THROW(panic("x"), sk::kernel_panic);
  }
  EXPECT_EQ(sk::get_panic_mode(), sk::panic_mode::abort);
}

// This avoids the fixture, whose set-up selects throw mode.
TEST(KernDeathTest, PanicAbortsByDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sk::reset_controls();
        panic("stop %d", 42);
      },
      "panic: stop 42");
}
