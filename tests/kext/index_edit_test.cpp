// Editing index nodes on crafted bytes: the layout of a new index block for every block size,
// the gaps opened in a block and in a root (inside its MFT record) and their bounds, the resizing
// of an internal entry that keeps its child VCN, and the refusals of entries that no index block
// of the index can take or whose node cannot be split into two sound halves, before anything
// changes.
#include <gtest/gtest.h>

#include "support/kext_globals.h"

#include "ntfs_attr.h"
#include "ntfs_index.h"
#include "ntfs_index_layout.h"
#include "ntfs_inode.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

uint16_t get16(const bytes &b, size_t o) { return (uint16_t)(b[o] | b[o + 1] << 8); }
uint32_t get32(const bytes &b, size_t o) { return get16(b, o) | (uint32_t)get16(b, o + 2) << 16; }
uint64_t get64(const bytes &b, size_t o) { return get32(b, o) | (uint64_t)get32(b, o + 4) << 32; }
void put16(bytes &b, size_t o, uint16_t v)
{
	b[o] = (uint8_t)v;
	b[o + 1] = (uint8_t)(v >> 8);
}
void put32(bytes &b, size_t o, uint32_t v)
{
	put16(b, o, (uint16_t)v);
	put16(b, o + 2, (uint16_t)(v >> 16));
}
void put64(bytes &b, size_t o, uint64_t v)
{
	put32(b, o, (uint32_t)v);
	put32(b, o + 4, (uint32_t)(v >> 32));
}

// A directory entry for a name of n units (all 'a' + i), optionally with a child VCN.
bytes name_entry(size_t n, uint16_t flags = 0, uint64_t vcn = 0)
{
	const size_t key = sizeof(FILENAME_ATTR) + 2 * n;
	size_t len = (16 + key + 7) & ~(size_t)7;
	if (flags & INDEX_ENTRY_NODE)
		len += 8;
	bytes e(len, 0);
	put16(e, 8, (uint16_t)len);
	put16(e, 10, (uint16_t)key);
	put16(e, 12, flags);
	e[16 + offsetof(FILENAME_ATTR, file_name_length)] = (uint8_t)n;
	for (size_t i = 0; i < n; i++)
		put16(e, 16 + sizeof(FILENAME_ATTR) + 2 * i, (uint16_t)('a' + i % 26));
	if (flags & INDEX_ENTRY_NODE)
		put64(e, len - 8, vcn);
	return e;
}

bytes end_entry(bool node = false, uint64_t vcn = 0)
{
	bytes e(node ? 24 : 16, 0);
	put16(e, 8, (uint16_t)e.size());
	put16(e, 12, INDEX_ENTRY_END | (node ? INDEX_ENTRY_NODE : 0));
	if (node)
		put64(e, 16, vcn);
	return e;
}

// The block an independent reading of the format expects for a new, empty index block.
bytes expected_empty_block(uint32_t size, int64_t vcn)
{
	bytes b(size, 0);
	memcpy(b.data(), "INDX", 4);
	const uint16_t usa_count = (uint16_t)(size / 512 + 1);
	put16(b, 4, 40);
	put16(b, 6, usa_count);
	put64(b, 16, (uint64_t)vcn);
	const uint32_t eo = (uint32_t)((2 * usa_count + 23) & ~7);
	put32(b, 24, eo);
	put32(b, 28, eo + 16);
	put32(b, 32, size - 24);
	put16(b, 40, 1); // update sequence number
	put16(b, 24 + eo + 8, 16);
	put16(b, 24 + eo + 12, INDEX_ENTRY_END);
	return b;
}

class IndexEdit : public ::testing::Test {
protected:
	void SetUp() override
	{
		vol_ = std::make_unique<ntfs_volume>();
		vol_->mft_record_size = 1024;
		ni_ = std::make_unique<ntfs_inode>();
		ni_->vol = vol_.get();
		ni_->type = AT_INDEX_ALLOCATION;
		ni_->mft_no = 0x2a;
		ni_->name = I30;
		ni_->name_len = I30_LEN;
		ni_->collation_rule = COLLATION_FILENAME;
		set_block_size(4096);
		kt::take_ntfs_log();
	}
	void TearDown() override
	{
		release();
		kt::take_ntfs_log();
	}
	void set_block_size(uint32_t size)
	{
		ni_->block_size = size;
		ni_->block_size_shift = (u8)__builtin_ctz(size);
	}

