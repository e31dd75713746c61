// Fuzz target: attribute lists. The input gives a flag byte (bit 0 a case-sensitive volume, bit 1
// the base record taken from the input), the list (u16 length, then its bytes), a u16 lowest vcn
// and the base MFT record (1024 bytes, held in a buffer of exactly that size; a built one when
// the input's fails the header check). The base inode is the record the first entry names, so
// entries of real lists reach the base record; entries naming other records reach extent record
// mapping, which fails as on a volume whose $MFT is gone. Look-ups of several types, names and
// vcns walk the list to the end; every result is found, not found or an error, the context is
// always back on the base record with its positions inside the record and the list, and nothing
// stays allocated.
#include "fuzz_support.h"

#include "ntfs_attr.h"
#include "ntfs_hash.h"
#include "ntfs_inode.h"
#include "ntfs_layout.h"
#include "ntfs_mft.h"
#include "ntfs_unistr.h"
#include "ntfs_volume.h"

#include <vector>

namespace {

constexpr u32 kRec = 1024;

struct World {
	ntfs_volume vol{};
	std::vector<ntfschar> upcase;
	ntfs_inode *ni = nullptr;
	std::vector<u8> built; // a base record of five attributes
	World()
	{
		fz::init_globals();
		FZ_CHECK(ntfs_inode_hash_init() == 0);
		upcase.resize(65536);
		ntfs_upcase_table_generate(upcase.data(), (int)(upcase.size() * sizeof(ntfschar)));
		ntfs_volume_template_init(&vol, nullptr, 0, nullptr);
		vol.upcase = upcase.data();
		vol.upcase_len = (u32)upcase.size();
		vol.sector_size = 512;
		vol.cluster_size = 4096;
		vol.cluster_size_shift = 12;
		vol.mft_record_size = kRec;
		vol.mft_record_size_shift = 10;
		// Lives as long as the process, outside the extension's tag.
		ni = (ntfs_inode *)calloc(1, sizeof(ntfs_inode));
		__ntfs_inode_init(&vol, ni);
		ni->nr_extents = 0;
		build_record();
	}
	void put_attr(u32 &pos, u32 type, u32 value_len, u16 instance, bool named)
	{
		u8 *a = built.data() + pos;
		const u32 vofs = named ? 32 : 24;
		const u32 len = (vofs + value_len + 7) & ~7u;
		memset(a, 0, len);
		*(le32 *)a = cpu_to_le32(type);
		*(le32 *)(a + 4) = cpu_to_le32(len);
		a[9] = named ? 4 : 0;
		*(le16 *)(a + 10) = cpu_to_le16(24);
		*(le16 *)(a + 14) = cpu_to_le16(instance);
		*(le32 *)(a + 16) = cpu_to_le32(value_len);
		*(le16 *)(a + 20) = cpu_to_le16((u16)vofs);
		if (named)
			memcpy(a + 24, "$\0I\0003\0000\0", 8);
		pos += len;
	}
	void build_record()
	{
		built.assign(kRec, 0);
		MFT_RECORD *m = (MFT_RECORD *)built.data();
		m->magic = cpu_to_le32(MAGIC_FILE);
		m->usa_ofs = cpu_to_le16(48);
		m->usa_count = cpu_to_le16(3);
		m->attrs_offset = cpu_to_le16(56);
		m->flags = cpu_to_le16(MFT_RECORD_IN_USE);
		m->bytes_allocated = cpu_to_le32(kRec);
		m->sequence_number = cpu_to_le16(1);
		u32 pos = 56;
		put_attr(pos, AT_STANDARD_INFORMATION, 48, 0, false);
		put_attr(pos, AT_ATTRIBUTE_LIST, 32, 1, false);
		put_attr(pos, AT_FILENAME, 68, 2, false);
		put_attr(pos, AT_DATA, 16, 3, false);
		put_attr(pos, AT_BITMAP, 8, 4, true);
		*(le32 *)(built.data() + pos) = cpu_to_le32(AT_END);
		m->bytes_in_use = cpu_to_le32(pos + 8);
		FZ_CHECK(ntfs_mft_record_is_sane(m, kRec));
	}
};

World &world()
{
	static World *w = new World;
	return *w;
}

ntfschar i30[4] = {cpu_to_le16('$'), cpu_to_le16('I'), cpu_to_le16('3'), cpu_to_le16('0')};

// After a search the context is on the base record: on a whole record, or after a corruption
// report at least inside the attributes.
void check_ctx(const ntfs_attr_search_ctx &ctx, const ntfs_inode *ni, const MFT_RECORD *m,
		bool corrupt = false)
{
	FZ_CHECK(!ctx.is_error);
	FZ_CHECK(ctx.ni == ni);
	FZ_CHECK(ctx.m == m);
	FZ_CHECK(!ctx.base_ni || ctx.base_ni == ni);
	if (corrupt) {
		const u8 *a = (const u8 *)ctx.a, *b = (const u8 *)m;
		FZ_CHECK(a >= b + le16_to_cpu(m->attrs_offset));
		FZ_CHECK(a + 8 <= b + le32_to_cpu(m->bytes_in_use));
	} else
		FZ_CHECK(ntfs_attr_record_is_sane(m, ctx.a));
	if (ctx.al_entry) {
		FZ_CHECK((const u8 *)ctx.al_entry >= ni->attr_list);
		FZ_CHECK((const u8 *)ctx.al_entry <= ni->attr_list + ni->attr_list_size);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	World &w = world();
	fz::Reader r(data, size);
	const u8 flags = r.u8();
	const u32 list_len = r.u16() % 4096;
	std::vector<u8> list = r.bytes(list_len);
	const VCN lowest = r.u16();
	std::vector<u8> from_input = r.bytes(kRec);

	w.vol.state = 0;
	if (flags & 1)
		NVolSetCaseSensitive(&w.vol);
	u8 *rec = (u8 *)malloc(kRec);
	if ((flags & 2) && from_input.size() == kRec &&
			ntfs_mft_record_is_sane((const MFT_RECORD *)from_input.data(), kRec))
		memcpy(rec, from_input.data(), kRec);
	else
		memcpy(rec, w.built.data(), kRec);
	MFT_RECORD *m = (MFT_RECORD *)rec;

	ntfs_inode *ni = w.ni;
	ni->mft_no = 5;
	ni->seq_no = 1;
	if (list.size() >= sizeof(ATTR_LIST_ENTRY)) {
		const MFT_REF ref = le64_to_cpu(((const ATTR_LIST_ENTRY *)list.data())->mft_reference);
		ni->mft_no = MREF(ref);
		ni->seq_no = MSEQNO(ref);
	}
	// The list in a buffer of exactly its size.
	ni->attr_list = (u8 *)malloc(list.size() ? list.size() : 1);
	if (!list.empty())
		memcpy(ni->attr_list, list.data(), list.size());
	ni->attr_list_size = (u32)list.size();
	NInoSetAttrList(ni);

	struct Query {
		ATTR_TYPE type;
		const ntfschar *name;
		u32 name_len;
		VCN lowest;
	} queries[] = {
		{AT_STANDARD_INFORMATION, AT_UNNAMED, 0, 0},
		{AT_FILENAME, nullptr, 0, 0},
		{AT_DATA, AT_UNNAMED, 0, lowest},
		{AT_DATA, nullptr, 0, 0},
		{AT_INDEX_ALLOCATION, i30, 4, lowest},
		{AT_BITMAP, i30, 4, 0},
		{AT_END, nullptr, 0, 0},
	};
	ntfs_attr_search_ctx ctx;
	for (const Query &q : queries) {
		ntfs_attr_search_ctx_init(&ctx, ni, m);
		errno_t err;
		unsigned rounds = 0;
		while ((err = ntfs_attr_lookup(q.type, q.name, q.name_len, q.lowest, nullptr, 0,
				&ctx)) == 0) {
			FZ_CHECK(le32_to_cpu(ctx.a->type) == q.type);
			// Every match is in the base record: no extent record can be mapped here.
			check_ctx(ctx, ni, m);
			FZ_CHECK(++rounds <= list.size() / 8 + kRec / 8);
		}
		FZ_CHECK(err == ENOENT || err == EIO || err == EINVAL || err == ENOMEM);
		check_ctx(ctx, ni, m, err != ENOENT);
		if (err == ENOENT && q.type != AT_END)
			FZ_CHECK(ctx.a == ctx.base_a);
		ntfs_attr_search_ctx_reinit(&ctx);
	}
	FZ_CHECK(ni->nr_extents == 0);
	free(ni->attr_list);
	ni->attr_list = nullptr;
	ni->attr_list_size = 0;
	ni->state = 0;
	free(rec);
	fz::end_input();
	return 0;
}
