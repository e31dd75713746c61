// Directory listing on populated.img mounted through the stand-in: every name once in index
// order (as ntfsls lists it), resumption from many positions with small buffers, "." and "..",
// system files hidden, DOS names left out, names decomposed, and the edge offsets and sizes.
#include "support/fixtures.h"
#include "support/mount_harness.h"

#include "kpi/kauth.h"
#include "kpi/uio.h"
#include "kpi/vnode.h"
#include "kpi/vnode_if.h"

#include "ntfs_dir.h"
#include "ntfs_inode.h"
#include "ntfs_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct dent {
	uint32_t ino;
	uint8_t type;
	std::string name;
};

struct listing {
	int err = 0;
	int eof = 0;
	int count = 0;
	off_t next = 0;
	std::vector<dent> ents;
};

// One readdir call at offset off into a buffer of size bytes.
listing read_dir(vnode_t vn, off_t off, size_t size, int flags = 0)
{
	listing l;
	std::vector<uint8_t> buf(size + 1, 0xEE);
	uio_t uio = uio_create(1, off, UIO_SYSSPACE, UIO_READ);
	uio_addiov(uio, (user_addr_t)(uintptr_t)buf.data(), size);
	l.err = VNOP_READDIR(vn, uio, flags, &l.eof, &l.count, vfs_context_kernel());
	l.next = uio_offset(uio);
	const size_t used = size - (size_t)uio_resid(uio);
	uio_free(uio);
	EXPECT_EQ(0xEE, buf[size]) << "nothing written past the buffer";
	size_t p = 0;
	while (p + 8 <= used) {
		dent d;
		std::memcpy(&d.ino, &buf[p], 4);
		uint16_t reclen;
		std::memcpy(&reclen, &buf[p + 4], 2);
		d.type = buf[p + 6];
		const uint8_t namlen = buf[p + 7];
		EXPECT_EQ(0u, reclen % 4);
		EXPECT_EQ((8u + namlen + 1 + 3) & ~3u, reclen);
		EXPECT_LE(p + reclen, used);
		d.name.assign((const char *)&buf[p + 8], namlen);
		for (size_t i = p + 8 + namlen; i < p + reclen; i++)
			EXPECT_EQ(0, buf[i]) << "padding after " << d.name;
		l.ents.push_back(d);
		p += reclen;
	}
	EXPECT_EQ(used, p);
	EXPECT_EQ((size_t)l.count, l.ents.size());
	return l;
}

// The whole listing from offset 0 with buffers of size bytes.
std::vector<dent> read_all(vnode_t vn, size_t size, int *calls = nullptr)
{
	std::vector<dent> all;
	off_t off = 0;
	for (int n = 0; n < 100000; n++) {
		listing l = read_dir(vn, off, size);
		EXPECT_EQ(0, l.err) << "at offset " << off;
		if (l.err)
			break;
		all.insert(all.end(), l.ents.begin(), l.ents.end());
		off = l.next;
		if (calls)
			(*calls)++;
		if (l.eof) {
			EXPECT_EQ((off_t)NTFS_DIRPOS_EOF, l.next);
			break;
		}
		EXPECT_GT(l.count, 0) << "progress at offset " << off;
	}
	return all;
}

// ASCII names in the order of the index's collation (upper-cased comparison). ntfsls lists the
// root node's names before those of the index blocks, so its own order is not the index order.
std::vector<std::string> collated(std::vector<std::string> v)
{
	auto up = [](std::string s) {
		for (char &c : s)
			if (c >= 'a' && c <= 'z')
				c = (char)(c - 'a' + 'A');
		return s;
	};
	std::stable_sort(v.begin(), v.end(),
			 [&](const std::string &a, const std::string &b) { return up(a) < up(b); });
	return v;
}

