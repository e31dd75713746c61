// The main of every test binary: GoogleTest with the stand-in's test controls put back to their
// defaults before each test, so one test's injected faults or clock settings never reach the next.
#include <gtest/gtest.h>

#include "sk/dev.h"
#include "sk/pager.h"
#include "sk/testctl.h"

namespace {

void reset_all_controls() {
  sk::reset_controls();
  sk::devbuf_reset_controls();
  sk::ubc_reset_controls();
}

class ResetControls : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo &) override { reset_all_controls(); }
  void OnTestEnd(const testing::TestInfo &) override { reset_all_controls(); }
};

} // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new ResetControls);
  return RUN_ALL_TESTS();
}
