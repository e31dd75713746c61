// Multi-sector fixups on damaged headers whose update sequence array lies where stamping it
// would destroy something: over the record header's own array fields (the post-write would then
// work from clobbered fields, far past the record) or over the last two bytes of a block (the
// stamps overwrite saved words and a word of the record is lost). The pre-write must refuse
// such a record untouched, so that it is never written, and the post-read must stay inside it.
#include <gtest/gtest.h>

#include "ntfs_layout.h"
#include "ntfs_mst.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

NTFS_RECORD *rec(bytes &b) { return reinterpret_cast<NTFS_RECORD *>(b.data()); }

uint16_t get16(const bytes &b, size_t off) { return (uint16_t)(b[off] | (b[off + 1] << 8)); }
void put16(bytes &b, size_t off, uint16_t v)
{
	b[off] = (uint8_t)v;
	b[off + 1] = (uint8_t)(v >> 8);
}

// A record in the clear of size bytes, every byte distinct from its neighbours, with the given
// array position and the entry count that the size asks for.
bytes clear_record(uint32_t size, uint16_t usa_ofs)
{
	bytes r(size);
	for (size_t i = 0; i < size; i++)
		r[i] = (uint8_t)(i * 7 + 3);
	put16(r, 0, (uint16_t)MAGIC_FILE);
	put16(r, 2, (uint16_t)(MAGIC_FILE >> 16));
	put16(r, 4, usa_ofs);
	put16(r, 6, (uint16_t)(size / NTFS_BLOCK_SIZE + 1));
	return r;
}

// Arrays that reach into the header's first eight bytes: magic, usa_ofs, usa_count. Stamping
// them would rewrite usa_ofs or usa_count, and the post-write would then restore blocks from an
// array somewhere else, up to 0xFFFF blocks long.
TEST(ReviewMstLayout, ArrayOverTheHeaderIsRefused)
{
	for (uint32_t size : {512u, 1024u, 4096u}) {
		for (uint16_t usa_ofs : {0, 2, 4, 6}) {
			bytes r = clear_record(size, usa_ofs);
			// Stamps that an accepted layout would find whole or torn: either way it would
			// change bytes.
			for (size_t off = 510; off < size; off += 512)
				put16(r, off, get16(r, usa_ofs));
			const bytes before = r;
			const std::string what = std::to_string(size) + "/" + std::to_string(usa_ofs);
			EXPECT_EQ(0, ntfs_mst_fixup_post_read(rec(r), size)) << what;
			EXPECT_EQ(before, r) << what;
			ASSERT_EQ(EINVAL, ntfs_mst_fixup_pre_write(rec(r), size)) << what;
			EXPECT_EQ(before, r) << what;
		}
	}
}

// Where the array may lie. Clear of every block's last word (just after the header, or ending
// right before the first block's protected word) it stamps and restores the record byte for
// byte. Over a block's last word the stamp of that block would land on a saved word and the
// post-write would hand back a wrong word of the record: the pre-write refuses such a record
// untouched, so it is never written with a stamp missing.
TEST(ReviewMstLayout, ArrayPositionDecidesStamping)
{
	const struct {
		uint32_t size;
		uint16_t usa_ofs;
		bool stamped;
	} cases[] = {
		{512, 8, true},	    {1024, 8, true},	 {1024, 48, true},
		{1024, 504, true},  {4096, 40, true},	 {4096, 492, true},
		{1024, 506, false},  // entry 2 is the first block's last word
		{1024, 508, false},  // entries 1 and 2 straddle it
		{512, 508, false},   // entry 1 is the only block's last word
		{4096, 494, false},  // the last entries run over the first block's last word
		{1024, 1018, false}, // entry 2 is the second block's last word
	};
	for (const auto &c : cases) {
		const std::string what = std::to_string(c.size) + "/" + std::to_string(c.usa_ofs);
		bytes r = clear_record(c.size, c.usa_ofs);
		bytes clear = r;
		if (!c.stamped) {
			EXPECT_EQ(EINVAL, ntfs_mst_fixup_pre_write(rec(r), c.size)) << what;
			EXPECT_EQ(clear, r) << what;
			continue;
		}
		ASSERT_EQ(0, ntfs_mst_fixup_pre_write(rec(r), c.size)) << what;
		const uint16_t usn = get16(r, c.usa_ofs);
		for (size_t off = 510; off < c.size; off += 512)
			EXPECT_EQ(usn, get16(r, off)) << what << " at " << off;
		bytes disk = r;
		ntfs_mst_fixup_post_write(rec(r));
		// What a write leaves in the clear record: the new number, and the array holding
		// the words that the stamps displaced.
		put16(clear, c.usa_ofs, usn);
		for (uint32_t i = 0; i < c.size / NTFS_BLOCK_SIZE; i++)
			put16(clear, c.usa_ofs + 2 + 2 * i, get16(clear, i * NTFS_BLOCK_SIZE + 510));
		EXPECT_EQ(clear, r) << what;
		EXPECT_EQ(0, ntfs_mst_fixup_post_read(rec(disk), c.size)) << what;
		EXPECT_EQ(clear, disk) << what;
	}
}

} // namespace
