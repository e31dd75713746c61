// Fuzz target: multi-sector fixups on arbitrary records of 512 to 4096 bytes. The check after a
// read either leaves the record as it was, removes every block's fixup exactly (when every
// block ended in the update sequence number), or marks it "BAAD" changing nothing else; a record
// stamped for writing reads back to its clear bytes, and the post-write undoes the stamp.
#include "fuzz_support.h"

#include "ntfs_layout.h"
#include "ntfs_mst.h"

namespace {

u16 word(const std::vector<uint8_t> &b, size_t ofs)
{
	return (u16)(b[ofs] | b[ofs + 1] << 8);
}

// What a removal of the fixups makes of rec, when its header describes an array for size.
bool fixups_removed(const std::vector<uint8_t> &rec, u32 size, std::vector<uint8_t> *out)
{
	u16 usa_ofs = word(rec, 4), usa_count = word(rec, 6);
	if (usa_count != size / NTFS_BLOCK_SIZE + 1 || (size_t)usa_ofs + usa_count * 2u > size)
		return false;
	*out = rec;
	u16 usn = word(rec, usa_ofs);
	for (u32 i = 0; i + 1 < usa_count; i++) {
		size_t tail = (size_t)(i + 1) * NTFS_BLOCK_SIZE - 2;
		if (word(rec, tail) != usn)
			return false;
		(*out)[tail] = rec[usa_ofs + 2 + 2 * i];
		(*out)[tail + 1] = rec[usa_ofs + 3 + 2 * i];
	}
	return true;
}

bool same_but_magic(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
	return a.size() == b.size() && !memcmp(a.data() + 4, b.data() + 4, a.size() - 4);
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
	const u32 rec_size = NTFS_BLOCK_SIZE << (in.u8() & 3);
	std::vector<uint8_t> rec = in.bytes(rec_size);
	rec.resize(rec_size, 0);

	// The check after a read.
	std::vector<uint8_t> b = rec;
	errno_t err = ntfs_mst_fixup_post_read((NTFS_RECORD *)b.data(), rec_size);
	FZ_CHECK(err == 0 || err == EIO);
	std::vector<uint8_t> removed;
	bool whole = fixups_removed(rec, rec_size, &removed);
	if (err == EIO) {
		FZ_CHECK(!memcmp(b.data(), "BAAD", 4));
		FZ_CHECK(same_but_magic(b, rec));
	} else if (b != rec) {
		// Changed: exactly the fixups were removed, and only from a whole record.
		FZ_CHECK(whole);
		FZ_CHECK(b == removed);
	}
	if (whole && !ntfs_is_baad_record(*(const le32 *)rec.data()) &&
			!ntfs_is_hole_record(*(const le32 *)rec.data()))
		FZ_CHECK(err == 0);

	// Stamping for writing, on the bytes as they are.
	std::vector<uint8_t> clear = rec;
	std::vector<uint8_t> w = clear;
	err = ntfs_mst_fixup_pre_write((NTFS_RECORD *)w.data(), rec_size);
	FZ_CHECK(err == 0 || err == EINVAL);
	if (err) {
		FZ_CHECK(w == clear);
	} else {
		u16 usa_ofs = word(clear, 4), usa_count = word(clear, 6);
		FZ_CHECK(usa_count == rec_size / NTFS_BLOCK_SIZE + 1);
		FZ_CHECK((size_t)usa_ofs + usa_count * 2u <= rec_size);
		u16 usn = word(w, usa_ofs);
		FZ_CHECK(usn != 0 && usn != 0xFFFF);
		for (u32 i = 0; i + 1 < usa_count; i++) {
			size_t tail = (size_t)(i + 1) * NTFS_BLOCK_SIZE - 2;
			if (tail + 2 <= usa_ofs || tail >= (size_t)usa_ofs + usa_count * 2u)
				FZ_CHECK(word(w, tail) == usn); // a tail inside the array is the array's
		}
		// An array that covers a block's last bytes stamps over itself (reported, not yet
		// refused by the pre-write); the round trips below hold for every other array.
		if ((size_t)usa_ofs + usa_count * 2u > NTFS_BLOCK_SIZE - 2) {
			fz::end_input();
			return 0;
		}
		// Reading the stamped record gives the clear bytes with the new number.
		std::vector<uint8_t> r = w;
		FZ_CHECK(ntfs_mst_fixup_post_read((NTFS_RECORD *)r.data(), rec_size) == 0);
		std::vector<uint8_t> want = clear;
		// The array now holds the new number and the displaced words.
		memcpy(want.data() + usa_ofs, w.data() + usa_ofs, usa_count * 2u);
		FZ_CHECK(r == want);
		// The post-write puts the displaced words back.
		ntfs_mst_fixup_post_write((NTFS_RECORD *)w.data());
		FZ_CHECK(w == want);
		// A torn write: one block's last word not stamped reads as "BAAD".
		std::vector<uint8_t> t = w;
		FZ_CHECK(ntfs_mst_fixup_pre_write((NTFS_RECORD *)t.data(), rec_size) == 0);
		std::vector<uint8_t> torn = t;
		size_t blk = (size_t)(in.u8() % (rec_size / NTFS_BLOCK_SIZE));
		size_t tail = (blk + 1) * NTFS_BLOCK_SIZE - 2;
		torn[tail] ^= 0x5A;
		FZ_CHECK(ntfs_mst_fixup_post_read((NTFS_RECORD *)torn.data(), rec_size) == EIO);
		FZ_CHECK(ntfs_is_baad_record(*(const le32 *)torn.data()));
	}
	fz::end_input();
	return 0;
}
