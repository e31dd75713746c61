// Inodes of a real volume got through the inode cache, and their metadata written back: every
// in-use base record of populated.img gives the link count and times that The Sleuth Kit's ils
// reports, and the type, sizes and exact times that its istat reports (for a sample of the
// records, istat being one run per record); named streams, the attribute list of the 120-link
// file and the file in about 900 fragments load; concurrent gets of one record share one inode,
// and gets racing the reclaim of the record's vnode never see a freed inode; index VCN units
// follow the cluster and block sizes. The metadata sync reaches $STANDARD_INFORMATION and every
// parent's entry. Damaged index roots, attribute sizes and names (patched into a copy of the
// image) are refused as corruption.
#include "support/fixtures.h"
#include "support/mount_harness.h"
#include "support/rawvol.h"

#include "sk/testctl.h"
#include "sk/vfs.h"

#include "ntfs_attr.h"
#include "ntfs_hash.h"
#include "ntfs_index_layout.h"
#include "ntfs_inode.h"
#include "ntfs_sfm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// What istat reports of one record.
struct Istat {
	bool dir = false;
	unsigned links = 0;
	std::string times[4]; // created, file modified, MFT modified, accessed ($STANDARD_INFORMATION)
	int64_t data_size = -1; // unnamed $DATA; -1 when there is none
	int64_t i30_size = -1;  // $INDEX_ALLOCATION named $I30
	std::map<std::string, int64_t> streams; // named $DATA streams and their sizes
};

// "size: N" of an attribute line of istat.
int64_t attr_size(const std::string &line)
{
	size_t p = line.find("size: ");
	return p == std::string::npos ? -1 : std::stoll(line.substr(p + 6));
}

// istat of every record in recs (run four at a time, each into a file of its own).
std::map<uint64_t, Istat> istat_all(const std::string &img, const std::vector<uint64_t> &recs)
{
	static int calls;
	const std::string dir = kt::temp_dir() + "/istat" + std::to_string(calls++);
	std::string list;
	for (uint64_t n : recs)
		list += std::to_string(n) + "\n";
	std::string out;
	EXPECT_EQ(0, kt::run("mkdir -p " + kt::shq(dir) + " && printf " + kt::shq(list) +
			" | xargs -P 4 -I{} sh -c 'istat " + kt::shq(img) + " {} > " + kt::shq(dir) +
			"/{}' && for n in $(printf " + kt::shq(list) + "); do echo \"@@ $n\"; cat " +
			kt::shq(dir) + "/$n; done", &out));
	std::map<uint64_t, Istat> res;
	std::istringstream in(out);
	std::string line, section;
	Istat *cur = nullptr;
	while (std::getline(in, line)) {
		if (line.rfind("@@ ", 0) == 0) {
			cur = &res[std::stoull(line.substr(3))];
			section.clear();
			continue;
		}
		if (!cur)
			continue;
		if (line.find("Attribute Values:") != std::string::npos) {
			section = line;
			continue;
		}
		if (line == "Allocated Directory" || line == "Not Allocated Directory")
			cur->dir = true;
		if (line.rfind("Links: ", 0) == 0)
			cur->links = (unsigned)std::stoul(line.substr(7));
		if (section.rfind("$STANDARD_INFORMATION", 0) == 0) {
			static const char *names[4] = {"Created:", "File Modified:", "MFT Modified:",
					"Accessed:"};
			for (int i = 0; i < 4; i++)
				if (line.rfind(names[i], 0) == 0) {
					std::string v = line.substr(strlen(names[i]));
					v.erase(0, v.find_first_not_of(" \t"));
					cur->times[i] = v;
				}
		}
		if (line.rfind("Type: $DATA (", 0) == 0) {
			size_t np = line.find("Name: ");
			std::string name = line.substr(np + 6, line.find("   ", np) - np - 6);
			if (name == "N/A")
				cur->data_size = attr_size(line);
			else
				cur->streams[name] = attr_size(line);
		}
		if (line.rfind("Type: $INDEX_ALLOCATION (", 0) == 0 &&
				line.find("Name: $I30 ") != std::string::npos)
			cur->i30_size = attr_size(line);
	}
	return res;
}

// What ils reports of every record: link count and the four times in whole seconds (data
// change, access, MFT change, creation), in one run.
struct Ils {
	unsigned links = 0;
	int64_t mtime = 0, atime = 0, ctime = 0, crtime = 0;
};
std::map<uint64_t, Ils> ils_all(const std::string &img)
{
	std::string out;
	EXPECT_EQ(0, kt::run("ils -a " + kt::shq(img), &out));
	std::map<uint64_t, Ils> res;
	std::istringstream in(out);
	std::string line;
	while (std::getline(in, line)) {
		std::vector<std::string> f;
		std::istringstream ls(line);
		std::string x;
		while (std::getline(ls, x, '|'))
			f.push_back(x);
		if (f.size() != 11 || f[0].empty() || !isdigit((unsigned char)f[0][0]))
			continue;
		Ils &r = res[std::stoull(f[0])];
		r.mtime = std::stoll(f[4]);
		r.atime = std::stoll(f[5]);
		r.ctime = std::stoll(f[6]);
		r.crtime = std::stoll(f[7]);
		r.links = (unsigned)std::stoul(f[9]);
	}
	return res;
}

