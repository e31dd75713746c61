// Damaged index blocks of a real directory (populated.img's 3000-entry directory, changed on a
// private copy with the block's fixups stamped again, as a writer would have left it): the
// directory look-up and the index look-up both answer EIO with their lines and "Run chkdsk."
// where the text has it, mark the volume as having errors, and the volume still unmounts clean
// of allocations. Names in undamaged blocks are still found.
#include "boot_harness.h"

#include "support/mount_harness.h"
#include "support/rawvol.h"

#include "ntfs_dir.h"
#include "ntfs_index.h"
#include "ntfs_inode.h"

#include "sk/kextload.h"

#include <fstream>
#include <functional>

namespace {

using bytes = std::vector<uint8_t>;

uint16_t g16(const bytes &b, size_t o) { return (uint16_t)(b[o] | b[o + 1] << 8); }
uint32_t g32(const bytes &b, size_t o) { return g16(b, o) | (uint32_t)g16(b, o + 2) << 16; }
void p16(bytes &b, size_t o, uint16_t v)
{
	b[o] = (uint8_t)v;
	b[o + 1] = (uint8_t)(v >> 8);
}
void p64(bytes &b, size_t o, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		b[o + i] = (uint8_t)(v >> (8 * i));
}

// The index blocks of one directory of an image, in the clear, with where each lies on disk.
struct DirBlocks {
	std::string img;
	uint64_t rec = 0;
	uint32_t block_size = 0;
	uint32_t vcn_unit = 0;         // bytes per index VCN
	std::vector<bytes> blocks;     // by block number; empty for a block not in use
	std::vector<uint64_t> offsets; // image offset of each block

	DirBlocks(const std::string &image, const std::string &path) : img(image)
	{
		std::string out;
		EXPECT_EQ(0, kt::run("ifind -n " + kt::shq(path) + " " + kt::shq(img), &out));
		rec = std::stoull(out);
		kt::RawVolume rv(img);
		block_size = rv.index_block_size;
		vcn_unit = block_size < rv.cluster_size ? 512 : rv.cluster_size;
		const kt::RawAttr a = rv.find_attr(rec, 0xA0, u"$I30");
		const bytes alloc = rv.attr_value(rec, 0xA0, u"$I30");
		for (uint64_t off = 0; off + block_size <= alloc.size(); off += block_size) {
			bytes b(alloc.begin() + (long)off, alloc.begin() + (long)(off + block_size));
			if (memcmp(b.data(), "INDX", 4) || !kt::RawVolume::unfix(b))
				b.clear();
			blocks.push_back(b);
			// The block's place on disk through the runs (a block never straddles a
			// run: it is a cluster or lies inside one).
			const int64_t vcn = (int64_t)(off / rv.cluster_size);
			uint64_t where = 0;
			for (const kt::RawRun &r : a.runs)
				if (vcn >= r.vcn && vcn < r.vcn + r.length)
					where = (uint64_t)(r.lcn + (vcn - r.vcn)) * rv.cluster_size +
						off % rv.cluster_size;
			offsets.push_back(where);
		}
	}
	bool is_leaf(size_t k) const { return !(blocks[k][24 + 12] & 1); }
	// The block number that the child VCN of the entry at offset at of block k names.
	size_t child_of(size_t k, size_t at) const
	{
		const bytes &b = blocks[k];
		return (size_t)((uint64_t)g32(b, at + g16(b, at + 8) - 8) * vcn_unit / block_size);
	}
	// Offset in the block of its entry number n.
	size_t entry(size_t k, size_t n) const
	{
		const bytes &b = blocks[k];
		size_t at = 24 + g32(b, 24);
		for (size_t i = 0; i < n; i++)
			at += g16(b, at + 8);
		return at;
	}
	std::string name_at(size_t k, size_t at) const
	{
		const bytes &b = blocks[k];
		std::string s;
		for (unsigned i = 0; i < b[at + 16 + 64]; i++)
			s += (char)b[at + 16 + 66 + 2 * i]; // the names of this directory are ASCII
		return s;
	}
	// Writes block k back, its fixups stamped again with its own update sequence number.
	void write(size_t k, bytes clear) const
	{
		const uint16_t usa = g16(clear, 4), count = g16(clear, 6);
		const uint16_t usn = g16(clear, usa);
		for (uint16_t i = 1; i < count; i++) {
			const size_t tail = (size_t)i * 512 - 2;
			p16(clear, usa + 2 * i, g16(clear, tail));
			p16(clear, tail, usn);
		}
		boot_test::patch(img, offsets[k], clear.data(), clear.size());
	}
};

class IndexDamage : public ::testing::Test {
protected:
	void TearDown() override
	{
		EXPECT_EQ(0, module_.extra_allocations());
		EXPECT_EQ(0, sk_kext_retain_count(sk_kext_find(NTFS_KEXT_ID)));
	}

