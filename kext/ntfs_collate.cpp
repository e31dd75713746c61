// Collation rules. Each supported rule maps to one comparison function through two small
// tables indexed by rule number (0x00 to 0x02 and 0x10 to 0x13); the rules that share a
// comparison share its table entry.
#include "ntfs_collate.h"

#include "ntfs_unistr.h"
#include "ntfs_volume.h"

typedef int (*ntfs_collate_func_t)(ntfs_volume *vol, const void *data1, const int data1_len,
				   const void *data2, const int data2_len);

// Bytes compared as unsigned values; on an equal prefix the shorter key sorts first.
static int ntfs_collate_binary(ntfs_volume *vol __unused, const void *data1, const int data1_len,
			       const void *data2, const int data2_len)
{
	const int n = data1_len < data2_len ? data1_len : data2_len;
	const u8 *p1 = (const u8 *)data1;
	const u8 *p2 = (const u8 *)data2;

	for (int i = 0; i < n; i++) {
		if (p1[i] != p2[i])
			return p1[i] < p2[i] ? -1 : 1;
	}
	if (data1_len == data2_len)
		return 0;
	return data1_len < data2_len ? -1 : 1;
}

// The name of a FILENAME_ATTR key and its length in units, cut to the units that lie inside
// the key: the stored length can claim more than the key holds on a damaged volume, and the
// comparison never reads past the key.
static inline const ntfschar *ntfs_collate_name(const void *data, const int data_len, u32 *len)
{
	const FILENAME_ATTR *fn = (const FILENAME_ATTR *)data;
	const u32 room = ((u32)data_len - (u32)sizeof(FILENAME_ATTR)) / sizeof(ntfschar);

	*len = fn->file_name_length < room ? fn->file_name_length : room;
	return (const ntfschar *)((const u8 *)data + offsetof(FILENAME_ATTR, file_name));
}

// File names: ignoring case first, and only for names equal ignoring case, exactly, so names
// that differ only in case are ordered by their raw units. A first name holding a wildcard
// collates after the other.
static int ntfs_collate_filename(ntfs_volume *vol, const void *data1, const int data1_len,
				 const void *data2, const int data2_len)
{
	if (data1_len < (int)sizeof(FILENAME_ATTR))
		panic("%s(): data1_len < sizeof(FILENAME_ATTR)\n", __FUNCTION__);
	if (data2_len < (int)sizeof(FILENAME_ATTR))
		panic("%s(): data2_len < sizeof(FILENAME_ATTR)\n", __FUNCTION__);
	u32 len1, len2;
	const ntfschar *name1 = ntfs_collate_name(data1, data1_len, &len1);
	const ntfschar *name2 = ntfs_collate_name(data2, data2_len, &len2);
	int rc;

	rc = ntfs_collate_names(name1, len1, name2, len2, 1, false, vol->upcase, vol->upcase_len);
	if (!rc)
		rc = ntfs_collate_names(name1, len1, name2, len2, 1, true, vol->upcase,
					vol->upcase_len);
	return rc;
}

// Arrays of little-endian u32 compared element by element as unsigned numbers; on an equal
// prefix the shorter key sorts first.
static int ntfs_collate_ntofs_ulongs(ntfs_volume *vol __unused, const void *data1,
				     const int data1_len, const void *data2, const int data2_len)
{
	if (data1_len & (sizeof(u32) - 1))
		panic("%s(): data1_len & (sizeof(u32) - 1)\n", __FUNCTION__);
	if (data2_len & (sizeof(u32) - 1))
		panic("%s(): data2_len & (sizeof(u32) - 1)\n", __FUNCTION__);
	const int n = (data1_len < data2_len ? data1_len : data2_len) / (int)sizeof(u32);
	const u8 *p1 = (const u8 *)data1;
	const u8 *p2 = (const u8 *)data2;

	for (int i = 0; i < n; i++) {
		const u32 v1 = le32_to_cpup(p1 + i * sizeof(u32));
		const u32 v2 = le32_to_cpup(p2 + i * sizeof(u32));
		if (v1 > v2)
			return 1;
		if (v1 < v2)
			return -1;
	}
	if (data1_len < data2_len)
		return -1;
	return data1_len == data2_len ? 0 : 1;
}

// Rules 0x00 to 0x02; COLLATION_UNICODE_STRING has no comparison.
static const ntfs_collate_func_t ntfs_do_collate0x0[3] = {
	ntfs_collate_binary,
	ntfs_collate_filename,
	NULL,
};

// Rules 0x10 to 0x13: NTOFS_ULONG, NTOFS_SID (bytes), NTOFS_SECURITY_HASH, NTOFS_ULONGS.
static const ntfs_collate_func_t ntfs_do_collate0x1[4] = {
	ntfs_collate_ntofs_ulongs,
	ntfs_collate_binary,
	ntfs_collate_ntofs_ulongs,
	ntfs_collate_ntofs_ulongs,
};

bool ntfs_is_collation_rule_supported(le32 cr)
{
	if (le32_to_cpu(cr) == COLLATION_UNICODE_STRING)
		return false;
	const s32 r = (s32)le32_to_cpu(cr);
	return (r >= 0 && r < 3) || (r > 15 && r < 20);
}

int ntfs_collate(ntfs_volume *vol, le32 cr, const void *data1, const int data1_len,
		 const void *data2, const int data2_len)
{
	// This test comes first: the rule has an empty table slot.
	if (le32_to_cpu(cr) == COLLATION_UNICODE_STRING)
		panic("%s(): cr == COLLATION_UNICODE_STRING\n", __FUNCTION__);
	s32 i = (s32)le32_to_cpu(cr);
	if (i < 0)
		panic("%s(): i < 0\n", __FUNCTION__);
	if (i <= 2)
		return ntfs_do_collate0x0[i](vol, data1, data1_len, data2, data2_len);
	if (i < 0x10)
		panic("%s(): i < 0x10\n", __FUNCTION__);
	i -= 0x10;
	if (i > 3)
		panic("%s(): i > 3\n", __FUNCTION__);
	return ntfs_do_collate0x1[i](vol, data1, data1_len, data2, data2_len);
}
