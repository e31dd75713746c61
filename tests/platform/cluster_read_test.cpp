// Cluster reads over tinyfs: data straight from the device into the cache and out, cache hits,
// one strategy call per contiguous 1 MiB, holes and bytes past the size as zeroes.
#include "ubc_testing.h"

using namespace kt_ubc;

namespace {

class ClusterRead : public UbcTest {};

TEST_F(ClusterRead, Smoke) {
  volume v(2 << 20);
  std::vector<uint8_t> got;
  ASSERT_EQ(read_at(v.vp(), 0, 1 << 20, &got), 0);
  ASSERT_EQ(got.size(), 1u << 20);
  EXPECT_TRUE(got == v.original(0, 0, 1 << 20));
  EXPECT_EQ(v.fs->calls(vnop_strategy_desc), 1u);
  ASSERT_EQ(read_at(v.vp(), 4096, 8192, &got), 0);
  EXPECT_TRUE(got == v.original(0, 4096, 8192));
  EXPECT_EQ(v.fs->calls(vnop_strategy_desc), 1u);
}

} // namespace
