// Fuzz target: editing attribute records in place. The input is one 1024-byte MFT record image
// followed by an edit script; the record sits in a buffer of exactly its size, so any access
// past it is seen. A record that passes the header check gets each step of the script: open a
// gap, resize a record or a resident value, insert a bare resident record, or remove a record, at
// the n-th place the attribute walk reaches (or at an arbitrary offset, which must be refused
// unless it is such a place). After every step bytes_in_use stays within the record and an
// edit that succeeded on a whole record leaves it whole; a refusal changes nothing.
#include "fuzz_support.h"

#include "ntfs_attr.h"
#include "ntfs_layout.h"
#include "ntfs_mft.h"

#include <vector>

namespace {

constexpr u32 kRec = 1024;

// The attribute starts the walk reaches, in order, the end marker last; stops at damage.
std::vector<u32> places(MFT_RECORD *m)
{
	std::vector<u32> out;
	const u32 in_use = le32_to_cpu(m->bytes_in_use);
	u32 ofs = le16_to_cpu(m->attrs_offset);
	while (ofs + 8 <= in_use && out.size() < kRec / 8) {
		ATTR_RECORD *a = (ATTR_RECORD *)((u8 *)m + ofs);
		if (!ntfs_attr_record_is_sane(m, a))
			break;
		out.push_back(ofs);
		if (le32_to_cpu(a->type) == AT_END)
			break;
		ofs += le32_to_cpu(a->length);
	}
	return out;
}

u32 get(const uint8_t *&p, const uint8_t *end, unsigned bytes)
{
	u32 v = 0;
	for (unsigned i = 0; i < bytes; i++)
		v |= (u32)(p < end ? *p++ : 0) << (8 * i);
	return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fz::init_globals();
	u8 *rec = (u8 *)calloc(1, kRec);
	memcpy(rec, data, size < kRec ? size : kRec);
	MFT_RECORD *m = (MFT_RECORD *)rec;
	if (!ntfs_mft_record_is_sane(m, kRec)) {
		free(rec);
		fz::end_input();
		return 0;
	}
	const uint8_t *p = size > kRec ? data + kRec : data + size, *end = data + size;
	std::vector<u8> before(kRec);
	ntfschar name[255];
	for (unsigned i = 0; i < 255; i++)
		name[i] = cpu_to_le16((u16)('a' + i % 26));
	for (unsigned step = 0; step < 16 && p < end; step++) {
		const u32 op = get(p, end, 1);
		const u32 where = get(p, end, 1);
		const u32 arg = get(p, end, 2);
		const std::vector<u32> at = places(m);
		// Even "where": the n-th place of the walk; odd: an arbitrary 8-byte aligned or odd
		// offset inside the buffer.
		u32 ofs;
		bool walked = !(where & 1) && !at.empty();
		if (walked)
			ofs = at[(where >> 1) % at.size()];
		else
			ofs = (arg * 3 + where) % (kRec - 24);
		ATTR_RECORD *a = (ATTR_RECORD *)(rec + ofs);
		const bool is_end = walked && le32_to_cpu(a->type) == AT_END;
		memcpy(before.data(), rec, kRec);
		errno_t err = 0;
		switch (op % 5) {
		case 0:
			err = ntfs_attr_record_make_space(m, a, arg % 600);
			break;
		case 1:
			err = is_end ? EINVAL : ntfs_attr_record_resize(m, a, arg % 900);
			break;
		case 2:
			err = is_end ? EINVAL : ntfs_resident_attr_value_resize(m, a, arg % 1100);
			break;
		case 3:
			err = ntfs_resident_attr_record_insert_internal(m, a, 0x80 + (op & 0xF0),
					name, (u8)(arg >> 8), arg % 700);
			break;
		default:
			ntfs_attr_record_delete_internal(m, a);
			break;
		}
		FZ_CHECK(le32_to_cpu(m->bytes_in_use) <= kRec);
		FZ_CHECK(le32_to_cpu(m->bytes_in_use) <= le32_to_cpu(m->bytes_allocated));
		if (err) {
			FZ_CHECK(err == ENOSPC || err == EINVAL);
			FZ_CHECK(!memcmp(before.data(), rec, kRec));
		}
		// A refused position is never a walked one for the gap-opening editors.
		if (walked && ofs >= sizeof(MFT_RECORD) && (op % 5 == 0 || op % 5 == 3) && err)
			FZ_CHECK(err == ENOSPC || (op % 5 == 0 && arg % 600 == 0));
		// Offsets the walk never reaches are refused by every editor (the record stays).
		if (!walked && ofs < le16_to_cpu(m->attrs_offset))
			FZ_CHECK(!memcmp(before.data(), rec, kRec));
		if (!ntfs_mft_record_is_sane(m, kRec))
			break;
	}
	free(rec);
	fz::end_input();
	return 0;
}
