// Directory look-up and index iteration on mounted volumes: every name of populated.img's
// directories (the 3000-entry one, unicode names, names that differ only in case) is found by
// name with the reference fls gives, case-insensitive matches hand back the stored name (and are
// not matches on a case-sensitive mount), DOS names of a Windows volume are found with their
// name space, and the walk of each $I30 index in order (by position and entry by entry) yields
// exactly fls's names in collation order. Volumes whose index blocks are smaller than a cluster
// (VCNs in 512-byte units, also on 4096-byte sectors) are read through their blocks too, and a
// walk survives the eviction of the ancestors it left unlocked.
#include "boot_harness.h"

#include "support/mount_harness.h"
#include "support/ntfs_names.h"

#include "ntfs_collate.h"
#include "ntfs_dir.h"
#include "ntfs_index.h"
#include "ntfs_inode.h"
#include "ntfs_unistr.h"
#include "ntfs_vnops.h"

#include "kpi/uio.h"

#include "sk/kextload.h"
#include "sk/pager.h"

#include <map>
#include <sstream>

namespace {

using units = kt::name_units;

units to_units(const std::string &utf8) { return kt::units_of_utf8(utf8); }

std::string to_utf8(const ntfschar *s, size_t n) { return kt::utf8_of(s, n); }

// The entries fls lists in a directory (record number by name): a named stream or an index view
// ("name:stream") stands for its file, the tool's virtual folder and deleted names are left out.
std::map<std::string, uint64_t> fls_names(const std::string &img, uint64_t dir)
{
	std::map<std::string, uint64_t> names;
	std::string out;
	EXPECT_EQ(0, kt::run("fls " + kt::shq(img) + " " + std::to_string(dir), &out));
	std::istringstream lines(out);
	for (std::string line; std::getline(lines, line);) {
		const size_t tab = line.find('\t');
		const size_t sp = line.find(' ');
		if (tab == std::string::npos || sp == std::string::npos)
			continue;
		std::string name = line.substr(tab + 1);
		name = name.substr(0, name.find(':'));
		if (name == "$OrphanFiles")
			continue;
		size_t at = sp + 1;
		if (line[at] == '*')
			continue; // a deleted name
		names[name] = std::stoull(line.substr(at));
	}
	return names;
}

uint64_t record_of(const std::string &img, const std::string &path)
{
	std::string out;
	EXPECT_EQ(0, kt::run("ifind -n " + kt::shq(path) + " " + kt::shq(img), &out)) << path;
	return std::stoull(out);
}

// One entry of an index walk.
struct Walked {
	std::string name;
	uint64_t mft_no;
	uint8_t type;
	bool in_root;
};

class IndexLookup : public ::testing::Test {
protected:
	void TearDown() override
	{
		EXPECT_EQ(0, module_.extra_allocations());
		EXPECT_EQ(0, sk_kext_retain_count(sk_kext_find(NTFS_KEXT_ID)));
	}

	// The directory inode of record rec, locked shared (release with put_dir).
	ntfs_inode *get_dir(ntfs_volume *vol, uint64_t rec)
	{
		ntfs_inode *ni = nullptr;
		EXPECT_EQ(0, ntfs_inode_get(vol, rec, false, LCK_RW_TYPE_SHARED, &ni, nullptr, nullptr));
		return ni;
	}
	static void put_dir(ntfs_inode *ni)
	{
		lck_rw_unlock_shared(&ni->lock);
		vnode_put(ni->vn);
	}

	// Looks name up in dir: the error, the record number found and the stored name handed back
	// (empty when none was).
	static errno_t lookup(ntfs_inode *dir, const std::string &name, uint64_t *mft_no,
			      std::string *stored, uint8_t *type = nullptr)
	{
		units u = to_units(name);
		MFT_REF mref = 0;
		ntfs_found_name *fn = nullptr;
		errno_t err = ntfs_lookup_inode_by_name(dir, u.data(), (u32)u.size(), &mref, &fn);
		*mft_no = MREF(mref);
		stored->clear();
		if (fn) {
			EXPECT_EQ(0, err);
			EXPECT_EQ(mref, fn->mref);
			*stored = to_utf8(fn->name, fn->name_len);
			if (type)
				*type = fn->filename_type;
			OSFree(fn, sizeof(ntfs_found_name), ntfs_malloc_tag);
		}
		return err;
	}

