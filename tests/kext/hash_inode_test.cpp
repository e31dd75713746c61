// The inode cache: table set-up and tear-down, the bucket function, the initial values of a new
// inode from its key, matching (record, type, name under the upcase table or exactly, raw flag,
// volume), the waits for inodes being created or reclaimed, concurrent gets of one key creating
// one inode, the iocount of a returned vnode, and allocation failures.
#include <gtest/gtest.h>

#include "sk/testctl.h"
#include "sk/vfs.h"

#include "module_test_support.h"
#include "support/kext_globals.h"
#include "ntfs_hash.h"
#include "ntfs_inode.h"
#include "ntfs_sfm.h"
#include "ntfs_unistr.h"
#include "ntfs_vfsops.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<ntfschar> N(std::u16string_view s)
{
	std::vector<ntfschar> n;
	for (char16_t c : s)
		n.push_back(cpu_to_le16((u16)c));
	return n;
}

constexpr u32 kInodeState = (1u << NI_Locked) | (1u << NI_Alloc);

class InodeHash : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_table_ = ntfs_inode_hash_table;
		saved_mask_ = ntfs_inode_hash_mask;
		ASSERT_EQ(0, ntfs_inode_hash_init());
		upcase_.resize(65536);
		ntfs_upcase_table_generate(upcase_.data(), (int)(upcase_.size() * sizeof(ntfschar)));
		vol_ = new_volume(7);
		sk::log_clear();
	}
	void TearDown() override
	{
		for (ntfs_inode *ni : made_)
			free_inode(ni);
		for (ntfs_volume *vol : vols_) {
			ntfs_volume_locks_destroy(vol);
			delete vol;
		}
		for (u_long i = 0; i <= ntfs_inode_hash_mask; i++)
			EXPECT_EQ(nullptr, ntfs_inode_hash_table[i].lh_first);
		ntfs_inode_hash_deinit();
		ntfs_inode_hash_table = saved_table_;
		ntfs_inode_hash_mask = saved_mask_;
	}

	ntfs_volume *new_volume(s32 dev)
	{
		ntfs_volume *vol = new ntfs_volume;
		ntfs_volume_template_init(vol, nullptr, dev, nullptr);
		vol->sector_size = 512;
		vol->sector_size_shift = 9;
		vol->upcase = upcase_.data();
		vol->upcase_len = (u32)upcase_.size();
		vols_.push_back(vol);
		return vol;
	}

	// Gets an inode and, when it is new, publishes it; the test frees it at the end.
	ntfs_inode *get_published(ntfs_volume *vol, ntfs_inode_key key)
	{
		ntfs_inode *ni = ntfs_inode_hash_get(vol, &key);
		EXPECT_NE(nullptr, ni);
		if (ni && NInoAlloc(ni)) {
			ntfs_inode_unlock_alloc(ni);
			made_.push_back(ni);
		}
		return ni;
	}

	// What reclaim does to the cache: out of the hash and the volume's list, then freed.
	static void unhash(ntfs_inode *ni)
	{
		lck_mtx_lock(&ntfs_inode_hash_lock);
		NInoSetReclaim(ni);
		if (!NInoDeleted(ni)) {
			NInoSetDeleted(ni);
			ntfs_inode_hash_rm_nolock(ni);
		}
		NInoClearAllocLocked(ni);
		lck_mtx_unlock(&ntfs_inode_hash_lock);
		ntfs_inode_wakeup(ni);
	}
	static void free_inode(ntfs_inode *ni)
	{
		unhash(ni);
		lck_mtx_lock(&ni->vol->inodes_lock);
		ntfs_list_remove(ni, &ntfs_inode::inodes_link);
		lck_mtx_unlock(&ni->vol->inodes_lock);
		ntfs_inode_discard(ni);
	}
	void forget(ntfs_inode *ni) { std::erase(made_, ni); }

	static void wait_for_sleeper(const void *chan)
	{
		while (sk::sleepers(chan) == 0)
			std::this_thread::yield();
	}

	// Inodes are counted on the test's tag; its locks are destroyed before the group goes.
	kt::KextGlobals globals_{"com.tevrin.filesystems.ntfs.hash"};
	OSMallocTag tag_ = globals_.tag();
	ntfs_list_head<ntfs_inode> *saved_table_ = nullptr;
	u_long saved_mask_ = 0;
	std::vector<ntfschar> upcase_;
	std::vector<ntfs_volume *> vols_;
	std::vector<ntfs_inode *> made_;
	ntfs_volume *vol_ = nullptr;
};

