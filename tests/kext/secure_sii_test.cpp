// Security ids: one node of $Secure's $SII view index on crafted bytes (the last key before
// END, the END entry's child, and the malformed headers and entries that make the walk refuse
// the node), and the test of a volume's default security ids by the kind of file asked for.
#include <gtest/gtest.h>

#include "support/kext_globals.h"
#include "ntfs_index_layout.h"
#include "ntfs_secure.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace {

// Builds a node: the 16-byte index header, then entries of the given keys (each 40 bytes, the
// size Windows gives $SII entries: header, 4-byte key, 20-byte data), then END.
struct NodeSpec {
	std::vector<u32> keys;
	bool node = false;       // entries carry child VCNs
	s64 end_child = 7;       // the END entry's child when node
	std::vector<s64> childs; // children of the other entries (default 100 + i)
};

NodeSpec leaf(std::vector<u32> keys)
{
	NodeSpec s;
	s.keys = std::move(keys);
	return s;
}
NodeSpec branch(std::vector<u32> keys, s64 end_child)
{
	NodeSpec s = leaf(std::move(keys));
	s.node = true;
	s.end_child = end_child;
	return s;
}

void put16(std::vector<u8> &b, size_t at, u16 v) { memcpy(&b[at], &v, 2); }
void put32(std::vector<u8> &b, size_t at, u32 v) { memcpy(&b[at], &v, 4); }
void put64(std::vector<u8> &b, size_t at, u64 v) { memcpy(&b[at], &v, 8); }

// Offset of entry i in a node built by make_node.
size_t entry_at(const NodeSpec &s, size_t i) { return 16 + i * (s.node ? 48 : 40); }

std::vector<u8> make_node(const NodeSpec &s)
{
	const u16 elen = s.node ? 48 : 40;
	const u16 end_len = s.node ? 24 : 16;
	const size_t used = 16 + s.keys.size() * elen + end_len;
	std::vector<u8> b(used + 64, 0);
	put32(b, 0, 16);          // entries_offset
	put32(b, 4, (u32)used);   // index_length
	put32(b, 8, (u32)used);   // allocated_size
	b[12] = s.node ? INDEX_NODE : LEAF_NODE;
	size_t at = 16;
	for (size_t i = 0; i < s.keys.size(); i++) {
		put16(b, at + 0, 20);  // data offset
		put16(b, at + 2, 20);  // data length
		put16(b, at + 8, elen);
		put16(b, at + 10, 4);  // key length
		put16(b, at + 12, s.node ? INDEX_ENTRY_NODE : 0);
		put32(b, at + 16, s.keys[i]);
		if (s.node)
			put64(b, at + elen - 8, (u64)(i < s.childs.size() ? s.childs[i] : 100 + i));
		at += elen;
	}
	put16(b, at + 8, end_len);
	put16(b, at + 12, (u16)(INDEX_ENTRY_END | (s.node ? INDEX_ENTRY_NODE : 0)));
	if (s.node)
		put64(b, at + 16, (u64)s.end_child);
	return b;
}

struct Result {
	errno_t err;
	u32 last_key = 0xDEAD;
	bool has_key = false, has_child = false;
	VCN child = -99;
};

Result scan(const std::vector<u8> &b, u32 avail)
{
	Result r;
	r.err = ntfs_sii_node_scan((const INDEX_HEADER *)b.data(), avail, &r.last_key, &r.has_key,
				   &r.has_child, &r.child);
	return r;
}
Result scan(const std::vector<u8> &b) { return scan(b, (u32)b.size()); }

TEST(SiiNode, TheLastKeyBeforeEndAndTheEndEntrysChild)
{
	Result r = scan(make_node(leaf({})));
	EXPECT_EQ(0, r.err);
	EXPECT_FALSE(r.has_key); // an empty index: the caller hands out 256
	EXPECT_FALSE(r.has_child);
	EXPECT_EQ(0xDEADu, r.last_key);

	r = scan(make_node(leaf({0x100, 0x101, 0x102, 0x105})));
	EXPECT_EQ(0, r.err);
	EXPECT_TRUE(r.has_key);
	EXPECT_EQ(0x105u, r.last_key);
	EXPECT_FALSE(r.has_child);

	NodeSpec s = branch({0x100, 0x200}, 3);
	r = scan(make_node(s));
	EXPECT_EQ(0, r.err);
	EXPECT_EQ(0x200u, r.last_key);
	EXPECT_TRUE(r.has_child);
	EXPECT_EQ(3, r.child);

	// An END entry whose child VCN is negative is handed back as it is: the caller refuses it.
	s.end_child = -1;
	r = scan(make_node(s));
	EXPECT_EQ(0, r.err);
	EXPECT_TRUE(r.has_child);
	EXPECT_EQ(-1, r.child);

	// A node without keys keeps the caller's last key from the levels above.
	NodeSpec inner = branch({}, 9);
	Result kept;
	kept.last_key = 0x300;
	kept.has_key = true;
	std::vector<u8> b = make_node(inner);
	kept.err = ntfs_sii_node_scan((const INDEX_HEADER *)b.data(), (u32)b.size(),
				      &kept.last_key, &kept.has_key, &kept.has_child, &kept.child);
	EXPECT_EQ(0, kept.err);
	EXPECT_EQ(0x300u, kept.last_key);
	EXPECT_EQ(9, kept.child);
}