	// Every entry of dir's $I30 index in order, entry by entry with ntfs_index_lookup_next.
	static std::vector<Walked> walk(ntfs_inode *dir)
	{
		std::vector<Walked> out;
		ntfs_inode *idx_ni = nullptr;
		EXPECT_EQ(0, ntfs_index_inode_get(dir, I30, I30_LEN, false, &idx_ni));
		if (!idx_ni)
			return out;
		lck_rw_lock_exclusive(&idx_ni->lock);
		ntfs_index_context *ictx = ntfs_index_ctx_get(idx_ni);
		errno_t err = ntfs_index_lookup_by_position(0, 0, &ictx);
		while (!err) {
			const FILENAME_ATTR *fn = ntfs_ie_filename(ictx->entry);
			out.push_back({to_utf8(fn->file_name, fn->file_name_length),
				       MREF_LE(ictx->entry->indexed_file), fn->filename_type,
				       (bool)ictx->is_root});
			EXPECT_TRUE(ictx->is_locked);
			err = ntfs_index_lookup_next(&ictx);
		}
		EXPECT_EQ(ENOENT, err);
		EXPECT_TRUE(ictx->is_root);
		ntfs_index_ctx_put(ictx);
		lck_rw_unlock_exclusive(&idx_ni->lock);
		vnode_put(idx_ni->vn);
		return out;
	}

	// The order of two names as file-name keys collate: ignoring case, then exactly.
	static int name_order(ntfs_volume *vol, const std::string &a, const std::string &b)
	{
		units ua = to_units(a), ub = to_units(b);
		int rc = ntfs_collate_names(ua.data(), (u32)ua.size(), ub.data(), (u32)ub.size(), 1,
					    false, vol->upcase, vol->upcase_len);
		if (!rc)
			rc = ntfs_collate_names(ua.data(), (u32)ua.size(), ub.data(), (u32)ub.size(),
						1, true, vol->upcase, vol->upcase_len);
		return rc;
	}

	// The $I30 index inode of directory rec, with the directory's own reference dropped
	// (the index inode holds its base).
	struct DirIndex {
		ntfs_inode *dir = nullptr, *idx = nullptr;
	};
	DirIndex dir_idx(ntfs_volume *vol, uint64_t rec)
	{
		DirIndex d;
		d.dir = get_dir(vol, rec);
		if (d.dir) {
			EXPECT_EQ(0, ntfs_index_inode_get(d.dir, I30, I30_LEN, false, &d.idx));
		}
		return d;
	}
	static void put_idx(const DirIndex &d)
	{
		if (d.idx)
			vnode_put(d.idx->vn);
		if (d.dir)
			put_dir(d.dir);
	}

	// The name at position pos of the index.
	static errno_t at_position(const DirIndex &d, s64 pos, std::string *name)
	{
		if (!d.idx) {
			put_idx(d);
			return EINVAL;
		}
		lck_rw_lock_exclusive(&d.idx->lock);
		ntfs_index_context *ictx = ntfs_index_ctx_get(d.idx);
		errno_t err = ntfs_index_lookup_by_position(pos, 0, &ictx);
		if (!err) {
			EXPECT_TRUE(ictx->is_match);
			const FILENAME_ATTR *fn = ntfs_ie_filename(ictx->entry);
			*name = to_utf8(fn->file_name, fn->file_name_length);
		}
		ntfs_index_ctx_put(ictx);
		lck_rw_unlock_exclusive(&d.idx->lock);
		put_idx(d);
		return err;
	}