TEST_F(InodeHash, DeinitGivesTheTableBackAndInitMakesANewOne)
{
	OSMallocTag ht = sk::tag_find("kernel.hashinit");
	ASSERT_NE(nullptr, ht);
	uint64_t live = sk::tag_live_count(ht);
	ntfs_inode_hash_deinit();
	EXPECT_EQ(nullptr, ntfs_inode_hash_table);
	EXPECT_EQ(0u, ntfs_inode_hash_mask);
	EXPECT_EQ(live - 1, sk::tag_live_count(ht));
	ASSERT_EQ(0, ntfs_inode_hash_init());
	EXPECT_EQ(live, sk::tag_live_count(ht));
	EXPECT_EQ(0u, (ntfs_inode_hash_mask + 1) & ntfs_inode_hash_mask);
}

TEST_F(InodeHash, BucketMixesTheSignExtendedDeviceNumber)
{
	const u_long m = ntfs_inode_hash_mask;
	struct Case {
		s32 dev;
		u64 mft_no;
		u_long bucket;
	} cases[] = {
		{0, 0, 0}, {0, 5, 5 & m}, {7, 5, 12 & m}, {-1, 1, 0}, {-1, 0, m},
		{-2, 1, m}, {0, m + 1, 0}, {3, 0xFFFFFFFFFFFFull, (0xFFFFFFFFFFFFull + 3) & m},
	};
	for (const Case &c : cases) {
		ntfs_volume v{};
		v.dev = c.dev;
		EXPECT_EQ(c.bucket, ntfs_inode_hash(&v, c.mft_no)) << c.dev << "/" << c.mft_no;
		EXPECT_EQ(&ntfs_inode_hash_table[c.bucket], ntfs_inode_hash_list(&v, c.mft_no));
	}
}

TEST_F(InodeHash, NewInodesStartFromTheirKey)
{
	std::vector<ntfschar> stream = N(u"stream");
	struct Case {
		const char *what;
		ntfs_inode_key key;
		u32 state;
		bool private_name;
	} cases[] = {
		{"base", {16, nullptr, 0, 0, 0}, kInodeState, false},
		{"named stream", {17, stream.data(), 6, AT_DATA, 0}, kInodeState | (1u << NI_Attr), true},
		{"raw stream", {18, stream.data(), 6, AT_DATA, 1},
			kInodeState | (1u << NI_Attr) | (1u << NI_Raw), true},
		{"unnamed attribute", {19, AT_UNNAMED, 0, AT_DATA, 0}, kInodeState | (1u << NI_Attr),
			false},
		{"directory index", {20, I30, 4, AT_INDEX_ALLOCATION, 0},
			kInodeState | (1u << NI_Attr) | (1u << NI_MstProtected), false},
		{"resource fork", {21, NTFS_SFM_RESOURCEFORK_NAME, 12, AT_DATA, 0},
			kInodeState | (1u << NI_Attr), false},
		{"Finder information", {22, NTFS_SFM_AFPINFO_NAME, NTFS_SFM_AFPINFO_NAME_LEN, AT_DATA, 0},
			kInodeState | (1u << NI_Attr), false},
	};
	vol_->uid = 501;
	vol_->gid = 20;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ntfs_inode *ni = ntfs_inode_hash_get(vol_, &c.key);
		ASSERT_NE(nullptr, ni);
		made_.push_back(ni);
		EXPECT_EQ(c.state, ni->state);
		EXPECT_EQ(vol_, ni->vol);
		EXPECT_EQ(c.key.mft_no, ni->mft_no);
		EXPECT_EQ(c.key.type, ni->type);
		EXPECT_EQ(c.key.name_len, ni->name_len);
		if (c.private_name) {
			EXPECT_NE(c.key.name, ni->name);
			EXPECT_EQ(0, memcmp(c.key.name, ni->name, c.key.name_len * sizeof(ntfschar)));
			EXPECT_EQ(0, ni->name[c.key.name_len]);
		} else {
			EXPECT_EQ(c.key.name, ni->name);
		}
		EXPECT_EQ(c.private_name, ntfs_inode_name_is_private(ni));
		EXPECT_EQ(nullptr, ni->vn);
		EXPECT_EQ(512u, ni->block_size);
		EXPECT_EQ(9, ni->block_size_shift);
		EXPECT_EQ(-1, ni->compressed_size);
		EXPECT_EQ(0, ni->allocated_size | ni->data_size | ni->initialized_size);
		EXPECT_EQ(501u, ni->uid);
		EXPECT_EQ(20u, ni->gid);
		EXPECT_EQ(0u, ni->link_count + ni->mode + ni->rdev + ni->file_attributes);
		EXPECT_EQ(0, ni->nr_extents);
		EXPECT_EQ(0, ni->nr_attr_nis);
		EXPECT_EQ(nullptr, ni->base_ni);
		EXPECT_EQ(nullptr, ni->attr_nis);
		EXPECT_EQ(0u, ni->collation_rule);
		EXPECT_EQ(nullptr, ni->rl.rl);
		EXPECT_EQ(nullptr, ni->dirhints.tqh_first);
		EXPECT_EQ(&ni->dirhints.tqh_first, ni->dirhints.tqh_last);
		// Visible at once: first in its bucket and in the volume's list.
		EXPECT_EQ(ni, ntfs_inode_hash_list(vol_, c.key.mft_no)->lh_first);
		EXPECT_EQ(ni, vol_->inodes.lh_first);
		ntfs_inode_unlock_alloc(ni);
		EXPECT_EQ(c.state & ~kInodeState, ni->state);
	}
	EXPECT_EQ(std::vector<std::string>{}, sk::log_lines());
}

