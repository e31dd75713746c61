// NTFS names. Comparison and collation read the volume's upcase table (constant while the
// volume is mounted) without locks; the converters go through the kernel's UTF-8 routines, so
// names reach the disk precomposed and come back decomposed, with the characters NTFS refuses
// in names carried in the private-use range (the Services for Macintosh mapping).
#include "ntfs_unistr.h"

#include "kpi/utf8.h"
#include "ntfs_debug.h"
#include "ntfs_volume.h"
#include "ntfs_vfsops.h"

// Only NTFS_CHAR_WILDCARD (0x08) is consulted; the other bits are kept as the table has them.
const u8 ntfs_legal_ansi_char_array[0x40] = {
	0x00, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
	0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
	0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
	0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
	0x17, 0x07, 0x18, 0x17, 0x17, 0x17, 0x17, 0x17,
	0x17, 0x17, 0x18, 0x16, 0x16, 0x17, 0x07, 0x00,
	0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17,
	0x17, 0x17, 0x04, 0x16, 0x18, 0x16, 0x18, 0x18,
};

static inline u16 ntfs_upcase_unit(u16 c, const ntfschar *upcase, const u32 upcase_len)
{
	return c < upcase_len ? le16_to_cpu(upcase[c]) : c;
}

static inline bool ntfs_is_wildcard(u16 c)
{
	return c < sizeof(ntfs_legal_ansi_char_array) &&
	       (ntfs_legal_ansi_char_array[c] & NTFS_CHAR_WILDCARD);
}

bool ntfs_are_names_equal(const ntfschar *s1, size_t s1_len, const ntfschar *s2, size_t s2_len,
			  const bool case_sensitive, const ntfschar *upcase, const u32 upcase_len)
{
	if (s1_len != s2_len)
		return false;
	if (case_sensitive)
		return !ntfs_ucsncmp(s1, s2, s1_len);
	return !ntfs_ucsncasecmp(s1, s2, s1_len, upcase, upcase_len);
}

int ntfs_ucsncmp(const ntfschar *s1, const ntfschar *s2, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		const u16 c1 = le16_to_cpu(s1[i]);
		const u16 c2 = le16_to_cpu(s2[i]);
		if (c1 < c2)
			return -1;
		if (c1 > c2)
			return 1;
		if (!c1)
			break;
	}
	return 0;
}

int ntfs_ucsncasecmp(const ntfschar *s1, const ntfschar *s2, size_t n, const ntfschar *upcase,
		     const u32 upcase_len)
{
	for (size_t i = 0; i < n; i++) {
		const u16 c1 = ntfs_upcase_unit(le16_to_cpu(s1[i]), upcase, upcase_len);
		const u16 c2 = ntfs_upcase_unit(le16_to_cpu(s2[i]), upcase, upcase_len);
		if (c1 < c2)
			return -1;
		if (c1 > c2)
			return 1;
		if (!c1)
			break;
	}
	return 0;
}

int ntfs_collate_names(const ntfschar *name1, const u32 name1_len, const ntfschar *name2,
		       const u32 name2_len, const int err_val, const bool case_sensitive,
		       const ntfschar *upcase, const u32 upcase_len)
{
	const u32 min_len = name1_len < name2_len ? name1_len : name2_len;
	u32 i;

	for (i = 0; i < min_len; i++) {
		u16 c1 = le16_to_cpu(name1[i]);
		u16 c2 = le16_to_cpu(name2[i]);
		if (!case_sensitive) {
			c1 = ntfs_upcase_unit(c1, upcase, upcase_len);
			c2 = ntfs_upcase_unit(c2, upcase, upcase_len);
		}
		if (ntfs_is_wildcard(c1))
			return err_val;
		if (c1 < c2)
			return -1;
		if (c1 > c2)
			return 1;
	}
	if (name1_len < name2_len)
		return -1;
	if (name1_len == name2_len)
		return 0;
	// name1 is the longer one: its tail decides only whether it holds a wildcard.
	for (; i < name1_len; i++) {
		if (ntfs_is_wildcard(le16_to_cpu(name1[i])))
			return err_val;
	}
	return 1;
}