TEST(SiiNode, MalformedHeadersAndEntriesAreRefused)
{
	struct Case {
		const char *what;
		NodeSpec spec;
		std::function<void(std::vector<u8> &, const NodeSpec &)> damage;
		int avail_cut; // bytes taken off what the node may use (-1: cut to 15)
	};
	const Case cases[] = {
		{"index length past the node", leaf({0x100}),
		 [](std::vector<u8> &b, const NodeSpec &) { put32(b, 4, 4096); }, 0},
		{"entries inside the header", leaf({0x100}),
		 [](std::vector<u8> &b, const NodeSpec &) { put32(b, 0, 8); }, 0},
		{"entries past the used part", leaf({0x100}),
		 [](std::vector<u8> &b, const NodeSpec &) { put32(b, 0, 0xFFFFFFF0); }, 0},
		{"no room for the header", leaf({}), nullptr, -1},
		{"entry length not a multiple of 8", leaf({0x100}),
		 [](std::vector<u8> &b, const NodeSpec &s) { put16(b, entry_at(s, 0) + 8, 36); }, 0},
		{"entry length 0", leaf({0x100}),
		 [](std::vector<u8> &b, const NodeSpec &s) { put16(b, entry_at(s, 0) + 8, 0); }, 0},
		{"entry past the used part", leaf({0x100}),
		 [](std::vector<u8> &b, const NodeSpec &s) { put16(b, entry_at(s, 0) + 8, 4000); }, 0},
		{"key shorter than a security id", leaf({0x100}),
		 [](std::vector<u8> &b, const NodeSpec &s) { put16(b, entry_at(s, 0) + 10, 2); }, 0},
		{"key over the data", leaf({0x100}),
		 [](std::vector<u8> &b, const NodeSpec &s) { put16(b, entry_at(s, 0) + 10, 8); }, 0},
		{"data past the entry", leaf({0x100}),
		 [](std::vector<u8> &b, const NodeSpec &s) { put16(b, entry_at(s, 0) + 2, 24); }, 0},
		{"node entry without room for its VCN", leaf({0x100}),
		 [](std::vector<u8> &b, const NodeSpec &s) {
			 put16(b, entry_at(s, 0) + 12, INDEX_ENTRY_NODE);
			 put16(b, entry_at(s, 0) + 2, 20);
		 }, 0},
		{"END node entry without room for its VCN", leaf({}),
		 [](std::vector<u8> &b, const NodeSpec &s) {
			 put16(b, entry_at(s, 0) + 12, INDEX_ENTRY_END | INDEX_ENTRY_NODE);
		 }, 0},
		{"no END entry", leaf({0x100, 0x101}),
		 [](std::vector<u8> &b, const NodeSpec &s) {
			 // The used part ends where END would begin.
			 put32(b, 4, (u32)entry_at(s, 2));
		 }, 0},
		{"the node cut short of its used part", leaf({0x100, 0x101}), nullptr, 70},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<u8> b = make_node(c.spec);
		if (c.damage)
			c.damage(b, c.spec);
		const u32 used = 16 + (u32)c.spec.keys.size() * 40 + 16;
		u32 avail = (u32)b.size();
		if (c.avail_cut < 0)
			avail = 15;
		else if (c.avail_cut)
			avail = used - 8;
		EXPECT_EQ(EIO, scan(b, avail).err);
	}
}

// Nothing in the system assigns default security ids, so a volume has none and every kind is
// refused; an id of the kind asked for (directories for VDIR, files for the rest) is accepted.
TEST(DefaultSecurityId, OnlyAnIdOfTheKindAskedForIsAccepted)
{
	kt::KextGlobals globals("com.tevrin.filesystems.ntfs.secureid");
	ntfs_volume vol;
	ntfs_volume_template_init(&vol, nullptr, 0, nullptr);
	struct vnode_attr dir{}, file{}, link{};
	dir.va_type = VDIR;
	file.va_type = VREG;
	link.va_type = VLNK;
	EXPECT_EQ(ENOTSUP, ntfs_default_security_id_init(&vol, &dir));
	EXPECT_EQ(ENOTSUP, ntfs_default_security_id_init(&vol, &file));
	vol.default_dir_security_id = 0x101;
	EXPECT_EQ(0, ntfs_default_security_id_init(&vol, &dir));
	EXPECT_EQ(ENOTSUP, ntfs_default_security_id_init(&vol, &file));
	EXPECT_EQ(ENOTSUP, ntfs_default_security_id_init(&vol, &link));
	vol.default_dir_security_id = 0;
	vol.default_file_security_id = 0x102;
	EXPECT_EQ(ENOTSUP, ntfs_default_security_id_init(&vol, &dir));
	EXPECT_EQ(0, ntfs_default_security_id_init(&vol, &file));
	EXPECT_EQ(0, ntfs_default_security_id_init(&vol, &link));
	ntfs_volume_locks_destroy(&vol);
}

} // namespace
