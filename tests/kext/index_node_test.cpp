// Index nodes on crafted bytes: the bounds of one entry, the checks of a node's header, the
// loading of a node's entries (every kind of damage answered as corruption, never a panic or a
// read past the node), the bound on the entries of a node, the binary search of one node, and
// the life cycle of the contexts of a descent path.
#include <gtest/gtest.h>

#include "support/kext_globals.h"
#include "support/ntfs_names.h"

#include "sk/testctl.h"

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

void put16(bytes &b, size_t ofs, uint16_t v)
{
	b[ofs] = (uint8_t)v;
	b[ofs + 1] = (uint8_t)(v >> 8);
}
void put32(bytes &b, size_t ofs, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		b[ofs + i] = (uint8_t)(v >> (8 * i));
}
void put64(bytes &b, size_t ofs, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		b[ofs + i] = (uint8_t)(v >> (8 * i));
}

size_t round8(size_t n) { return (n + 7) & ~(size_t)7; }

// One entry: its 16-byte header, the key, the data of a view entry, and the child VCN.
struct Entry {
	bytes b;
	static Entry make(const bytes &key, const bytes &data, uint16_t flags, int64_t vcn,
			  uint64_t mref, bool view)
	{
		Entry e;
		size_t len = 16 + key.size();
		size_t data_ofs = 0;
		if (view) {
			data_ofs = (key.size() + 20) & ~(size_t)4;
			len = data_ofs + data.size();
		}
		len = round8(len) + ((flags & INDEX_ENTRY_NODE) ? 8 : 0);
		e.b.assign(len, 0);
		if (view) {
			put16(e.b, 0, (uint16_t)data_ofs);
			put16(e.b, 2, (uint16_t)data.size());
			std::copy(data.begin(), data.end(), e.b.begin() + data_ofs);
		} else {
			put64(e.b, 0, mref);
		}
		put16(e.b, 8, (uint16_t)len);
		put16(e.b, 10, (uint16_t)key.size());
		put16(e.b, 12, flags);
		std::copy(key.begin(), key.end(), e.b.begin() + 16);
		if (flags & INDEX_ENTRY_NODE)
			put64(e.b, len - 8, (uint64_t)vcn);
		return e;
	}
	uint16_t length() const { return (uint16_t)(b[8] | b[9] << 8); }
};

bytes fn_key(std::u16string_view name, uint8_t type = FILENAME_POSIX)
{
	bytes k(sizeof(FILENAME_ATTR) + 2 * name.size());
	k[offsetof(FILENAME_ATTR, file_name_length)] = (uint8_t)name.size();
	k[offsetof(FILENAME_ATTR, filename_type)] = type;
	for (size_t i = 0; i < name.size(); i++)
		put16(k, sizeof(FILENAME_ATTR) + 2 * i, (uint16_t)name[i]);
	return k;
}

bytes ulong_key(uint32_t v)
{
	bytes k(4);
	put32(k, 0, v);
	return k;
}

Entry name_entry(std::u16string_view name, uint64_t mref = 64, uint16_t flags = 0,
		 int64_t vcn = 0)
{
	return Entry::make(fn_key(name), {}, flags, vcn, mref, false);
}
Entry view_entry(const bytes &key, const bytes &data, uint16_t flags = 0, int64_t vcn = 0)
{
	return Entry::make(key, data, flags, vcn, 0, true);
}
Entry end_entry(bool node = false, int64_t vcn = 0)
{
	return Entry::make({}, {}, INDEX_ENTRY_END | (node ? INDEX_ENTRY_NODE : 0), vcn, 0, false);
}

// A node: an INDEX_HEADER with its entries right after it (entries_offset 16), as in a root.
bytes node_of(const std::vector<Entry> &entries, uint8_t flags = 0)
{
	bytes n(16, 0);
	for (const Entry &e : entries)
		n.insert(n.end(), e.b.begin(), e.b.end());
	put32(n, 0, 16);
	put32(n, 4, (uint32_t)n.size());
	put32(n, 8, (uint32_t)n.size());
	n[12] = flags;
	return n;
}