	struct Result {
		errno_t dir_err = -1, index_err = -1;
		bool errors = false;
		std::vector<std::string> log;
		errno_t other_err = -1; // a name of an undamaged part
	};

	// Mounts img read-only and looks name up both ways, then other.
	Result look_up(const std::string &img, uint64_t rec, const std::string &name,
		       const std::string &other)
	{
		Result r;
		kt::VolumeMount m(img, kt::MountSpec::ro());
		EXPECT_EQ(0, m.err) << ::testing::PrintToString(m.log);
		if (m.err)
			return r;
		kt::take_ntfs_log();
		ntfs_inode *dir = nullptr;
		EXPECT_EQ(0, ntfs_inode_get(m.vol, rec, false, LCK_RW_TYPE_SHARED, &dir, nullptr,
					    nullptr));
		if (!dir)
			return r;
		std::vector<ntfschar> u;
		for (char c : name)
			u.push_back(cpu_to_le16((u16)c));
		MFT_REF mref = 0;
		ntfs_found_name *fn = nullptr;
		r.dir_err = ntfs_lookup_inode_by_name(dir, u.data(), (u32)u.size(), &mref, &fn);
		EXPECT_EQ(nullptr, fn);

		ntfs_inode *idx = nullptr;
		EXPECT_EQ(0, ntfs_index_inode_get(dir, I30, I30_LEN, false, &idx));
		if (idx) {
			bytes key(66 + 2 * u.size(), 0);
			key[64] = (uint8_t)u.size();
			memcpy(key.data() + 66, u.data(), 2 * u.size());
			lck_rw_lock_shared(&idx->lock);
			ntfs_index_context *ictx = ntfs_index_ctx_get(idx);
			r.index_err = ntfs_index_lookup(key.data(), (int)key.size(), &ictx);
			ntfs_index_ctx_put(ictx);
			lck_rw_unlock_shared(&idx->lock);
			vnode_put(idx->vn);
		}
		u.clear();
		for (char c : other)
			u.push_back(cpu_to_le16((u16)c));
		r.other_err = ntfs_lookup_inode_by_name(dir, u.data(), (u32)u.size(), &mref, &fn);
		EXPECT_EQ(nullptr, fn);
		lck_rw_unlock_shared(&dir->lock);
		vnode_put(dir->vn);
		r.errors = NVolErrors(m.vol);
		r.log = kt::take_ntfs_log();
		return r;
	}

	static bool has(const std::vector<std::string> &log, const std::string &text)
	{
		for (const std::string &l : log)
			if (l.find(text) != std::string::npos)
				return true;
		return false;
	}