	// A block of the index's block size holding entries (END last), loaded into a locked
	// context on entry nr.
	errno_t load_block(const std::vector<bytes> &entries, u32 nr, uint8_t flags = 0)
	{
		block_ = expected_empty_block(ni_->block_size, 0);
		const uint32_t eo = get32(block_, 24);
		size_t at = 24 + eo;
		for (const bytes &e : entries) {
			std::copy(e.begin(), e.end(), block_.begin() + at);
			at += e.size();
		}
		put32(block_, 28, (uint32_t)(at - 24));
		block_[36] = flags;
		release();
		ntfs_index_ctx_init(&ctx_, ni_.get());
		ctx_.ia = (INDEX_BLOCK *)block_.data();
		ctx_.index = &ctx_.ia->index;
		ctx_.is_locked = 1;
		// Marked as mapped (never unmapped here): changes only mark it dirty.
		ctx_.upl = reinterpret_cast<upl_t>(&block_);
		ctx_.max_entries = 64;
		ctx_.bytes_free = get32(block_, 32) - get32(block_, 28);
		errno_t err = ntfs_index_get_entries(&ctx_);
		if (!err) {
			ctx_.entry = ctx_.entries[nr];
			ctx_.entry_nr = nr;
		}
		return err;
	}
	void release()
	{
		if (ctx_.entries)
			OSFree(ctx_.entries, ctx_.max_entries * (u32)sizeof(INDEX_ENTRY *),
			       ntfs_malloc_tag);
		ctx_.entries = nullptr;
	}
	size_t entry_ofs(u32 nr) const { return (size_t)((u8 *)ctx_.entries[nr] - block_.data()); }

	kt::KextGlobals globals_{"com.tevrin.filesystems.ntfs.index"};
	std::unique_ptr<ntfs_volume> vol_;
	std::unique_ptr<ntfs_inode> ni_;
	ntfs_index_context ctx_{};
	bytes block_;
	ntfschar view_name_[2] = {cpu_to_le16('$'), cpu_to_le16('O')};
};

// Every block size lays out as the format says: "INDX", the update sequence array at 40 with
// number 1 and one saved word per sector, entries at 24 + (2 x usa_count + 23) & ~7, one END.
TEST_F(IndexEdit, NewBlocksAreLaidOutForEverySize)
{
	for (uint32_t size : {512u, 1024u, 2048u, 4096u}) {
		SCOPED_TRACE(size);
		set_block_size(size);
		bytes b(size, 0xA5);
		ntfs_index_block_lay_out(ni_.get(), 0x1234, (INDEX_BLOCK *)b.data());
		EXPECT_EQ(expected_empty_block(size, 0x1234), b);
	}
	// The two sizes the format spells out.
	bytes b4(4096), b5(512);
	set_block_size(4096);
	ntfs_index_block_lay_out(ni_.get(), 0, (INDEX_BLOCK *)b4.data());
	EXPECT_EQ(9, get16(b4, 6));
	EXPECT_EQ(40u, get32(b4, 24));
	set_block_size(512);
	ntfs_index_block_lay_out(ni_.get(), 0, (INDEX_BLOCK *)b5.data());
	EXPECT_EQ(2, get16(b5, 6));
	EXPECT_EQ(24u, get32(b5, 24));
}

