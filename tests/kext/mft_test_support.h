// Helpers of the tests of MFT record access and attribute search on crafted records: builders of
// MFT records and of resident and non-resident attribute records and attribute list entries, and
// a small volume whose $MFT and $MFTMirr are two files of an in-memory tinyfs mount (logical
// block n at byte n x record size), with standalone inodes that tests map records through.
#pragma once

#include <gtest/gtest.h>

#include "sk/dev.h"
#include "sk/testctl.h"
#include "sk/vfs.h"
#include "support/kext_globals.h"
#include "support/tinyfs.h"

#include "ntfs_attr.h"
#include "ntfs_hash.h"
#include "ntfs_inode.h"
#include "ntfs_layout.h"
#include "ntfs_mft.h"
#include "ntfs_unistr.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace mftt {

using Bytes = std::vector<u8>;

inline void put16(Bytes &b, size_t o, u16 v)
{
	b[o] = (u8)v;
	b[o + 1] = (u8)(v >> 8);
}
inline void put32(Bytes &b, size_t o, u32 v)
{
	for (int i = 0; i < 4; i++)
		b[o + i] = (u8)(v >> (8 * i));
}
inline void put64(Bytes &b, size_t o, u64 v)
{
	for (int i = 0; i < 8; i++)
		b[o + i] = (u8)(v >> (8 * i));
}
inline u32 align8(u32 n) { return (n + 7) & ~7u; }

// A resident attribute record: header 24 bytes, name, value at 8-byte alignment.
inline Bytes resident_attr(u32 type, std::u16string_view name, const Bytes &value, u16 instance = 0)
{
	const u32 value_offset = align8(24 + 2 * (u32)name.size());
	Bytes a(align8(value_offset + (u32)value.size()), 0);
	put32(a, 0, type);
	put32(a, 4, (u32)a.size());
	a[9] = (u8)name.size();
	put16(a, 10, 24);
	put16(a, 14, instance);
	put32(a, 16, (u32)value.size());
	put16(a, 20, (u16)value_offset);
	for (size_t i = 0; i < name.size(); i++)
		put16(a, 24 + 2 * i, name[i]);
	std::memcpy(a.data() + value_offset, value.data(), value.size());
	return a;
}

// A non-resident attribute record with a 64-byte header, the name, then the mapping pairs bytes.
inline Bytes nonresident_attr(u32 type, std::u16string_view name, s64 lowest_vcn, s64 highest_vcn,
		const Bytes &pairs, s64 allocated, s64 data, s64 initialized, u16 instance = 0)
{
	const u32 mpo = align8(64 + 2 * (u32)name.size());
	Bytes a(align8(mpo + (u32)pairs.size()), 0);
	put32(a, 0, type);
	put32(a, 4, (u32)a.size());
	a[8] = 1;
	a[9] = (u8)name.size();
	put16(a, 10, 64);
	put16(a, 14, instance);
	put64(a, 16, (u64)lowest_vcn);
	put64(a, 24, (u64)highest_vcn);
	put16(a, 32, (u16)mpo);
	put64(a, 40, (u64)allocated);
	put64(a, 48, (u64)data);
	put64(a, 56, (u64)initialized);
	for (size_t i = 0; i < name.size(); i++)
		put16(a, 64 + 2 * i, name[i]);
	std::memcpy(a.data() + mpo, pairs.data(), pairs.size());
	return a;
}

// One mapping pair of a run of length clusters at lcn delta delta (both non-zero, at most 4
// bytes each); end the array with a 0 byte.
inline void add_pair(Bytes &p, s64 length, s64 delta)
{
	auto bytes_of = [](s64 v) {
		int n = 1;
		while (n < 8 && !(v >= -(1ll << (8 * n - 1)) && v < (1ll << (8 * n - 1))))
			n++;
		return n;
	};
	const int ln = bytes_of(length), dn = bytes_of(delta);
	p.push_back((u8)(dn << 4 | ln));
	for (int i = 0; i < ln; i++)
		p.push_back((u8)(length >> (8 * i)));
	for (int i = 0; i < dn; i++)
		p.push_back((u8)(delta >> (8 * i)));
}

