// Directory indexes that change, on real volumes mounted read-write: a seeded random sequence of
// deletions and insertions of the names of one directory (long names, unicode, random order)
// through the directory entry routines, checked after each batch against a sorted model with the
// look-up and iteration routines (every name found, iteration in collation order), with splits,
// merges, root moves and an emptied index on the way; then the image is checked with ntfs_fsck.py,
// ntfs_check.sh, ntfsls and fls. Also: names that collate equal are refused, emptiness, entries
// that cannot fit an index block, roots that move out of a full MFT record, and the object id
// index losing the entry of a removed file.
#include "mount_cases.h"

#include "support/mount_harness.h"
#include "support/ntfs_names.h"

#include "ntfs_attr.h"
#include "ntfs_collate.h"
#include "ntfs_dir.h"
#include "ntfs_index.h"
#include "ntfs_inode.h"
#include "ntfs_lcnalloc.h"
#include "ntfs_mft.h"
#include "ntfs_unistr.h"

#include "sk/kextload.h"
#include "sk/pager.h"
#include "sk/vfs.h"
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
namespace {

// Bytes free in the base record of ni.
u32 record_free(ntfs_inode *ni)
{
	MFT_RECORD *m = nullptr;
	EXPECT_EQ(0, ntfs_mft_record_map(ni, &m));
	if (!m)
		return 0;
	const u32 free = le32_to_cpu(m->bytes_allocated) - le32_to_cpu(m->bytes_in_use);
	ntfs_mft_record_unmap(ni);
	return free;
}

// Adds a resident named $DATA stream "fN" to dir, its value sized so that its record (and the
// list entry it needs when there is a list) takes want bytes of the base record where it can.
errno_t add_filler(ntfs_inode *dir, int n, u32 want)
{
	ntfschar uname[3] = {cpu_to_le16('f'), cpu_to_le16((u16)('0' + n / 10 % 10)),
			     cpu_to_le16((u16)('0' + n % 10))};
	const u32 overhead = 24 + 8 + (NInoAttrList(dir) ? 32 : 0);
	const u32 val = want > overhead ? want - overhead : 0;
	MFT_RECORD *m = nullptr;
	errno_t err = ntfs_mft_record_map(dir, &m);
	if (err)
		return err;
	ntfs_attr_search_ctx *ctx = ntfs_attr_search_ctx_get(dir, m);
	err = ntfs_attr_lookup(AT_DATA, uname, 3, 0, nullptr, 0, ctx);
	if (err == ENOENT) {
		std::vector<u8> v(val + 1, (u8)('a' + n % 26));
		err = ntfs_resident_attr_record_insert(dir, ctx, AT_DATA, uname, 3, v.data(), val);
	} else if (!err) {
		err = EEXIST;
	}
	NInoSetMrecNeedsDirtying(dir);
	ntfs_attr_search_ctx_put(ctx);
	ntfs_mft_record_unmap(dir);
	return err;
}

// Removes every filler stream of dir again (their list entries, and the list when it is no longer
// needed, go with them).
void remove_fillers(ntfs_inode *dir, int count)
{
	for (int n = 0; n < count; n++) {
		ntfschar uname[3] = {cpu_to_le16('f'), cpu_to_le16((u16)('0' + n / 10 % 10)),
				     cpu_to_le16((u16)('0' + n % 10))};
		MFT_RECORD *m = nullptr;
		ASSERT_EQ(0, ntfs_mft_record_map(dir, &m));
		ntfs_attr_search_ctx *ctx = ntfs_attr_search_ctx_get(dir, m);
		errno_t err = ntfs_attr_lookup(AT_DATA, uname, 3, 0, nullptr, 0, ctx);
		if (!err)
			EXPECT_EQ(0, ntfs_attr_record_delete(dir, ctx)) << n;
		else
			EXPECT_EQ(ENOENT, err);
		NInoSetMrecNeedsDirtying(dir);
		ntfs_attr_search_ctx_put(ctx);
		ntfs_mft_record_unmap(dir);
	}
}

// Fills dir's base record with filler streams until it has leave bytes free (or list entries make
// the last bytes unusable); with_list first adds streams until the record needs an attribute
// list. Returns the bytes left free.
u32 fill_record(ntfs_inode *dir, bool with_list, u32 leave, int *next)
{
	if (with_list) {
		for (int i = 0; i < 40 && !NInoAttrList(dir); i++)
			EXPECT_EQ(0, add_filler(dir, (*next)++, 300));
		EXPECT_TRUE(NInoAttrList(dir));
	}
	for (int i = 0; i < 20; i++) {
		const u32 free = record_free(dir);
		if (free < leave + 40 + (NInoAttrList(dir) ? 32u : 0u))
			break;
		const u32 fill = free - leave;
		EXPECT_EQ(0, add_filler(dir, (*next)++, fill <= 600 ? fill : (fill / 2) & ~7u));
	}
	return record_free(dir);
}

// The first 24 bytes of the root's END entry as a freshly moved root holds them: no file
// reference, length 24, no key, flags END and child, nothing reserved.
void expect_clean_root_end(ntfs_inode *dir)
{
	MFT_RECORD *m = nullptr;
	ASSERT_EQ(0, ntfs_mft_record_map(dir, &m));
	ntfs_attr_search_ctx *ctx = ntfs_attr_search_ctx_get(dir, m);
	ASSERT_EQ(0, ntfs_attr_lookup(AT_INDEX_ROOT, I30, I30_LEN, 0, nullptr, 0, ctx));
	const INDEX_ROOT *ir = (const INDEX_ROOT *)((u8 *)ctx->a + le16_to_cpu(ctx->a->value_offset));
	const INDEX_ENTRY *ie = (const INDEX_ENTRY *)((const u8 *)&ir->index +
						      le32_to_cpu(ir->index.entries_offset));
	if (le16_to_cpu(ie->flags) & INDEX_ENTRY_END) {
		EXPECT_EQ(0u, le64_to_cpu(ie->indexed_file));
		EXPECT_EQ(24, le16_to_cpu(ie->length));
		EXPECT_EQ(0, le16_to_cpu(ie->key_length));
		EXPECT_EQ(INDEX_ENTRY_END | INDEX_ENTRY_NODE, le16_to_cpu(ie->flags));
		EXPECT_EQ(0, ((const u8 *)ie)[14] | ((const u8 *)ie)[15]);
	}
	ntfs_attr_search_ctx_put(ctx);
	ntfs_mft_record_unmap(dir);
}

struct FullRecordCase {
	const char *label;
	std::vector<std::string> mkntfs;
	uint32_t sector;
	size_t names_first;   // names the root takes before the record is filled
	bool with_list;       // the record already has an attribute list when filled
	uint32_t leave;       // bytes the filled record keeps free
	uint32_t name_len;    // longest name made
	// Verdicts of ntfs_check.sh that fail on a pristine volume of this geometry as well.
	std::set<std::string> tool_limits = {};
};

void PrintTo(const FullRecordCase &c, std::ostream *os) { *os << c.label; }

class IndexFullRecord : public IndexChange, public ::testing::WithParamInterface<FullRecordCase> {};

using kt::name_of;

int create_file(vnode_t dvp, std::string name)
{
	struct componentname cn = name_of(name, CREATE);
	struct vnode_attr va;
	std::memset(&va, 0, sizeof(va));
	VATTR_INIT(&va);
	VATTR_SET(&va, va_type, VREG);
	VATTR_SET(&va, va_mode, 0644);
	va.va_vaflags = VA_EXCLUSIVE;
	vnode_t vp = nullptr;
	const int err = VNOP_CREATE(dvp, &vp, &cn, &va, vfs_context_current());
	if (vp)
		vnode_put(vp);
	return err;
}

int remove_file(vnode_t dvp, std::string name)
{
	vnode_t vp = nullptr;
	int err = kt::lookup(dvp, name, &vp, DELETE);
	if (err)
		return err;
	struct componentname cn = name_of(name, DELETE);
	err = VNOP_REMOVE(dvp, vp, &cn, 0, vfs_context_current());
	// As the kernel's remove does: the file is released when its last reference goes.
	if (!err)
		sk::vnode_set_changed(vp);
	vnode_put(vp);
	return err;
}

// dir's index holds exactly the names of want, each once, in collation order, each found by its
// key.
void expect_names(ntfs_volume *vol, ntfs_inode *dir, const std::set<std::string> &want)
{
	lck_rw_lock_exclusive(&dir->lock);
	const std::vector<Entry> got = walk(dir);
	std::set<std::string> seen;
	for (size_t i = 0; i < got.size(); i++) {
		EXPECT_TRUE(seen.insert(got[i].name).second) << got[i].name;
		if (i) {
			EXPECT_GT(0, ntfs_collate(vol, cpu_to_le32(COLLATION_FILENAME),
						  got[i - 1].key.data(), (int)got[i - 1].key.size(),
						  got[i].key.data(), (int)got[i].key.size()))
				<< got[i - 1].name << " / " << got[i].name;
		}
		uint64_t mref = 0;
		EXPECT_EQ(0, find(dir, got[i].key, &mref)) << got[i].name;
		EXPECT_EQ(got[i].mref, mref) << got[i].name;
	}
	lck_rw_unlock_exclusive(&dir->lock);
	EXPECT_EQ(want, seen);
}

} // namespace

