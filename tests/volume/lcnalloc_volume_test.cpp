// Bitmap runs and cluster allocation on real volumes mounted read-write: runs set and cleared in
// $Bitmap through its page cache (partial bytes, page crossings, a failed later page undone), a
// seeded random sequence of allocations and frees in both zones checked against a model bitmap
// and against $Bitmap on disk, running out of space, the MFT zone kept back until the rest is
// full, freeing past the end of a runlist or attribute, and injected failures (no memory, no page
// list, device read and write errors): each gives an error and leaves the volume consistent.
#include "mount_cases.h"

#include "ntfs_attr.h"
#include "ntfs_bitmap.h"
#include "ntfs_inode.h"
#include "ntfs_lcnalloc.h"
#include "ntfs_page.h"
#include "sk/dev.h"
#include "sk/kextload.h"
#include "sk/pager.h"
#include "sk/testctl.h"
#include "sk/vfs.h"

#include <algorithm>
#include <random>

using namespace mount_test;

namespace {

// The bitmap's bytes as ntfscat reads $Bitmap from the image.
std::vector<uint8_t> disk_bitmap(const std::string &image)
{
	std::string out;
	EXPECT_EQ(0, kt::run("ntfscat -f " + kt::shq(image) + " '$Bitmap' 2>/dev/null", &out));
	return std::vector<uint8_t>(out.begin(), out.end());
}

long long ntfscluster_free(const std::string &image)
{
	std::string out;
	kt::run("ntfscluster -f -i " + kt::shq(image) + " 2>/dev/null", &out);
	size_t p = out.find("clusters of free space");
	if (p == std::string::npos)
		return -1;
	p = out.find(':', p);
	return std::stoll(out.substr(p + 1));
}

long long ntfsinfo_free(const std::string &image)
{
	return field(ntfsinfo_fields(image), "Free Clusters", 10);
}

// The locks a caller of the bitmap routines and of the _nolock freeing holds for $Bitmap.
struct LcnbmpLocked {
	explicit LcnbmpLocked(ntfs_volume *v) : vol(v)
	{
		lck_rw_lock_exclusive(&vol->lcnbmp_lock);
		EXPECT_EQ(0, vnode_getwithref(vol->lcnbmp_ni->vn));
		lck_rw_lock_shared(&vol->lcnbmp_ni->lock);
	}
	~LcnbmpLocked()
	{
		lck_rw_unlock_shared(&vol->lcnbmp_ni->lock);
		vnode_put(vol->lcnbmp_ni->vn);
		lck_rw_unlock_exclusive(&vol->lcnbmp_lock);
	}
	ntfs_volume *vol;
};

// The bitmap as the page cache holds it (the caller holds the $Bitmap inode's lock).
std::vector<uint8_t> cached_bitmap_locked(ntfs_inode *ni)
{
	std::vector<uint8_t> v;
	for (s64 ofs = 0; ofs < ni->data_size; ofs += NTFS_PAGE_SIZE) {
		upl_t upl;
		upl_page_info_t *pl;
		u8 *kaddr;
		EXPECT_EQ(0, ntfs_page_map(ni, ofs, &upl, &pl, &kaddr, false));
		if (!upl)
			break;
		s64 n = std::min<s64>(NTFS_PAGE_SIZE, ni->data_size - ofs);
		v.insert(v.end(), kaddr, kaddr + n);
		ntfs_page_unmap(ni, upl, pl, false);
	}
	return v;
}

std::vector<uint8_t> cached_bitmap(ntfs_volume *vol)
{
	LcnbmpLocked l(vol);
	return cached_bitmap_locked(vol->lcnbmp_ni);
}

bool bit(const std::vector<uint8_t> &b, s64 i) { return (b[i >> 3] >> (i & 7)) & 1; }
void set_bit(std::vector<uint8_t> &b, s64 i, bool v)
{
	if (v)
		b[i >> 3] |= (uint8_t)(1 << (i & 7));
	else
		b[i >> 3] &= (uint8_t)~(1 << (i & 7));
}

s64 model_free(const std::vector<uint8_t> &b, s64 nr_clusters, s64 from = 0, s64 to = -1)
{
	if (to < 0)
		to = nr_clusters;
	s64 n = 0;
	for (s64 i = from; i < to; i++)
		n += !bit(b, i);
	return n;
}

void free_runlist(ntfs_runlist &r)
{
	if (r.rl)
		OSFree(r.rl, r.alloc, ntfs_malloc_tag);
	r = ntfs_runlist{};
}

class LcnAlloc : public ::testing::Test {
protected:
	void TearDown() override
	{
		sk::alloc_fail_off();
		sk::ubc_create_fail_nth(0);
		EXPECT_EQ(0, module_.extra_allocations());
		EXPECT_EQ(0, sk_kext_retain_count(sk_kext_find(NTFS_KEXT_ID)));
	}
	static void expect_clean(const std::string &image, long long free_before)
	{
		std::string report;
		EXPECT_EQ(0, fsck(image, &report)) << report;
		EXPECT_EQ(free_before, ntfsinfo_free(image));
		EXPECT_EQ(free_before, ntfscluster_free(image));
	}
	kt::KelvraModule module_;
};

// A 128 MiB volume of 512-byte clusters: $Bitmap spans eight pages, its bytes 5000 to 16000
// (pages 1 to 3) are free.
std::string big_bitmap_volume() { return kt::make_volume("128M", {"-c", "512"}); }

struct BitRun {
	const char *what;
	s64 start, cnt;
	std::vector<std::pair<s64, uint8_t>> bytes; // bytes changed by setting, with their value
};

TEST_F(LcnAlloc, BitmapRunsSetAndClearExactlyTheirBits)
{
	const BitRun runs[] = {
		{"nothing", 5000 * 8 + 3, 0, {}},
		{"bits 5 to 20 of a byte run", 5000 * 8 + 5, 16,
			{{5000, 0xe0}, {5001, 0xff}, {5002, 0x1f}}},
		{"inside one byte", 6000 * 8 + 2, 3, {{6000, 0x1c}}},
		{"one whole byte", 6100 * 8, 8, {{6100, 0xff}}},
		{"crossing a page", 8191 * 8, 16, {{8191, 0xff}, {8192, 0xff}}},
		{"partial bytes on both sides of a page end", 8191 * 8 + 4, 12,
			{{8191, 0xf0}, {8192, 0xff}}},
		{"three pages", 5500 * 8 + 1, (16000 - 5500) * 8,
			{{5500, 0xfe}, {8191, 0xff}, {12288, 0xff}, {16000, 0x01}}},
	};
	std::string image = big_bitmap_volume();
	ASSERT_FALSE(image.empty());
	long long free_before = ntfsinfo_free(image);
	{
		kt::VolumeMount m(image, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
		ntfs_inode *ni = m.vol->lcnbmp_ni;
		const std::vector<uint8_t> before = cached_bitmap(m.vol);
		for (s64 i = 5000; i < 16001; i++)
			ASSERT_EQ(0, before[i]) << "byte " << i << " of the fixture is in use";
		for (const BitRun &r : runs) {
			SCOPED_TRACE(r.what);
			LcnbmpLocked l(m.vol);
			ASSERT_EQ(0, ntfs_bitmap_set_run(ni, r.start, r.cnt));
			std::vector<uint8_t> now = cached_bitmap_locked(ni);
			std::vector<uint8_t> want = before;
			for (s64 b = r.start; b < r.start + r.cnt; b++)
				set_bit(want, b, true);
			EXPECT_EQ(want, now);
			for (auto [ofs, val] : r.bytes)
				EXPECT_EQ(val, now[ofs]) << "byte " << ofs;
			ASSERT_EQ(0, ntfs_bitmap_clear_run(ni, r.start, r.cnt));
			EXPECT_EQ(before, cached_bitmap_locked(ni));
		}
		{
			// Single bits: only the lowest bit of the byte changes.
			LcnbmpLocked l(m.vol);
			ASSERT_EQ(0, ntfs_bitmap_set_run(ni, 7000 * 8, 8));
			ASSERT_EQ(0, ntfs_bitmap_clear_bit(ni, 7000 * 8));
			EXPECT_EQ(0xfe, cached_bitmap_locked(ni)[7000]);
			ASSERT_EQ(0, ntfs_bitmap_set_bit(ni, 7000 * 8));
			EXPECT_EQ(0xff, cached_bitmap_locked(ni)[7000]);
			ASSERT_EQ(0, ntfs_bitmap_clear_run(ni, 7000 * 8, 8));
			// A run past the bitmap's data is refused before anything changes.
			EXPECT_EQ(EINVAL, ntfs_bitmap_set_run(ni, ni->data_size * 8 - 4, 5));
			EXPECT_EQ(before, cached_bitmap_locked(ni));
		}
		ASSERT_EQ(0, m.unmount());
	}
	expect_clean(image, free_before);
}

TEST_F(LcnAlloc, BitmapRunWithAnUnmappablePageIsUndone)
{
	std::string image = big_bitmap_volume();
	ASSERT_FALSE(image.empty());
	long long free_before = ntfsinfo_free(image);
	{
		kt::VolumeMount m(image, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		ntfs_inode *ni = m.vol->lcnbmp_ni;
		const std::vector<uint8_t> before = cached_bitmap(m.vol);
		LcnbmpLocked l(m.vol);
		const s64 start = 5500 * 8 + 1, cnt = (16000 - 5500) * 8;
		// The first page cannot be mapped: nothing changes.
		sk::log_clear();
		sk::ubc_create_fail_nth(1);
		EXPECT_NE(0, ntfs_bitmap_set_run(ni, start, cnt));
		EXPECT_TRUE(sk::log_contains("Failed to map first page (error "));
		EXPECT_EQ(before, cached_bitmap_locked(ni));
		// The third page cannot be mapped: the first two are restored.
		for (int nth : {2, 3}) {
			SCOPED_TRACE(nth);
			sk::log_clear();
			sk::ubc_create_fail_nth(nth);
			EXPECT_NE(0, ntfs_bitmap_set_run(ni, start, cnt));
			EXPECT_TRUE(sk::log_contains("Failed to map subsequent page (error "));
			EXPECT_TRUE(sk::log_contains("), aborting."));
			EXPECT_EQ(before, cached_bitmap_locked(ni));
		}
		EXPECT_FALSE(NVolErrors(m.vol));
	}
	expect_clean(image, free_before);
}

// Checks a runlist from ntfs_cluster_alloc and takes its clusters in the model.
void take(std::vector<uint8_t> &model, const ntfs_runlist &r, VCN start_vcn, s64 count)
{
	ASSERT_NE(nullptr, r.rl);
	ASSERT_GE(r.elements, 2u);
	VCN vcn = start_vcn;
	s64 total = 0;
	for (u32 i = 0; i + 1 < r.elements; i++) {
		const ntfs_rl_element &e = r.rl[i];
		ASSERT_EQ(vcn, e.vcn);
		ASSERT_GT(e.length, 0);
		ASSERT_GE(e.lcn, 0);
		if (i) {
			ASSERT_NE(r.rl[i - 1].lcn + r.rl[i - 1].length, e.lcn) << "runs not merged";
		}
		for (s64 c = e.lcn; c < e.lcn + e.length; c++) {
			ASSERT_FALSE(bit(model, c)) << "cluster " << c << " handed out twice";
			set_bit(model, c, true);
		}
		vcn += e.length;
		total += e.length;
	}
	EXPECT_EQ(count, total);
	EXPECT_EQ(vcn, r.rl[r.elements - 1].vcn);
	EXPECT_EQ(LCN_ENOENT, r.rl[r.elements - 1].lcn);
	EXPECT_EQ(0, r.rl[r.elements - 1].length);
}

void give_back(std::vector<uint8_t> &model, const ntfs_runlist &r)
{
	for (u32 i = 0; i + 1 < r.elements; i++)
		for (s64 c = r.rl[i].lcn; c < r.rl[i].lcn + r.rl[i].length; c++)
			set_bit(model, c, false);
}

struct Held {
	VCN start_vcn;
	ntfs_runlist r;
};

struct RandomCase {
	const char *label;
	const char *fixture; // nullptr: the 128 MiB volume of 512-byte clusters
	unsigned seed;
	int ops;
	s64 max_count;
};

class LcnAllocRandom : public LcnAlloc, public ::testing::WithParamInterface<RandomCase> {};

TEST_P(LcnAllocRandom, MatchesAModelBitmapAndTheDisk)
{
	const RandomCase &c = GetParam();
	std::string image = c.fixture ? kt::fixture_copy(c.fixture) : big_bitmap_volume();
	ASSERT_FALSE(image.empty());
	const long long free_before = ntfsinfo_free(image);
	const std::vector<uint8_t> disk_before = disk_bitmap(image);
	std::vector<Held> held;
	std::vector<uint8_t> model;
	std::mt19937_64 rng(c.seed);
	int enospc = 0, mft_zone_used = 0;
	{
		kt::VolumeMount m(image, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
		ntfs_volume *vol = m.vol;
		model = cached_bitmap(vol);
		ASSERT_EQ(disk_before, model);
		ASSERT_EQ(model_free(model, vol->nr_clusters), vol->nr_free_clusters);
		for (int op = 0; op < c.ops; op++) {
			SCOPED_TRACE(op);
			bool do_free = !held.empty() && (rng() % 5 < 2);
			if (do_free) {
				size_t k = rng() % held.size();
				Held h = held[k];
				held.erase(held.begin() + (long)k);
				s64 freed = -1;
				ASSERT_EQ(0, ntfs_cluster_free_from_rl(vol, h.r.rl, h.start_vcn, -1, &freed));
				EXPECT_EQ(h.r.rl[h.r.elements - 1].vcn - h.start_vcn, freed);
				give_back(model, h.r);
				free_runlist(h.r);
			} else {
				const NTFS_CLUSTER_ALLOCATION_ZONES zone = rng() % 6 ? DATA_ZONE : MFT_ZONE;
				const s64 count = 1 + (s64)(rng() % (u64)c.max_count);
				const VCN start_vcn = (VCN)(rng() % 3) * 1000;
				LCN hint = -1;
				switch (rng() % 4) {
				case 0:
					hint = (LCN)(rng() % (u64)vol->nr_clusters);
					break;
				case 1:
					hint = vol->nr_clusters + (LCN)(rng() % 3); // past the end: no hint
					break;
				}
				const LCN zs = vol->mft_zone_start, ze = vol->mft_zone_end;
				const s64 free_all = model_free(model, vol->nr_clusters);
				const s64 free_zone = model_free(model, vol->nr_clusters, zs, ze);
				ntfs_runlist r{};
				errno_t err = ntfs_cluster_alloc(vol, start_vcn, count, hint, zone, true, &r);
				if (count > free_all) {
					EXPECT_EQ(ENOSPC, err);
					enospc++;
				}
				if (err) {
					ASSERT_EQ(ENOSPC, err);
					EXPECT_EQ(nullptr, r.rl);
					EXPECT_EQ(model, cached_bitmap(vol));
				} else {
					ASSERT_NO_FATAL_FAILURE(take(model, r, start_vcn, count));
					s64 in_zone = 0;
					for (u32 i = 0; i + 1 < r.elements; i++)
						for (s64 x = r.rl[i].lcn; x < r.rl[i].lcn + r.rl[i].length; x++)
							in_zone += x >= zs && x < ze;
					if (zone == DATA_ZONE && in_zone) {
						// Only when the rest of the volume could not hold it.
						EXPECT_LT(free_all - free_zone, count);
						EXPECT_EQ(free_all - free_zone, count - in_zone);
						mft_zone_used++;
					}
					if (zone == MFT_ZONE && in_zone < count) {
						EXPECT_EQ(free_zone, in_zone);
					}
					held.push_back({start_vcn, r});
				}
			}
			ASSERT_EQ(model_free(model, vol->nr_clusters), vol->nr_free_clusters);
		}
		EXPECT_EQ(model, cached_bitmap(vol));
		EXPECT_FALSE(NVolErrors(vol));
		ASSERT_EQ(0, m.unmount());
	}
	// What stays allocated is on disk as the model has it.
	EXPECT_EQ(model, disk_bitmap(image));
	RecordProperty("enospc", enospc);
	RecordProperty("mft_zone_used", mft_zone_used);
	{
		// Give everything back on a second mount: the volume is as it was.
		kt::VolumeMount m(image, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
		for (Held &h : held) {
			ASSERT_EQ(0, ntfs_cluster_free_from_rl(m.vol, h.r.rl, h.start_vcn, -1, nullptr));
			free_runlist(h.r);
		}
		held.clear();
		EXPECT_EQ(free_before, m.vol->nr_free_clusters);
		ASSERT_EQ(0, m.unmount());
	}
	EXPECT_EQ(disk_before, disk_bitmap(image));
	expect_clean(image, free_before);
	for (Held &h : held)
		free_runlist(h.r);
}

INSTANTIATE_TEST_SUITE_P(Volumes, LcnAllocRandom, ::testing::Values(
		RandomCase{"c512_big", nullptr, 1, 400, 3000},
		RandomCase{"c4096_full", "empty-c4096.img", 2, 300, 120},
		RandomCase{"c4096_s4096", "empty-c4096-s4096.img", 3, 300, 150},
		RandomCase{"c65536", "empty-c65536.img", 4, 200, 40}),
		[](const auto &info) { return std::string(info.param.label); });

TEST_F(LcnAlloc, RunningOutOfSpaceLeavesNothingHalfAllocated)
{
	std::string image = kt::fixture_copy("empty-c4096.img");
	const long long free_before = ntfsinfo_free(image);
	{
		kt::VolumeMount m(image, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		ntfs_volume *vol = m.vol;
		const std::vector<uint8_t> before = cached_bitmap(vol);
		const s64 nr_free = vol->nr_free_clusters;
		// The caller's runlist survives a failure untouched.
		ntfs_runlist r{};
		r.alloc = NTFS_RL_ALLOC_BLOCK;
		r.rl = (ntfs_rl_element *)OSMalloc(r.alloc, ntfs_malloc_tag);
		r.rl[0] = {0, LCN_ENOENT, 0};
		r.elements = 1;
		ntfs_rl_element *old = r.rl;
		for (VCN start_vcn : {(VCN)0, (VCN)77}) {
			SCOPED_TRACE(start_vcn);
			sk::log_clear();
			EXPECT_EQ(ENOSPC, ntfs_cluster_alloc(vol, start_vcn, nr_free + 1, -1, DATA_ZONE,
					true, &r));
			EXPECT_TRUE(sk::log_contains("Failed to allocate clusters, aborting (error 28)."));
			EXPECT_EQ(old, r.rl);
			EXPECT_EQ(1u, r.elements);
			EXPECT_EQ(nr_free, vol->nr_free_clusters);
			EXPECT_EQ(before, cached_bitmap(vol));
			EXPECT_FALSE(sk::log_contains("Failed to rollback"));
		}
		// The MFT zone is gone now; the whole volume fits exactly, then nothing more.
		ASSERT_EQ(0, ntfs_cluster_alloc(vol, 5, nr_free, -1, DATA_ZONE, true, &r));
		EXPECT_EQ(0, vol->nr_free_clusters);
		ntfs_runlist r2{};
		EXPECT_EQ(ENOSPC, ntfs_cluster_alloc(vol, 0, 1, -1, MFT_ZONE, true, &r2));
		EXPECT_EQ(ENOSPC, ntfs_cluster_alloc(vol, 0, 1, 3, DATA_ZONE, true, &r2));
		EXPECT_EQ(nullptr, r2.rl);
		s64 freed = 0;
		ASSERT_EQ(0, ntfs_cluster_free_from_rl(vol, r.rl, 5, -1, &freed));
		EXPECT_EQ(nr_free, freed);
		EXPECT_EQ(nr_free, vol->nr_free_clusters);
		EXPECT_EQ(before, cached_bitmap(vol));
		// count 0: an empty runlist, $Bitmap untouched.
		ASSERT_EQ(0, ntfs_cluster_alloc(vol, 0, 0, -1, DATA_ZONE, true, &r));
		EXPECT_EQ(nullptr, r.rl);
		EXPECT_EQ(0u, r.elements);
		EXPECT_EQ(0u, r.alloc);
		EXPECT_FALSE(NVolErrors(vol));
		ASSERT_EQ(0, m.unmount());
	}
	expect_clean(image, free_before);
}

TEST_F(LcnAlloc, MftZoneFirstForTheMftAndLastForData)
{
	std::string image = kt::fixture_copy("empty-c4096.img");
	const long long free_before = ntfsinfo_free(image);
	{
		kt::VolumeMount m(image, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		ntfs_volume *vol = m.vol;
		const LCN zs = vol->mft_zone_start, ze = vol->mft_zone_end;
		ASSERT_LT(zs, ze);
		std::vector<uint8_t> model = cached_bitmap(vol);
		// An MFT-zone allocation comes from the zone.
		ntfs_runlist mr{};
		ASSERT_EQ(0, ntfs_cluster_alloc(vol, 0, 4, -1, MFT_ZONE, true, &mr));
		ASSERT_NO_FATAL_FAILURE(take(model, mr, 0, 4));
		for (u32 i = 0; i + 1 < mr.elements; i++) {
			EXPECT_GE(mr.rl[i].lcn, zs);
			EXPECT_LE(mr.rl[i].lcn + mr.rl[i].length, ze);
		}
		// Data takes everything outside the zone first, hints inside the zone included.
		const s64 outside = model_free(model, vol->nr_clusters) -
				model_free(model, vol->nr_clusters, zs, ze);
		ntfs_runlist dr{};
		ASSERT_EQ(0, ntfs_cluster_alloc(vol, 0, outside, zs + 1, DATA_ZONE, true, &dr));
		ASSERT_NO_FATAL_FAILURE(take(model, dr, 0, outside));
		for (u32 i = 0; i + 1 < dr.elements; i++)
			EXPECT_TRUE(dr.rl[i].lcn >= ze || dr.rl[i].lcn + dr.rl[i].length <= zs);
		EXPECT_EQ(zs, vol->mft_zone_start);
		EXPECT_EQ(ze, vol->mft_zone_end);
		// The next data cluster halves the zone and comes from its upper half.
		ntfs_runlist d1{};
		ASSERT_EQ(0, ntfs_cluster_alloc(vol, 0, 1, -1, DATA_ZONE, true, &d1));
		ASSERT_NO_FATAL_FAILURE(take(model, d1, 0, 1));
		EXPECT_LT(vol->mft_zone_end, ze);
		EXPECT_GE(d1.rl[0].lcn, vol->mft_zone_end);
		EXPECT_LT(d1.rl[0].lcn, ze);
		EXPECT_EQ(model, cached_bitmap(vol));
		for (ntfs_runlist *r : {&mr, &dr, &d1}) {
			ASSERT_EQ(0, ntfs_cluster_free_from_rl(vol, r->rl, 0, -1, nullptr));
			free_runlist(*r);
		}
		ASSERT_EQ(0, m.unmount());
	}
	expect_clean(image, free_before);
}

TEST_F(LcnAlloc, HintsPastTheVolumeCountAsNoneAndSearchesWrapAtItsEnd)
{
	// One bitmap page exactly: a search that reaches the end must not map a page past it.
	std::string image = kt::fixture_copy("empty-c512.img");
	const long long free_before = ntfsinfo_free(image);
	{
		kt::VolumeMount m(image, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		ntfs_volume *vol = m.vol;
		ASSERT_EQ(NTFS_PAGE_SIZE, vol->lcnbmp_ni->data_size);
		const std::vector<uint8_t> before = cached_bitmap(vol);
		const LCN last = vol->nr_clusters - 1;
		ASSERT_FALSE(bit(before, last));
		ASSERT_FALSE(bit(before, last - 1));
		const LCN pos = vol->data1_zone_pos;
		LCN first_free = pos;
		while (bit(before, first_free))
			first_free++;
		sk::log_clear();
		for (LCN hint : {vol->nr_clusters, vol->nr_clusters + 1, vol->nr_clusters + 1000}) {
			SCOPED_TRACE(hint);
			ntfs_runlist r{};
			vol->data1_zone_pos = pos;
			ASSERT_EQ(0, ntfs_cluster_alloc(vol, 0, 3, hint, DATA_ZONE, true, &r));
			EXPECT_EQ(first_free, r.rl[0].lcn);
			ASSERT_EQ(0, ntfs_cluster_free_from_rl(vol, r.rl, 0, -1, nullptr));
			free_runlist(r);
		}
		// The last cluster itself is a good hint; the search then wraps to the start of the
		// area and the clusters after the hint's run come from there.
		{
			ntfs_runlist r{};
			vol->data1_zone_pos = pos;
			ASSERT_EQ(0, ntfs_cluster_alloc(vol, 0, 4, last - 1, DATA_ZONE, true, &r));
			ASSERT_EQ(3u, r.elements);
			EXPECT_EQ(last - 1, r.rl[0].lcn);
			EXPECT_EQ(2, r.rl[0].length);
			EXPECT_GE(r.rl[1].lcn, vol->mft_zone_end);
			EXPECT_EQ(2, r.rl[1].length);
			ASSERT_EQ(0, ntfs_cluster_free_from_rl(vol, r.rl, 0, -1, nullptr));
			free_runlist(r);
		}
		// A remembered position near the end wraps the same way.
		{
			ntfs_runlist r{};
			vol->data1_zone_pos = last - 1;
			ASSERT_EQ(0, ntfs_cluster_alloc(vol, 0, 5, -1, DATA_ZONE, true, &r));
			EXPECT_EQ(last - 1, r.rl[0].lcn);
			EXPECT_EQ(2, r.rl[0].length);
			ASSERT_EQ(0, ntfs_cluster_free_from_rl(vol, r.rl, 0, -1, nullptr));
			free_runlist(r);
		}
		EXPECT_FALSE(sk::log_contains("Failed to map page."));
		EXPECT_FALSE(sk::log_contains("Failed to allocate clusters"));
		EXPECT_EQ(before, cached_bitmap(vol));
		ASSERT_EQ(0, m.unmount());
	}
	expect_clean(image, free_before);
}

// Allocates n single clusters from lcn on and frees every other one: a fragmented free space.
std::vector<ntfs_runlist> fragment(ntfs_volume *vol, int n)
{
	std::vector<ntfs_runlist> keep;
	for (int i = 0; i < n; i++) {
		ntfs_runlist r{};
		EXPECT_EQ(0, ntfs_cluster_alloc(vol, 0, 1, -1, DATA_ZONE, true, &r));
		if (i % 2)
			keep.push_back(r);
		else {
			EXPECT_EQ(0, ntfs_cluster_free_from_rl(vol, r.rl, 0, -1, nullptr));
			free_runlist(r);
		}
	}
	return keep;
}

TEST_F(LcnAlloc, InjectedFailuresGiveAnErrorAndChangeNothing)
{
	std::string image = big_bitmap_volume();
	ASSERT_FALSE(image.empty());
	const long long free_before = ntfsinfo_free(image);
	{
		kt::VolumeMount m(image, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		ntfs_volume *vol = m.vol;
		// Many runs (more than one 1024-byte array holds) over several bitmap pages.
		vol->data1_zone_pos = 5000 * 8;
		std::vector<ntfs_runlist> keep = fragment(vol, 300);
		vol->data1_zone_pos = 5000 * 8;
		const s64 count = 150 + 8 * 8192 * 2;
		const std::vector<uint8_t> before = cached_bitmap(vol);
		const s64 nr_free = vol->nr_free_clusters;
		const LCN pos = vol->data1_zone_pos;
		struct Injection {
			const char *what;
			std::function<void(int)> arm;
		};
		const Injection injections[] = {
			{"no memory", [](int n) { sk::alloc_fail_nth((uint64_t)n); }},
			{"no page list", [](int n) { sk::ubc_create_fail_nth((uint64_t)n); }},
		};
		for (const Injection &inj : injections) {
			SCOPED_TRACE(inj.what);
			int failures = 0;
			for (int n = 1; n < 40; n++) {
				ntfs_runlist r{};
				vol->data1_zone_pos = pos;
				inj.arm(n);
				errno_t err = ntfs_cluster_alloc(vol, 10, count, -1, DATA_ZONE, true, &r);
				sk::alloc_fail_off();
				sk::ubc_create_fail_nth(0);
				if (!err) {
					ASSERT_EQ(0, ntfs_cluster_free_from_rl(vol, r.rl, 10, -1, nullptr));
					free_runlist(r);
					break;
				}
				failures++;
				EXPECT_TRUE(err == ENOMEM || err == EIO) << err;
				EXPECT_EQ(nullptr, r.rl);
				EXPECT_EQ(nr_free, vol->nr_free_clusters);
				EXPECT_EQ(before, cached_bitmap(vol));
			}
			EXPECT_GT(failures, 0);
		}
		// Device read errors on $Bitmap pages no longer cached.
		ASSERT_EQ(0, ntfs_sync(m.mp, MNT_WAIT, vfs_context_current()));
		sk::pager_pressure(sk::pressure_push_dirty | sk::pressure_evict_clean);
		{
			dev_t dev = vnode_specrdev(vol->dev_vn);
			sk::dev_fail_after(dev, sk::dev_op_read, 1, 0);
			ntfs_runlist r{};
			errno_t err = ntfs_cluster_alloc(vol, 0, count, -1, DATA_ZONE, true, &r);
			sk::dev_fail_off(dev);
			EXPECT_NE(0, err);
			EXPECT_EQ(nullptr, r.rl);
			EXPECT_EQ(nr_free, vol->nr_free_clusters);
			EXPECT_EQ(before, cached_bitmap(vol));
		}
		for (ntfs_runlist &r : keep) {
			ASSERT_EQ(0, ntfs_cluster_free_from_rl(vol, r.rl, 0, -1, nullptr));
			free_runlist(r);
		}
		EXPECT_FALSE(NVolErrors(vol));
		ASSERT_EQ(0, m.unmount());
	}
	expect_clean(image, free_before);
}

TEST_F(LcnAlloc, WriteErrorsOfTheBitmapFailTheSyncAndLoseNothing)
{
	std::string image = kt::fixture_copy("empty-c4096.img");
	const long long free_before = ntfsinfo_free(image);
	const std::vector<uint8_t> disk_before = disk_bitmap(image);
	std::vector<uint8_t> model;
	{
		kt::VolumeMount m(image, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		ntfs_volume *vol = m.vol;
		model = cached_bitmap(vol);
		dev_t dev = vnode_specrdev(vol->dev_vn);
		ntfs_runlist r{};
		ASSERT_EQ(0, ntfs_cluster_alloc(vol, 0, 1000, -1, DATA_ZONE, true, &r));
		ASSERT_NO_FATAL_FAILURE(take(model, r, 0, 1000));
		sk::dev_fail_after(dev, sk::dev_op_write, 0, 0);
		EXPECT_NE(0, ntfs_sync(m.mp, MNT_WAIT, vfs_context_current()));
		sk::dev_fail_off(dev);
		EXPECT_EQ(model, cached_bitmap(vol));
		ASSERT_EQ(0, ntfs_sync(m.mp, MNT_WAIT, vfs_context_current()));
		EXPECT_EQ(model, disk_bitmap(image));
		ASSERT_EQ(0, ntfs_cluster_free_from_rl(vol, r.rl, 0, -1, nullptr));
		free_runlist(r);
		ASSERT_EQ(0, m.unmount());
	}
	// The failed write is reported as an error of the volume, which stays marked dirty; the
	// bitmap is whole.
	EXPECT_EQ(disk_before, disk_bitmap(image));
	std::set<std::string> errors = fsck_errors(image);
	for (const std::string &e : errors)
		EXPECT_NE(std::string::npos, e.find("marked dirty")) << e;
	EXPECT_EQ(free_before, ntfscluster_free(image));
}

TEST_F(LcnAlloc, FreeingPastTheEndIsCorruptionNotAPanic)
{
	std::string image = big_bitmap_volume();
	ASSERT_FALSE(image.empty());
	const long long free_before = ntfsinfo_free(image);
	{
		sk::panic_throws throws;
		kt::VolumeMount m(image, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		ntfs_volume *vol = m.vol;
		const std::vector<uint8_t> before = cached_bitmap(vol);
		const s64 nr_free = vol->nr_free_clusters;
		ntfs_runlist r{};
		ASSERT_EQ(0, ntfs_cluster_alloc(vol, 0, 8, 50000, DATA_ZONE, true, &r));
		ASSERT_EQ(2u, r.elements);
		// A start beyond the runlist frees nothing.
		s64 freed = -1;
		EXPECT_EQ(0, ntfs_cluster_free_from_rl(vol, r.rl, 8, 3, &freed));
		EXPECT_EQ(0, freed);
		EXPECT_EQ(0, ntfs_cluster_free_from_rl(vol, r.rl, 100, -1, &freed));
		// More than the runlist holds: its clusters are freed, the rest is reported.
		sk::log_clear();
		EXPECT_EQ(EIO, ntfs_cluster_free_from_rl(vol, r.rl, 2, 10, &freed));
		EXPECT_EQ(6, freed);
		EXPECT_TRUE(NVolErrors(vol));
		EXPECT_TRUE(sk::log_contains("Runlist ends 0x4 clusters before the end of the range to "
				"free.  Run chkdsk."));
		EXPECT_EQ(0, ntfs_cluster_free_from_rl(vol, r.rl, 0, 2, &freed));
		EXPECT_EQ(2, freed);
		EXPECT_EQ(nr_free, vol->nr_free_clusters);
		EXPECT_EQ(before, cached_bitmap(vol));
		free_runlist(r);
		// Damaged elements: a run outside the volume and an unmapped one are skipped.
		ASSERT_EQ(0, ntfs_cluster_alloc(vol, 0, 4, 50000, DATA_ZONE, true, &r));
		ntfs_rl_element bad[] = {
			{0, r.rl[0].lcn, 4},
			{4, vol->nr_clusters - 2, 4},
			{8, LCN_NOT_MAPPED, 3},
			{11, LCN_HOLE, 2},
			{13, LCN_ENOENT, 0},
		};
		sk::log_clear();
		EXPECT_EQ(0, ntfs_cluster_free_from_rl(vol, bad, 0, -1, &freed));
		EXPECT_EQ(4, freed);
		EXPECT_TRUE(sk::log_contains("lies outside the volume.  Run chkdsk."));
		EXPECT_TRUE(sk::log_contains("Runlist element has invalid lcn -2 at vcn 0x8, not "
				"freeing.  Run chkdsk to recover the lost space."));
		EXPECT_EQ(before, cached_bitmap(vol));
		free_runlist(r);
		// An attribute's range past its end: EIO, and what was freed is allocated again.
		ntfs_inode *ni = vol->logfile_ni;
		const s64 clusters = ni->allocated_size >> vol->cluster_size_shift;
		lck_rw_lock_exclusive(&ni->rl.lock);
		sk::log_clear();
		EXPECT_EQ(EIO, ntfs_cluster_free(ni, 0, clusters + 3, nullptr, &freed));
		EXPECT_TRUE(sk::log_contains("ends 0x3 clusters before the end of the range to free."));
		EXPECT_TRUE(sk::log_contains("Aborting (error 5)."));
		EXPECT_FALSE(sk::log_contains("Failed to rollback"));
		EXPECT_EQ(nr_free, vol->nr_free_clusters);
		EXPECT_EQ(before, cached_bitmap(vol));
		// To the end quietly, then set again by a rollback call.
		{
			LcnbmpLocked l(vol);
			EXPECT_EQ(0, ntfs_cluster_free_nolock(ni, 1, -1, nullptr, &freed, false));
			EXPECT_EQ(clusters - 1, freed);
			EXPECT_EQ(nr_free + clusters - 1, vol->nr_free_clusters);
			EXPECT_EQ(0, ntfs_cluster_free_nolock(ni, 1, -1, nullptr, &freed, true));
		}
		// A bitmap page that cannot be mapped after a run was freed: the freed run is set
		// again. The attribute's runlist is swapped for two runs of our own in different
		// bitmap pages for the while.
		{
			ntfs_runlist a{}, b{};
			ASSERT_EQ(0, ntfs_cluster_alloc(vol, 0, 4, 6000 * 8, DATA_ZONE, true, &a));
			ASSERT_EQ(0, ntfs_cluster_alloc(vol, 4, 4, 14000 * 8, DATA_ZONE, true, &b));
			const std::vector<uint8_t> held = cached_bitmap(vol);
			const s64 held_free = vol->nr_free_clusters;
			ntfs_rl_element two[] = {
				{0, a.rl[0].lcn, 4},
				{4, b.rl[0].lcn, 4},
				{8, LCN_ENOENT, 0},
			};
			ntfs_rl_element *saved_rl = ni->rl.rl;
			const uint32_t saved_elements = ni->rl.elements;
			ni->rl.rl = two;
			ni->rl.elements = 3;
			sk::log_clear();
			sk::ubc_create_fail_nth(2);
			EXPECT_NE(0, ntfs_cluster_free(ni, 0, -1, nullptr, &freed));
			sk::ubc_create_fail_nth(0);
			ni->rl.rl = saved_rl;
			ni->rl.elements = saved_elements;
			EXPECT_TRUE(sk::log_contains("Failed to clear subsequent run."));
			EXPECT_TRUE(sk::log_contains("Aborting (error "));
			EXPECT_FALSE(sk::log_contains("Failed to rollback"));
			EXPECT_EQ(held_free, vol->nr_free_clusters);
			EXPECT_EQ(held, cached_bitmap(vol));
			for (ntfs_runlist *r : {&a, &b}) {
				ASSERT_EQ(0, ntfs_cluster_free_from_rl(vol, r->rl, r->rl[0].vcn, -1,
						nullptr));
				free_runlist(*r);
			}
		}
		lck_rw_unlock_exclusive(&ni->rl.lock);
		EXPECT_EQ(nr_free, vol->nr_free_clusters);
		EXPECT_EQ(before, cached_bitmap(vol));
		ASSERT_EQ(0, m.unmount());
	}
	// The reported damage leaves the volume marked dirty; the bitmap is as it was.
	EXPECT_EQ(free_before, ntfscluster_free(image));
	std::set<std::string> errors = fsck_errors(image);
	for (const std::string &e : errors)
		EXPECT_NE(std::string::npos, e.find("marked dirty")) << e;
}

} // namespace