TEST_F(InodeHash, LookupsMatchRecordTypeNameAndRawFlag)
{
	std::vector<ntfschar> foo = N(u"Foo"), FOO = N(u"FOO"), fop = N(u"Fop");
	ntfs_inode *base = get_published(vol_, {5, nullptr, 0, 0, 0});
	ntfs_inode *data = get_published(vol_, {5, foo.data(), 3, AT_DATA, 0});
	ntfs_inode *raw = get_published(vol_, {5, foo.data(), 3, AT_DATA, 1});
	ntfs_inode *index = get_published(vol_, {5, I30, 4, AT_INDEX_ALLOCATION, 0});
	// Two base inodes of the same record on different volumes of the same device number.
	ntfs_volume *other = new_volume(7);
	ntfs_inode *other_base = get_published(other, {5, nullptr, 0, 0, 0});
	ASSERT_TRUE(base && data && raw && index && other_base);
	EXPECT_NE(base, other_base);

	struct Case {
		const char *what;
		ntfs_inode_key key;
		ntfs_inode *insensitive;
		ntfs_inode *sensitive;
	} cases[] = {
		{"base", {5, nullptr, 0, 0, 0}, base, base},
		{"base ignores the name", {5, foo.data(), 3, 0, 0}, base, base},
		{"base of another record", {6, nullptr, 0, 0, 0}, nullptr, nullptr},
		{"stream", {5, foo.data(), 3, AT_DATA, 0}, data, data},
		{"stream in other case", {5, FOO.data(), 3, AT_DATA, 0}, data, nullptr},
		{"other stream", {5, fop.data(), 3, AT_DATA, 0}, nullptr, nullptr},
		{"shorter name", {5, foo.data(), 2, AT_DATA, 0}, nullptr, nullptr},
		{"other type", {5, foo.data(), 3, AT_BITMAP, 0}, nullptr, nullptr},
		{"raw view", {5, foo.data(), 3, AT_DATA, 1}, raw, raw},
		{"raw view in other case", {5, FOO.data(), 3, AT_DATA, 1}, raw, nullptr},
		{"raw of the base", {5, nullptr, 0, 0, 1}, nullptr, nullptr},
		{"index", {5, I30, 4, AT_INDEX_ALLOCATION, 0}, index, index},
	};
	for (bool sensitive : {false, true}) {
		if (sensitive)
			NVolSetCaseSensitive(vol_);
		for (const Case &c : cases)
			EXPECT_EQ(sensitive ? c.sensitive : c.insensitive,
					ntfs_inode_hash_lookup(vol_, &c.key))
					<< c.what << (sensitive ? ", case-sensitive" : "");
	}
	ntfs_inode_key k = {5, nullptr, 0, 0, 0};
	EXPECT_EQ(other_base, ntfs_inode_hash_lookup(other, &k));
	// A get of a cached key returns the cached inode.
	EXPECT_EQ(data, ntfs_inode_hash_get(vol_, &cases[3].key));
	EXPECT_EQ(5u + 2u, sk::tag_live_count(tag_)) << "five inodes, two name copies";
}