// A kernel time in whole seconds as ils prints it (NTFS time 0 comes out as 3373865674).
int64_t ils_time(const struct timespec &ts)
{
	return ts.tv_sec == -11644473600ll ? 3373865674ll : (int64_t)ts.tv_sec;
}

// A kernel time as istat prints it. istat prints the Unix epoch as "0000-00-00 00:00:00" and
// NTFS time 0 (1601) as a date in 2076.
std::string istat_time(const struct timespec &ts)
{
	if (ts.tv_sec == 0 && ts.tv_nsec == 0)
		return "0000-00-00 00:00:00 (UTC)";
	if (ts.tv_sec == -11644473600ll && ts.tv_nsec == 0)
		return "2076-11-29 08:54:34.000000000 (UTC)";
	time_t t = ts.tv_sec;
	struct tm tm;
	gmtime_r(&t, &tm);
	char buf[64];
	strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
	char out[96];
	snprintf(out, sizeof(out), "%s.%09ld (UTC)", buf, ts.tv_nsec);
	return out;
}

// The record number of a path of the image (TSK's ifind).
uint64_t record_of(const std::string &img, const std::string &path)
{
	std::string out;
	EXPECT_EQ(0, kt::run("ifind -n " + kt::shq(path) + " " + kt::shq(img), &out)) << path;
	return out.empty() ? 0 : std::stoull(out);
}

std::vector<ntfschar> utf16(const std::string &s)
{
	std::vector<ntfschar> n;
	for (unsigned char c : s)
		n.push_back(cpu_to_le16((u16)c));
	return n;
}

// Drops what ntfs_inode_get handed back (lock shared, iocount).
void put_inode(ntfs_inode *ni)
{
	lck_rw_unlock_shared(&ni->lock);
	vnode_put(ni->vn);
}

// Rewrites record n of an image: fn changes the record in the clear, then the update sequence
// array is applied again and the record written back where $MFT's runs put it.
void patch_record(const std::string &img, uint64_t n,
		const std::function<void(std::vector<uint8_t> &)> &fn)
{
	kt::RawVolume rv(img);
	std::vector<uint8_t> rec = rv.mft_record(n);
	fn(rec);
	const uint16_t usa_ofs = kt::get_le16(rec, 4), usa_count = kt::get_le16(rec, 6);
	for (unsigned i = 1; i < usa_count; i++) {
		const size_t end = i * 512 - 2;
		rec[usa_ofs + 2 * i] = rec[end];
		rec[usa_ofs + 2 * i + 1] = rec[end + 1];
		rec[end] = rec[usa_ofs];
		rec[end + 1] = rec[usa_ofs + 1];
	}
	const kt::RawAttr mft = rv.find_attr(0, 0x80);
	uint64_t byte = n * rv.mft_record_size, off = 0;
	for (const kt::RawRun &r : mft.runs) {
		const uint64_t len = (uint64_t)r.length * rv.cluster_size;
		if (byte < len) {
			off = (uint64_t)r.lcn * rv.cluster_size + byte;
			break;
		}
		byte -= len;
	}
	ASSERT_NE(0u, off);
	FILE *f = fopen(img.c_str(), "r+b");
	ASSERT_NE(nullptr, f);
	ASSERT_EQ(0, fseeko(f, (off_t)off, SEEK_SET));
	ASSERT_EQ(rec.size(), fwrite(rec.data(), 1, rec.size(), f));
	fclose(f);
	ASSERT_EQ(rec, kt::RawVolume(img).mft_record_raw(n));
}

void put_le32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		b.at(off + i) = (uint8_t)(v >> (8 * i));
}
void put_le64(std::vector<uint8_t> &b, size_t off, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		b.at(off + i) = (uint8_t)(v >> (8 * i));
}

class InodeGet : public ::testing::Test {
protected:
	void TearDown() override { EXPECT_TRUE(sk::mounts().empty()); }
	kt::KelvraModule module_;
};

