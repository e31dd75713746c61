// Directory indexes that change, on real volumes mounted read-write: a seeded random sequence of
// deletions and insertions of the names of one directory (long names, unicode, random order)
// through the directory entry routines, checked after each batch against a sorted model with the
// look-up and iteration routines (every name found, iteration in collation order), with splits,
// merges, root moves and an emptied index on the way; then the image is checked with ntfs_fsck.py,
// ntfs_check.sh, ntfsls and fls. Also: names that collate equal are refused, emptiness, and entries
// that cannot fit an index block.
#include "mount_cases.h"

#include "support/mount_harness.h"
#include "support/ntfs_names.h"

#include "ntfs_collate.h"
#include "ntfs_dir.h"
#include "ntfs_index.h"
#include "ntfs_inode.h"
#include "ntfs_lcnalloc.h"
#include "ntfs_unistr.h"

#include "sk/kextload.h"
#include "sk/pager.h"
#include "support/kext_globals.h"
#include "ntfs_page.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

using namespace mount_test;

namespace {

// One name of the directory: its whole FILENAME_ATTR key as the index holds it and the file's
// reference.
struct Entry {
	std::string name;
	std::vector<uint8_t> key;
	uint64_t mref = 0;
};

// Names of mixed length and script, unique by their numbered suffix, in no collation order.
std::vector<std::string> make_names(size_t n, uint32_t seed, size_t max_len)
{
	static const char *pieces[] = {"a", "B", "c", "D", "e", "f", "G", "h", "x", "Y", "z",
				       "0", "7", "9", "-", "_", " ", "é", "ß", "Ω", "ё", "日",
				       "本", "Ä", "ø"};
	std::mt19937 rng(seed);
	std::vector<std::string> names;
	for (size_t i = 0; i < n; i++) {
		const size_t len = 1 + rng() % max_len;
		std::string s;
		for (size_t j = 0; j < len; j++)
			s += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
		// A name may not end in a blank on other systems; the suffix makes it unique.
		s += "." + std::to_string(i);
		names.push_back(s);
	}
	return names;
}

// A volume with directory /d holding the names keep..end of names (the others were created and
// deleted again by ntfs-3g, leaving the index allocation with free blocks).
std::string make_dir_volume(const std::vector<std::string> &names, size_t removed,
			    const std::vector<std::string> &mkntfs_opts)
{
	const std::string img = kt::make_volume("64M", mkntfs_opts);
	const std::string list = kt::temp_dir() + "/names-" + std::to_string(std::rand()) + ".txt";
	{
		std::ofstream f(list);
		for (const auto &n : names)
			f << n << "\n";
	}
	kt::with_ntfs3g(img, "mkdir \"$mnt/d\"; while IFS= read -r n; do : > \"$mnt/d/$n\"; done < " +
				     kt::shq(list) + "; head -n " + std::to_string(removed) + " " +
				     kt::shq(list) +
				     " | while IFS= read -r n; do rm \"$mnt/d/$n\"; done");
	return img;
}

uint64_t record_of(const std::string &img, const std::string &path)
{
	std::string out;
	EXPECT_EQ(0, kt::run("ifind -n " + kt::shq(path) + " " + kt::shq(img), &out)) << path;
	return std::stoull(out);
}

// The directory inode of record rec, locked exclusive (release with put_dir).
ntfs_inode *get_dir(ntfs_volume *vol, uint64_t rec)
{
	ntfs_inode *ni = nullptr;
	EXPECT_EQ(0, ntfs_inode_get(vol, rec, false, LCK_RW_TYPE_EXCLUSIVE, &ni, nullptr, nullptr));
	return ni;
}

void put_dir(ntfs_inode *ni)
{
	lck_rw_unlock_exclusive(&ni->lock);
	vnode_put(ni->vn);
}

// Every entry of dir's $I30 index in order, by position 0 and then entry by entry; also the
// depth reached (1: the root only).
std::vector<Entry> walk(ntfs_inode *dir, int *depth = nullptr)
{
	std::vector<Entry> out;
	ntfs_inode *idx_ni = nullptr;
	EXPECT_EQ(0, ntfs_index_inode_get(dir, I30, I30_LEN, false, &idx_ni));
	if (!idx_ni)
		return out;
	lck_rw_lock_exclusive(&idx_ni->lock);
	ntfs_index_context *ictx = ntfs_index_ctx_get(idx_ni);
	errno_t err = ntfs_index_lookup_by_position(0, 0, &ictx);
	int deepest = 0;
	while (!err) {
		const FILENAME_ATTR *fn = ntfs_ie_filename(ictx->entry);
		Entry e;
		e.name = kt::utf8_of(fn->file_name, fn->file_name_length);
		const u8 *k = (const u8 *)ntfs_ie_key(ictx->entry);
		e.key.assign(k, k + le16_to_cpu(ictx->entry->key_length));
		e.mref = le64_to_cpu(ictx->entry->indexed_file);
		out.push_back(e);
		int d = 1;
		for (ntfs_index_context *c = ictx; !c->is_root; c = c->up)
			d++;
		deepest = std::max(deepest, d);
		err = ntfs_index_lookup_next(&ictx);
	}
	EXPECT_EQ(ENOENT, err);
	ntfs_index_ctx_put(ictx);
	lck_rw_unlock_exclusive(&idx_ni->lock);
	vnode_put(idx_ni->vn);
	if (depth)
		*depth = deepest;
	return out;
}

// ntfs_index_lookup of a whole key: the error and, when found, the reference.
errno_t find(ntfs_inode *dir, const std::vector<uint8_t> &key, uint64_t *mref)
{
	ntfs_inode *idx_ni = nullptr;
	EXPECT_EQ(0, ntfs_index_inode_get(dir, I30, I30_LEN, false, &idx_ni));
	if (!idx_ni)
		return EINVAL;
	lck_rw_lock_shared(&idx_ni->lock);
	ntfs_index_context *ictx = ntfs_index_ctx_get(idx_ni);
	errno_t err = ntfs_index_lookup(key.data(), (int)key.size(), &ictx);
	if (!err)
		*mref = le64_to_cpu(ictx->entry->indexed_file);
	ntfs_index_ctx_put(ictx);
	lck_rw_unlock_shared(&idx_ni->lock);
	vnode_put(idx_ni->vn);
	return err;
}

errno_t add(ntfs_inode *dir, const Entry &e)
{
	return ntfs_dir_entry_add(dir, (const FILENAME_ATTR *)e.key.data(), (u32)e.key.size(),
				  cpu_to_le64(e.mref));
}

errno_t del(ntfs_volume *vol, ntfs_inode *dir, const Entry &e)
{
	ntfs_inode *ni = nullptr;
	errno_t err = ntfs_inode_get(vol, MREF(e.mref), false, LCK_RW_TYPE_SHARED, &ni, nullptr,
				     nullptr);
	EXPECT_EQ(0, err) << e.name;
	if (err)
		return err;
	lck_rw_unlock_shared(&ni->lock);
	err = ntfs_dir_entry_delete(dir, ni, (const FILENAME_ATTR *)e.key.data(), (u32)e.key.size());
	vnode_put(ni->vn);
	return err;
}

// The index holds exactly the entries of model marked present, in the model's (collation)
// order, each found by its key with its reference; the others are not found.
void expect_model(ntfs_inode *dir, const std::vector<Entry> &model,
		  const std::vector<bool> &present)
{
	const std::vector<Entry> got = walk(dir);
	std::vector<const Entry *> want;
	for (size_t i = 0; i < model.size(); i++)
		if (present[i])
			want.push_back(&model[i]);
	ASSERT_EQ(want.size(), got.size());
	for (size_t i = 0; i < got.size(); i++)
		ASSERT_EQ(want[i]->name, got[i].name) << "position " << i;
	for (size_t i = 0; i < model.size(); i++) {
		uint64_t mref = 0;
		const errno_t err = find(dir, model[i].key, &mref);
		if (present[i]) {
			ASSERT_EQ(0, err) << model[i].name;
			EXPECT_EQ(model[i].mref, mref) << model[i].name;
		} else {
			ASSERT_EQ(ENOENT, err) << model[i].name;
		}
	}
}

// The names ntfsls lists in dir of the unmounted image, with their counts.
std::map<std::string, int> ntfsls_names(const std::string &img, const std::string &dir)
{
	std::string out;
	EXPECT_EQ(0, kt::run("ntfsls -f " + kt::shq(img) + " -p " + kt::shq(dir) + " 2>/dev/null",
			     &out));
	std::map<std::string, int> names;
	std::istringstream in(out);
	for (std::string line; std::getline(in, line);) {
		if (!line.empty() && line != "." && line != "..")
			names[line]++;
	}
	return names;
}

// The live names fls lists in directory record rec, with their counts.
std::map<std::string, int> fls_names(const std::string &img, uint64_t rec)
{
	std::string out;
	EXPECT_EQ(0, kt::run("fls " + kt::shq(img) + " " + std::to_string(rec), &out));
	std::map<std::string, int> names;
	std::istringstream in(out);
	for (std::string line; std::getline(in, line);) {
		const size_t tab = line.find('\t');
		const size_t sp = line.find(' ');
		if (tab == std::string::npos || sp == std::string::npos || line[sp + 1] == '*')
			continue;
		names[line.substr(tab + 1)]++;
	}
	return names;
}

// The image after our changes: clean for every checker (but those that fail on the pristine
// volumes of its geometry too, in tolerated), each model name listed once.
void expect_clean_image(const std::string &img, const std::vector<Entry> &model,
			const std::set<std::string> &tolerated = {})
{
	std::string report;
	EXPECT_EQ(0, fsck(img, &report)) << report;
	std::set<std::string> failed = check_failures(img);
	for (const std::string &t : tolerated)
		failed.erase(t);
	EXPECT_EQ(std::set<std::string>{}, failed);
	const auto ls = ntfsls_names(img, "/d");
	EXPECT_EQ(model.size(), ls.size());
	for (const Entry &e : model) {
		auto it = ls.find(e.name);
		ASSERT_NE(ls.end(), it) << e.name;
		EXPECT_EQ(1, it->second) << e.name;
	}
	const auto fl = fls_names(img, record_of(img, "/d"));
	for (const Entry &e : model) {
		auto it = fl.find(e.name);
		ASSERT_NE(fl.end(), it) << e.name;
		EXPECT_EQ(1, it->second) << e.name;
	}
}

// Deletes about two thirds of the names in random order, then adds them back in another random
// order, checking the model every batch; the last round deletes every name (the index empties)
// and adds them all back. The deepest path seen is kept in *max_depth.
void churn(ntfs_volume *vol, ntfs_inode *dir, const std::vector<Entry> &model, uint32_t seed,
	   int rounds, int *max_depth)
{
	std::mt19937 rng(seed);
	std::vector<bool> present(model.size(), true);
	for (int round = 0; round < rounds; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		const bool all = round == rounds - 1;
		std::vector<size_t> order(model.size());
		for (size_t i = 0; i < order.size(); i++)
			order[i] = i;
		std::shuffle(order.begin(), order.end(), rng);
		if (!all)
			order.resize(order.size() * 2 / 3);
		for (size_t i = 0; i < order.size(); i++) {
			ASSERT_EQ(0, del(vol, dir, model[order[i]])) << model[order[i]].name;
			present[order[i]] = false;
			if (i % 97 == 96 || i + 1 == order.size()) {
				expect_model(dir, model, present);
				if (::testing::Test::HasFatalFailure())
					return;
			}
		}
		if (all) {
			EXPECT_EQ(0, ntfs_dir_is_empty(dir));
		}
		std::shuffle(order.begin(), order.end(), rng);
		for (size_t i = 0; i < order.size(); i++) {
			ASSERT_EQ(0, add(dir, model[order[i]])) << model[order[i]].name;
			present[order[i]] = true;
			if (i % 89 == 88 || i + 1 == order.size()) {
				int depth = 0;
				walk(dir, &depth);
				*max_depth = std::max(*max_depth, depth);
				expect_model(dir, model, present);
				if (::testing::Test::HasFatalFailure())
					return;
			}
		}
	}
}

class IndexChange : public ::testing::Test {
protected:
	void TearDown() override
	{
		EXPECT_EQ(0, module_.extra_allocations());
		EXPECT_EQ(0, sk_kext_retain_count(sk_kext_find(NTFS_KEXT_ID)));
	}
	kt::KelvraModule module_;
};

} // namespace