	// Looks a whole FILENAME_ATTR key holding name up with ntfs_index_lookup.
	static errno_t find_key(const DirIndex &d, const std::string &name, uint64_t *mft_no)
	{
		if (!d.idx) {
			put_idx(d);
			return EINVAL;
		}
		units u = to_units(name);
		std::vector<uint8_t> key(sizeof(FILENAME_ATTR) + 2 * u.size(), 0);
		key[offsetof(FILENAME_ATTR, file_name_length)] = (uint8_t)u.size();
		memcpy(key.data() + sizeof(FILENAME_ATTR), u.data(), 2 * u.size());
		lck_rw_lock_shared(&d.idx->lock);
		ntfs_index_context *ictx = ntfs_index_ctx_get(d.idx);
		errno_t err = ntfs_index_lookup(key.data(), (int)key.size(), &ictx);
		if (!err) {
			EXPECT_TRUE(ictx->is_match);
			*mft_no = MREF_LE(ictx->entry->indexed_file);
		} else if (err == ENOENT) {
			// The context stands in a leaf on the insertion position.
			EXPECT_FALSE(le16_to_cpu(ictx->entry->flags) & INDEX_ENTRY_NODE);
		}
		ntfs_index_ctx_put(ictx);
		lck_rw_unlock_shared(&d.idx->lock);
		put_idx(d);
		return err;
	}