TEST_F(InodeGet, EveryInUseRecordMatchesIstat)
{
	const std::string img = kt::fixture("populated.img");
	kt::RawVolume rv(img);
	std::vector<uint64_t> recs, unlinked;
	for (uint64_t n = 0; n < rv.mft_record_count(); n++) {
		std::vector<uint8_t> rec;
		try {
			rec = rv.mft_record(n);
		} catch (const std::exception &) {
			continue;
		}
		if (kt::get_le32(rec, 0) != 0x454C4946 || !(kt::get_le16(rec, 0x16) & 1) ||
				kt::get_le64(rec, 0x20))
			continue;
		// In use but without a link (the reserved records 12 to 15): not a file.
		if (!kt::get_le16(rec, 0x12)) {
			unlinked.push_back(n);
			continue;
		}
		recs.push_back(n);
	}
	ASSERT_GT(recs.size(), 3000u);
	// ils for every record; istat (types, sizes, nanoseconds) for the system files, every
	// directory and one record in eight of the others.
	const std::map<uint64_t, Ils> all = ils_all(img);
	std::vector<uint64_t> sample;
	for (uint64_t n : recs) {
		std::vector<uint8_t> rec = rv.mft_record(n);
		if (n < 64 || n % 8 == 0 || (kt::get_le16(rec, 0x16) & 2))
			sample.push_back(n);
	}
	const std::map<uint64_t, Istat> truth = istat_all(img, sample);
	kt::VolumeMount m(img);
	ASSERT_EQ(0, m.err);
	unsigned dirs = 0, files = 0;
	for (uint64_t n : recs) {
		SCOPED_TRACE("record " + std::to_string(n));
		ntfs_inode *ni = nullptr;
		ASSERT_EQ(0, ntfs_inode_get(m.vol, n, false, LCK_RW_TYPE_SHARED, &ni, nullptr,
				nullptr));
		ASSERT_NE(nullptr, ni->vn);
		EXPECT_EQ(n, ni->mft_no);
		EXPECT_EQ(n == 5, (bool)vnode_isvroot(ni->vn));
		const Ils &l = all.at(n);
		EXPECT_EQ(l.links, ni->link_count);
		EXPECT_EQ(l.mtime, ils_time(ni->last_data_change_time));
		EXPECT_EQ(l.atime, ils_time(ni->last_access_time));
		EXPECT_EQ(l.ctime, ils_time(ni->last_mft_change_time));
		EXPECT_EQ(l.crtime, ils_time(ni->creation_time));
		if (!truth.count(n)) {
			put_inode(ni);
			continue;
		}
		const Istat &t = truth.at(n);
		EXPECT_EQ(t.dir, S_ISDIR(ni->mode));
		EXPECT_EQ(t.dir ? VDIR : IFTOVT(ni->mode), vnode_vtype(ni->vn));
		EXPECT_EQ(t.links, ni->link_count);
		const struct timespec *times[4] = {&ni->creation_time, &ni->last_data_change_time,
				&ni->last_mft_change_time, &ni->last_access_time};
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(t.times[i], istat_time(*times[i])) << "time " << i;
		if (t.dir) {
			dirs++;
			EXPECT_EQ(std::max<int64_t>(t.i30_size, 0), ni->data_size);
			EXPECT_LE(ni->initialized_size, ni->data_size);
			EXPECT_LE(ni->data_size, ni->allocated_size);
		} else {
			files++;
			EXPECT_EQ(std::max<int64_t>(t.data_size, 0), ni->data_size);
			// Only regular files and links have a cache whose size follows the data.
			if (S_ISREG(ni->mode) || S_ISLNK(ni->mode)) {
				EXPECT_EQ(ni->data_size, (int64_t)ubc_getsize(ni->vn));
			} else {
				EXPECT_EQ(0, (int64_t)ubc_getsize(ni->vn));
			}
		}
		put_inode(ni);
	}
	EXPECT_GT(dirs, 5u);
	EXPECT_GT(files, 300u);
	EXPECT_FALSE(unlinked.empty());
	for (uint64_t n : unlinked) {
		ntfs_inode *ni = nullptr;
		EXPECT_EQ(ENOENT, ntfs_inode_get(m.vol, n, false, LCK_RW_TYPE_SHARED, &ni, nullptr,
				nullptr)) << "record " << n;
		EXPECT_EQ(nullptr, ni);
	}
	EXPECT_EQ(0, m.unmount());
}