TEST_F(InodeHash, LookupWaitsForANewInodeToBePublished)
{
	for (bool get : {false, true}) {
		SCOPED_TRACE(get ? "get" : "lookup");
		ntfs_inode_key key = {30u + get, nullptr, 0, 0, 0};
		ntfs_inode *ni = ntfs_inode_hash_get(vol_, &key);
		ASSERT_TRUE(ni && NInoAlloc(ni));
		made_.push_back(ni);
		std::atomic<ntfs_inode *> found{nullptr};
		std::thread t([&] {
			found = get ? ntfs_inode_hash_get(vol_, &key) : ntfs_inode_hash_lookup(vol_, &key);
		});
		wait_for_sleeper(ni);
		EXPECT_EQ(nullptr, found.load());
		ntfs_inode_unlock_alloc(ni);
		t.join();
		EXPECT_EQ(ni, found.load());
	}
	EXPECT_EQ(2u, sk::tag_live_count(tag_));
}

TEST_F(InodeHash, LookupWaitsForReclaimAndThenFindsNothingOrAFreshInode)
{
	for (bool get : {false, true}) {
		SCOPED_TRACE(get ? "get" : "lookup");
		ntfs_inode_key key = {40u + get, nullptr, 0, 0, 0};
		ntfs_inode *ni = get_published(vol_, key);
		ASSERT_NE(nullptr, ni);
		NInoSetReclaim(ni);
		std::atomic<ntfs_inode *> found{nullptr};
		std::thread t([&] {
			found = get ? ntfs_inode_hash_get(vol_, &key) : ntfs_inode_hash_lookup(vol_, &key);
		});
		wait_for_sleeper(ni);
		unhash(ni);
		t.join();
		if (get) {
			ASSERT_NE(nullptr, found.load());
			EXPECT_NE(ni, found.load());
			EXPECT_TRUE(NInoAlloc(found.load()));
			made_.push_back(found.load());
		} else {
			EXPECT_EQ(nullptr, found.load());
		}
		forget(ni);
		free_inode(ni);
	}
}

TEST_F(InodeHash, PublishingNeverLosesALookupAboutToSleep)
{
	// A look-up that has seen Alloc set under the mutex and is on its way to sleep must still
	// be woken by the publication; a publication that clears the bits and wakes without the
	// mutex loses such a look-up, which then sleeps for ever.
	constexpr int kRounds = 3000;
	for (int round = 0; round < kRounds; round++) {
		ntfs_inode_key key = {1000u + (u64)round, nullptr, 0, 0, 0};
		ntfs_inode *ni = ntfs_inode_hash_get(vol_, &key);
		ASSERT_TRUE(ni && NInoAlloc(ni));
		std::atomic<bool> started{false};
		ntfs_inode *found = nullptr;
		std::thread t([&] {
			started = true;
			found = ntfs_inode_hash_lookup(vol_, &key);
		});
		while (!started.load())
			std::this_thread::yield();
		ntfs_inode_unlock_alloc(ni);
		t.join();
		ASSERT_EQ(ni, found) << "round " << round;
		free_inode(ni);
	}
}

TEST_F(InodeHash, ConcurrentGetsOfOneKeyMakeOneInode)
{
	constexpr int kThreads = 8;
	constexpr int kRounds = 40;
	std::vector<ntfschar> name = N(u"named stream");
	for (int round = 0; round < kRounds; round++) {
		ntfs_inode_key key = {100u + (u64)round, name.data(), (u32)name.size(), AT_DATA, 0};
		std::atomic<int> creators{0};
		std::vector<ntfs_inode *> got(kThreads);
		std::vector<std::thread> threads;
		std::atomic<int> started{0};
		// All threads start their search while the mutex is held, so that several miss
		// the key, allocate, and meet again when they insert.
		lck_mtx_lock(&ntfs_inode_hash_lock);
		for (int i = 0; i < kThreads; i++)
			threads.emplace_back([&, i] {
				started++;
				ntfs_inode *ni = ntfs_inode_hash_get(vol_, &key);
				if (ni && NInoAlloc(ni)) {
					creators++;
					ntfs_inode_unlock_alloc(ni);
				}
				got[i] = ni;
			});
		while (started.load() < kThreads)
			std::this_thread::yield();
		lck_mtx_unlock(&ntfs_inode_hash_lock);
		for (std::thread &t : threads)
			t.join();
		ASSERT_EQ(1, creators.load()) << "round " << round;
		for (ntfs_inode *ni : got)
			ASSERT_EQ(got[0], ni);
		made_.push_back(got[0]);
	}
	// The losers' inodes and name copies were all given back.
	EXPECT_EQ(2u * kRounds, sk::tag_live_count(tag_));
}

