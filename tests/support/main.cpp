// The main of every test binary: GoogleTest with the stand-in's test controls put back to their
// defaults before each test, so one test's injected faults or clock settings never reach the next.
#include <gtest/gtest.h>

#include "sk/testctl.h"

namespace {

class ResetControls : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo &) override { sk::reset_controls(); }
  void OnTestEnd(const testing::TestInfo &) override { sk::reset_controls(); }
};

} // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new ResetControls);
  return RUN_ALL_TESTS();
}