// A gap opens at the entry inside the block's allocated size and moves the rest up; a gap that
// does not fit, or one asked for at a place that is not an entry of the node, changes nothing.
TEST_F(IndexEdit, BlockGapsStayInsideTheBlock)
{
	ASSERT_EQ(0, load_block({name_entry(3), name_entry(5), end_entry()}, 1));
	const size_t at = entry_ofs(1);
	const bytes second(block_.begin() + at, block_.begin() + at + 96);
	const uint32_t used = get32(block_, 28);
	ASSERT_EQ(0, ntfs_index_block_make_space(&ctx_, 40));
	EXPECT_EQ(used + 40, get32(block_, 28));
	EXPECT_EQ(second, bytes(block_.begin() + at + 40, block_.begin() + at + 136));

	// Too big: exactly one byte group past the allocated size.
	bytes before = block_;
	const uint32_t room = get32(block_, 32) - get32(block_, 28);
	EXPECT_EQ(ENOSPC, ntfs_index_block_make_space(&ctx_, (room + 8) & ~7u));
	EXPECT_EQ(before, block_);
	EXPECT_EQ(0, ntfs_index_block_make_space(&ctx_, room & ~7u));

	// Places that are not entries of the node.
	ASSERT_EQ(0, load_block({name_entry(3), end_entry()}, 0));
	before = block_;
	INDEX_ENTRY *const first = ctx_.entry;
	for (intptr_t off : {-8, 4, 4096}) {
		ctx_.entry = (INDEX_ENTRY *)((u8 *)first + off);
		EXPECT_EQ(EINVAL, ntfs_index_block_make_space(&ctx_, 8)) << off;
	}
	ctx_.entry = (INDEX_ENTRY *)((u8 *)ctx_.index + get32(block_, 28));
	EXPECT_EQ(EINVAL, ntfs_index_block_make_space(&ctx_, 8));
	ctx_.entry = first;
	EXPECT_EQ(EINVAL, ntfs_index_block_make_space(&ctx_, 12));
	EXPECT_EQ(before, block_);
}

// An internal entry resized for a longer or shorter predecessor keeps its child VCN at its new
// end; a size the block cannot hold changes nothing.
TEST_F(IndexEdit, ReplacedEntriesKeepTheirChild)
{
	ASSERT_EQ(0, load_block({name_entry(10, INDEX_ENTRY_NODE, 7), name_entry(2, INDEX_ENTRY_NODE, 9),
				 end_entry(true, 11)},
				0, INDEX_NODE));
	const uint32_t old_len = get16(block_, entry_ofs(0) + 8);
	const size_t at = entry_ofs(0);
	for (uint32_t s : {old_len + 64, old_len - 16, 24u + 64}) {
		SCOPED_TRACE(s);
		const uint32_t cur = get16(block_, at + 8);
		const uint32_t used = get32(block_, 28);
		ASSERT_EQ(0, ntfs_index_block_prepare_replace(&ctx_, s));
		put16(block_, at + 8, (uint16_t)s); // as the replace then writes the new length
		EXPECT_EQ(used + s - cur, get32(block_, 28));
		EXPECT_EQ(7u, get64(block_, at + s - 8));
		// The next entries moved along whole.
		EXPECT_EQ(9u, get64(block_, at + s + get16(block_, at + s + 8) - 8));
	}
	const bytes before = block_;
	const uint32_t room = get32(block_, 32) - get32(block_, 28);
	EXPECT_EQ(ENOSPC, ntfs_index_block_prepare_replace(&ctx_, get16(block_, at + 8) + room + 8));
	EXPECT_EQ(before, block_);
}

