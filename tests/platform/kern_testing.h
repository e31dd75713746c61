// Helpers of the kernel core's tests: a fixture that starts each test with the test controls
// at their defaults (panics throw, log empty), and a wait for another thread to reach a state.
#pragma once

#include "kpi/kernel.h"
#include "sk/testctl.h"

#include "support/deadline.h"

#include <gtest/gtest.h>
#include <thread>

namespace kt_kern {

class KernTest : public ::testing::Test {
protected:
  void SetUp() override {
    sk::reset_controls();
    sk::set_panic_mode(sk::panic_mode::throw_exception);
  }
  void TearDown() override { sk::reset_controls(); }
};

// Yields until pred() holds; a wait past the deadline fails the test (see support/deadline.h).
template <class P>
void wait_for(P pred, const char *file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
  kt::wait_until(pred, file, line);
}

// A lock group for one test, checked empty at the end (lck_grp_free panics otherwise).
struct test_group {
  lck_grp_t *grp = lck_grp_alloc_init("kern-test", nullptr);
  ~test_group() { lck_grp_free(grp); }
};

} // namespace kt_kern
