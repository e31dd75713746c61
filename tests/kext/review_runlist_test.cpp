// Second-look cases for runlists and mapping pairs: damaged arrays whose numbers only go wrong
// once later code does arithmetic with them.
#include "runlist_support.h"

#include "ntfs_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace rlt;

namespace {

using Bytes = std::vector<uint8_t>;


class ReviewRunlist : public RunlistTest {};

// A run whose last cluster would lie past the largest lcn cannot be on any volume; taking it in
// would make the merge of the next extent (which adds the run's length to its lcn to see whether
// the runs join) overflow. It is refused as damage; a run ending exactly at the largest lcn is
// still decoded.
TEST_F(ReviewRunlist, RunsWhoseClustersPassTheLargestLcnAreRefused)
{
	Volume vol;
	const s64 alloc = 20 * 4096;
	// 10 clusters at lcn 0x7ffffffffffffff8: the run would end 2 past the largest lcn.
	Record overflowing({0x81, 0x0A, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, 0, 9,
			alloc);
	// 10 clusters at lcn 0x7ffffffffffffff5: the run ends at the largest lcn.
	Record at_the_top({0x81, 0x0A, 0xF5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, 0, 9,
			alloc);
	// The attribute's second extent: 10 clusters at lcn 5.
	Record second({0x11, 0x0A, 0x05, 0x00}, 10, 19, 0);

	Runlist rl;
	EXPECT_EQ(ntfs_mapping_pairs_decompress(vol.get(), overflowing.a(), rl.get()), EIO);
	EXPECT_TRUE(sk::log_contains("Corrupt mapping pairs array in non-resident attribute."));
	EXPECT_EQ(rl->elements, 0u);
	EXPECT_EQ(rl->rl, nullptr);
	// Refused into a runlist that already holds the second extent too, which stays as it was.
	Runlist partial;
	ASSERT_EQ(ntfs_mapping_pairs_decompress(vol.get(), second.a(), partial.get()), 0);
	const Elems before = partial.elems();
	EXPECT_EQ(ntfs_mapping_pairs_decompress(vol.get(), overflowing.a(), partial.get()), EIO);
	EXPECT_EQ(partial.elems(), before);
	sk::log_clear();

	// The extents merge in either order when the first one ends at the top.
	ASSERT_EQ(ntfs_mapping_pairs_decompress(vol.get(), at_the_top.a(), rl.get()), 0);
	ASSERT_EQ(ntfs_mapping_pairs_decompress(vol.get(), second.a(), rl.get()), 0);
	EXPECT_EQ(rl.elems(), (Elems{{0, 0x7ffffffffffffff5, 10}, {10, 5, 10}, {20, LCN_ENOENT, 0}}));
	ASSERT_EQ(ntfs_mapping_pairs_decompress(vol.get(), at_the_top.a(), partial.get()), 0);
	EXPECT_EQ(partial.elems(), rl.elems());
	EXPECT_EQ(check_runlist(rl.r), "");
	EXPECT_FALSE(sk::log_contains("Corrupt"));
}

} // namespace