// Entries that no index block of the index could hold are refused before any node is touched:
// ENAMETOOLONG for a directory name, ENOSPC for a view entry.
TEST_F(IndexEdit, EntriesTooBigForAnyBlockAreRefused)
{
	set_block_size(512);
	ASSERT_EQ(0, load_block({name_entry(3), end_entry()}, 0));
	const bytes before = block_;
	const bytes e255 = name_entry(255);
	const bytes key(e255.begin() + 16, e255.begin() + 16 + 66 + 510);
	const le64 mref = cpu_to_le64(70);
	EXPECT_EQ(ENAMETOOLONG, ntfs_index_entry_add(&ctx_, key.data(), (u32)key.size(), &mref, 0));
	EXPECT_EQ(before, block_);
	// The largest name that still fits an internal block of 512 bytes goes into a leaf with room.
	set_block_size(4096);
	ASSERT_EQ(0, load_block({name_entry(3), end_entry()}, 1));
	const bytes e100 = name_entry(100);
	const bytes key2(e100.begin() + 16, e100.begin() + 16 + 66 + 200);
	EXPECT_EQ(0, ntfs_index_entry_add(&ctx_, key2.data(), (u32)key2.size(), &mref, 0));
	EXPECT_EQ(40u + 88 + 288 + 16, get32(block_, 28));
	const size_t at = 24 + 40 + 88;
	EXPECT_EQ(70u, get64(block_, at));
	EXPECT_EQ(288, get16(block_, at + 8));
	EXPECT_EQ(266, get16(block_, at + 10));
	EXPECT_EQ(0, get16(block_, at + 12));
	EXPECT_EQ(key2, bytes(block_.begin() + at + 16, block_.begin() + at + 16 + 266));
	EXPECT_EQ(INDEX_ENTRY_END, get16(block_, at + 288 + 12));

	ni_->name = view_name_;
	ni_->name_len = 2;
	ni_->collation_rule = COLLATION_NTOFS_ULONG;
	set_block_size(512);
	ASSERT_EQ(0, load_block({end_entry(true)}, 0, INDEX_NODE));
	bytes vkey(4, 1), data(480, 2);
	EXPECT_EQ(ENOSPC, ntfs_index_entry_add(&ctx_, vkey.data(), 4, data.data(), (u32)data.size()));
}

// A full leaf block whose one keyed entry and the new one cannot be split into two halves that
// each keep a keyed entry is refused before a block is allocated; nothing changes.
TEST_F(IndexEdit, SplitsThatWouldLeaveAnEmptyLeafAreRefused)
{
	set_block_size(1024);
	for (u32 pos : {0u, 1u}) {
		SCOPED_TRACE(pos);
		ASSERT_EQ(0, load_block({name_entry(200), end_entry()}, pos));
		ntfs_index_context parent{};
		ntfs_index_ctx_init(&parent, ni_.get());
		ctx_.up = ctx_.down = &parent;
		parent.up = parent.down = &ctx_;
		const bytes before = block_;
		const bytes e200 = name_entry(200);
		const bytes key(e200.begin() + 16, e200.begin() + 16 + 66 + 400);
		const le64 mref = cpu_to_le64(71);
		EXPECT_EQ(ENAMETOOLONG,
			  ntfs_index_entry_add(&ctx_, key.data(), (u32)key.size(), &mref, 0));
		EXPECT_EQ(before, block_);
		EXPECT_EQ(nullptr, ctx_.right_kaddr);
		ctx_.up = ctx_.down = &ctx_;
	}
}

// With index blocks smaller than what the root can hold, a root whose entries do not fit one
// block is not moved: ENOSPC before anything changes, the context still the locked root.
TEST_F(IndexEdit, RootsTooBigForOneBlockAreNotMoved)
{
	set_block_size(512);
	bytes node(16, 0);
	for (int i = 0; i < 4; i++) {
		const bytes e = name_entry(20 + i);
		node.insert(node.end(), e.begin(), e.end());
	}
	const bytes end = end_entry();
	node.insert(node.end(), end.begin(), end.end());
	put32(node, 0, 16);
	put32(node, 4, (uint32_t)node.size());
	put32(node, 8, (uint32_t)node.size());
	ASSERT_GT(node.size() - 16, 512u - 24 - 24);
	release();
	ntfs_index_ctx_init(&ctx_, ni_.get());
	ctx_.index = (INDEX_HEADER *)node.data();
	ctx_.is_root = 1;
	ctx_.is_locked = 1;
	ctx_.entry = (INDEX_ENTRY *)(node.data() + 16);
	const bytes before = node;
	EXPECT_EQ(ENOSPC, ntfs_index_move_root_to_allocation_block(&ctx_));
	EXPECT_EQ(before, node);
	EXPECT_TRUE(ctx_.is_root);
	EXPECT_TRUE(ctx_.is_locked);
	EXPECT_EQ((INDEX_HEADER *)node.data(), ctx_.index);
}

} // namespace