// An attribute list entry (26-byte head, name at 26, padded to 8).
inline Bytes list_entry(u32 type, std::u16string_view name, s64 lowest_vcn, u64 mft_no, u16 seq,
		u16 instance)
{
	Bytes e(align8(26 + 2 * (u32)name.size()), 0);
	put32(e, 0, type);
	put16(e, 4, (u16)e.size());
	e[6] = (u8)name.size();
	e[7] = 26;
	put64(e, 8, (u64)lowest_vcn);
	put64(e, 16, MK_MREF(mft_no, seq));
	put16(e, 24, instance);
	for (size_t i = 0; i < name.size(); i++)
		put16(e, 26 + 2 * i, name[i]);
	return e;
}

// An MFT record of size bytes in the clear: header with the array at 48, the attribute records
// in the given order from attrs_offset, AT_END, bytes_in_use covering them.
inline Bytes make_record(u32 size, const std::vector<Bytes> &attrs, u16 seq = 1, u64 base_ref = 0,
		u16 flags = MFT_RECORD_IN_USE)
{
	Bytes r(size, 0);
	put32(r, 0, MAGIC_FILE);
	put16(r, 4, 48);
	const u16 usa_count = (u16)(size / 512 + 1);
	put16(r, 6, usa_count);
	put16(r, 16, seq);
	put16(r, 18, 1);
	const u32 attrs_offset = align8(48 + 2 * usa_count);
	put16(r, 20, (u16)attrs_offset);
	put16(r, 22, flags);
	u32 pos = attrs_offset;
	for (const Bytes &a : attrs) {
		std::memcpy(r.data() + pos, a.data(), a.size());
		pos += (u32)a.size();
	}
	put32(r, pos, AT_END);
	put32(r, 24, pos + 8);
	put32(r, 28, size);
	put64(r, 32, base_ref);
	put16(r, 40, (u16)attrs.size());
	return r;
}

inline std::vector<ntfschar> N(std::u16string_view s)
{
	std::vector<ntfschar> n;
	for (char16_t c : s)
		n.push_back(cpu_to_le16((u16)c));
	return n;
}

// A volume of nr_records records of record_size bytes on sector_size sectors, $MFT and $MFTMirr
// in memory, with the module globals of the test. mirr_records records of $MFTMirr are
// initialized (and mirrored: mftmirr_size).
class MftVolume {
public:
	MftVolume(u32 sector_size, u32 record_size, u32 nr_records, u32 mirr_records = 4,
			u32 cluster_size = 4096)
	{
		saved_table_ = ntfs_inode_hash_table;
		saved_mask_ = ntfs_inode_hash_mask;
		EXPECT_EQ(0, ntfs_inode_hash_init());
		EXPECT_EQ(0, kt::tinyfs_register());
		static std::atomic<int> seq{0};
		mnt_ = "/mnt/mft-test-" + std::to_string(seq++);
		kt::tinyfs_args args;
		args.nfiles = 2;
		args.block_size = record_size;
		args.file_size = (u64)record_size * nr_records;
		EXPECT_EQ(0, kt::tinyfs::mount(args, nullptr, mnt_.c_str(), 0, &fs));
		upcase_.resize(65536);
		ntfs_upcase_table_generate(upcase_.data(), (int)(upcase_.size() * sizeof(ntfschar)));
		ntfs_volume_template_init(&vol, fs ? fs->mp() : nullptr, 0, nullptr);
		kt::set_geometry(&vol, sector_size, cluster_size);
		vol.mft_record_size = record_size;
		vol.mft_record_size_mask = record_size - 1;
		vol.mft_record_size_shift = (u8)__builtin_ctz(record_size);
		vol.mft_recs_per_sector_mask =
				record_size < sector_size ? sector_size / record_size - 1 : 0;
		vol.upcase = upcase_.data();
		vol.upcase_len = (u32)upcase_.size();
		vol.mftmirr_size = mirr_records;
		vol.nr_clusters = 1 << 20;
		mft_ni = system_inode(0, (s64)record_size * nr_records);
		mirr_ni = system_inode(1, (s64)record_size * mirr_records);
		vol.mft_ni = mft_ni;
		vol.mftmirr_ni = mirr_ni;
		sk::log_clear();
	}
	~MftVolume()
	{
		for (ntfs_inode *ni : made_)
			(void)ntfs_inode_reclaim(ni);
		for (ntfs_inode *ni : {mft_ni, mirr_ni}) {
			if (!ni)
				continue;
			sk::buf_vnode_reclaim(ni->vn);
			vnode_rele(ni->vn);
			free_inode(ni);
		}
		if (fs) {
			EXPECT_EQ(0, fs->unmount(0));
		}
		ntfs_volume_locks_destroy(&vol);
		ntfs_inode_hash_deinit();
		ntfs_inode_hash_table = saved_table_;
		ntfs_inode_hash_mask = saved_mask_;
	}
	MftVolume(const MftVolume &) = delete;
	MftVolume &operator=(const MftVolume &) = delete;