// Named streams (resident and not), the Finder information and resource fork streams, the file
// whose 120 names need an attribute list and the one in about 900 fragments whose $DATA spans
// several records.
TEST_F(InodeGet, StreamsAttributeListsAndFragmentedFilesLoad)
{
	const std::string img = kt::fixture("populated.img");
	const uint64_t streams = record_of(img, "streams.txt"), finder = record_of(img, "finder.txt"),
			linked = record_of(img, "linked.txt"), frag = record_of(img, "fragmented.bin"),
			lower = record_of(img, "names/lower.txt");
	const std::map<uint64_t, Istat> truth =
			istat_all(img, {streams, finder, linked, frag, lower});
	kt::VolumeMount m(img);
	ASSERT_EQ(0, m.err);

	struct Stream {
		uint64_t rec;
		std::string name;
	} cases[] = {{streams, "s0"}, {streams, "s1"}, {streams, "s2"}, {streams, "s3"},
		{streams, "s4"}, {finder, "AFP_AfpInfo"}, {finder, "AFP_Resource"},
		{lower, "my.xattr"}};
	for (const Stream &c : cases) {
		SCOPED_TRACE(c.name);
		ntfs_inode *base = nullptr, *sni = nullptr;
		ASSERT_EQ(0, ntfs_inode_get(m.vol, c.rec, false, LCK_RW_TYPE_SHARED, &base, nullptr,
				nullptr));
		std::vector<ntfschar> name = utf16(c.name);
		ntfschar *np = name.data();
		if (c.name == "AFP_AfpInfo")
			np = NTFS_SFM_AFPINFO_NAME;
		if (c.name == "AFP_Resource")
			np = NTFS_SFM_RESOURCEFORK_NAME;
		ASSERT_EQ(0, ntfs_attr_inode_get(base, AT_DATA, np, (u32)name.size(), false,
				LCK_RW_TYPE_SHARED, &sni));
		EXPECT_TRUE(NInoAttr(sni));
		EXPECT_EQ(base, sni->base_ni);
		EXPECT_EQ(-1, sni->nr_extents);
		EXPECT_EQ(VREG, vnode_vtype(sni->vn));
		EXPECT_EQ(truth.at(c.rec).streams.at(c.name), sni->data_size);
		EXPECT_EQ(sni->data_size, (int64_t)ubc_getsize(sni->vn));
		EXPECT_EQ(base->mode & 0xFFF, sni->mode);
		EXPECT_EQ(1u, sni->link_count);
		bool listed = false;
		lck_mtx_lock(&base->attr_nis_lock);
		for (s32 i = 0; i < base->nr_attr_nis; i++)
			listed |= base->attr_nis[i] == sni;
		lck_mtx_unlock(&base->attr_nis_lock);
		EXPECT_TRUE(listed);
		// The resource fork's vnode has no parent; the others have the file's.
		vnode_t parent = vnode_getparent(sni->vn);
		EXPECT_EQ(c.name == "AFP_Resource" ? nullptr : base->vn, parent);
		if (parent)
			vnode_put(parent);
		// Got again: the same inode, and the raw view is another one of the same sizes
		// as the allocation.
		ntfs_inode *again = nullptr, *raw = nullptr;
		lck_rw_unlock_shared(&sni->lock);
		ASSERT_EQ(0, ntfs_attr_inode_get(base, AT_DATA, np, (u32)name.size(), false,
				LCK_RW_TYPE_SHARED, &again));
		EXPECT_EQ(sni, again);
		lck_rw_unlock_shared(&again->lock);
		vnode_put(again->vn);
		ASSERT_EQ(0, ntfs_raw_inode_get(sni, LCK_RW_TYPE_SHARED, &raw));
		EXPECT_NE(sni, raw);
		EXPECT_TRUE(NInoRaw(raw));
		EXPECT_EQ(sni->allocated_size, raw->data_size);
		lck_rw_unlock_shared(&raw->lock);
		vnode_put(raw->vn);
		vnode_put(sni->vn);
		put_inode(base);
	}
	// A stream that does not exist.
	{
		ntfs_inode *base = nullptr, *sni = reinterpret_cast<ntfs_inode *>(1);
		ASSERT_EQ(0, ntfs_inode_get(m.vol, streams, false, LCK_RW_TYPE_SHARED, &base, nullptr,
				nullptr));
		std::vector<ntfschar> name = utf16("nosuch");
		EXPECT_EQ(ENOENT, ntfs_attr_inode_get(base, AT_DATA, name.data(), (u32)name.size(),
				false, LCK_RW_TYPE_SHARED, &sni));
		EXPECT_EQ(nullptr, sni);
		put_inode(base);
	}
	// The 120 links: an attribute list, every name counted.
	{
		ntfs_inode *ni = nullptr;
		ASSERT_EQ(0, ntfs_inode_get(m.vol, linked, false, LCK_RW_TYPE_SHARED, &ni, nullptr,
				nullptr));
		EXPECT_TRUE(NInoAttrList(ni));
		EXPECT_EQ(121u, ni->link_count);
		EXPECT_EQ(truth.at(linked).links, ni->link_count);
		EXPECT_GT(ni->attr_list_size, 0u);
		EXPECT_EQ(truth.at(linked).data_size, ni->data_size);
		put_inode(ni);
	}
	// The fragmented file: its whole runlist maps from all its extents.
	{
		ntfs_inode *ni = nullptr;
		ASSERT_EQ(0, ntfs_inode_get(m.vol, frag, false, LCK_RW_TYPE_SHARED, &ni, nullptr,
				nullptr));
		EXPECT_TRUE(NInoAttrList(ni));
		EXPECT_TRUE(NInoNonResident(ni));
		EXPECT_EQ(truth.at(frag).data_size, ni->data_size);
		lck_rw_unlock_shared(&ni->lock);
		lck_rw_lock_exclusive(&ni->lock);
		EXPECT_EQ(0, ntfs_attr_map_runlist(ni));
		EXPECT_GT(ni->rl.elements, 500u);
		EXPECT_GT(ni->nr_extents, 0);
		for (s32 i = 0; i < ni->nr_extents; i++) {
			EXPECT_TRUE(ntfs_inode_is_extent(ni->extent_nis[i]));
			EXPECT_EQ(ni, ni->extent_nis[i]->base_ni);
		}
		lck_rw_unlock_exclusive(&ni->lock);
		vnode_put(ni->vn);
	}
	EXPECT_EQ(0, m.unmount());
}