// Volume geometries: cluster and sector sizes (index blocks of 4096 bytes count their VCNs in
// clusters, or in 512-byte units when they are smaller than a cluster).
struct Geometry {
	const char *label;
	std::vector<std::string> mkntfs;
	uint32_t sector;
	// Verdicts of ntfs_check.sh that fail on a pristine volume of this geometry as well.
	std::set<std::string> tool_limits;
};

class IndexChangeOn : public IndexChange, public ::testing::WithParamInterface<Geometry> {};

// A directory left by ntfs-3g with free index blocks: its 500 names go and come back three times
// in random order, the last time all of them, through leaf and internal deletions, merges, splits
// and root moves; a name that is present is refused. Checked clean by the independent tools.
TEST_P(IndexChangeOn, RandomDeletesAndInsertsKeepTheIndexSortedAndValid)
{
	const Geometry &g = GetParam();
	const auto names = make_names(1500, 8, 90);
	const std::string img = make_dir_volume(names, 1000, g.mkntfs);
	const uint64_t rec = record_of(img, "/d");
	std::vector<Entry> model;
	{
		kt::MountSpec spec = kt::MountSpec::rw();
		spec.dev_sector = g.sector;
		kt::VolumeMount m(img, spec);
		ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
		ntfs_inode *dir = get_dir(m.vol, rec);
		ASSERT_NE(nullptr, dir) << rec << ::testing::PrintToString(kt::take_ntfs_log());
		model = walk(dir);
		ASSERT_EQ(500u, model.size());
		EXPECT_EQ(ENOTEMPTY, ntfs_dir_is_empty(dir));
		// A present name is refused, whatever reference comes with it; names that differ
		// only in case are told apart by the index (the name look-up refuses them first).
		for (size_t i = 0; i < model.size(); i += 50) {
			Entry e = model[i];
			e.mref = model[(i + 1) % model.size()].mref;
			EXPECT_EQ(EEXIST, add(dir, e)) << e.name;
		}
		int depth = 0;
		churn(m.vol, dir, model, 20261226, 3, &depth);
		EXPECT_GE(depth, 3);
		EXPECT_FALSE(NVolErrors(m.vol));
		put_dir(dir);
		EXPECT_EQ(0, m.unmount());
		EXPECT_TRUE(m.lines_with("NTFS-fs error").empty()) << ::testing::PrintToString(m.log);
	}
	expect_clean_image(img, model, g.tool_limits);
}

