// Fuzz target: MFT records. The input is one record image (1024 bytes, or 4096 when longer),
// placed in a buffer of exactly that size so that any read past the record is seen. A record
// that passes the header check is walked attribute by attribute (every record the walk returns
// passes the attribute check, and its name and value or mapping pairs bytes are read) and
// searched for a few types, names and values; every search ends on a record inside the bytes in
// use, and a failure is always a corruption report.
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

struct World {
	ntfs_volume vol{};
	std::vector<ntfschar> upcase;
	ntfs_inode *ni = nullptr;
	World()
	{
		fz::init_globals();
		upcase.resize(65536);
		ntfs_upcase_table_generate(upcase.data(), (int)(upcase.size() * sizeof(ntfschar)));
		ntfs_volume_template_init(&vol, nullptr, 0, nullptr);
		vol.upcase = upcase.data();
		vol.upcase_len = (u32)upcase.size();
		vol.sector_size = 512;
		vol.cluster_size = 4096;
		vol.cluster_size_shift = 12;
		// Lives as long as the process, outside the extension's tag.
		ni = (ntfs_inode *)calloc(1, sizeof(ntfs_inode));
		__ntfs_inode_init(&vol, ni);
	}
};

World &world()
{
	static World *w = new World;
	return *w;
}

// Reads every byte of the record's name and value (resident) or mapping pairs.
unsigned touch(const MFT_RECORD *m, const ATTR_RECORD *a)
{
	FZ_CHECK(ntfs_attr_record_is_sane(m, a));
	const u8 *p = (const u8 *)a;
	const size_t ofs = (size_t)(p - (const u8 *)m);
	FZ_CHECK(ofs + 8 <= le32_to_cpu(m->bytes_in_use));
	if (le32_to_cpu(a->type) == AT_END)
		return 0;
	const u32 len = le32_to_cpu(a->length);
	FZ_CHECK(ofs + len <= le32_to_cpu(m->bytes_in_use));
	unsigned sum = 0;
	const u8 *name = p + le16_to_cpu(a->name_offset);
	for (u32 i = 0; i < 2u * a->name_length; i++)
		sum += name[i];
	if (!a->non_resident) {
		const u8 *v = p + le16_to_cpu(a->value_offset);
		for (u32 i = 0; i < le32_to_cpu(a->value_length); i++)
			sum += v[i];
	} else {
		for (u32 i = le16_to_cpu(a->mapping_pairs_offset); i < len; i++)
			sum += p[i];
	}
	return sum;
}

void check_result(errno_t err, const ntfs_attr_search_ctx &ctx, const MFT_RECORD *m)
{
	FZ_CHECK(err == 0 || err == ENOENT || err == EIO);
	if (err != EIO)
		(void)touch(m, ctx.a);
}

ntfschar i30[4] = {cpu_to_le16('$'), cpu_to_le16('I'), cpu_to_le16('3'), cpu_to_le16('0')};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	World &w = world();
	const u32 rec_size = size > 1024 ? 4096 : 1024;
	u8 *rec = (u8 *)calloc(1, rec_size);
	if (size)
		memcpy(rec, data, size < rec_size ? size : rec_size);
	MFT_RECORD *m = (MFT_RECORD *)rec;
	w.vol.state = 0;
	if (!ntfs_mft_record_is_sane(m, rec_size)) {
		free(rec);
		fz::end_input();
		return 0;
	}
	FZ_CHECK(le32_to_cpu(m->bytes_in_use) <= rec_size);
	FZ_CHECK(!(le16_to_cpu(m->attrs_offset) & 7));

	ntfs_attr_search_ctx ctx;
	ntfs_attr_search_ctx_init(&ctx, w.ni, m);
	ctx.is_iteration = 1;
	errno_t err;
	unsigned n = 0;
	while ((err = ntfs_attr_find_in_mft_record(0, nullptr, 0, nullptr, 0, &ctx)) == 0) {
		(void)touch(m, ctx.a);
		FZ_CHECK(++n < rec_size / 8);
	}
	check_result(err, ctx, m);
	FZ_CHECK(err == EIO || le32_to_cpu(ctx.a->type) == AT_END);
	FZ_CHECK((err == EIO) == NVolErrors(&w.vol));

	const u8 *val = rec + rec_size - 16;
	struct Query {
		ATTR_TYPE type;
		const ntfschar *name;
		u32 name_len;
		const void *val;
		u32 val_len;
	} queries[] = {
		{AT_STANDARD_INFORMATION, AT_UNNAMED, 0, nullptr, 0},
		{AT_FILENAME, nullptr, 0, val, 16},
		{AT_DATA, AT_UNNAMED, 0, nullptr, 0},
		{AT_DATA, nullptr, 0, nullptr, 0},
		{AT_INDEX_ROOT, i30, 4, nullptr, 0},
		{AT_BITMAP, i30, 4, val, 8},
		{AT_END, nullptr, 0, nullptr, 0},
		{0x1000, nullptr, 0, nullptr, 0},
	};
	for (const Query &q : queries) {
		ntfs_attr_search_ctx_init(&ctx, w.ni, m);
		unsigned rounds = 0;
		while ((err = ntfs_attr_lookup(q.type, q.name, q.name_len, 0, q.val, q.val_len,
				&ctx)) == 0) {
			FZ_CHECK(le32_to_cpu(ctx.a->type) == q.type);
			(void)touch(m, ctx.a);
			FZ_CHECK(++rounds < rec_size / 8);
		}
		check_result(err, ctx, m);
	}
	free(rec);
	fz::end_input();
	return 0;
}