void ntfs_upcase_name(ntfschar *name, u32 name_len, const ntfschar *upcase, const u32 upcase_len)
{
	for (u32 i = 0; i < name_len; i++) {
		const u16 c = le16_to_cpu(name[i]);
		if (c < upcase_len)
			name[i] = upcase[c];
	}
}

// The kernel converters' flags: precomposed output on the way to the disk, decomposed on the
// way back, both with the Services for Macintosh character mapping.
static constexpr int NTFS_UTF8_TO_NTFS_FLAGS = UTF_PRECOMPOSED | UTF_SFM_CONVERSIONS;
static constexpr int NTFS_NTFS_TO_UTF8_FLAGS = UTF_DECOMPOSED | UTF_SFM_CONVERSIONS;
static_assert(NTFS_UTF8_TO_NTFS_FLAGS == 0x28 && NTFS_NTFS_TO_UTF8_FLAGS == 0x24);

static inline mount_t ntfs_vol_mp(const ntfs_volume *vol)
{
	return vol ? vol->mp : NULL;
}

// How many bytes of a length-delimited input a message may print: the input is not
// necessarily NUL-terminated, so "%.*s" with this bound never reads past it.
static inline int ntfs_print_len(size_t size)
{
	return size > 0x7FFFFFFF ? 0x7FFFFFFF : (int)size;
}

// The output buffer of a conversion; a failure is reported under the converter's name.
#define ntfs_output_alloc(vol, size) __ntfs_output_alloc(__FUNCTION__, vol, size)
static void *__ntfs_output_alloc(const char *function, const ntfs_volume *vol, size_t size)
{
	void *p = OSMalloc((u32)size, ntfs_malloc_tag);
	if (!p)
		__ntfs_error(function, ntfs_vol_mp(vol), "Failed to allocate memory for output string.");
	return p;
}

int utf8_to_ntfs(const ntfs_volume *vol, const u8 *ins, const size_t ins_size, ntfschar **outs,
		 size_t *outs_size)
{
	ntfschar *ucs = *outs;
	size_t ucs_size = *outs_size;
	size_t res_size = 0;
	int err;

	if (!ucs) {
		ucs_size = NTFS_MAX_NAME_LEN * sizeof(ntfschar);
		ucs = (ntfschar *)ntfs_output_alloc(vol, ucs_size);
		if (!ucs)
			return -ENOMEM;
	}
	err = utf8_decodestr(ins, ins_size, (u16 *)ucs, &res_size, ucs_size, 0,
			     NTFS_UTF8_TO_NTFS_FLAGS);
	if (err) {
		ntfs_error(ntfs_vol_mp(vol),
			   "Failed to convert decomposed, NUL terminated, UTF-8 input string '%.*s' "
			   "(size %lu) to NTFS string (error %d, res_size %lu, ntfs_size %lu).",
			   ntfs_print_len(ins_size), (const char *)ins, (unsigned long)ins_size, err,
			   (unsigned long)res_size, (unsigned long)ucs_size);
		if (!*outs)
			OSFree(ucs, (u32)ucs_size, ntfs_malloc_tag);
		return -err;
	}
	if (!*outs) {
		*outs = ucs;
		*outs_size = ucs_size;
	}
	return (int)(res_size / sizeof(ntfschar));
}