// A directory whose base record is filled with named streams (with or without an attribute list
// already) takes files until its root must move to a first index block: the root's record makes
// room (an attribute list is added, other records or the root itself move to extent records)
// and $INDEX_ALLOCATION and $BITMAP go where there is room; more files split blocks and move the
// root again; half are removed again. Checked against the names made, then by the independent
// tools.
TEST_P(IndexFullRecord, RootMovesOutOfAFullRecord)
{
	const FullRecordCase &c = GetParam();
	const auto names = make_names(300, 12, c.name_len);
	const std::string img = kt::make_volume("64M", c.mkntfs);
	kt::with_ntfs3g(img, "mkdir \"$mnt/e\"");
	const uint64_t rec = record_of(img, "/e");
	std::set<std::string> present;
	{
		kt::MountSpec spec = kt::MountSpec::rw();
		spec.dev_sector = c.sector;
		kt::VolumeMount m(img, spec);
		ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
		vnode_t dvp = nullptr;
		ASSERT_EQ(0, kt::lookup_path(m.mp, "/e", &dvp));
		ntfs_inode *dir = NTFS_I(dvp);
		ASSERT_EQ(rec, dir->mft_no);
		size_t i = 0;
		for (; i < c.names_first; i++) {
			ASSERT_EQ(0, create_file(dvp, names[i])) << names[i];
			present.insert(names[i]);
		}
		int filler = 0;
		lck_rw_lock_exclusive(&dir->lock);
		const u32 left = fill_record(dir, c.with_list, c.leave, &filler);
		const bool had_list = NInoAttrList(dir);
		lck_rw_unlock_exclusive(&dir->lock);
		EXPECT_LT(left, 88u) << "the record still takes a name";
		EXPECT_EQ(c.with_list, had_list);
		kt::take_ntfs_log();
		for (; i < names.size(); i++) {
			ASSERT_EQ(0, create_file(dvp, names[i]))
				<< names[i] << ::testing::PrintToString(kt::take_ntfs_log());
			present.insert(names[i]);
			if (i == c.names_first) {
				lck_rw_lock_exclusive(&dir->lock);
				expect_clean_root_end(dir);
				lck_rw_unlock_exclusive(&dir->lock);
			}
			if (i % 40 == 39 || i + 1 == names.size())
				expect_names(m.vol, dir, present);
			ASSERT_FALSE(HasFatalFailure());
		}
		EXPECT_TRUE(NInoAttrList(dir));
		// Names differing only in letter case are one name: the look-up that comes before
		// every create finds the file under the other spelling (so the kernel refuses an
		// exclusive create), through the index blocks and extent records.
		for (size_t j = 0; j < names.size(); j += 25) {
			std::string other = names[j];
			for (char &ch : other)
				if (ch >= 'a' && ch <= 'z')
					ch = (char)(ch - 'a' + 'A');
				else if (ch >= 'A' && ch <= 'Z')
					ch = (char)(ch - 'A' + 'a');
			if (other == names[j])
				continue;
			vnode_t vp = nullptr, again = nullptr;
			ASSERT_EQ(0, kt::lookup(dvp, names[j], &vp)) << names[j];
			EXPECT_EQ(0, kt::lookup(dvp, other, &again, CREATE)) << other;
			EXPECT_EQ(vp, again) << other;
			vnode_put(vp);
			if (again)
				vnode_put(again);
		}
		expect_names(m.vol, dir, present);
		{
			lck_rw_lock_exclusive(&dir->lock);
			int depth = 0;
			walk(dir, &depth);
			lck_rw_unlock_exclusive(&dir->lock);
			EXPECT_GE(depth, 2);
		}
		std::vector<std::string> order(names.begin(), names.end());
		std::mt19937 rng(13);
		std::shuffle(order.begin(), order.end(), rng);
		for (size_t j = 0; j < order.size() / 2; j++) {
			ASSERT_EQ(0, remove_file(dvp, order[j])) << order[j];
			present.erase(order[j]);
		}
		expect_names(m.vol, dir, present);
		lck_rw_lock_exclusive(&dir->lock);
		remove_fillers(dir, filler);
		lck_rw_unlock_exclusive(&dir->lock);
		expect_names(m.vol, dir, present);
		EXPECT_FALSE(NVolErrors(m.vol));
		vnode_put(dvp);
		EXPECT_EQ(0, m.unmount());
		EXPECT_TRUE(m.lines_with("NTFS-fs error").empty()) << ::testing::PrintToString(m.log);
	}
	std::string report;
	EXPECT_EQ(0, fsck(img, &report)) << report;
	std::set<std::string> failed = check_failures(img);
	for (const std::string &t : c.tool_limits)
		failed.erase(t);
	EXPECT_EQ(std::set<std::string>{}, failed);
	const auto ls = ntfsls_names(img, "/e");
	EXPECT_EQ(present.size(), ls.size());
	const auto fl = fls_names(img, rec);
	for (const std::string &n : present) {
		EXPECT_EQ(1, ls.count(n)) << n;
		EXPECT_EQ(1, fl.count(n)) << n;
	}
}