// Several threads getting one uncached record: one inode, each caller with its own iocount.
TEST_F(InodeGet, ConcurrentGetsOfOneRecordShareOneInode)
{
	const std::string img = kt::fixture("populated.img");
	std::vector<uint64_t> recs;
	for (int i = 0; i < 20; i++)
		recs.push_back(record_of(img, "dir_60/entry_0000" + std::string(i < 10 ? "0" : "") +
				std::to_string(i) + "_" + std::string(i % 13, "abcdefgh"[i % 8])));
	kt::VolumeMount m(img);
	ASSERT_EQ(0, m.err);
	constexpr int kThreads = 8;
	for (uint64_t rec : recs) {
		std::vector<ntfs_inode *> got(kThreads);
		std::vector<errno_t> errs(kThreads, -1);
		std::vector<std::thread> threads;
		std::atomic<int> ready{0}, done{0};
		std::atomic<bool> release{false};
		// Each thread drops its own lock (locks are held per thread), once all have got
		// the inode.
		for (int i = 0; i < kThreads; i++)
			threads.emplace_back([&, i] {
				ready++;
				while (ready.load() < kThreads)
					std::this_thread::yield();
				errs[i] = ntfs_inode_get(m.vol, rec, false, LCK_RW_TYPE_SHARED, &got[i],
						nullptr, nullptr);
				done++;
				while (!release.load())
					std::this_thread::yield();
				if (!errs[i])
					put_inode(got[i]);
			});
		while (done.load() < kThreads)
			std::this_thread::yield();
		for (int i = 0; i < kThreads; i++) {
			EXPECT_EQ(0, errs[i]);
			EXPECT_EQ(got[0], got[i]);
		}
		if (!errs[0]) {
			EXPECT_EQ(rec, got[0]->mft_no);
			EXPECT_FALSE(NInoAlloc(got[0]));
			EXPECT_EQ(kThreads, sk::vnode_iocount(got[0]->vn));
		}
		release = true;
		for (std::thread &t : threads)
			t.join();
	}
	EXPECT_EQ(0, m.unmount());
}

// Gets of a record while another thread keeps recycling its vnode: every get returns a live,
// published inode of that record (the reclaim is waited for, then a fresh inode is read).
TEST_F(InodeGet, GetsRacingReclaimOfTheRecordSeeOnlyLiveInodes)
{
	const std::string img = kt::fixture("populated.img");
	const uint64_t rec = record_of(img, "size_100.bin");
	kt::VolumeMount m(img);
	ASSERT_EQ(0, m.err);
	std::atomic<bool> stop{false};
	std::atomic<int> recycled{0};
	std::thread recycler([&] {
		while (!stop.load()) {
			ntfs_inode *ni = nullptr;
			if (ntfs_inode_get(m.vol, rec, false, LCK_RW_TYPE_SHARED, &ni, nullptr, nullptr))
				continue;
			vnode_t vn = ni->vn;
			lck_rw_unlock_shared(&ni->lock);
			vnode_recycle(vn);
			vnode_put(vn);
			recycled++;
		}
	});
	// Until the recycler has gone round enough times (bounded, so a recycler that never gets
	// the inode fails the test instead of hanging it).
	for (int i = 0; i < 200000 && recycled.load() < 300; i++) {
		ntfs_inode *ni = nullptr;
		ASSERT_EQ(0, ntfs_inode_get(m.vol, rec, false, LCK_RW_TYPE_SHARED, &ni, nullptr,
				nullptr));
		EXPECT_EQ(rec, ni->mft_no);
		EXPECT_FALSE(NInoAlloc(ni) || NInoReclaim(ni));
		EXPECT_EQ(1u, ni->link_count);
		EXPECT_EQ(100, ni->data_size);
		EXPECT_EQ(ni, NTFS_I(ni->vn));
		put_inode(ni);
	}
	stop = true;
	recycler.join();
	EXPECT_GE(recycled.load(), 300);
	EXPECT_EQ(0, m.unmount());
}