int ntfs_to_utf8(const ntfs_volume *vol, const ntfschar *ins, const size_t ins_size, u8 **outs,
		 size_t *outs_size)
{
	u8 *s = *outs;
	size_t s_size = *outs_size;
	size_t res_size = 0;
	int err;

	if (!s) {
		const size_t len = (size_t)utf8_encodelen((const u16 *)ins, ins_size, 0,
							  NTFS_NTFS_TO_UTF8_FLAGS);
		// The buffer holds the NUL too, and its size must fit the allocator's 32 bits.
		if (len >= UINT32_MAX) {
			ntfs_error(ntfs_vol_mp(vol), "Output string is longer than UINT32_MAX.");
			return -EINVAL;
		}
		s_size = len + 1;
		s = (u8 *)ntfs_output_alloc(vol, s_size);
		if (!s)
			return -ENOMEM;
	}
	err = utf8_encodestr((const u16 *)ins, ins_size, s, &res_size, s_size, 0,
			     NTFS_NTFS_TO_UTF8_FLAGS);
	if (err) {
		ntfs_error(ntfs_vol_mp(vol),
			   "Failed to convert NTFS input string to decomposed, NUL terminated, UTF-8 "
			   "string (error %d).",
			   err);
		if (!*outs)
			OSFree(s, (u32)s_size, ntfs_malloc_tag);
		return -err;
	}
	if (!*outs) {
		if (res_size + 1 != s_size) {
			ntfs_error(ntfs_vol_mp(vol), "res_size (%lu) + 1 != utf8_size (%lu)",
				   (unsigned long)res_size, (unsigned long)s_size);
			OSFree(s, (u32)s_size, ntfs_malloc_tag);
			return -EILSEQ;
		}
		*outs = s;
		*outs_size = s_size;
	}
	return (int)res_size;
}

// The default upcase table is built from three lists of ranges. Each list ends with a row
// whose first field is 0.
// Add: every unit in [first, limit) is moved by delta.
static const int ntfs_upcase_add[][3] = {
	{0x0061, 0x007B, -32},	 {0x00E0, 0x00F7, -32},	 {0x00F8, 0x00FF, -32},
	{0x0256, 0x0258, -205},	 {0x028A, 0x028C, -217}, {0x037B, 0x037E, 130},
	{0x03AC, 0x03AD, -38},	 {0x03AD, 0x03B0, -37},	 {0x03B1, 0x03C2, -32},
	{0x03C2, 0x03C3, -31},	 {0x03C3, 0x03CC, -32},	 {0x03CC, 0x03CD, -64},
	{0x03CD, 0x03CF, -63},	 {0x0430, 0x0450, -32},	 {0x0450, 0x0460, -80},
	{0x0561, 0x0587, -48},	 {0x1F00, 0x1F08, 8},	 {0x1F10, 0x1F16, 8},
	{0x1F20, 0x1F28, 8},	 {0x1F30, 0x1F38, 8},	 {0x1F40, 0x1F46, 8},
	{0x1F51, 0x1F52, 8},	 {0x1F53, 0x1F54, 8},	 {0x1F55, 0x1F56, 8},
	{0x1F57, 0x1F58, 8},	 {0x1F60, 0x1F68, 8},	 {0x1F70, 0x1F72, 74},
	{0x1F72, 0x1F76, 86},	 {0x1F76, 0x1F78, 100},	 {0x1F78, 0x1F7A, 128},
	{0x1F7A, 0x1F7C, 112},	 {0x1F7C, 0x1F7E, 126},	 {0x1F80, 0x1F88, 8},
	{0x1F90, 0x1F98, 8},	 {0x1FA0, 0x1FA8, 8},	 {0x1FB0, 0x1FB2, 8},
	{0x1FB3, 0x1FB4, 9},	 {0x1FCC, 0x1FCD, -9},	 {0x1FD0, 0x1FD2, 8},
	{0x1FE0, 0x1FE2, 8},	 {0x1FE5, 0x1FE6, 7},	 {0x1FFC, 0x1FFD, -9},
	{0x2170, 0x2180, -16},	 {0x24D0, 0x24EA, -26},	 {0x2C30, 0x2C5F, -48},
	{0x2D00, 0x2D26, -7264}, {0xFF41, 0xFF5B, -32},	 {0},
};