TEST_F(InodeHash, AllocationFailuresReportAndLeaveNothing)
{
	std::vector<ntfschar> name = N(u"stream");
	struct Case {
		uint64_t nth;
		ntfs_inode_key key;
		const char *line;
	} cases[] = {
		{1, {50, nullptr, 0, 0, 0},
			"NTFS-fs error (pid 0): ntfs_inode_hash_get(): Failed to allocate new ntfs_inode."},
		{2, {51, name.data(), 6, AT_DATA, 0},
			"NTFS-fs error (pid 0): ntfs_inode_hash_get(): Failed to initialize new "
			"ntfs_inode."},
	};
	for (const Case &c : cases) {
		sk::alloc_fail_scope scope;
		sk::log_clear();
		const uint64_t live = sk::tag_live_count(tag_);
		ntfs_inode *first = vol_->inodes.lh_first;
		sk::alloc_fail_nth(c.nth);
		EXPECT_EQ(nullptr, ntfs_inode_hash_get(vol_, &c.key));
		EXPECT_EQ(std::vector<std::string>{c.line}, sk::log_lines());
		EXPECT_EQ(live, sk::tag_live_count(tag_));
		EXPECT_EQ(nullptr, ntfs_inode_hash_list(vol_, c.key.mft_no)->lh_first);
		EXPECT_EQ(first, vol_->inodes.lh_first);
		sk::alloc_fail_off();
		EXPECT_NE(nullptr, get_published(vol_, c.key));
	}
}

// A file system of the test that gives inodes vnodes; its reclaim takes the inode out of the
// cache as the extension's own reclaim does.
int hashfs_reclaim(struct vnop_reclaim_args *ap)
{
	vnode_clearfsnode(ap->a_vp);
	return 0;
}
vnodeopv_entry_desc hashfs_entries[] = {
	{&vnop_default_desc, vn_default_error},
	{&vnop_reclaim_desc, (VOPFUNC)(void (*)(void))hashfs_reclaim},
	{nullptr, nullptr},
};

TEST_F(InodeHash, FoundInodesComeWithAnIocountOnTheirVnode)
{
	module_test::ScopedType type("hashtestfs", hashfs_entries);
	mount_t mp = sk::fake_mount("hashtestfs");
	ASSERT_NE(nullptr, mp);
	ntfs_inode_key key = {60, nullptr, 0, 0, 0};
	ntfs_inode *ni = ntfs_inode_hash_get(vol_, &key);
	ASSERT_NE(nullptr, ni);
	made_.push_back(ni);
	vnode_fsparam p = {};
	p.vnfs_mp = mp;
	p.vnfs_vtype = VREG;
	p.vnfs_str = "hashtestfs";
	p.vnfs_fsnode = ni;
	p.vnfs_vops = type.vnodeop_p();
	p.vnfs_flags = VNFS_NOCACHE;
	ASSERT_EQ(0, vnode_create(VNCREATE_FLAVOR, VCREATESIZE, &p, &ni->vn));
	ntfs_inode_unlock_alloc(ni);
	EXPECT_EQ(1, sk::vnode_iocount(ni->vn));

	EXPECT_EQ(ni, ntfs_inode_hash_lookup(vol_, &key));
	EXPECT_EQ(2, sk::vnode_iocount(ni->vn));
	EXPECT_EQ(ni, ntfs_inode_hash_get(vol_, &key));
	EXPECT_EQ(3, sk::vnode_iocount(ni->vn));
	for (int i = 0; i < 3; i++)
		vnode_put(ni->vn);

	vnode_t vn = ni->vn;
	ni->vn = nullptr;
	ASSERT_EQ(0, vnode_get(vn));
	vnode_recycle(vn);
	vnode_put(vn);
	sk::fake_unmount(mp);
}