	// The bytes of record n of $MFT (file 0) or $MFTMirr (file 1) in the backing memory.
	u8 *disk(u64 n, int file = 0) { return fs->memory(file) + n * vol.mft_record_size; }
	void put(u64 n, const Bytes &r) { std::memcpy(disk(n), r.data(), r.size()); }
	Bytes get(u64 n, int file = 0)
	{
		return Bytes(disk(n, file), disk(n, file) + vol.mft_record_size);
	}

	// A base inode of record mft_no from the inode cache (without a vnode), reclaimed at the
	// end with its extent inodes.
	ntfs_inode *inode(u64 mft_no, u16 seq_no = 1)
	{
		const ntfs_inode_key key = {mft_no, nullptr, 0, 0, 0};
		ntfs_inode *ni = ntfs_inode_hash_get(&vol, &key);
		EXPECT_NE(nullptr, ni);
		EXPECT_TRUE(NInoAlloc(ni));
		ni->seq_no = seq_no;
		ni->nr_extents = 0;
		ntfs_inode_unlock_alloc(ni);
		made_.push_back(ni);
		return ni;
	}
	void forget(ntfs_inode *ni) { std::erase(made_, ni); }

	// Writes every delayed buffer of $MFT and $MFTMirr to the backing memory.
	void flush()
	{
		buf_flushdirtyblks(mft_ni->vn, 1, 0, "test");
		buf_flushdirtyblks(mirr_ni->vn, 1, 0, "test");
	}
	// Drops the cached buffers of $MFT (written first when delayed).
	void drop_cache() { sk::buf_vnode_reclaim(mft_ni->vn); }

	kt::KextGlobals globals{"com.tevrin.filesystems.ntfs.mft"};
	kt::tinyfs *fs = nullptr;
	ntfs_volume vol{};
	ntfs_inode *mft_ni = nullptr, *mirr_ni = nullptr;

private:
	ntfs_inode *new_inode(u64 mft_no)
	{
		ntfs_inode *ni = (ntfs_inode *)OSMalloc(sizeof(ntfs_inode), ntfs_malloc_tag);
		std::memset((void *)ni, 0, sizeof(*ni));
		__ntfs_inode_init(&vol, ni);
		ni->mft_no = mft_no;
		return ni;
	}
	ntfs_inode *system_inode(int file, s64 size)
	{
		ntfs_inode *ni = new_inode((u64)file);
		vnode_t vp = nullptr;
		EXPECT_EQ(0, fs->get((u32)file, &vp));
		EXPECT_EQ(0, vnode_ref(vp));
		vnode_put(vp);
		ni->vn = vp;
		ni->allocated_size = ni->data_size = ni->initialized_size = size;
		return ni;
	}
	void free_inode(ntfs_inode *ni)
	{
		if (ni->rl.alloc)
			OSFree(ni->rl.rl, ni->rl.alloc, ntfs_malloc_tag);
		if (ni->nr_extents >= 0 && ni->extent_alloc)
			OSFree(ni->extent_nis, ni->extent_alloc, ntfs_malloc_tag);
		if (ni->attr_list_alloc)
			OSFree(ni->attr_list, ni->attr_list_alloc, ntfs_malloc_tag);
		ntfs_inode_discard(ni);
	}

	ntfs_list_head<ntfs_inode> *saved_table_ = nullptr;
	u_long saved_mask_ = 0;
	std::string mnt_;
	std::vector<ntfschar> upcase_;
	std::vector<ntfs_inode *> made_;
};

} // namespace mftt