// Skip-decrement: in [first, limit) the odd member of each case pair (first + 1, first + 3,
// ...) is lowered to its even partner.
static const int ntfs_upcase_skip_dec[][2] = {
	{0x0100, 0x012F}, {0x0132, 0x0137}, {0x0139, 0x0149}, {0x014A, 0x0178}, {0x0179, 0x017E},
	{0x01A0, 0x01A6}, {0x01B3, 0x01B7}, {0x01CD, 0x01DD}, {0x01DE, 0x01EF}, {0x01F4, 0x01F5},
	{0x01F8, 0x01F9}, {0x01FA, 0x0220}, {0x0222, 0x0234}, {0x023B, 0x023C}, {0x0241, 0x0242},
	{0x0246, 0x024F}, {0x03D8, 0x03EF}, {0x03F7, 0x03F8}, {0x03FA, 0x03FB}, {0x0460, 0x0481},
	{0x048A, 0x04BF}, {0x04C1, 0x04C4}, {0x04C5, 0x04C8}, {0x04C9, 0x04CE}, {0x04EC, 0x04ED},
	{0x04D0, 0x04EB}, {0x04EE, 0x04F5}, {0x04F6, 0x0513}, {0x1E00, 0x1E95}, {0x1EA0, 0x1EF9},
	{0x2183, 0x2184}, {0x2C60, 0x2C61}, {0x2C67, 0x2C6C}, {0x2C75, 0x2C76}, {0x2C80, 0x2CE3},
	{0},
};

// Set: single entries. 023A and 023E map to their small forms, as every NTFS volume's table
// has them.
static const int ntfs_upcase_set[][2] = {
	{0x00FF, 0x0178}, {0x0180, 0x0243}, {0x0183, 0x0182}, {0x0185, 0x0184}, {0x0188, 0x0187},
	{0x018C, 0x018B}, {0x0192, 0x0191}, {0x0195, 0x01F6}, {0x0199, 0x0198}, {0x019A, 0x023D},
	{0x019E, 0x0220}, {0x01A8, 0x01A7}, {0x01AD, 0x01AC}, {0x01B0, 0x01AF}, {0x01B9, 0x01B8},
	{0x01BD, 0x01BC}, {0x01BF, 0x01F7}, {0x01C6, 0x01C4}, {0x01C9, 0x01C7}, {0x01CC, 0x01CA},
	{0x01DD, 0x018E}, {0x01F3, 0x01F1}, {0x023A, 0x2C65}, {0x023E, 0x2C66}, {0x0253, 0x0181},
	{0x0254, 0x0186}, {0x0259, 0x018F}, {0x025B, 0x0190}, {0x0260, 0x0193}, {0x0263, 0x0194},
	{0x0268, 0x0197}, {0x0269, 0x0196}, {0x026B, 0x2C62}, {0x026F, 0x019C}, {0x0272, 0x019D},
	{0x0275, 0x019F}, {0x027D, 0x2C64}, {0x0280, 0x01A6}, {0x0283, 0x01A9}, {0x0288, 0x01AE},
	{0x0289, 0x0244}, {0x028C, 0x0245}, {0x0292, 0x01B7}, {0x03F2, 0x03F9}, {0x04CF, 0x04C0},
	{0x1D7D, 0x2C63}, {0x214E, 0x2132}, {0},
};

void ntfs_upcase_table_generate(ntfschar *uc, int uc_len)
{
	// Every write below stays under the table's own number of entries.
	const int n = uc_len > 0 ? uc_len / (int)sizeof(ntfschar) : 0;

	memset(uc, 0, uc_len > 0 ? (size_t)uc_len : 0);
	for (int i = 0; i < n; i++)
		uc[i] = cpu_to_le16((u16)i);
	for (int r = 0; ntfs_upcase_add[r][0]; r++) {
		for (int i = ntfs_upcase_add[r][0]; i < ntfs_upcase_add[r][1] && i < n; i++)
			uc[i] = cpu_to_le16((u16)(le16_to_cpu(uc[i]) + ntfs_upcase_add[r][2]));
	}
	for (int r = 0; ntfs_upcase_skip_dec[r][0]; r++) {
		for (int j = ntfs_upcase_skip_dec[r][0]; j < ntfs_upcase_skip_dec[r][1]; j += 2) {
			if (j + 1 < n)
				uc[j + 1] = cpu_to_le16((u16)(le16_to_cpu(uc[j + 1]) - 1));
		}
	}
	for (int r = 0; ntfs_upcase_set[r][0]; r++) {
		if (ntfs_upcase_set[r][0] < n)
			uc[ntfs_upcase_set[r][0]] = cpu_to_le16((u16)ntfs_upcase_set[r][1]);
	}
}