// Base and extent inodes share the key space of records: one record has one inode, and a
// look-up that meets the other kind is refused as damage instead of reclaiming or attaching
// what another file still uses.
TEST_F(InodeHash, BaseAndExtentLookupsRefuseARecordCachedAsTheOtherKind)
{
	ntfs_inode *base = get_published(vol_, {40, nullptr, 0, 0, 0});
	ntfs_inode *other = get_published(vol_, {42, nullptr, 0, 0, 0});
	ASSERT_TRUE(base && other);
	ntfs_inode *ext = nullptr;
	ASSERT_EQ(0, ntfs_extent_inode_get(base, MK_MREF(41, 3), &ext));
	ASSERT_NE(nullptr, ext);
	made_.push_back(ext);
	EXPECT_FALSE(NInoAlloc(ext) || NInoLocked(ext));
	EXPECT_EQ(3, ext->seq_no);
	EXPECT_EQ(-1, ext->nr_extents);
	EXPECT_EQ(base, ext->base_ni);
	EXPECT_EQ(nullptr, ext->vn);
	EXPECT_TRUE(ntfs_inode_is_extent(ext));
	EXPECT_FALSE(ntfs_inode_is_extent(base));
	sk::log_clear();

	const std::string chkdsk = "Run chkdsk.";
	struct Case {
		const char *what;
		u64 mft_no;       // looked up as a base inode when mref is 0
		ntfs_inode *for_base;
		MFT_REF mref;
		errno_t err;
		ntfs_inode *found;
		const char *line; // the start of the message, or nullptr
	} cases[] = {
		{"the extent again", 0, base, MK_MREF(41, 3), 0, ext, nullptr},
		{"the extent, sequence number not checked", 0, base, MK_MREF(41, 0), 0, ext, nullptr},
		{"a stale reference", 0, base, MK_MREF(41, 4), EIO, nullptr,
			"NTFS-fs error (pid 0): ntfs_extent_inode_get(): Found stale extent mft "
			"reference!  Corrupt file system.  Run chkdsk."},
		{"the extent claimed by another file", 0, other, MK_MREF(41, 3), EIO, nullptr,
			"NTFS-fs error (pid 0): ntfs_extent_inode_get(): Extent mft record 0x29 of "
			"mft_no 0x2a is in use as a base inode or by another inode.  Run chkdsk."},
		{"a base inode taken for an extent", 0, other, MK_MREF(40, 0), EIO, nullptr,
			"NTFS-fs error (pid 0): ntfs_extent_inode_get(): Extent mft record 0x28 of "
			"mft_no 0x2a is in use as a base inode or by another inode.  Run chkdsk."},
		{"the extent taken for a base inode", 41, nullptr, 0, EIO, nullptr,
			"NTFS-fs error (pid 0): ntfs_inode_get(): mft_no 0x29 is in use as an extent "
			"record, not as a base inode.  Run chkdsk."},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		sk::log_clear();
		vol_->state = 0;
		ntfs_inode *ni = reinterpret_cast<ntfs_inode *>(1);
		errno_t err = c.for_base ? ntfs_extent_inode_get(c.for_base, c.mref, &ni)
				: ntfs_inode_get(vol_, c.mft_no, false, LCK_RW_TYPE_SHARED, &ni, nullptr,
						nullptr);
		EXPECT_EQ(c.err, err);
		EXPECT_EQ(c.found, ni);
		if (c.line) {
			EXPECT_EQ(std::vector<std::string>{c.line}, sk::log_lines());
			EXPECT_TRUE(NVolErrors(vol_));
		} else {
			EXPECT_EQ(std::vector<std::string>{}, sk::log_lines());
			EXPECT_FALSE(NVolErrors(vol_));
		}
		// Whatever is cached stays as its owner needs it.
		ntfs_inode_key k41 = {41, nullptr, 0, 0, 0}, k40 = {40, nullptr, 0, 0, 0};
		EXPECT_EQ(ext, ntfs_inode_hash_lookup(vol_, &k41));
		EXPECT_EQ(base, ext->base_ni);
		EXPECT_EQ(-1, ext->nr_extents);
		EXPECT_EQ(base, ntfs_inode_hash_lookup(vol_, &k40));
		EXPECT_EQ(0, base->nr_extents);
	}
	// Three inodes, nothing else.
	EXPECT_EQ(3u, sk::tag_live_count(tag_));
}