INSTANTIATE_TEST_SUITE_P(Volumes, IndexFullRecord,
	::testing::Values(
		// The root cannot even take its child VCN: an attribute list is added (or another
		// attribute moved out), then $INDEX_ALLOCATION and $BITMAP fit.
		FullRecordCase{"empty_root", {}, 512, 0, false, 0, 40},
		FullRecordCase{"empty_root_list_already", {}, 512, 0, true, 0, 40},
		// The root takes its child VCN but $INDEX_ALLOCATION does not fit: an attribute
		// list is added for it, or it goes to an extent record of its own.
		FullRecordCase{"empty_root_40_free", {}, 512, 0, false, 40, 40},
		FullRecordCase{"empty_root_40_free_list_already", {}, 512, 0, true, 40, 40},
		// The names the root gives up make room for $INDEX_ALLOCATION, not for $BITMAP.
		FullRecordCase{"one_name_in_root", {}, 512, 1, false, 0, 1},
		FullRecordCase{"names_in_root_list_already", {}, 512, 2, true, 0, 20},
		FullRecordCase{"c8192_s4096", {"-c", "8192", "-s", "4096"}, 4096, 0, false, 0, 60,
			       {"7zz", "manifest-agree"}}),
	[](const ::testing::TestParamInfo<FullRecordCase> &info) {
		return std::string(info.param.label);
	});