	kt::KelvraModule module_;
};

TEST_F(IndexDamage, DamagedBlocksAreCorruptionForBothLookUps)
{
	const std::string pristine = kt::fixture("populated.img");
	DirBlocks probe(pristine, "/dir_3000");
	ASSERT_EQ(4096u, probe.block_size);
	// An internal block, the leaf its first entry leads to, and another leaf.
	size_t internal = 0, leaf = 0, other_leaf = 0;
	bool have_internal = false;
	for (size_t k = 0; k < probe.blocks.size() && !have_internal; k++) {
		if (probe.blocks[k].empty() || probe.is_leaf(k))
			continue;
		const size_t child = probe.child_of(k, probe.entry(k, 0));
		if (child < probe.blocks.size() && !probe.blocks[child].empty() &&
		    probe.is_leaf(child)) {
			internal = k;
			leaf = child;
			have_internal = true;
		}
	}
	ASSERT_TRUE(have_internal);
	for (size_t k = 0; k < probe.blocks.size(); k++)
		if (k != leaf && !probe.blocks[k].empty() && probe.is_leaf(k))
			other_leaf = k;
	ASSERT_NE(leaf, other_leaf);
	const std::string name = probe.name_at(leaf, probe.entry(leaf, 1));
	const std::string other = probe.name_at(other_leaf, probe.entry(other_leaf, 0));
	const std::string dir_no = [&] {
		char b[32];
		snprintf(b, sizeof(b), "0x%llx", (unsigned long long)probe.rec);
		return std::string(b);
	}();

	struct Case {
		const char *what;
		bool in_internal; // damage the internal block (else the leaf)
		std::function<void(const DirBlocks &, size_t, bytes &)> damage;
		std::string dir_line, index_line;
		bool other_found; // the undamaged leaf is still reached
	};
	const Case cases[] = {
		{"block naming another VCN", false,
		 [](const DirBlocks &, size_t, bytes &b) { b[16] ^= 0x40; },
		 "of index buffer is different from expected VCN", "of index buffer is different "
		 "from expected VCN", true},
		{"entry length not a multiple of 8", false,
		 [](const DirBlocks &d, size_t k, bytes &b) {
			 const size_t at = d.entry(k, 0);
			 p16(b, at + 8, (uint16_t)(g16(b, at + 8) + 4));
		 },
		 "Index entry out of bounds in directory inode " + dir_no + ".",
		 "Corrupt index in inode " + dir_no + ".  Run chkdsk.", true},
		{"name running past its key", false,
		 [](const DirBlocks &d, size_t k, bytes &b) { b[d.entry(k, 0) + 16 + 64] = 255; },
		 "Index entry out of bounds in directory inode " + dir_no + ".",
		 "Corrupt index in inode " + dir_no + ".  Run chkdsk.", true},
		{"key shorter than a file name", false,
		 [](const DirBlocks &d, size_t k, bytes &b) { p16(b, d.entry(k, 0) + 10, 40); },
		 "Index entry out of bounds in directory inode " + dir_no + ".",
		 "Corrupt index in inode " + dir_no + ".  Run chkdsk.", true},
		{"entries offset not a multiple of 8", false,
		 [](const DirBlocks &, size_t, bytes &b) { b[24] += 4; },
		 "Index entry out of bounds in directory inode " + dir_no + ".",
		 "Corrupt index block header.  Inode " + dir_no + " is corrupt.  Run chkdsk.", true},
		{"used part past the block", false,
		 [](const DirBlocks &, size_t, bytes &b) { p16(b, 28, 4090); },
		 "exceeds maximum size.", "exceeds maximum size.", true},
		{"every child pointing back at its own block", true,
		 [](const DirBlocks &d, size_t k, bytes &b) {
			 const int64_t self = (int64_t)(b[16] | b[17] << 8 | b[18] << 16);
			 const uint32_t used = 24 + g32(b, 28);
			 for (size_t at = d.entry(k, 0); at < used; at += g16(b, at + 8)) {
				 p64(b, at + g16(b, at + 8) - 8, (uint64_t)self);
				 if (g16(b, at + 12) & 2)
					 break;
			 }
		 },
		 "Out of bounds check failed.  Corrupt directory inode " + dir_no,
		 "Out of bounds check failed.  Inode " + dir_no + " is corrupt.  Run chkdsk.", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string img = kt::fixture_copy("populated.img");
		DirBlocks d(img, "/dir_3000");
		const size_t k = c.in_internal ? internal : leaf;
		bytes b = d.blocks[k];
		c.damage(d, k, b);
		d.write(k, b);
		// Names of the damaged leaf are looked up; for a looping internal block any name
		// below it loops, the other leaf's too when it hangs there.
		const Result r = look_up(img, d.rec, name, other);
		EXPECT_EQ(EIO, r.dir_err);
		EXPECT_EQ(EIO, r.index_err);
		EXPECT_TRUE(r.errors);
		EXPECT_TRUE(has(r.log, "ntfs_lookup_inode_by_name(): ")) << ::testing::PrintToString(r.log);
		EXPECT_TRUE(has(r.log, c.dir_line)) << ::testing::PrintToString(r.log);
		EXPECT_TRUE(has(r.log, c.index_line)) << ::testing::PrintToString(r.log);
		EXPECT_TRUE(has(r.log, "ntfs_index_lookup(): Failed (error 5)."));
		if (c.other_found) {
			EXPECT_EQ(0, r.other_err);
		}
	}
}

// Index blocks smaller than a cluster lie at 512-byte steps of their VCN: a child VCN that puts
// a block across the end of its page is EIO for both look-ups, never a read past the page. (On
// a real volume the bytes there are the middle of another block, so the magic refuses it first;
// the page-crossing check itself is tested on crafted blocks.)
TEST_F(IndexDamage, BlockCrossingItsPageIsCorruption)
{
	const std::string img = kt::make_volume("64M", {"-c", "8192"});
	ASSERT_FALSE(img.empty());
	kt::with_ntfs3g(img, "mkdir \"$mnt/d\"; for i in $(seq 1 800); do : > "
			 "\"$mnt/d/entry_name_$i\"; done");
	DirBlocks d(img, "/d");
	ASSERT_EQ(512u, d.vcn_unit);
	// An internal block and the leaf its first entry leads to.
	size_t internal = d.blocks.size(), leaf = 0;
	for (size_t k = 0; k < d.blocks.size() && internal == d.blocks.size(); k++) {
		if (d.blocks[k].empty() || d.is_leaf(k))
			continue;
		const size_t child = d.child_of(k, d.entry(k, 0));
		if (child < d.blocks.size() && !d.blocks[child].empty() && d.is_leaf(child)) {
			internal = k;
			leaf = child;
		}
	}
	ASSERT_LT(internal, d.blocks.size()) << "no internal block";
	const std::string name = d.name_at(leaf, d.entry(leaf, 0));
	// The child VCN moved by one unit: the block starts 512 bytes into its page.
	bytes b = d.blocks[internal];
	const size_t at = d.entry(internal, 0);
	const size_t vcn_at = at + g16(b, at + 8) - 8;
	const uint64_t vcn = g32(b, vcn_at) + 1;
	p64(b, vcn_at, vcn);
	d.write(internal, b);
	const Result r = look_up(img, d.rec, name, "");
	EXPECT_EQ(EIO, r.dir_err);
	EXPECT_EQ(EIO, r.index_err);
	EXPECT_TRUE(r.errors);
	char vcn_text[32];
	snprintf(vcn_text, sizeof(vcn_text), "0x%llx", (unsigned long long)vcn);
	EXPECT_TRUE(has(r.log, std::string("ntfs_lookup_inode_by_name(): Directory index record "
					   "with VCN ") + vcn_text + " is corrupt."))
		<< ::testing::PrintToString(r.log);
	EXPECT_TRUE(has(r.log, std::string("Index record with VCN ") + vcn_text + " is corrupt."));
}

} // namespace