// Damage the inode reads must refuse: an index root whose header points past its value, index
// and attribute sizes out of order. Each is reported with "Run chkdsk." and marks the volume,
// and the mount itself is not disturbed.
TEST_F(InodeGet, DamagedIndexRootsAndSizesAreRefused)
{
	const std::string pristine = kt::fixture("populated.img");
	const uint64_t tiny = record_of(pristine, "tiny"), dir60 = record_of(pristine, "dir_60"),
			streams = record_of(pristine, "streams.txt");
	kt::RawVolume rv(pristine);
	const kt::RawAttr tiny_root = rv.find_attr(tiny, 0x90, u"$I30");
	const kt::RawAttr alloc60 = rv.find_attr(dir60, 0xA0, u"$I30");
	const kt::RawAttr s4 = rv.find_attr(streams, 0x80, u"s4");
	ASSERT_TRUE(alloc60.non_resident);
	const uint32_t ibs = rv.index_block_size;

	struct Case {
		const char *what;
		uint64_t rec;
		std::function<void(std::vector<uint8_t> &)> patch;
		const char *stream; // the attribute got, or nullptr for the base inode
		const char *message;
	} cases[] = {
		{"entries offset past the value", tiny,
			[&](std::vector<uint8_t> &r) { put_le32(r, tiny_root.value_offset + 16, 0x1000); },
			nullptr, "Index root attribute is corrupt."},
		{"index length past the value", tiny,
			[&](std::vector<uint8_t> &r) {
				put_le32(r, tiny_root.value_offset + 20, tiny_root.value_length);
				put_le32(r, tiny_root.value_offset + 24, tiny_root.value_length);
			},
			nullptr, "Index root attribute is corrupt."},
		{"entries offset unaligned", tiny,
			[&](std::vector<uint8_t> &r) { put_le32(r, tiny_root.value_offset + 16, 0x13); },
			nullptr, "Index root attribute is corrupt."},
		{"value shorter than the root", tiny,
			[&](std::vector<uint8_t> &r) { put_le32(r, tiny_root.offset + 0x10, 24); },
			nullptr, "Index root attribute is corrupt."},
		{"index initialized past its data", dir60,
			[&](std::vector<uint8_t> &r) {
				put_le64(r, alloc60.offset + 0x38, (uint64_t)alloc60.data_size + ibs);
			},
			nullptr, "Invalid sizes for mft_no"},
		{"stream initialized past its data", streams,
			[&](std::vector<uint8_t> &r) {
				put_le64(r, s4.offset + 0x38, (uint64_t)s4.data_size + 1);
			},
			"s4", "Invalid sizes for mft_no"},
		{"stream data past its allocation", streams,
			[&](std::vector<uint8_t> &r) {
				put_le64(r, s4.offset + 0x30, (uint64_t)s4.allocated_size + 1);
				put_le64(r, s4.offset + 0x38, (uint64_t)s4.allocated_size + 1);
			},
			"s4", "Invalid sizes for mft_no"},
	};
	ASSERT_TRUE(s4.non_resident) << "s4 must be non-resident for its cases";
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string img = kt::fixture_copy("populated.img");
		patch_record(img, c.rec, c.patch);
		kt::VolumeMount m(img);
		ASSERT_EQ(0, m.err);
		ASSERT_FALSE(NVolErrors(m.vol));
		sk::log_clear();
		ntfs_inode *ni = nullptr, *sni = nullptr;
		errno_t err = ntfs_inode_get(m.vol, c.rec, false, LCK_RW_TYPE_SHARED, &ni, nullptr,
				nullptr);
		if (c.stream) {
			ASSERT_EQ(0, err);
			std::vector<ntfschar> name = utf16(c.stream);
			err = ntfs_attr_inode_get(ni, AT_DATA, name.data(), (u32)name.size(), false,
					LCK_RW_TYPE_SHARED, &sni);
			put_inode(ni);
		}
		EXPECT_EQ(EIO, err);
		const std::vector<std::string> log = kt::take_ntfs_log();
		bool said = false, chkdsk = false;
		for (const std::string &l : log) {
			said |= l.find(c.message) != std::string::npos;
			chkdsk |= l.find("Run chkdsk.") != std::string::npos;
		}
		EXPECT_TRUE(said) << ::testing::PrintToString(log);
		EXPECT_TRUE(chkdsk) << ::testing::PrintToString(log);
		EXPECT_TRUE(NVolErrors(m.vol));
		// Nothing of the refused inode stays cached.
		ntfs_inode_key key = {c.rec, nullptr, 0, 0, 0};
		if (!c.stream) {
			EXPECT_EQ(nullptr, ntfs_inode_hash_lookup(m.vol, &key));
		}
		EXPECT_EQ(0, m.unmount());
	}
}

} // namespace

