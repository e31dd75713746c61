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
#include "ntfs_sfm.h"
#include "ntfs_unistr.h"
#include "ntfs_vfsops.h"

#include <atomic>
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

} // namespace