// An extent get racing a base get of the same uncached record: whichever inserts first wins and
// the other is refused; there is never a second inode for the record.
TEST_F(InodeHash, RacingBaseAndExtentGetsOfOneRecordLeaveOneInode)
{
	ntfs_inode *base = get_published(vol_, {70, nullptr, 0, 0, 0});
	ASSERT_NE(nullptr, base);
	for (u64 rec = 71; rec < 111; rec++) {
		ntfs_inode_key key = {rec, nullptr, 0, 0, 0};
		std::atomic<int> started{0};
		ntfs_inode *as_base = nullptr, *as_ext = nullptr;
		errno_t base_err = -1, ext_err = -1;
		lck_mtx_lock(&ntfs_inode_hash_lock);
		std::thread tb([&] {
			started++;
			base_err = ntfs_inode_hash_get_kind(vol_, &key, NTFS_INODE_BASE, nullptr,
					&as_base);
			if (!base_err && NInoAlloc(as_base))
				ntfs_inode_unlock_alloc(as_base);
		});
		std::thread te([&] {
			started++;
			ext_err = ntfs_extent_inode_get(base, MK_MREF(rec, 1), &as_ext);
		});
		while (started.load() < 2)
			std::this_thread::yield();
		lck_mtx_unlock(&ntfs_inode_hash_lock);
		tb.join();
		te.join();
		ASSERT_TRUE((!base_err && ext_err == EIO) || (base_err == EIO && !ext_err))
				<< "record " << rec << ": " << base_err << " " << ext_err;
		ntfs_inode *ni = base_err ? as_ext : as_base;
		ASSERT_EQ(ni, ntfs_inode_hash_lookup(vol_, &key));
		int of_record = 0;
		for (ntfs_inode *i = ntfs_inode_hash_list(vol_, rec)->lh_first; i;
				i = i->hash_link.le_next)
			of_record += i->mft_no == rec;
		ASSERT_EQ(1, of_record) << "record " << rec;
		made_.push_back(ni);
	}
	EXPECT_EQ(41u, sk::tag_live_count(tag_));
}

// Reclaim and free: a base inode's extent inodes go with it and every array it owns is given
// back; an extent inode reclaimed on its own (one that record mapping could not attach) leaves
// its base alone; an attribute inode leaves its base's list.
TEST_F(InodeHash, ReclaimFreesExtentsArraysAndLeavesTheBasesList)
{
	const uint64_t live = sk::tag_live_count(tag_);
	ntfs_inode *base = get_published(vol_, {80, nullptr, 0, 0, 0});
	ASSERT_NE(nullptr, base);
	ntfs_inode *e1 = nullptr, *e2 = nullptr, *lone = nullptr;
	ASSERT_EQ(0, ntfs_extent_inode_get(base, MK_MREF(81, 1), &e1));
	ASSERT_EQ(0, ntfs_extent_inode_get(base, MK_MREF(82, 1), &e2));
	ASSERT_EQ(0, ntfs_extent_inode_get(base, MK_MREF(83, 1), &lone));
	// Attached as extent record mapping attaches them: four pointers at a time.
	base->extent_alloc = 4 * sizeof(ntfs_inode *);
	base->extent_nis = (ntfs_inode **)OSMalloc(base->extent_alloc, tag_);
	ASSERT_NE(nullptr, base->extent_nis);
	base->extent_nis[0] = e1;
	base->extent_nis[1] = e2;
	base->nr_extents = 2;
	// An attribute inode attached to the base, as a read attaches it.
	std::vector<ntfschar> name = N(u"stream");
	ntfs_inode *attr = get_published(vol_, {80, name.data(), 6, AT_DATA, 0});
	ntfs_inode *attr2 = get_published(vol_, {80, name.data(), 6, AT_DATA, 1});
	ASSERT_TRUE(attr && attr2);
	base->attr_nis_alloc = 32;
	base->attr_nis = (ntfs_inode **)OSMalloc(base->attr_nis_alloc, tag_);
	ASSERT_NE(nullptr, base->attr_nis);
	for (ntfs_inode *a : {attr, attr2}) {
		base->attr_nis[base->nr_attr_nis++] = a;
		a->nr_extents = -1;
		a->base_ni = base;
		a->base_attr_nis_lock = &base->attr_nis_lock;
	}
	for (ntfs_inode *ni : {e1, e2, lone, attr, attr2, base})
		forget(ni);
	sk::log_clear();

	EXPECT_EQ(0, ntfs_inode_reclaim(lone));
	EXPECT_EQ(2, base->nr_extents);
	EXPECT_EQ(0, ntfs_inode_reclaim(attr));
	ASSERT_EQ(1, base->nr_attr_nis);
	EXPECT_EQ(attr2, base->attr_nis[0]);
	EXPECT_EQ(0, ntfs_inode_reclaim(nullptr));
	EXPECT_EQ(0, ntfs_inode_reclaim(attr2));
	EXPECT_EQ(0, base->nr_attr_nis);
	EXPECT_EQ(0, ntfs_inode_reclaim(base));
	EXPECT_EQ(live, sk::tag_live_count(tag_));
	EXPECT_EQ(nullptr, vol_->inodes.lh_first);
	EXPECT_EQ(std::vector<std::string>{}, sk::log_lines());
}