	kt::KelvraModule module_;
};

TEST_F(IndexLookup, EveryNameOfPopulatedIsFoundWithItsRecord)
{
	const std::string img = kt::fixture("populated.img");
	kt::VolumeMount m(img, kt::MountSpec::ro());
	ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
	size_t looked_up = 0;
	for (const char *path : {"/", "/names", "/dir_3000", "/dir_60", "/dir_5", "/links",
				 "/tiny", "/comp", "/$Extend"}) {
		SCOPED_TRACE(path);
		const uint64_t rec = record_of(img, path);
		const auto names = fls_names(img, rec);
		ASSERT_FALSE(names.empty());
		ntfs_inode *dir = get_dir(m.vol, rec);
		ASSERT_NE(nullptr, dir);
		for (const auto &[name, mft_no] : names) {
			uint64_t found = 0;
			std::string stored;
			ASSERT_EQ(0, lookup(dir, name, &found, &stored)) << name;
			EXPECT_EQ(mft_no, found) << name;
			EXPECT_EQ("", stored) << name; // exact matches of non-DOS names hand back none
			looked_up++;
		}
		// Names that are not there.
		uint64_t found = 0;
		std::string stored;
		EXPECT_EQ(ENOENT, lookup(dir, "no such name", &found, &stored));
		EXPECT_EQ(ENOENT, lookup(dir, "~", &found, &stored));
		put_dir(dir);
	}
	EXPECT_GT(looked_up, 3000u);
	EXPECT_FALSE(NVolErrors(m.vol));
	EXPECT_TRUE(m.lines_with("NTFS-fs error").empty());
}

TEST_F(IndexLookup, CaseInsensitiveMatchesHandBackTheStoredName)
{
	const std::string img = kt::fixture("populated.img");
	const uint64_t names_rec = record_of(img, "/names");
	const uint64_t dir60_rec = record_of(img, "/dir_60");
	const auto names = fls_names(img, names_rec);
	const auto dir60 = fls_names(img, dir60_rec);
	{
		kt::VolumeMount m(img, kt::MountSpec::ro());
		ASSERT_EQ(0, m.err);
		ntfs_inode *dir = get_dir(m.vol, names_rec);
		ASSERT_NE(nullptr, dir);
		uint64_t found = 0;
		std::string stored;
		// Three POSIX names that differ only in case: each exact spelling finds its own file.
		for (const char *n : {"CASEDUP", "CaseDup", "casedup"}) {
			ASSERT_EQ(0, lookup(dir, n, &found, &stored)) << n;
			EXPECT_EQ(names.at(n), found) << n;
			EXPECT_EQ("", stored);
		}
		// Another spelling: the first of them in index order, with its stored name.
		ASSERT_EQ(0, lookup(dir, "cAsEdUp", &found, &stored));
		EXPECT_EQ("CASEDUP", stored);
		EXPECT_EQ(names.at("CASEDUP"), found);
		ASSERT_EQ(0, lookup(dir, "mixedcase.txt", &found, &stored));
		EXPECT_EQ("MixedCase.TXT", stored);
		EXPECT_EQ(names.at("MixedCase.TXT"), found);
		// Upper case of non-ASCII letters through the volume's upcase table.
		ASSERT_EQ(0, lookup(dir, "ωMEGA", &found, &stored));
		EXPECT_EQ("Ωmega", stored);
		ASSERT_EQ(0, lookup(dir, "É-ACCENT", &found, &stored));
		EXPECT_EQ("é-accent", stored);
		put_dir(dir);

		dir = get_dir(m.vol, dir60_rec);
		ASSERT_NE(nullptr, dir);
		for (const auto &[name, mft_no] : dir60) {
			std::string upper = name;
			for (char &c : upper)
				c = (char)toupper((unsigned char)c);
			if (upper == name)
				continue;
			ASSERT_EQ(0, lookup(dir, upper, &found, &stored)) << upper;
			EXPECT_EQ(mft_no, found);
			EXPECT_EQ(name, stored);
		}
		put_dir(dir);
		EXPECT_FALSE(NVolErrors(m.vol));
	}
	// A case-sensitive mount matches exact spellings only.
	kt::MountSpec cs;
	cs.option_flags = NTFS_MOUNT_CASE_SENSITIVE;
	kt::VolumeMount m(img, cs);
	ASSERT_EQ(0, m.err);
	ntfs_inode *dir = get_dir(m.vol, names_rec);
	ASSERT_NE(nullptr, dir);
	uint64_t found = 0;
	std::string stored;
	EXPECT_EQ(ENOENT, lookup(dir, "cAsEdUp", &found, &stored));
	EXPECT_EQ(ENOENT, lookup(dir, "mixedcase.txt", &found, &stored));
	ASSERT_EQ(0, lookup(dir, "CaseDup", &found, &stored));
	EXPECT_EQ(names.at("CaseDup"), found);
	put_dir(dir);
}

TEST_F(IndexLookup, IterationYieldsEveryNameInCollationOrder)
{
	const std::string img = kt::fixture("populated.img");
	kt::VolumeMount m(img, kt::MountSpec::ro());
	ASSERT_EQ(0, m.err);
	for (const char *path : {"/", "/names", "/dir_3000", "/dir_60", "/links", "/tiny"}) {
		SCOPED_TRACE(path);
		const uint64_t rec = record_of(img, path);
		ntfs_inode *dir = get_dir(m.vol, rec);
		ASSERT_NE(nullptr, dir);
		const std::vector<Walked> walked = walk(dir);
		put_dir(dir);
		ASSERT_FALSE(walked.empty());
		// Strictly increasing under the file-name collation of the volume.
		for (size_t i = 0; i + 1 < walked.size(); i++)
			EXPECT_EQ(-1, name_order(m.vol, walked[i].name, walked[i + 1].name))
				<< walked[i].name << " then " << walked[i + 1].name;
		// The walk by position agrees with the walk entry by entry.
		for (size_t pos = 0; pos < walked.size(); pos += 1 + walked.size() / 50) {
			std::string name;
			EXPECT_EQ(0, at_position(dir_idx(m.vol, rec), (s64)pos, &name)) << pos;
			EXPECT_EQ(walked[pos].name, name) << pos;
		}
		std::string none;
		EXPECT_EQ(ENOENT, at_position(dir_idx(m.vol, rec), (s64)walked.size(), &none));
		// Every name is found by key, in whichever node it lives.
		for (const Walked &w : walked) {
			uint64_t mft_no = 0;
			EXPECT_EQ(0, find_key(dir_idx(m.vol, rec), w.name, &mft_no)) << w.name;
			EXPECT_EQ(w.mft_no, mft_no) << w.name;
		}
		uint64_t mft_no = 0;
		EXPECT_EQ(ENOENT, find_key(dir_idx(m.vol, rec), "no such name", &mft_no));
		if (std::string(path) == "/")
			continue; // the root also holds "." and $Secure, which fls shows otherwise
		const auto names = fls_names(img, rec);
		std::map<std::string, uint64_t> ours;
		for (const Walked &w : walked)
			ours[w.name] = w.mft_no;
		EXPECT_EQ(names.size(), walked.size());
		EXPECT_EQ(names, ours);
	}
	EXPECT_FALSE(NVolErrors(m.vol));
}

// DOS names (given by ntfs-3g's DOS-name attribute, which makes the long name a WIN32 one): found
// exactly with their name space and their long name's file; the long name itself is an exact
// match without a stored name; other spellings of either find the file through the candidate.
TEST_F(IndexLookup, DosNamesAreFoundWithTheirNameSpace)
{
	const std::string img = kt::make_volume("16M", {});
	ASSERT_FALSE(img.empty());
	kt::with_ntfs3g(img, "mkdir \"$mnt/Program Files\"; : > \"$mnt/Long File Name.txt\"; "
			 "setfattr -n system.ntfs_dos_name -v PROGRA~1 \"$mnt/Program Files\"; "
			 "setfattr -n system.ntfs_dos_name -v LONGFI~1.TXT \"$mnt/Long File Name.txt\"");
	const uint64_t progra = record_of(img, "/Program Files");
	const uint64_t longfi = record_of(img, "/Long File Name.txt");
	kt::VolumeMount m(img, kt::MountSpec::ro());
	ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
	ntfs_inode *dir = get_dir(m.vol, 5);
	ASSERT_NE(nullptr, dir);
	const struct {
		const char *name;
		uint64_t mft_no;
		const char *stored;
		uint8_t type;
	} cases[] = {
		{"PROGRA~1", progra, "PROGRA~1", FILENAME_DOS},
		{"LONGFI~1.TXT", longfi, "LONGFI~1.TXT", FILENAME_DOS},
		{"Program Files", progra, "", 0},
		{"Long File Name.txt", longfi, "", 0},
		{"program files", progra, "Program Files", FILENAME_WIN32},
		{"LONG FILE NAME.TXT", longfi, "Long File Name.txt", FILENAME_WIN32},
		{"progra~1", progra, "PROGRA~1", FILENAME_DOS},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		uint64_t found = 0;
		std::string stored;
		uint8_t type = 0;
		ASSERT_EQ(0, lookup(dir, c.name, &found, &stored, &type));
		EXPECT_EQ(c.mft_no, found);
		EXPECT_EQ(c.stored, stored);
		EXPECT_EQ(c.type, type);
	}
	// The walk shows both names of each file, the DOS one in its own name space.
	size_t dos = 0;
	for (const Walked &w : walk(dir))
		if (w.type == FILENAME_DOS)
			dos++;
	EXPECT_EQ(2u, dos);
	put_dir(dir);
	EXPECT_FALSE(NVolErrors(m.vol));
}

// Fills a new directory "d" of the image with n empty files through ntfs-3g.
void populate_dir(const std::string &img, int n)
{
	kt::with_ntfs3g(img, "mkdir \"$mnt/d\"; for i in $(seq 1 " + std::to_string(n) +
			 "); do : > \"$mnt/d/entry_name_$i\"; done");
}

// Index blocks smaller than a cluster count their VCNs in 512-byte units, whatever the sector
// size: a directory of many blocks on such volumes is found and walked whole.
TEST_F(IndexLookup, BlocksSmallerThanAClusterAreFoundByTheirVcn)
{
	const struct {
		const char *cluster, *sector;
	} cases[] = {{"8192", "512"}, {"8192", "4096"}, {"65536", "4096"}, {"4096", "4096"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string("cluster ") + c.cluster + ", sector " + c.sector);
		const std::string img = kt::make_volume("64M", {"-c", c.cluster, "-s", c.sector});
		ASSERT_FALSE(img.empty());
		populate_dir(img, 600);
		const uint64_t rec = record_of(img, "/d");
		const auto names = fls_names(img, rec);
		ASSERT_EQ(600u, names.size());
		kt::MountSpec spec = kt::MountSpec::ro();
		spec.dev_sector = (uint32_t)std::stoul(c.sector);
		kt::VolumeMount m(img, spec);
		ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
		ntfs_inode *dir = get_dir(m.vol, rec);
		ASSERT_NE(nullptr, dir);
		for (const auto &[name, mft_no] : names) {
			uint64_t found = 0;
			std::string stored;
			ASSERT_EQ(0, lookup(dir, name, &found, &stored)) << name;
			EXPECT_EQ(mft_no, found);
		}
		const std::vector<Walked> walked = walk(dir);
		put_dir(dir);
		std::map<std::string, uint64_t> ours;
		for (const Walked &w : walked)
			ours[w.name] = w.mft_no;
		EXPECT_EQ(names, ours);
		for (size_t i = 0; i + 1 < walked.size(); i++)
			EXPECT_EQ(-1, name_order(m.vol, walked[i].name, walked[i + 1].name));
		EXPECT_FALSE(NVolErrors(m.vol));
		EXPECT_TRUE(m.lines_with("NTFS-fs error").empty());
	}
}

// The names of a context's entries (END left out).
std::vector<std::string> entry_names(const ntfs_index_context *ictx)
{
	std::vector<std::string> names;
	for (u32 i = 0; i + 1 < ictx->nr_entries; i++) {
		const FILENAME_ATTR *fn = ntfs_ie_filename(ictx->entries[i]);
		names.push_back(kt::utf8_of(fn->file_name, fn->file_name_length));
	}
	return names;
}

// A path released node by node and locked again: a block whose page was evicted meanwhile and
// the root whose record was unmapped come back with every pointer on the same entries; and the
// predecessor of an entry of an internal node is the entry before it in the walk.
TEST_F(IndexLookup, ContextsRelockOntoTheSameEntriesAndFindPredecessors)
{
	const std::string img = kt::fixture("populated.img");
	kt::VolumeMount m(img, kt::MountSpec::ro());
	ASSERT_EQ(0, m.err);
	const uint64_t rec = record_of(img, "/dir_3000");
	ntfs_inode *dir = get_dir(m.vol, rec);
	ASSERT_NE(nullptr, dir);
	const std::vector<Walked> walked = walk(dir);
	ASSERT_GE(walked.size(), 3000u);
	ntfs_inode *idx = nullptr;
	ASSERT_EQ(0, ntfs_index_inode_get(dir, I30, I30_LEN, false, &idx));
	lck_rw_lock_exclusive(&idx->lock);

	ntfs_index_context *ictx = ntfs_index_ctx_get(idx);
	ASSERT_EQ(0, ntfs_index_lookup_by_position(1500, 0, &ictx));
	ASSERT_FALSE(ictx->is_root);
	const std::vector<std::string> leaf_names = entry_names(ictx);
	const u32 nr = ictx->entry_nr;
	ntfs_index_ctx_unlock(ictx);
	EXPECT_EQ(nullptr, ictx->upl);
	sk::pager_pressure(sk::pressure_evict_clean);
	ASSERT_EQ(0, ntfs_index_ctx_relock(ictx));
	EXPECT_TRUE(ictx->is_locked);
	EXPECT_EQ(leaf_names, entry_names(ictx));
	EXPECT_EQ(ictx->entries[nr], ictx->entry);
	EXPECT_EQ((u8 *)ictx->index, (u8 *)ictx->ia + 24);
	EXPECT_EQ((u8 *)ictx->ia, ictx->kaddr + ((ictx->vcn << idx->vcn_size_shift) & 4095));
	{
		const FILENAME_ATTR *fn = ntfs_ie_filename(ictx->entry);
		EXPECT_EQ(walked[1500].name, kt::utf8_of(fn->file_name, fn->file_name_length));
	}
	// The root, unlocked since the descent, relocks onto its entries too (the block stays
	// mapped: pages first, the MFT record last).
	ntfs_index_context *root = ictx->down;
	ASSERT_TRUE(root->is_root);
	ASSERT_FALSE(root->is_locked);
	const u32 root_nr = root->nr_entries;
	ASSERT_EQ(0, ntfs_index_ctx_relock(root));
	EXPECT_EQ(root_nr, root->nr_entries);
	EXPECT_EQ((u8 *)root->index, (u8 *)root->ir + 16);
	EXPECT_TRUE(le16_to_cpu(root->entries[root->nr_entries - 1]->flags) & INDEX_ENTRY_END);
	for (u32 i = 0; i < root->nr_entries; i++)
		EXPECT_TRUE(ntfs_is_index_entry_valid(root->entries[i], root->index,
						      (u8 *)root->index +
							      le32_to_cpu(root->index->index_length)));
	ntfs_index_ctx_path_unlock(ictx);
	EXPECT_FALSE(ictx->is_locked);
	EXPECT_FALSE(root->is_locked);
	ntfs_index_ctx_put(ictx);

	// Predecessors of the entries that live in internal nodes.
	size_t internal = 0;
	for (size_t i = 1; i < walked.size(); i++) {
		units u = to_units(walked[i].name);
		std::vector<uint8_t> key(sizeof(FILENAME_ATTR) + 2 * u.size(), 0);
		key[offsetof(FILENAME_ATTR, file_name_length)] = (uint8_t)u.size();
		memcpy(key.data() + sizeof(FILENAME_ATTR), u.data(), 2 * u.size());
		ictx = ntfs_index_ctx_get(idx);
		ASSERT_EQ(0, ntfs_index_lookup(key.data(), (int)key.size(), &ictx));
		if (le16_to_cpu(ictx->entry->flags) & INDEX_ENTRY_NODE) {
			ntfs_index_context *pred = nullptr;
			ASSERT_EQ(0, ntfs_index_lookup_predecessor(ictx, &pred));
			EXPECT_TRUE(pred->is_match);
			EXPECT_FALSE(pred->index->flags & INDEX_NODE);
			const FILENAME_ATTR *fn = ntfs_ie_filename(pred->entry);
			EXPECT_EQ(walked[i - 1].name, kt::utf8_of(fn->file_name, fn->file_name_length));
			internal++;
		}
		ntfs_index_ctx_put(ictx);
	}
	EXPECT_GT(internal, 10u);
	lck_rw_unlock_exclusive(&idx->lock);
	vnode_put(idx->vn);
	put_dir(dir);
	EXPECT_FALSE(NVolErrors(m.vol));
}

// A walk entry by entry climbs back into ancestors that stayed unlocked while their child was
// read: their pages (and the root's MFT record) may be evicted and their memory used for other
// data meanwhile. Every time the walk stands on the last name of a block, all clean pages are
// evicted and 2 MiB of random data are read through a 1 MiB cache, so the evicted frames hold
// other bytes; the walk still yields every name once.
TEST_F(IndexLookup, WalksSurviveEvictionOfUnlockedAncestors)
{
	const std::string img = kt::fixture("populated.img");
	kt::VolumeMount m(img, kt::MountSpec::ro());
	ASSERT_EQ(0, m.err);
	const uint64_t rec = record_of(img, "/dir_3000");
	ntfs_inode *dir = get_dir(m.vol, rec);
	ASSERT_NE(nullptr, dir);
	const std::vector<Walked> want = walk(dir);
	ASSERT_GE(want.size(), 3000u);
	ntfs_inode *filler = nullptr;
	ASSERT_EQ(0, ntfs_inode_get(m.vol, record_of(img, "/fragmented.bin"), false,
				    LCK_RW_TYPE_SHARED, &filler, nullptr, nullptr));
	lck_rw_unlock_shared(&filler->lock);
	ASSERT_GE(filler->data_size, 2 << 20);
	std::vector<char> buf(2 << 20);
	sk::ubc_set_limit(1 << 20);

	ntfs_inode *idx = nullptr;
	ASSERT_EQ(0, ntfs_index_inode_get(dir, I30, I30_LEN, false, &idx));
	lck_rw_lock_exclusive(&idx->lock);
	ntfs_index_context *ictx = ntfs_index_ctx_get(idx);
	std::vector<std::string> names;
	size_t overwritten = 0;
	errno_t err = ntfs_index_lookup_by_position(0, 0, &ictx);
	while (!err) {
		const FILENAME_ATTR *fn = ntfs_ie_filename(ictx->entry);
		names.push_back(to_utf8(fn->file_name, fn->file_name_length));
		if (!ictx->is_root && ictx->entry_nr == ictx->nr_entries - 2) {
			sk::pager_pressure(sk::pressure_evict_clean);
			uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
			uio_addiov(uio, (user_addr_t)(uintptr_t)buf.data(), buf.size());
			EXPECT_EQ(0, ntfs_read(filler, uio, 0, false));
			uio_free(uio);
			overwritten++;
		}
		err = ntfs_index_lookup_next(&ictx);
	}
	EXPECT_EQ(ENOENT, err);
	ntfs_index_ctx_put(ictx);
	lck_rw_unlock_exclusive(&idx->lock);
	vnode_put(idx->vn);
	vnode_put(filler->vn);
	put_dir(dir);
	sk::ubc_reset_controls();
	EXPECT_GT(overwritten, 10u);
	ASSERT_EQ(want.size(), names.size());
	for (size_t i = 0; i < want.size(); i++)
		EXPECT_EQ(want[i].name, names[i]) << i;
	EXPECT_FALSE(NVolErrors(m.vol));
}

} // namespace