// Names as ntfsls lists the directory (the first line is "."), decomposed.
std::vector<std::string> ntfsls(const std::string &img, const std::string &path)
{
	std::string out;
	EXPECT_EQ(0, kt::run("ntfsls -p " + kt::shq(path) + " " + kt::shq(img) +
				     " | python3 -c 'import sys,unicodedata;"
				     "[print(unicodedata.normalize(\"NFD\",l.rstrip(\"\\n\"))) for l in sys.stdin]'",
			     &out));
	std::vector<std::string> names;
	std::istringstream in(out);
	std::string line;
	while (std::getline(in, line))
		if (line != ".")
			names.push_back(line);
	return names;
}

std::vector<std::string> names_of(const std::vector<dent> &ents)
{
	std::vector<std::string> v;
	for (const dent &d : ents)
		if (d.name != "." && d.name != "..")
			v.push_back(d.name);
	return v;
}

class Readdir : public kt::MountedFixtureTest {
protected:
	vnode_t dir(uint64_t mft_no) { return inode_vnode(mft_no); }
};

TEST_F(Readdir, TheBigDirectoryListsEveryNameOnceInIndexOrder)
{
	vnode_t vn = dir(160);
	ASSERT_TRUE(vn);
	std::vector<std::string> want = collated(ntfsls(img_, "/dir_3000"));
	ASSERT_EQ(3000u, want.size());
	int calls = 0;
	std::vector<dent> all = read_all(vn, 65536, &calls);
	ASSERT_GE(all.size(), 2u);
	EXPECT_EQ(".", all[0].name);
	EXPECT_EQ(160u, all[0].ino);
	EXPECT_EQ("..", all[1].name);
	EXPECT_EQ(2u, all[1].ino) << "a child of the root names the root 2";
	EXPECT_EQ(4, all[0].type);
	EXPECT_EQ(4, all[1].type);
	EXPECT_EQ(want, names_of(all));
	for (size_t i = 2; i < all.size(); i++)
		EXPECT_GE(all[i].ino, 16u);
	// Small buffers: every resumption continues exactly after the last name returned.
	for (size_t size : {40u, 100u, 333u, 4096u}) {
		SCOPED_TRACE(size);
		int n = 0;
		std::vector<dent> again = read_all(vn, size, &n);
		EXPECT_EQ(want, names_of(again));
		EXPECT_GT(n, 1);
	}
}

TEST_F(Readdir, ResumesFromPlainPositionsWithoutHints)
{
	vnode_t vn = dir(160);
	ASSERT_TRUE(vn);
	std::vector<std::string> want = collated(ntfsls(img_, "/dir_3000"));
	ASSERT_EQ(3000u, want.size());
	// A position without a tag is the (n - 2)-th entry of the index.
	for (uint32_t pos : {2u, 3u, 17u, 500u, 1234u, 2995u, 3001u}) {
		SCOPED_TRACE(pos);
		listing l = read_dir(vn, pos, 200);
		ASSERT_EQ(0, l.err);
		ASSERT_FALSE(l.ents.empty());
		EXPECT_EQ(want[pos - 2], l.ents[0].name);
		if (pos == 3001u) {
			EXPECT_EQ(1, l.eof);
			EXPECT_EQ((off_t)NTFS_DIRPOS_EOF, l.next);
		} else {
			EXPECT_EQ(0, l.eof);
			EXPECT_EQ(pos + l.ents.size(), (uint32_t)l.next & NTFS_DIRPOS_MASK);
			EXPECT_NE(0u, (uint32_t)l.next & NTFS_DIRTAG_MASK) << "a hint was left";
		}
	}
	listing past = read_dir(vn, 3002, 200);
	EXPECT_EQ(0, past.err);
	EXPECT_EQ(1, past.eof);
	EXPECT_TRUE(past.ents.empty());
}