INSTANTIATE_TEST_SUITE_P(Volumes, IndexChangeOn,
	::testing::Values(Geometry{"c4096", {}, 512, {}},
			  Geometry{"c512", {"-c", "512"}, 512, {}},
			  Geometry{"c8192_s4096", {"-c", "8192", "-s", "4096"}, 4096,
				   {"7zz", "manifest-agree"}},
			  Geometry{"c65536_s4096", {"-c", "65536", "-s", "4096"}, 4096,
				   {"7zz", "manifest-agree"}}),
	[](const ::testing::TestParamInfo<Geometry> &info) { return std::string(info.param.label); });

// A block given back while the bitmap cannot be read to its end keeps the allocation as it is:
// the highest block in use is unknown then, and the blocks past the one freed may be in use.
TEST_F(IndexChange, FreeingABlockWithAnUnreadableBitmapKeepsTheAllocation)
{
	const auto names = make_names(1200, 9, 60);
	const std::string img = make_dir_volume(names, 1000, {});
	const uint64_t rec = record_of(img, "/d");
	std::vector<Entry> model;
	{
		kt::VolumeMount m(img, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
		ntfs_inode *dir = get_dir(m.vol, rec);
		ASSERT_NE(nullptr, dir);
		model = walk(dir);
		ntfs_inode *idx_ni = nullptr;
		ASSERT_EQ(0, ntfs_index_inode_get(dir, I30, I30_LEN, false, &idx_ni));
		lck_rw_lock_exclusive(&idx_ni->lock);
		const s64 alloc = idx_ni->allocated_size;
		ntfs_index_context *ictx = ntfs_index_ctx_get(idx_ni);
		ASSERT_NE(nullptr, ictx);
		upl_t upl;
		upl_page_info_t *pl;
		u8 *kaddr;
		s64 upl_ofs;
		INDEX_BLOCK *ia;
		ASSERT_EQ(0, ntfs_index_block_alloc(ictx, &ictx->vcn, &ia, &upl_ofs, &upl, &pl, &kaddr));
		EXPECT_TRUE(ntfs_is_indx_record(ia->magic));
		ntfs_page_unmap(idx_ni, upl, pl, true);
		idx_ni->highest_set_bit = -1;
		kt::take_ntfs_log();
		// The first page list clears the bit, the second would start the scan.
		sk::ubc_create_fail_nth(2);
		EXPECT_EQ(0, ntfs_index_block_free(ictx));
		sk::ubc_create_fail_nth(0);
		EXPECT_EQ(-1, idx_ni->highest_set_bit);
		EXPECT_EQ(alloc, idx_ni->allocated_size);
		for (const std::string &l : kt::take_ntfs_log())
			EXPECT_EQ(std::string::npos, l.find("Resizing")) << l;
		ntfs_index_ctx_put(ictx);
		lck_rw_unlock_exclusive(&idx_ni->lock);
		vnode_put(idx_ni->vn);
		const std::vector<bool> all(model.size(), true);
		expect_model(dir, model, all);
		EXPECT_FALSE(NVolErrors(m.vol));
		put_dir(dir);
		EXPECT_EQ(0, m.unmount());
	}
	std::string report;
	EXPECT_EQ(0, fsck(img, &report)) << report;
}

// A new directory (its index a root only) takes the names of another directory's files: its
// root moves into a first index block ($INDEX_ALLOCATION and $BITMAP created), later blocks are
// allocated and split, and when every name is deleted again the index is an empty root; the
// volume checks clean. With more names the root, a node by then, moves again into a block while
// $INDEX_ALLOCATION and $BITMAP follow it in the record: they move down as the root shrinks and
// must stay whole, also when clusters taken between the adds (as files written between
// creates take them) leave $INDEX_ALLOCATION a long runlist and the record nearly full.
struct GrowCase {
	const char *label;
	size_t names;
	size_t max_len;
	int min_depth;
	bool spaced; // a cluster taken after every add
};

// Takes the cluster that follows dir's index allocation (where its next block would go), so
// that the index's runlist gets one more run with every block.
void take_cluster_after_index(ntfs_volume *vol, ntfs_inode *dir, std::vector<ntfs_runlist> *taken)
{
	ntfs_inode *idx_ni = nullptr;
	ASSERT_EQ(0, ntfs_index_inode_get(dir, I30, I30_LEN, false, &idx_ni));
	LCN next = -1;
	lck_rw_lock_shared(&idx_ni->rl.lock);
	for (u32 i = idx_ni->rl.elements; i-- > 0;) {
		if (idx_ni->rl.rl[i].lcn >= 0) {
			next = idx_ni->rl.rl[i].lcn + idx_ni->rl.rl[i].length;
			break;
		}
	}
	lck_rw_unlock_shared(&idx_ni->rl.lock);
	vnode_put(idx_ni->vn);
	if (next < 0)
		return;
	taken->emplace_back();
	ASSERT_EQ(0, ntfs_cluster_alloc(vol, 0, 1, next, DATA_ZONE, false, &taken->back()));
}

class IndexGrowth : public IndexChange, public ::testing::WithParamInterface<GrowCase> {};

TEST_P(IndexGrowth, NewDirectoryGrowsItsBlocksAndEmptiesAgain)
{
	const GrowCase &c = GetParam();
	const auto names = make_names(c.names, 10, c.max_len);
	const std::string img = make_dir_volume(names, 0, {});
	kt::with_ntfs3g(img, "mkdir \"$mnt/e\"");
	const uint64_t src = record_of(img, "/d");
	const uint64_t rec = record_of(img, "/e");
	{
		kt::VolumeMount m(img, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
		ntfs_inode *sdir = get_dir(m.vol, src);
		ASSERT_NE(nullptr, sdir);
		std::vector<Entry> model = walk(sdir);
		put_dir(sdir);
		ASSERT_EQ(c.names, model.size());
		ntfs_inode *dir = get_dir(m.vol, rec);
		ASSERT_NE(nullptr, dir);
		EXPECT_EQ(0, ntfs_dir_is_empty(dir));
		const leMFT_REF parent = MK_LE_MREF(dir->mft_no, dir->seq_no);
		for (Entry &e : model)
			memcpy(e.key.data(), &parent, sizeof(parent));
		std::vector<size_t> order(model.size());
		for (size_t i = 0; i < order.size(); i++)
			order[i] = i;
		std::mt19937 rng(11);
		std::shuffle(order.begin(), order.end(), rng);
		std::vector<bool> present(model.size(), false);
		std::vector<ntfs_runlist> spacers;
		for (size_t i = 0; i < order.size(); i++) {
			ASSERT_EQ(0, add(dir, model[order[i]])) << model[order[i]].name;
			present[order[i]] = true;
			if (c.spaced)
				take_cluster_after_index(m.vol, dir, &spacers);
			if (i % 50 == 49)
				expect_model(dir, model, present);
			ASSERT_FALSE(HasFatalFailure());
		}
		int depth = 0;
		walk(dir, &depth);
		EXPECT_GE(depth, c.min_depth);
		EXPECT_FALSE(NVolErrors(m.vol));
		for (ntfs_runlist &r : spacers) {
			EXPECT_EQ(0, ntfs_cluster_free_from_rl(m.vol, r.rl, 0, -1, nullptr));
			OSFree(r.rl, r.alloc, ntfs_malloc_tag);
		}
		EXPECT_EQ(ENOTEMPTY, ntfs_dir_is_empty(dir));
		std::shuffle(order.begin(), order.end(), rng);
		for (size_t i = 0; i < order.size(); i++) {
			ASSERT_EQ(0, del(m.vol, dir, model[order[i]])) << model[order[i]].name;
			present[order[i]] = false;
			if (i % 50 == 49)
				expect_model(dir, model, present);
			ASSERT_FALSE(HasFatalFailure());
		}
		EXPECT_EQ(0, ntfs_dir_is_empty(dir));
		EXPECT_FALSE(NVolErrors(m.vol));
		put_dir(dir);
		EXPECT_EQ(0, m.unmount());
		EXPECT_TRUE(m.lines_with("NTFS-fs error").empty()) << ::testing::PrintToString(m.log);
	}
	std::string report;
	EXPECT_EQ(0, fsck(img, &report)) << report;
	EXPECT_EQ(std::set<std::string>{}, check_failures(img));
	EXPECT_TRUE(ntfsls_names(img, "/e").empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, IndexGrowth,
	::testing::Values(GrowCase{"first_blocks", 400, 40, 2, false},
			  GrowCase{"root_moves_again", 1500, 12, 3, false},
			  GrowCase{"root_moves_again_behind_a_long_runlist", 3000, 8, 3, true}),
	[](const ::testing::TestParamInfo<GrowCase> &info) { return std::string(info.param.label); });
