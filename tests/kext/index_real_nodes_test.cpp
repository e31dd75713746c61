// Real indexes written by mkntfs and ntfs-3g, node by node: every root and every block reached
// through the child VCNs passes the block checks and loads, and the walk of the tree in order
// yields every key once in strictly increasing collation order; for directories the names are
// exactly those The Sleuth Kit lists.
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/kext_globals.h"
#include "support/ntfs_names.h"
#include "support/rawvol.h"

#include "ntfs_collate.h"
#include "ntfs_index.h"
#include "ntfs_index_layout.h"
#include "ntfs_inode.h"
#include "ntfs_mst.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Walks one index as the look-up descends it, through the extension's own node checks.
class TreeWalk {
public:
	TreeWalk(ntfs_inode *ni, const bytes &alloc) : ni_(ni), alloc_(alloc) {}

	// Loads the node under ih and visits its entries in order, descending into every child.
	void visit(INDEX_HEADER *ih, bool is_root, int depth)
	{
		ASSERT_LT(depth, 16);
		ntfs_index_context ctx;
		ntfs_index_ctx_init(&ctx, ni_);
		ctx.index = ih;
		ctx.is_root = is_root;
		ctx.is_locked = 1;
		ctx.max_entries = ntfs_index_max_entries(ni_, 56, 0);
		ASSERT_EQ(0, ntfs_index_get_entries(&ctx));
		nodes++;
		for (u32 i = 0; i < ctx.nr_entries; i++) {
			INDEX_ENTRY *ie = ctx.entries[i];
			if (le16_to_cpu(ie->flags) & INDEX_ENTRY_NODE)
				descend(ntfs_ie_sub_node_vcn(ie), depth);
			if (!(le16_to_cpu(ie->flags) & INDEX_ENTRY_END)) {
				const u8 *k = (const u8 *)ntfs_ie_key(ie);
				keys.emplace_back(k, k + le16_to_cpu(ie->key_length));
			}
		}
		OSFree(ctx.entries, ctx.max_entries * (u32)sizeof(INDEX_ENTRY *), ntfs_malloc_tag);
	}

	std::vector<bytes> keys;
	size_t nodes = 0;

private:
	void descend(VCN vcn, int depth)
	{
		const uint64_t pos = (uint64_t)vcn << ni_->vcn_size_shift;
		ASSERT_LE(pos + ni_->block_size, alloc_.size());
		// The block in a page of its own, fixups removed as the page-in removes them.
		std::vector<uint8_t> page(4096, 0);
		const u32 bofs = (u32)(pos & 4095);
		memcpy(page.data() + bofs, alloc_.data() + pos, ni_->block_size);
		INDEX_BLOCK *ia = (INDEX_BLOCK *)(page.data() + bofs);
		ASSERT_EQ(0, ntfs_mst_fixup_post_read((NTFS_RECORD *)ia, ni_->block_size));
		ASSERT_EQ(0, ntfs_index_block_check(ni_, ia, vcn, bofs)) << "VCN " << vcn;
		visit(&ia->index, false, depth + 1);
	}

	ntfs_inode *ni_;
	const bytes &alloc_;
};