TEST_F(Readdir, EdgeOffsetsAndBufferSizes)
{
	vnode_t vn = dir(160);
	ASSERT_TRUE(vn);
	listing eof = read_dir(vn, NTFS_DIRPOS_EOF, 4096);
	EXPECT_EQ(0, eof.err);
	EXPECT_EQ(1, eof.eof);
	EXPECT_TRUE(eof.ents.empty());
	EXPECT_EQ(EINVAL, read_dir(vn, 0, 11).err);
	listing dot = read_dir(vn, 0, 12);
	ASSERT_EQ(0, dot.err);
	ASSERT_EQ(1u, dot.ents.size());
	EXPECT_EQ(".", dot.ents[0].name);
	listing dotdot = read_dir(vn, dot.next, 12);
	ASSERT_EQ(0, dotdot.err);
	ASSERT_EQ(1u, dotdot.ents.size());
	EXPECT_EQ("..", dotdot.ents[0].name);
	// The first name (entry_000000_) needs a 24-byte record.
	EXPECT_EQ(EINVAL, read_dir(vn, dotdot.next, 16).err);
	EXPECT_EQ(ENOTSUP, read_dir(vn, 0, 4096, VNODE_READDIR_EXTENDED).err);
}

TEST_F(Readdir, RootHidesSystemFilesAndNamesItsOwnParent)
{
	vnode_t vn = m_->vol->root_ni->vn;
	std::vector<dent> all = read_all(vn, 1000);
	ASSERT_GE(all.size(), 2u);
	EXPECT_EQ(".", all[0].name);
	EXPECT_EQ(2u, all[0].ino);
	EXPECT_EQ("..", all[1].name);
	EXPECT_EQ(1u, all[1].ino);
	EXPECT_EQ(collated(ntfsls(img_, "/")), names_of(all));
	for (const dent &d : all)
		EXPECT_NE('$', d.name[0]) << d.name;
	// Types: directories DT_DIR, small files unknown, big files DT_REG.
	for (const dent &d : all) {
		if (d.name == "dir_3000" || d.name == "names") {
			EXPECT_EQ(4, d.type) << d.name;
		}
		if (d.name == "size_100.bin") {
			EXPECT_EQ(0, d.type) << d.name;
		}
		if (d.name == "size_65536.bin") {
			EXPECT_EQ(8, d.type) << d.name;
		}
	}
}

TEST_F(Readdir, UnicodeNamesAreDecomposedAndDosNamesLeftOut)
{
	vnode_t vn = dir(75);
	ASSERT_TRUE(vn);
	std::vector<dent> all = read_all(vn, 300);
	std::vector<std::string> want = ntfsls(img_, "/names"), got = names_of(all);
	ASSERT_FALSE(want.empty());
	std::sort(want.begin(), want.end());
	std::sort(got.begin(), got.end());
	EXPECT_EQ(want, got);
	std::set<uint32_t> seen;
	for (const dent &d : all)
		if (d.name != "." && d.name != "..") {
			EXPECT_TRUE(seen.insert(d.ino).second) << "one name per file: " << d.name;
		}
}