class IndexNode : public ::testing::Test {
protected:
	void SetUp() override
	{
		upcase_ = kt::default_upcase();
		vol_ = std::make_unique<ntfs_volume>();
		vol_->upcase = upcase_.data();
		vol_->upcase_len = (u32)upcase_.size();
		vol_->mft_record_size = 1024;
		ni_ = std::make_unique<ntfs_inode>();
		ni_->vol = vol_.get();
		ni_->type = AT_INDEX_ALLOCATION;
		ni_->mft_no = 0x2a;
		ni_->block_size = 4096;
		use_i30();
		kt::take_ntfs_log();
	}
	void TearDown() override { kt::take_ntfs_log(); }

	void use_i30()
	{
		ni_->name = I30;
		ni_->name_len = I30_LEN;
		ni_->collation_rule = COLLATION_FILENAME;
	}
	void use_view(u32 rule)
	{
		ni_->name = view_name_;
		ni_->name_len = 2;
		ni_->collation_rule = rule;
	}

	// Loads the entries of node (a root unless is_block) into a fresh locked context.
	errno_t load(bytes &node, bool is_root = true, u32 max_entries = 64)
	{
		if (ctx_.entries)
			OSFree(ctx_.entries, ctx_.max_entries * (u32)sizeof(INDEX_ENTRY *),
			       ntfs_malloc_tag);
		ntfs_index_ctx_init(&ctx_, ni_.get());
		ctx_.index = (INDEX_HEADER *)node.data();
		ctx_.is_root = is_root;
		ctx_.is_locked = 1;
		ctx_.max_entries = max_entries;
		return ntfs_index_get_entries(&ctx_);
	}
	void release()
	{
		if (ctx_.entries)
			OSFree(ctx_.entries, ctx_.max_entries * (u32)sizeof(INDEX_ENTRY *),
			       ntfs_malloc_tag);
		ctx_.entries = nullptr;
	}
	// The line of a corrupt node, as the error reporter prints it without a mount.
	static std::string corrupt_line()
	{
		return "ntfs_index_get_entries(): Corrupt index in inode 0x2a.  Run chkdsk.";
	}
	static bool has_line(const std::vector<std::string> &log, const std::string &tail)
	{
		for (const std::string &l : log)
			if (l.size() >= tail.size() && !l.compare(l.size() - tail.size(), tail.size(), tail))
				return true;
		return false;
	}

	kt::KextGlobals globals_{"com.tevrin.filesystems.ntfs.index"};
	std::vector<ntfschar> upcase_;
	std::unique_ptr<ntfs_volume> vol_;
	std::unique_ptr<ntfs_inode> ni_;
	ntfschar view_name_[2] = {cpu_to_le16('$'), cpu_to_le16('O')};
	ntfs_index_context ctx_{};
};