namespace {

// The object id index of the volume holds the 16-byte id key (0) or not (ENOENT).
errno_t objid_lookup(ntfs_volume *vol, const u8 (&id)[16])
{
	ntfs_inode *idx_ni = vol->objid_o_ni;
	EXPECT_NE(nullptr, idx_ni);
	if (!idx_ni)
		return EINVAL;
	EXPECT_EQ(0, vnode_get(idx_ni->vn));
	lck_rw_lock_exclusive(&idx_ni->lock);
	ntfs_index_context *ictx = ntfs_index_ctx_get(idx_ni);
	const errno_t err = ntfs_index_lookup(id, sizeof(id), &ictx);
	ntfs_index_ctx_put(ictx);
	lck_rw_unlock_exclusive(&idx_ni->lock);
	vnode_put(idx_ni->vn);
	return err;
}

} // namespace

// The view index of $ObjId loses its entry when the last name of a file with an object id goes
// (ntfs-3g gave two files object ids); the other entry stays, and the volume checks clean.
TEST_F(IndexChange, RemovingAFileTakesItsObjectIdOutOfTheObjectIdIndex)
{
	const std::string img = kt::make_volume("64M", {});
	kt::with_ntfs3g(img, "touch \"$mnt/f\" \"$mnt/g\"; "
			     "setfattr -n system.ntfs_object_id -v 0x000102030405060708090a0b0c0d0e0f "
			     "\"$mnt/f\"; setfattr -n system.ntfs_object_id -v "
			     "0x101112131415161718191a1b1c1d1e1f \"$mnt/g\"");
	u8 f_id[16], g_id[16];
	for (int i = 0; i < 16; i++) {
		f_id[i] = (u8)i;
		g_id[i] = (u8)(0x10 + i);
	}
	{
		kt::VolumeMount m(img, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
		ASSERT_EQ(0, objid_lookup(m.vol, f_id));
		ASSERT_EQ(0, objid_lookup(m.vol, g_id));
		vnode_t root = nullptr;
		ASSERT_EQ(0, VFS_ROOT(m.mp, &root, vfs_context_current()));
		EXPECT_EQ(0, remove_file(root, "f"));
		vnode_put(root);
		EXPECT_EQ(ENOENT, objid_lookup(m.vol, f_id));
		EXPECT_EQ(0, objid_lookup(m.vol, g_id));
		EXPECT_FALSE(NVolErrors(m.vol));
		EXPECT_EQ(0, m.unmount());
		EXPECT_TRUE(m.lines_with("NTFS-fs error").empty()) << ::testing::PrintToString(m.log);
	}
	std::string report;
	EXPECT_EQ(0, fsck(img, &report)) << report;
	EXPECT_EQ(std::set<std::string>{}, check_failures(img));
	{
		kt::VolumeMount m(img, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		EXPECT_EQ(ENOENT, objid_lookup(m.vol, f_id));
		EXPECT_EQ(0, objid_lookup(m.vol, g_id));
		EXPECT_EQ(0, m.unmount());
	}
}