// A file system of the test whose reclaim is the extension's own inode reclaim.
int reclaimfs_reclaim(struct vnop_reclaim_args *ap)
{
	return ntfs_inode_reclaim(NTFS_I(ap->a_vp));
}
vnodeopv_entry_desc reclaimfs_entries[] = {
	{&vnop_default_desc, vn_default_error},
	{&vnop_reclaim_desc, (VOPFUNC)(void (*)(void))reclaimfs_reclaim},
	{nullptr, nullptr},
};

// Reclaiming a base inode whose stream is still busy keeps trying (recycling the stream's vnode
// and yielding), warns once after 1000 passes, and ends as soon as the stream's last reference
// goes and its own reclaim takes it out of the base's list.
TEST_F(InodeHash, ReclaimOfABaseWaitsForABusyStreamAndWarnsOnce)
{
	module_test::ScopedType type("reclaimtestfs", reclaimfs_entries);
	mount_t mp = sk::fake_mount("reclaimtestfs");
	ASSERT_NE(nullptr, mp);
	const uint64_t live = sk::tag_live_count(tag_);
	ntfs_inode *base = get_published(vol_, {90, nullptr, 0, 0, 0});
	std::vector<ntfschar> name = N(u"busy");
	ntfs_inode_key key = {90, name.data(), 4, AT_DATA, 0};
	ntfs_inode *attr = ntfs_inode_hash_get(vol_, &key);
	ASSERT_TRUE(base && attr);
	forget(base);
	vnode_fsparam p = {};
	p.vnfs_mp = mp;
	p.vnfs_vtype = VREG;
	p.vnfs_str = "reclaimtestfs";
	p.vnfs_fsnode = attr;
	p.vnfs_vops = type.vnodeop_p();
	p.vnfs_flags = VNFS_NOCACHE;
	ASSERT_EQ(0, vnode_create(VNCREATE_FLAVOR, VCREATESIZE, &p, &attr->vn));
	base->attr_nis_alloc = 32;
	base->attr_nis = (ntfs_inode **)OSMalloc(base->attr_nis_alloc, tag_);
	ASSERT_NE(nullptr, base->attr_nis);
	base->attr_nis[base->nr_attr_nis++] = attr;
	attr->nr_extents = -1;
	attr->base_ni = base;
	attr->base_attr_nis_lock = &base->attr_nis_lock;
	ntfs_inode_unlock_alloc(attr);
	vnode_t busy = attr->vn; // the vnode's one iocount is the stream's busy reference
	sk::log_clear();

	std::atomic<bool> done{false};
	std::thread t([&] {
		EXPECT_EQ(0, ntfs_inode_reclaim(base));
		done = true;
	});
	const std::string warning = "NTFS-fs warning (pid 0): ntfs_inode_reclaim(): Failed to "
			"reclaim inode 0x5a because it has a busy attribute/index inode.  Going to keep "
			"trying for ever...";
	// Waits have deadlines: a reclaim that never warns fails here instead of hanging.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (sk::log_lines().empty() && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_EQ(std::vector<std::string>{warning}, sk::log_lines());
	EXPECT_FALSE(done.load());
	// Let it go round many more times: still one warning.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(std::vector<std::string>{warning}, sk::log_lines());
	EXPECT_FALSE(done.load());
	vnode_put(busy); // the recycled vnode is reclaimed now, and the stream with it
	t.join();
	EXPECT_TRUE(done.load());
	EXPECT_EQ(live, sk::tag_live_count(tag_));
	EXPECT_EQ(nullptr, vol_->inodes.lh_first);
	sk::fake_unmount(mp);
}

} // namespace