// Entry bounds: a table of entries placed in a node of a given used length.
TEST_F(IndexNode, EntryBoundsAreCheckedWithoutReadingPastTheNode)
{
	const Entry good = name_entry(u"abc");
	struct Case {
		const char *what;
		size_t at;         // offset of the entry from the header
		size_t end;        // used length of the node
		int16_t length;    // -1: as built
		int32_t key_len;   // -1: as built
		bool valid;
	} cases[] = {
		{"sound entry", 16, 16 + good.b.size(), -1, -1, true},
		{"entry before the header", 0, 16 + good.b.size(), -1, -1, true},
		{"fixed part cut by the end", 16, 16 + 8, -1, -1, false},
		{"length below 16", 16, 16 + good.b.size(), 8, 0, false},
		{"length not a multiple of 8", 16, 16 + good.b.size(), (int16_t)(good.length() - 4),
		 -1, false},
		{"runs past the used part", 16, 16 + good.b.size() - 8, -1, -1, false},
		{"key longer than the entry", 16, 16 + good.b.size(), -1, good.length(), false},
		{"entry at an odd offset", 20, 20 + good.b.size(), -1, -1, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// The node buffer ends exactly at the used part, so any read past it is caught.
		bytes node(c.end, 0);
		bytes e = good.b;
		if (c.length >= 0)
			put16(e, 8, (uint16_t)c.length);
		if (c.key_len >= 0)
			put16(e, 10, (uint16_t)c.key_len);
		for (size_t i = 0; i < e.size() && c.at + i < node.size(); i++)
			node[c.at + i] = e[i];
		const INDEX_HEADER *ih = (const INDEX_HEADER *)node.data();
		EXPECT_EQ(c.valid, ntfs_is_index_entry_valid((const INDEX_ENTRY *)(node.data() + c.at),
							     ih, node.data() + node.size()));
	}
	// An entry whose address lies before the header is refused.
	bytes node(64, 0);
	EXPECT_FALSE(ntfs_is_index_entry_valid((const INDEX_ENTRY *)node.data(),
					       (const INDEX_HEADER *)(node.data() + 16),
					       node.data() + node.size()));
}

TEST_F(IndexNode, HeaderFieldsAreCheckedAgainstTheNodeSize)
{
	struct Case {
		const char *what;
		uint32_t entries_offset, index_length, allocated_size, size;
		bool is_root, valid;
	} cases[] = {
		{"empty root", 16, 32, 32, 32, true, true},
		{"4096-byte block", 40, 56, 4072, 4072, false, true},
		{"entries inside the header", 8, 32, 32, 32, true, false},
		{"entries offset not a multiple of 8", 20, 40, 40, 40, true, false},
		{"no room for an END entry", 16, 24, 24, 32, true, false},
		{"used part past the value", 16, 48, 48, 40, true, false},
		{"entries after the used part", 48, 32, 32, 64, true, false},
		{"block allocated size past the block", 40, 56, 4080, 4072, false, false},
		{"block used part past its allocated size", 40, 120, 100, 4072, false, false},
		{"node smaller than a header", 16, 16, 16, 8, true, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		bytes h(16, 0);
		put32(h, 0, c.entries_offset);
		put32(h, 4, c.index_length);
		put32(h, 8, c.allocated_size);
		EXPECT_EQ(c.valid, ntfs_index_header_is_valid((const INDEX_HEADER *)h.data(), c.size,
							      c.is_root));
	}
}

TEST_F(IndexNode, SoundNodesLoadEveryEntryInOrder)
{
	bytes root = node_of({name_entry(u"alpha"), name_entry(u"beta"), name_entry(u"gamma"),
			      end_entry()});
	ASSERT_EQ(0, load(root));
	ASSERT_EQ(4u, ctx_.nr_entries);
	EXPECT_EQ((u8 *)ctx_.entries[0], root.data() + 16);
	EXPECT_TRUE(le16_to_cpu(ctx_.entries[3]->flags) & INDEX_ENTRY_END);
	release();

	// A root holding only its END entry loads with one entry.
	bytes empty_root = node_of({end_entry()});
	ASSERT_EQ(0, load(empty_root));
	EXPECT_EQ(1u, ctx_.nr_entries);
	release();

	// An internal node: every entry, END included, carries a child VCN.
	bytes internal = node_of({name_entry(u"m", 64, INDEX_ENTRY_NODE, 0), end_entry(true, 8)},
				 INDEX_NODE);
	ASSERT_EQ(0, load(internal, false));
	EXPECT_EQ(2u, ctx_.nr_entries);
	release();

	// A view index: keys and data (an $O-like index of u32 keys).
	use_view(COLLATION_NTOFS_ULONG);
	bytes view = node_of({view_entry(ulong_key(7), bytes(20, 0xAB)),
			      view_entry(ulong_key(9), bytes(20, 0xCD)), end_entry()});
	ASSERT_EQ(0, load(view));
	EXPECT_EQ(3u, ctx_.nr_entries);
	release();
	EXPECT_FALSE(NVolErrors(vol_.get()));
	EXPECT_TRUE(kt::take_ntfs_log().empty());
}

TEST_F(IndexNode, EmptyLeafBlockIsCorrupt)
{
	bytes leaf = node_of({end_entry()});
	EXPECT_EQ(EIO, load(leaf, false));
	EXPECT_EQ(nullptr, ctx_.entries);
	const auto log = kt::take_ntfs_log();
	EXPECT_TRUE(has_line(log, "ntfs_index_get_entries(): Illegal empty leaf node found in "
				  "index."));
	EXPECT_TRUE(has_line(log, corrupt_line()));
	EXPECT_TRUE(NVolErrors(vol_.get()));
}

// Every kind of damage in a node's entries: EIO, "Run chkdsk.", NVolErrors, nothing left
// allocated, and no panic from the collation the entries would later be compared with.
TEST_F(IndexNode, DamagedEntriesAreCorruptionNeverAPanic)
{
	sk::panic_throws throws;
	struct Case {
		const char *what;
		u32 rule; // 0xFFFF: $I30
		std::vector<Entry> entries;
		uint8_t flags;
		u32 max_entries;
		void (*damage)(bytes &node);
	};
	const auto no_damage = [](bytes &) {};
	const Case cases[] = {
		{"key longer than its entry", 0xFFFF, {name_entry(u"abc"), end_entry()}, 0, 64,
		 [](bytes &n) { put16(n, 16 + 10, 200); }},
		{"entry past the used part", 0xFFFF, {name_entry(u"abc"), end_entry()}, 0, 64,
		 [](bytes &n) { put32(n, 4, 16 + 40); }},
		{"length not a multiple of 8", 0xFFFF, {name_entry(u"abcdef"), end_entry()}, 0, 64,
		 [](bytes &n) { put16(n, 16 + 8, (uint16_t)(n[16 + 8] - 4)); }},
		{"entries offset not a multiple of 8", 0xFFFF, {name_entry(u"abc"), end_entry()}, 0,
		 64, [](bytes &n) { put32(n, 0, 20); }},
		{"more entries than the bound", 0xFFFF,
		 {name_entry(u"a"), name_entry(u"b"), name_entry(u"c"), end_entry()}, 0, 3,
		 no_damage},
		{"file-name key shorter than 66 bytes", 0xFFFF,
		 {Entry::make(bytes(40, 0), {}, 0, 0, 64, false), end_entry()}, 0, 64, no_damage},
		{"name running past its key", 0xFFFF, {name_entry(u"abc"), end_entry()}, 0, 64,
		 [](bytes &n) { n[16 + 16 + offsetof(FILENAME_ATTR, file_name_length)] = 40; }},
		{"file-name key too short under the file-name rule of a view", COLLATION_FILENAME,
		 {view_entry(bytes(8, 0), bytes(4, 0)), end_entry()}, 0, 64, no_damage},
		{"u32 key of 6 bytes", COLLATION_NTOFS_ULONG,
		 {view_entry(bytes(6, 1), bytes(4, 0)), end_entry()}, 0, 64, no_damage},
		{"u32-array key of 10 bytes", COLLATION_NTOFS_ULONGS,
		 {view_entry(bytes(10, 1), bytes(4, 0)), end_entry()}, 0, 64, no_damage},
		{"security hash key of 7 bytes", COLLATION_NTOFS_SECURITY_HASH,
		 {view_entry(bytes(7, 1), bytes(4, 0)), end_entry()}, 0, 64, no_damage},
		{"view data past the entry", COLLATION_NTOFS_ULONG,
		 {view_entry(ulong_key(1), bytes(4, 0)), end_entry()}, 0, 64,
		 [](bytes &n) { put16(n, 16 + 2, 200); }},
		{"view data inside the key", COLLATION_NTOFS_ULONG,
		 {view_entry(ulong_key(1), bytes(4, 0)), end_entry()}, 0, 64,
		 [](bytes &n) { put16(n, 16 + 0, 16); }},
		{"node entry without room for its VCN", 0xFFFF,
		 {name_entry(u"abcdef", 64, INDEX_ENTRY_NODE, 3), end_entry(true, 5)}, INDEX_NODE,
		 64, [](bytes &n) { put16(n, 16 + 10, (uint16_t)(n[16 + 8] - 16 - 4)); }},
		{"END entry with a child but no room for it", 0xFFFF,
		 {name_entry(u"abc", 64, INDEX_ENTRY_NODE, 3), end_entry(true, 5)}, INDEX_NODE, 64,
		 [](bytes &n) {
			 // Cut the END entry to 16 bytes.
			 const size_t end_at = 16 + (n[16 + 8] | n[16 + 9] << 8);
			 put16(n, end_at + 8, 16);
			 put32(n, 4, (uint32_t)(end_at + 16));
		 }},
		{"entry without a child in an internal node", 0xFFFF,
		 {name_entry(u"abc"), end_entry(true, 5)}, INDEX_NODE, 64, no_damage},
		{"no END entry", 0xFFFF, {name_entry(u"abc"), name_entry(u"abd")}, 0, 64,
		 no_damage},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.rule == 0xFFFF)
			use_i30();
		else
			use_view(c.rule);
		ntfs_state_clear(&vol_->state, 1u << NV_Errors);
		bytes node = node_of(c.entries, c.flags);
		c.damage(node);
		// The buffer ends at the used part: reading past it is caught by the sanitizer.
		node.resize(std::min<size_t>(node.size(), le32_to_cpu(*(le32 *)(node.data() + 4))));
		node.shrink_to_fit();
		try {
			EXPECT_EQ(EIO, load(node, true, c.max_entries));
		} catch (const sk::kernel_panic &p) {
			ADD_FAILURE() << "panic: " << p.what();
		}
		EXPECT_EQ(nullptr, ctx_.entries);
		EXPECT_TRUE(NVolErrors(vol_.get()));
		EXPECT_TRUE(has_line(kt::take_ntfs_log(), corrupt_line()));
	}
}

TEST_F(IndexNode, EntryBoundFollowsTheSmallestEntry)
{
	// 4096-byte blocks of file names: (4096 - 56) / 82 + 1.
	EXPECT_EQ(50u, ntfs_index_max_entries(ni_.get(), 56, 0));
	use_view(COLLATION_NTOFS_SID);
	EXPECT_EQ((4096u - 56) / 28 + 1, ntfs_index_max_entries(ni_.get(), 56, 100));
	use_view(COLLATION_NTOFS_ULONG);
	EXPECT_EQ((4096u - 56) / 20 + 1, ntfs_index_max_entries(ni_.get(), 56, 4));
	// Blocks smaller than the MFT record: the root may hold more.
	ni_->block_size = 512;
	vol_->mft_record_size = 4096;
	EXPECT_EQ((4096u - 56 - 24 - 32 - 16) / 20 + 1, ntfs_index_max_entries(ni_.get(), 56, 4));

	// A real 4096-byte block full of the shortest names stays within the bound.
	use_i30();
	ni_->block_size = 4096;
	std::vector<Entry> full;
	size_t used = 16 + 16;
	for (char16_t c = u'a'; used + 88 <= 4096 - 40; c++, used += 88)
		full.push_back(name_entry(std::u16string(1, c)));
	full.push_back(end_entry());
	bytes node = node_of(full);
	EXPECT_EQ(0, load(node, true, ntfs_index_max_entries(ni_.get(), 56, 0)));
	release();
}

// The binary search of one node: the stop position of every kind of key.
TEST_F(IndexNode, SearchOfOneNodeStopsWhereTheKeyBelongs)
{
	use_view(COLLATION_NTOFS_ULONG);
	bytes node = node_of({view_entry(ulong_key(10), bytes(4, 0)),
			      view_entry(ulong_key(20), bytes(4, 0)),
			      view_entry(ulong_key(30), bytes(4, 0)), end_entry()});
	ASSERT_EQ(0, load(node));
	const struct {
		uint32_t key;
		errno_t err;
		u32 pos;
	} cases[] = {{25, ENOENT, 2}, {35, ENOENT, 3}, {5, ENOENT, 0}, {20, 0, 1},
		     {10, 0, 0}, {30, 0, 2}, {15, ENOENT, 1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.key);
		ctx_.is_match = 0;
		bytes k = ulong_key(c.key);
		EXPECT_EQ(c.err, ntfs_index_lookup_in_node(&ctx_, k.data(), 4, k.data(), 4));
		EXPECT_EQ(c.pos, ctx_.entry_nr);
		EXPECT_EQ(ctx_.entries[c.pos], ctx_.entry);
		EXPECT_EQ(c.err == 0, (bool)ctx_.is_match);
	}
	release();

	// A node with only its END entry: position 0, not found.
	bytes empty = node_of({end_entry()});
	ASSERT_EQ(0, load(empty));
	bytes k = ulong_key(1);
	EXPECT_EQ(ENOENT, ntfs_index_lookup_in_node(&ctx_, k.data(), 4, k.data(), 4));
	EXPECT_EQ(0u, ctx_.entry_nr);
	release();
}

TEST_F(IndexNode, FileNameSearchMatchesExactlyOrByCollation)
{
	bytes node = node_of({name_entry(u"Makefile", 70), name_entry(u"readme", 71),
			      name_entry(u"zeta", 72), end_entry()});
	ASSERT_EQ(0, load(node));
	const struct {
		std::u16string name;
		errno_t err;
		u32 pos;
	} cases[] = {
		{u"readme", 0, 1},
		{u"Makefile", 0, 0},
		// Equal ignoring case but not exactly: decided by the case-sensitive tie-break.
		{u"README", ENOENT, 1},
		{u"makefile", ENOENT, 1},
		{u"a", ENOENT, 0},
		{u"zz", ENOENT, 3},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
		bytes key = fn_key(c.name);
		EXPECT_EQ(c.err, ntfs_index_lookup_in_node(&ctx_, key.data() + sizeof(FILENAME_ATTR),
							   2 * (u32)c.name.size(), key.data(),
							   (int)key.size()));
		EXPECT_EQ(c.pos, ctx_.entry_nr);
	}
	release();
}

// An index block as laid out for blocks of size bytes, with an END entry only.
bytes index_block(uint32_t size, int64_t vcn)
{
	bytes b(size, 0);
	memcpy(b.data(), "INDX", 4);
	const uint16_t usa_count = (uint16_t)(size / 512 + 1);
	put16(b, 4, 40);
	put16(b, 6, usa_count);
	put64(b, 16, (uint64_t)vcn);
	const uint32_t entries_offset = (uint32_t)((2 * usa_count + 23) & ~7);
	put32(b, 24, entries_offset);
	put32(b, 28, entries_offset + 16);
	put32(b, 32, size - 24);
	put16(b, 24 + entries_offset + 8, 16);
	put16(b, 24 + entries_offset + 12, INDEX_ENTRY_END);
	return b;
}

// The checks of a child block before its entries are read, each answered with EIO, its line
// and NVolErrors; a block that crosses its page is one of them, never a read past the page.
TEST_F(IndexNode, ChildBlockChecksRefuseDamagedBlocks)
{
	sk::panic_throws throws;
	struct Case {
		const char *what;
		uint32_t block_size;
		uint32_t bofs;      // where the block lies in its page
		int64_t vcn;        // the VCN the parent names
		void (*damage)(bytes &b);
		const char *line;   // "" for a sound block
	};
	const auto none = [](bytes &) {};
	const Case cases[] = {
		{"4096-byte block", 4096, 0, 8, none, ""},
		{"1024-byte block at the end of its page", 1024, 3072, 6, none, ""},
		{"bad magic", 4096, 0, 8, [](bytes &b) { memcpy(b.data(), "BAAD", 4); },
		 "Index record with VCN 0x8 is corrupt.  Inode 0x2a is corrupt.  Run chkdsk."},
		{"other VCN", 4096, 0, 16, none,
		 "Actual VCN (0x8) of index buffer is different from expected VCN (0x10).  Inode "
		 "0x2a is corrupt.  Run chkdsk."},
		{"size differing from the index's", 4096, 0, 8, [](bytes &b) { put32(b, 32, 2024); },
		 "Index buffer (VCN 0x8) of inode 0x2a has a size (2048) differing from the index "
		 "specified size (4096).  Inode is corrupt.  Run chkdsk."},
		{"block crossing its page", 1024, 3584, 7, none,
		 "Index buffer (VCN 0x7) of inode 0x2a crosses the page boundary.  Inode is "
		 "corrupt.  Run chkdsk."},
		{"header past the page", 1024, 4080, 7, none,
		 "Out of bounds check failed.  Inode 0x2a is corrupt.  Run chkdsk."},
		{"used part past the block", 4096, 0, 8, [](bytes &b) { put32(b, 28, 4080); },
		 "Size of index buffer (VCN 0x8) of inode 0x2a exceeds maximum size."},
		{"entries offset not a multiple of 8", 4096, 0, 8, [](bytes &b) { put32(b, 24, 44); },
		 "Corrupt index block header.  Inode 0x2a is corrupt.  Run chkdsk."},
		{"entries after the used part", 4096, 0, 8, [](bytes &b) { put32(b, 24, 400); },
		 "Corrupt index block header.  Inode 0x2a is corrupt.  Run chkdsk."},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ni_->block_size = c.block_size;
		ntfs_state_clear(&vol_->state, 1u << NV_Errors);
		bytes block = index_block(c.block_size, c.vcn == 16 ? 8 : c.vcn);
		c.damage(block);
		// The page ends where the page ends: a read past it is caught by the sanitizer.
		bytes page(4096, 0);
		const size_t n = std::min<size_t>(block.size(), 4096 - c.bofs);
		memcpy(page.data() + c.bofs, block.data(), n);
		errno_t err = 0;
		try {
			err = ntfs_index_block_check(ni_.get(), (const INDEX_BLOCK *)(page.data() + c.bofs),
						     c.vcn, c.bofs);
		} catch (const sk::kernel_panic &p) {
			ADD_FAILURE() << "panic: " << p.what();
		}
		const auto log = kt::take_ntfs_log();
		if (!*c.line) {
			EXPECT_EQ(0, err);
			EXPECT_TRUE(log.empty());
			EXPECT_FALSE(NVolErrors(vol_.get()));
			continue;
		}
		EXPECT_EQ(EIO, err);
		EXPECT_TRUE(NVolErrors(vol_.get()));
		EXPECT_TRUE(has_line(log, std::string("ntfs_index_block_check(): ") + c.line))
			<< (log.empty() ? "(no line)" : log.back());
	}
}

// Contexts of a path: linking below a parent, moving, disconnecting, and releasing the whole
// circle from any of its contexts (the tag's leak check sees anything left).
TEST_F(IndexNode, PathContextsLinkAndReleaseAsACircle)
{
	ntfs_index_context *root = ntfs_index_ctx_get(ni_.get());
	ASSERT_NE(nullptr, root);
	EXPECT_EQ(root, root->up);
	EXPECT_EQ(root, root->down);
	EXPECT_EQ(ni_.get(), root->idx_ni);
	EXPECT_EQ(ni_.get(), root->base_ni);

	ntfs_index_context *mid = ntfs_index_ctx_get(ni_.get());
	ntfs_index_context *leaf = ntfs_index_ctx_get(ni_.get());
	ntfs_index_ctx_move(mid, root);
	ntfs_index_ctx_move(leaf, mid);
	// The root's up is the deepest context; the deepest's down is the root.
	EXPECT_EQ(leaf, root->up);
	EXPECT_EQ(mid, root->down);
	EXPECT_EQ(root, leaf->down);
	EXPECT_EQ(mid, leaf->up);

	// Entry arrays are owned by the contexts and go with them.
	for (ntfs_index_context *c : {root, mid, leaf}) {
		c->max_entries = 8;
		c->entries = (INDEX_ENTRY **)OSMalloc(8 * sizeof(INDEX_ENTRY *), ntfs_malloc_tag);
	}

	ntfs_index_ctx_disconnect_reinit(mid);
	EXPECT_EQ(mid, mid->up);
	EXPECT_EQ(leaf, root->down);
	EXPECT_EQ(root, leaf->up);
	ntfs_index_ctx_put(mid);

	// Released from its deepest context, the whole path goes.
	ntfs_index_ctx_put(leaf);

	// A reused context is alone again and ready for a new look-up.
	ntfs_index_context *c = ntfs_index_ctx_get(ni_.get());
	ntfs_index_context *d = ntfs_index_ctx_get(ni_.get());
	ntfs_index_ctx_move(d, c);
	c->max_entries = 4;
	ntfs_index_ctx_reinit(c, ni_.get());
	EXPECT_EQ(c, c->up);
	EXPECT_EQ(0u, c->max_entries);
	ntfs_index_ctx_put(c);

	// An attribute-kind index inode names its base inode as the holder of the root.
	ntfs_inode base{};
	ni_->base_ni = &base;
	ntfs_state_set(&ni_->state, 1u << NI_Attr);
	c = ntfs_index_ctx_get(ni_.get());
	EXPECT_EQ(&base, c->base_ni);
	ntfs_index_ctx_put(c);
}

// Two contexts in one page: the unlocked one is rebased into the locked one's mapping, every
// stored pointer by the same distance; at the same address nothing changes.
TEST_F(IndexNode, RevalidationRebasesEveryPointerByOneDistance)
{
	bytes page_a(4096, 0), page_b(4096, 0);
	ntfs_index_context a{}, b{};
	ntfs_index_ctx_init(&a, ni_.get());
	ntfs_index_ctx_init(&b, ni_.get());
	a.is_locked = 1;
	a.kaddr = page_a.data();
	b.kaddr = page_b.data();
	b.ia = (INDEX_BLOCK *)(page_b.data() + 1024);
	b.index = &b.ia->index;
	INDEX_ENTRY *slots[3] = {(INDEX_ENTRY *)(page_b.data() + 1088),
				 (INDEX_ENTRY *)(page_b.data() + 1176),
				 (INDEX_ENTRY *)(page_b.data() + 1264)};
	b.entries = slots;
	b.nr_entries = 3;
	b.entry = slots[1];
	ntfs_index_ctx_revalidate(&a, &b);
	EXPECT_EQ(page_a.data(), b.kaddr);
	EXPECT_EQ((u8 *)b.ia, page_a.data() + 1024);
	EXPECT_EQ((u8 *)b.index, page_a.data() + 1024 + 24);
	EXPECT_EQ((u8 *)slots[0], page_a.data() + 1088);
	EXPECT_EQ((u8 *)slots[2], page_a.data() + 1264);
	EXPECT_EQ((u8 *)b.entry, page_a.data() + 1176);
	ntfs_index_ctx_revalidate(&a, &b);
	EXPECT_EQ((u8 *)b.entry, page_a.data() + 1176);
	b.entries = nullptr;

	// Revalidating a root, or into an unlocked context, is a broken invariant.
	sk::panic_throws throws;
	b.is_root = 1;
	EXPECT_THROW(ntfs_index_ctx_revalidate(&a, &b), sk::kernel_panic);
	b.is_root = 0;
	a.is_locked = 0;
	EXPECT_THROW(ntfs_index_ctx_revalidate(&a, &b), sk::kernel_panic);
}

} // namespace