TEST(IndexRealNodes, EveryNodeLoadsAndTheTreeIsInCollationOrder)
{
	kt::KextGlobals globals("com.tevrin.filesystems.ntfs.index");
	const std::string img = kt::fixture("populated.img");
	ASSERT_FALSE(img.empty());
	kt::RawVolume rv(img);
	// The volume's own $UpCase.
	bytes uc = rv.attr_value(10, 0x80);
	std::vector<ntfschar> upcase(uc.size() / 2);
	memcpy(upcase.data(), uc.data(), upcase.size() * 2);
	auto vol = std::make_unique<ntfs_volume>();
	vol->upcase = upcase.data();
	vol->upcase_len = (u32)upcase.size();
	vol->mft_record_size = rv.mft_record_size;

	const struct {
		const char *path;
		std::u16string name;
		size_t min_keys;
		size_t min_nodes;
		bool against_fls; // the root holds entries fls shows otherwise ("." and $Secure)
	} cases[] = {
		{"/", u"$I30", 10, 1, false},
		{"/names", u"$I30", 12, 1, true},
		{"/dir_3000", u"$I30", 3000, 40, true},
		{"/links", u"$I30", 120, 2, true},
		{"/$Secure", u"$SDH", 1, 1, false},
		{"/$Secure", u"$SII", 1, 1, false},
		{"/$Extend/$Quota", u"$Q", 1, 1, false},
		{"/$Extend/$Quota", u"$O", 0, 1, false},
		{"/$Extend/$ObjId", u"$O", 0, 1, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.path) + " " + std::string(c.name.begin(), c.name.end()));
		std::string out;
		ASSERT_EQ(0, kt::run("ifind -n " + kt::shq(c.path) + " " + kt::shq(img), &out));
		const uint64_t rec = std::stoull(out);
		bytes root = rv.attr_value(rec, 0x90, c.name);
		ASSERT_GE(root.size(), sizeof(INDEX_ROOT));
		bytes alloc;
		for (const kt::RawAttr &a : kt::RawVolume::attributes(rv.mft_record(rec)))
			if (a.type == 0xA0 && a.name == c.name)
				alloc = rv.attr_value(rec, 0xA0, c.name);

		const bool i30 = c.name == u"$I30";
		ntfschar name[8];
		for (size_t i = 0; i < c.name.size(); i++)
			name[i] = cpu_to_le16((u16)c.name[i]);
		ntfs_inode ni{};
		ni.vol = vol.get();
		ni.type = AT_INDEX_ALLOCATION;
		ni.mft_no = rec;
		ni.name = i30 ? I30 : name;
		ni.name_len = (u32)c.name.size();
		ni.collation_rule = le32_to_cpup(root.data() + 4);
		ni.block_size = le32_to_cpup(root.data() + 8);
		if (ni.block_size < rv.cluster_size)
			ni.vcn_size_shift = 9;
		else
			ni.vcn_size_shift = (u8)__builtin_ctz(rv.cluster_size);

		INDEX_ROOT *ir = (INDEX_ROOT *)root.data();
		ASSERT_TRUE(ntfs_index_header_is_valid(&ir->index,
						       (u32)root.size() - offsetof(INDEX_ROOT, index),
						       true));
		TreeWalk walk(&ni, alloc);
		walk.visit(&ir->index, true, 0);
		EXPECT_GE(walk.keys.size(), c.min_keys);
		EXPECT_GE(walk.nodes, c.min_nodes);
		EXPECT_FALSE(NVolErrors(vol.get()));
		for (size_t i = 0; i + 1 < walk.keys.size(); i++) {
			const bytes &a = walk.keys[i], &b = walk.keys[i + 1];
			ASSERT_EQ(-1, ntfs_collate(vol.get(), cpu_to_le32(ni.collation_rule), a.data(),
						   (int)a.size(), b.data(), (int)b.size()))
				<< "key " << i;
		}
		if (!c.against_fls)
			continue;
		// The names, in index order, are those fls lists.
		std::vector<std::string> ours, theirs;
		for (const bytes &k : walk.keys) {
			const FILENAME_ATTR *fn = (const FILENAME_ATTR *)k.data();
			ours.push_back(kt::utf8_of(fn->file_name, fn->file_name_length));
		}
		ASSERT_EQ(0, kt::run("fls " + kt::shq(img) + " " + std::to_string(rec), &out));
		std::istringstream lines(out);
		for (std::string line; std::getline(lines, line);) {
			const size_t tab = line.find('\t');
			if (tab == std::string::npos)
				continue;
			// Named streams ("name:stream") and the tool's virtual folder are not entries.
			const std::string n = line.substr(tab + 1);
			if (n.find(':') == std::string::npos && n != "$OrphanFiles")
				theirs.push_back(n);
		}
		std::vector<std::string> sorted_ours = ours;
		std::sort(sorted_ours.begin(), sorted_ours.end());
		std::sort(theirs.begin(), theirs.end());
		EXPECT_EQ(theirs, sorted_ours);
	}
}

} // namespace