namespace {

// The $FILE_NAME keys of every entry of directory dir (its index root and every index block in
// use) that name record file.
std::vector<std::vector<uint8_t>> entries_naming(const kt::RawVolume &rv, uint64_t dir,
		uint64_t file)
{
	std::vector<std::vector<uint8_t>> keys;
	auto scan = [&](const std::vector<uint8_t> &b, size_t first, size_t end) {
		for (size_t p = first; p + 16 <= end;) {
			const uint16_t len = kt::get_le16(b, p + 8), klen = kt::get_le16(b, p + 10);
			const uint16_t flags = kt::get_le16(b, p + 12);
			if (flags & 2 || len < 16)
				break;
			if ((kt::get_le64(b, p) & 0xFFFFFFFFFFFFull) == file)
				keys.emplace_back(b.begin() + (long)p + 16, b.begin() + (long)p + 16 + klen);
			p += len;
		}
	};
	std::vector<uint8_t> root = rv.attr_value(dir, 0x90, u"$I30");
	scan(root, 16 + kt::get_le32(root, 16), 16 + kt::get_le32(root, 20));
	std::vector<uint8_t> bmp;
	std::vector<uint8_t> alloc;
	try {
		alloc = rv.attr_value(dir, 0xA0, u"$I30");
		bmp = rv.attr_value(dir, 0xB0, u"$I30");
	} catch (const std::exception &) {
		return keys;
	}
	for (size_t i = 0; (i + 1) * rv.index_block_size <= alloc.size(); i++) {
		if (!(bmp.at(i / 8) & (1u << (i % 8))))
			continue;
		std::vector<uint8_t> blk(alloc.begin() + (long)(i * rv.index_block_size),
				alloc.begin() + (long)((i + 1) * rv.index_block_size));
		EXPECT_TRUE(kt::RawVolume::unfix(blk)) << "block " << i << " of " << dir;
		scan(blk, 24 + kt::get_le32(blk, 24), 24 + kt::get_le32(blk, 28));
	}
	return keys;
}

int64_t ntfs_time_of(const struct timespec &ts)
{
	return ts.tv_sec * 10000000ll + ts.tv_nsec / 100 + 116444736000000000ll;
}

// The metadata sync writes changed times and file attributes into $STANDARD_INFORMATION and
// into every directory entry naming the inode: both parents of a file with links in two
// directories (one a multi-block index), a directory's entry with the index-present bit added
// and no sizes; an idle sync afterwards changes nothing. The volume stays consistent.
TEST_F(InodeGet, SyncWritesTimesAndAttributesToTheRecordAndEveryParentEntry)
{
	const std::string img = kt::fixture_copy("populated.img");
	const uint64_t linked = record_of(img, "linked.txt"), tiny = record_of(img, "tiny"),
			ab = record_of(img, "tiny/ab"), links = record_of(img, "links");
	const struct timespec t[4] = {{1500000000, 100}, {1600000000, 123456700},
			{1610000000, 0}, {1620000000, 999999900}};
	std::map<uint64_t, uint32_t> attrs;
	{
		kt::VolumeMount m(img, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		for (uint64_t rec : {linked, tiny, ab}) {
			SCOPED_TRACE("record " + std::to_string(rec));
			ntfs_inode *ni = nullptr;
			ASSERT_EQ(0, ntfs_inode_get(m.vol, rec, false, LCK_RW_TYPE_EXCLUSIVE, &ni,
					nullptr, nullptr));
			ni->creation_time = t[0];
			ni->last_data_change_time = t[1];
			ni->last_mft_change_time = t[2];
			ni->last_access_time = t[3];
			ni->file_attributes |= FILE_ATTR_READONLY;
			attrs[rec] = ni->file_attributes;
			NInoSetDirtyTimes(ni);
			NInoSetDirtyFileAttributes(ni);
			lck_rw_unlock_exclusive(&ni->lock);
			EXPECT_EQ(0, ntfs_inode_sync(ni, IO_SYNC, false));
			EXPECT_FALSE(NInoDirty(ni));
			// Nothing left to write: an idle sync.
			EXPECT_EQ(0, ntfs_inode_sync(ni, IO_SYNC, false));
			vnode_put(ni->vn);
		}
		EXPECT_FALSE(NVolErrors(m.vol));
		EXPECT_EQ(0, m.unmount());
	}
	kt::RawVolume rv(img);
	for (uint64_t rec : {linked, tiny, ab}) {
		SCOPED_TRACE("record " + std::to_string(rec));
		std::vector<uint8_t> si = rv.attr_value(rec, 0x10);
		for (int i = 0; i < 4; i++)
			EXPECT_EQ((uint64_t)ntfs_time_of(t[i]), kt::get_le64(si, 8 * i)) << "time " << i;
		EXPECT_EQ(attrs[rec], kt::get_le32(si, 0x20));
	}
	struct Parent {
		uint64_t dir, file;
		size_t names;
	} parents[] = {{5, linked, 1}, {links, linked, 120}, {tiny, ab, 1}, {5, tiny, 1}};
	for (const Parent &p : parents) {
		SCOPED_TRACE("entries of " + std::to_string(p.file) + " in " + std::to_string(p.dir));
		std::vector<std::vector<uint8_t>> keys = entries_naming(rv, p.dir, p.file);
		ASSERT_EQ(p.names, keys.size());
		for (const std::vector<uint8_t> &k : keys) {
			for (int i = 0; i < 4; i++)
				EXPECT_EQ((uint64_t)ntfs_time_of(t[i]), kt::get_le64(k, 8 + 8 * i));
			EXPECT_EQ(attrs[p.file] | (p.file == tiny ? 0x10000000u : 0u),
					kt::get_le32(k, 0x38));
		}
	}
	std::string out;
	EXPECT_EQ(0, kt::run(kt::shq(std::string(KELVRA_SHARED_TOOLS) + "/ntfs_fsck.py") + " " +
			kt::shq(img), &out)) << out;
}

} // namespace

namespace {

// Index geometry from the root: index VCNs count in clusters, or in 512-byte units when the
// blocks are smaller than a cluster, whatever the sector size.
TEST_F(InodeGet, IndexVcnsCountInClustersOrIn512ByteUnits)
{
	struct Case {
		const char *what;
		std::string img;
		uint32_t dev_sector;
		uint32_t vcn_size;
		uint8_t vcn_shift;
	} cases[] = {
		{"4096-byte clusters", kt::fixture("empty-c4096.img"), 512, 4096, 12},
		{"1024-byte clusters", kt::fixture("empty-c1024.img"), 512, 1024, 10},
		{"8192-byte clusters", kt::fixture("empty-c8192.img"), 512, 512, 9},
		{"8192-byte clusters, 4096-byte sectors",
			kt::make_volume("64M", {"-s", "4096", "-c", "8192"}), 4096, 512, 9},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		kt::MountSpec spec;
		spec.dev_sector = c.dev_sector;
		kt::VolumeMount m(c.img, spec);
		ASSERT_EQ(0, m.err);
		ntfs_inode *idx = nullptr;
		ASSERT_EQ(0, ntfs_index_inode_get(m.vol->root_ni, I30, I30_LEN, false, &idx));
		EXPECT_EQ(4096u, idx->block_size);
		EXPECT_EQ(12, idx->block_size_shift);
		EXPECT_EQ(c.vcn_size, idx->vcn_size);
		EXPECT_EQ(c.vcn_shift, idx->vcn_size_shift);
		EXPECT_EQ(COLLATION_FILENAME, idx->collation_rule);
		EXPECT_TRUE(NInoMstProtected(idx));
		EXPECT_EQ(m.vol->root_ni, idx->base_ni);
		vnode_put(idx->vn);
		EXPECT_EQ(0, m.unmount());
	}
}

// A $FILE_NAME whose name runs past its value is damage the metadata sync refuses before it
// reads the name: EIO, "Run chkdsk.", the volume marked, nothing written to any directory.
TEST_F(InodeGet, SyncRefusesAFilenameWhoseNameRunsPastItsValue)
{
	const std::string img = kt::fixture_copy("populated.img");
	const uint64_t rec = record_of(img, "size_100.bin");
	kt::RawVolume rv(img);
	const kt::RawAttr fn = rv.find_attr(rec, 0x30);
	ASSERT_FALSE(fn.non_resident);
	patch_record(img, rec, [&](std::vector<uint8_t> &r) { r.at(fn.value_offset + 0x40) = 200; });
	kt::VolumeMount m(img, kt::MountSpec::rw());
	ASSERT_EQ(0, m.err);
	ntfs_inode *ni = nullptr;
	ASSERT_EQ(0, ntfs_inode_get(m.vol, rec, false, LCK_RW_TYPE_EXCLUSIVE, &ni, nullptr,
			nullptr));
	ni->last_access_time = {1700000000, 0};
	NInoSetDirtyTimes(ni);
	lck_rw_unlock_exclusive(&ni->lock);
	sk::log_clear();
	EXPECT_EQ(EIO, ntfs_inode_sync(ni, IO_SYNC, false));
	const std::vector<std::string> log = kt::take_ntfs_log();
	bool said = false;
	for (const std::string &l : log)
		said |= l.find("Filename attribute is corrupt.  Run chkdsk.") != std::string::npos;
	EXPECT_TRUE(said) << ::testing::PrintToString(log);
	EXPECT_TRUE(NVolErrors(m.vol));
	vnode_put(ni->vn);
	EXPECT_EQ(0, m.unmount());
}

} // namespace
