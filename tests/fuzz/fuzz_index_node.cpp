// Fuzz target: the validation of index nodes, an index root value or an index block read into
// its page (fixups removed as the page-in removes them), under every collation rule. A node is
// loaded only after its header (and a block's own checks) passed; a loaded node's entries lie
// inside its used part in order with the END entry last, and every key can then be compared
// with the index's collation (a panic there, or a read past the node, is a finding).
//
// Input: byte 0 chooses the index (bits 0-2: $I30, u32, SID, security hash, u32 array, binary,
// file names in a view), a block (bit 3) and its size (bits 4-5: 512 << n); byte 1 the block's
// place in its page (in 512-byte steps); the rest is the root value or the block.
#include "fuzz_support.h"

#include "ntfs_collate.h"
#include "ntfs_index.h"
#include "ntfs_index_layout.h"
#include "ntfs_inode.h"
#include "ntfs_mst.h"
#include "ntfs_unistr.h"
#include "ntfs_volume.h"

namespace {

constexpr u32 PAGE = 4096;

struct Kind {
	bool i30;
	u32 rule;
};
const Kind kinds[8] = {
	{true, COLLATION_FILENAME},         {false, COLLATION_NTOFS_ULONG},
	{false, COLLATION_NTOFS_SID},       {false, COLLATION_NTOFS_SECURITY_HASH},
	{false, COLLATION_NTOFS_ULONGS},    {false, COLLATION_BINARY},
	{false, COLLATION_FILENAME},        {true, COLLATION_FILENAME},
};

ntfschar view_name[2] = {cpu_to_le16('$'), cpu_to_le16('O')};

std::vector<ntfschar> &upcase()
{
	static std::vector<ntfschar> t = [] {
		std::vector<ntfschar> v(NTFS_DEFAULT_UPCASE_LEN);
		ntfs_upcase_table_generate(v.data(), (int)(v.size() * sizeof(ntfschar)));
		return v;
	}();
	return t;
}

// The invariants of a loaded node, then every key compared with its neighbours and searched.
void check_loaded(ntfs_index_context *ictx, const u8 *node_end)
{
	const u8 *ih = (const u8 *)ictx->index;
	const u8 *used_end = ih + le32_to_cpu(ictx->index->index_length);
	FZ_CHECK(used_end <= node_end);
	FZ_CHECK(ictx->nr_entries >= 1 && ictx->nr_entries <= ictx->max_entries);
	const u8 *prev_end = ih + le32_to_cpu(ictx->index->entries_offset);
	for (u32 i = 0; i < ictx->nr_entries; i++) {
		const INDEX_ENTRY *ie = ictx->entries[i];
		FZ_CHECK((const u8 *)ie == prev_end);
		FZ_CHECK(((const u8 *)ie - ih) % 8 == 0);
		prev_end = (const u8 *)ie + le16_to_cpu(ie->length);
		FZ_CHECK(prev_end <= used_end);
		const bool end = le16_to_cpu(ie->flags) & INDEX_ENTRY_END;
		FZ_CHECK(end == (i == ictx->nr_entries - 1));
		if (le16_to_cpu(ie->flags) & INDEX_ENTRY_NODE)
			FZ_CHECK(le16_to_cpu(ie->length) >= 24);
	}
	ntfs_inode *idx_ni = ictx->idx_ni;
	const le32 cr = cpu_to_le32(idx_ni->collation_rule);
	for (u32 i = 0; i + 1 < ictx->nr_entries; i++) {
		const INDEX_ENTRY *ie = ictx->entries[i];
		const int len = le16_to_cpu(ie->key_length);
		if (i + 2 < ictx->nr_entries) {
			const INDEX_ENTRY *next = ictx->entries[i + 1];
			const int rc = ntfs_collate(idx_ni->vol, cr, ntfs_ie_key(ie), len,
						    ntfs_ie_key(next), le16_to_cpu(next->key_length));
			FZ_CHECK(rc >= -1 && rc <= 1);
		}
		// A key taken from the node is a search key the look-up must cope with.
		std::vector<uint8_t> key((const u8 *)ntfs_ie_key(ie), (const u8 *)ntfs_ie_key(ie) + len);
		if (key.empty())
			continue;
		const u8 *exact = key.data();
		u32 exact_len = (u32)len;
		if (idx_ni->name == I30) {
			exact += sizeof(FILENAME_ATTR);
			exact_len = 2u * key[offsetof(FILENAME_ATTR, file_name_length)];
		}
		ictx->is_match = 0;
		const errno_t err = ntfs_index_lookup_in_node(ictx, exact, exact_len, key.data(), len);
		FZ_CHECK(err == 0 || err == ENOENT);
		FZ_CHECK(ictx->entry_nr < ictx->nr_entries);
		FZ_CHECK(ictx->entry == ictx->entries[ictx->entry_nr]);
	}
}

void load(ntfs_inode *idx_ni, INDEX_HEADER *ih, bool is_root, const u8 *node_end)
{
	ntfs_index_context ictx;
	ntfs_index_ctx_init(&ictx, idx_ni);
	ictx.index = ih;
	ictx.is_root = is_root;
	ictx.is_locked = 1;
	ictx.max_entries = ntfs_index_max_entries(idx_ni, 56, 0);
	const errno_t err = ntfs_index_get_entries(&ictx);
	FZ_CHECK(err == 0 || err == EIO);
	if (err) {
		FZ_CHECK(!ictx.entries);
		FZ_CHECK(NVolErrors(idx_ni->vol));
		return;
	}
	check_loaded(&ictx, node_end);
	OSFree(ictx.entries, ictx.max_entries * (u32)sizeof(INDEX_ENTRY *), ntfs_malloc_tag);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fz::init_globals();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fz::Reader in(data, size);
	const u8 mode = in.u8();
	const u8 place = in.u8();
	const Kind &kind = kinds[mode & 7];

	ntfs_volume vol{};
	vol.upcase = upcase().data();
	vol.upcase_len = (u32)upcase().size();
	vol.mft_record_size = 1024;
	ntfs_inode idx_ni{};
	idx_ni.vol = &vol;
	idx_ni.type = AT_INDEX_ALLOCATION;
	idx_ni.mft_no = 64;
	idx_ni.name = kind.i30 ? I30 : view_name;
	idx_ni.name_len = kind.i30 ? I30_LEN : 2;
	idx_ni.collation_rule = kind.rule;
	idx_ni.block_size = NTFS_BLOCK_SIZE << ((mode >> 4) & 3);

	if (!(mode & 8)) {
		// A root value, in a buffer of exactly its size.
		std::vector<uint8_t> value = in.rest();
		value.shrink_to_fit();
		if (value.size() >= sizeof(INDEX_ROOT)) {
			INDEX_ROOT *ir = (INDEX_ROOT *)value.data();
			if (ntfs_index_header_is_valid(&ir->index,
						       (u32)value.size() - offsetof(INDEX_ROOT, index),
						       true))
				load(&idx_ni, &ir->index, true, value.data() + value.size());
		}
		fz::end_input();
		return 0;
	}

	// A block read into its page: the fixups are removed as the page-in does, then the block
	// passes the descent's checks before its entries are loaded.
	std::vector<uint8_t> page(PAGE, 0);
	const u32 bofs = (place & 7) * NTFS_BLOCK_SIZE;
	std::vector<uint8_t> block = in.bytes(PAGE - bofs);
	if (!block.empty())
		memcpy(page.data() + bofs, block.data(), block.size());
	INDEX_BLOCK *ia = (INDEX_BLOCK *)(page.data() + bofs);
	if (bofs + idx_ni.block_size <= PAGE)
		(void)ntfs_mst_fixup_post_read((NTFS_RECORD *)ia, idx_ni.block_size);
	const VCN vcn = (VCN)le64_to_cpup(page.data() + bofs + offsetof(INDEX_BLOCK, index_block_vcn));
	const errno_t err = ntfs_index_block_check(&idx_ni, ia, vcn, bofs);
	FZ_CHECK(err == 0 || err == EIO);
	if (!err) {
		FZ_CHECK(bofs + idx_ni.block_size <= PAGE);
		load(&idx_ni, &ia->index, false, page.data() + bofs + idx_ni.block_size);
	}
	fz::end_input();
	return 0;
}
