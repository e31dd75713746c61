// Deadlines for the waits of tests: a wait for another thread that never ends (a lost wake-up,
// a deadlock) fails the test within seconds instead of running into the suite's timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace kt {

// Where a wait was made: the caller's file and line, recorded by the default arguments
// file = __builtin_FILE(), line = __builtin_LINE() of the waits below.
struct wait_site {
  const char *file;
  unsigned line;
};

constexpr std::chrono::seconds wait_deadline{20};

// Reports the wait that never ended and ends the process with a failure: the waiting thread
// cannot go on, and the threads it waits for may never end either.
[[noreturn]] inline void deadline_passed(const char *what, const wait_site &loc) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s:%u: Failure\n%s did not happen within %lld s (a lost wake-up or a "
               "deadlock)\n", loc.file, loc.line, what,
               static_cast<long long>(wait_deadline.count()));
  std::fflush(stderr);
  std::_Exit(1);
}

// Yields until pred() holds, at most wait_deadline.
template <class P>
void wait_until(P pred, const char *file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
  const auto end = std::chrono::steady_clock::now() + wait_deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) deadline_passed("The awaited state", {file, line});
    std::this_thread::yield();
  }
}

// cv.wait(lock, pred), at most wait_deadline.
template <class P>
void wait_cv(std::condition_variable &cv, std::unique_lock<std::mutex> &lock, P pred,
             const char *file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
  if (!cv.wait_for(lock, wait_deadline, pred)) deadline_passed("The awaited state", {file, line});
}

// The result of a future that must be ready within wait_deadline.
template <class T>
T get_within(std::future<T> &f, const char *file = __builtin_FILE(),
             unsigned line = __builtin_LINE()) {
  if (f.wait_for(wait_deadline) != std::future_status::ready)
    deadline_passed("The awaited thread's end", {file, line});
  return f.get();
}

} // namespace kt