// Many listings of one directory at once: at most 32 hints, the least recently used recycled;
// a listing whose hint was recycled resumes by its position; tags cycle 1 to 62.
TEST_F(Readdir, HintsAreBoundedAndRecycledListingsResumeByPosition)
{
	vnode_t vn = dir(160);
	ASSERT_TRUE(vn);
	std::vector<std::string> want = collated(ntfsls(img_, "/dir_3000"));
	ASSERT_EQ(3000u, want.size());
	std::vector<off_t> offs(40, 0);
	std::vector<std::vector<dent>> got(40);
	bool more = true;
	std::set<uint32_t> tags;
	for (int round = 0; more && round < 1000; round++) {
		more = false;
		for (size_t i = 0; i < offs.size(); i++) {
			if (offs[i] == (off_t)NTFS_DIRPOS_EOF)
				continue;
			listing l = read_dir(vn, offs[i], 2000 + 40 * i);
			ASSERT_EQ(0, l.err);
			got[i].insert(got[i].end(), l.ents.begin(), l.ents.end());
			offs[i] = l.next;
			if (!l.eof) {
				more = true;
				const uint32_t tag = (uint32_t)l.next >> NTFS_DIRTAG_SHIFT;
				EXPECT_GE(tag, 1u);
				EXPECT_LE(tag, 62u);
				tags.insert(tag);
			}
		}
	}
	for (size_t i = 0; i < offs.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(want, names_of(got[i]));
	}
	// New listings each get the next tag, 1 to 62 and round again.
	uint32_t prev = 0;
	for (int i = 0; i < 130; i++) {
		listing l = read_dir(vn, 0, 100);
		ASSERT_EQ(0, l.err);
		const uint32_t tag = (uint32_t)l.next >> NTFS_DIRTAG_SHIFT;
		ASSERT_GE(tag, 1u);
		ASSERT_LE(tag, 62u);
		if (prev) {
			EXPECT_EQ(prev == 62 ? 1u : prev + 1, tag);
		}
		prev = tag;
		tags.insert(tag);
	}
	EXPECT_EQ(62u, tags.size()) << "every tag from 1 to 62 was handed out";
	ntfs_inode *idx_ni = nullptr;
	ASSERT_EQ(0, ntfs_index_inode_get(NTFS_I(vn), I30, 4, false, &idx_ni));
	lck_rw_lock_exclusive(&idx_ni->lock);
	EXPECT_LE(idx_ni->nr_dirhints, NTFS_MAX_DIRHINTS);
	lck_rw_unlock_exclusive(&idx_ni->lock);
	vnode_put(idx_ni->vn);
}

// The hint list itself: a tagged offset finds its hint, a 33rd hint recycles the oldest, stale
// hints go at a close while fresh ones stay.
TEST_F(Readdir, HintListKeepsMostRecentlyUsedFirst)
{
	vnode_t vn = dir(160);
	ASSERT_TRUE(vn);
	ntfs_inode *idx_ni = nullptr;
	ASSERT_EQ(0, ntfs_index_inode_get(NTFS_I(vn), I30, 4, false, &idx_ni));
	lck_rw_lock_exclusive(&idx_ni->lock);
	std::vector<ntfs_dirhint *> hs;
	for (uint32_t i = 0; i < NTFS_MAX_DIRHINTS; i++) {
		ntfs_dirhint *dh = ntfs_dirhint_get(idx_ni, ((i + 1) << NTFS_DIRTAG_SHIFT) | 100);
		ASSERT_TRUE(dh);
		EXPECT_EQ(0u, dh->fn_size);
		hs.push_back(dh);
	}
	EXPECT_EQ(NTFS_MAX_DIRHINTS, idx_ni->nr_dirhints);
	EXPECT_EQ(hs.back(), idx_ni->dirhints.tqh_first);
	// Found by its whole offset and moved to the front.
	EXPECT_EQ(hs[3], ntfs_dirhint_get(idx_ni, (4u << NTFS_DIRTAG_SHIFT) | 100));
	EXPECT_EQ(hs[3], idx_ni->dirhints.tqh_first);
	// A 33rd recycles the least recently used (the first one made).
	ntfs_dirhint *dh = ntfs_dirhint_get(idx_ni, (40u << NTFS_DIRTAG_SHIFT) | 7);
	EXPECT_EQ(hs[0], dh);
	EXPECT_EQ((40u << NTFS_DIRTAG_SHIFT) | 7, dh->ofs);
	EXPECT_EQ(NTFS_MAX_DIRHINTS, idx_ni->nr_dirhints);
	// Only hints unused for 45 seconds are stale.
	for (ntfs_dirhint *h = idx_ni->dirhints.tqh_first; h; h = h->link.le_next)
		h->time -= 100;
	idx_ni->dirhints.tqh_first->time += 100;
	ntfs_dirhints_put(idx_ni, true);
	EXPECT_EQ(1u, idx_ni->nr_dirhints);
	ntfs_dirhints_put(idx_ni, false);
	EXPECT_EQ(0u, idx_ni->nr_dirhints);
	EXPECT_EQ(nullptr, idx_ni->dirhints.tqh_first);
	lck_rw_unlock_exclusive(&idx_ni->lock);
	vnode_put(idx_ni->vn);
}

} // namespace
