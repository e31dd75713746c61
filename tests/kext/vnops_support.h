// Helpers of the tests of the vnode operations, block I/O and page access: a volume record on a
// scratch image attached as a block device, a mount of a file system type of the test whose
// vector is the extension's own table (with reclaim and inactive replaced, since the inode cache
// is not part of these tests, and optionally a linear block map in place of the runlist walk),
// and inodes with vnodes of that vector. Records and index blocks in the clear are crafted here.
#pragma once

#include <gtest/gtest.h>

#include "module_test_support.h"
#include "support/fixtures.h"
#include "support/kext_globals.h"

#include "sk/dev.h"
#include "sk/testctl.h"
#include "sk/vfs.h"

#include "buf_setfilter.h"
#include "ntfs_hash.h"
#include "ntfs_inode.h"
#include "ntfs_layout.h"
#include "ntfs_page.h"
#include "ntfs_vnops.h"
#include "ntfs_volume.h"

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace vt {

using bytes = std::vector<uint8_t>;

inline void put16(uint8_t *p, size_t off, uint16_t v)
{
	p[off] = (uint8_t)v;
	p[off + 1] = (uint8_t)(v >> 8);
}
inline uint16_t get16(const uint8_t *p, size_t off) { return (uint16_t)(p[off] | (p[off + 1] << 8)); }
inline void put32(uint8_t *p, size_t off, uint32_t v)
{
	put16(p, off, (uint16_t)v);
	put16(p, off + 2, (uint16_t)(v >> 16));
}

// A protected-record image in the clear: magic, an update sequence array at 0x28 (one word per
// 512 bytes plus the sequence number), and a recognisable fill after the header.
inline bytes make_record(uint32_t magic, uint32_t size, uint8_t fill)
{
	bytes r(size, fill);
	put32(r.data(), 0, magic);
	put16(r.data(), 4, 0x28);                       // usa_ofs
	put16(r.data(), 6, (uint16_t)(size / 512 + 1)); // usa_count
	std::memset(r.data() + 8, 0, 0x28 - 8);
	put16(r.data(), 0x28, 1); // the sequence number in use
	for (uint32_t i = 1; i <= size / 512; i++)
		put16(r.data(), 0x28 + 2 * i, 0);
	// A distinct word at the end of every block, the one the stamp displaces.
	for (uint32_t b = 0; b < size / 512; b++)
		put16(r.data(), b * 512 + 510, (uint16_t)(0xA000 + b));
	return r;
}

// A record image with its update sequence array blanked: the sequence number moves on with
// every write and the array keeps the words it saved, so records are compared without it.
inline bytes without_usa(const uint8_t *r, uint32_t size)
{
	bytes b(r, r + size);
	const uint16_t ofs = get16(r, 4), n = get16(r, 6);
	if (ofs + 2u * n <= size)
		std::memset(b.data() + ofs, 0, 2u * n);
	return b;
}
inline bytes without_usa(const bytes &r) { return without_usa(r.data(), (uint32_t)r.size()); }

// Whether a record image on disk carries a consistent stamp in every block.
inline bool is_stamped(const uint8_t *r, uint32_t size)
{
	const uint16_t usa_ofs = get16(r, 4);
	const uint16_t usn = get16(r, usa_ofs);
	for (uint32_t b = 0; b < size / 512; b++)
		if (get16(r, b * 512 + 510) != usn)
			return false;
	return true;
}

inline bytes read_image(const std::string &path, uint64_t off, size_t len)
{
	return kt::read_file_range(path, off, len);
}
inline void write_image(const std::string &path, uint64_t off, const bytes &b)
{
	std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
	f.seekp((std::streamoff)off);
	f.write((const char *)b.data(), (std::streamsize)b.size());
}

// Byte offset on the device where a linearly mapped inode's data starts.
inline std::map<const ntfs_inode *, int64_t> &linear_base()
{
	static std::map<const ntfs_inode *, int64_t> m;
	return m;
}

// A block map of the test: the inode's bytes lie contiguously from linear_base()[ni]; reads at
// or past the initialized size are holes, as the extension maps them.
inline int linear_blockmap(struct vnop_blockmap_args *a)
{
	ntfs_inode *ni = NTFS_I(a->a_vp);
	if (!a->a_bpn)
		return 0;
	lck_spin_lock(&ni->size_lock);
	const int64_t init = ni->initialized_size;
	lck_spin_unlock(&ni->size_lock);
	if (!(a->a_flags & VNODE_WRITE) && a->a_foffset >= init) {
		*a->a_bpn = -1;
	} else {
		*a->a_bpn = (linear_base()[ni] + a->a_foffset) >> ni->vol->sector_size_shift;
	}
	if (a->a_run)
		*a->a_run = a->a_size;
	return 0;
}

inline int test_reclaim(struct vnop_reclaim_args *a)
{
	vnode_clearfsnode(a->a_vp);
	return 0;
}
inline int test_inactive(struct vnop_inactive_args *) { return 0; }

#define VT_VOP(fn) ((VOPFUNC)(void (*)(void))(fn))

// The extension's table with the replacements above.
inline std::vector<vnodeopv_entry_desc> test_entries(bool linear)
{
	std::vector<vnodeopv_entry_desc> v;
	for (vnodeopv_entry_desc *e = ntfs_vnodeop_entries; e->opve_op; e++) {
		vnodeopv_entry_desc d = *e;
		if (e->opve_op == &vnop_reclaim_desc)
			d.opve_impl = VT_VOP(test_reclaim);
		else if (e->opve_op == &vnop_inactive_desc)
			d.opve_impl = VT_VOP(test_inactive);
		else if (linear && e->opve_op == &vnop_blockmap_desc)
			d.opve_impl = VT_VOP(linear_blockmap);
		v.push_back(d);
	}
	v.push_back({nullptr, nullptr});
	return v;
}

// A volume of the given geometry on a zeroed scratch image, mounted as a fake mount of a test
// type, with inodes and vnodes made on demand and released at the end.
class Env {
public:
	explicit Env(const char *type_name, bool linear, uint32_t sector = 512,
			uint32_t cluster = 4096, uint32_t mft_rec = 1024, size_t image_size = 1 << 20)
	    : g_(type_name), entries_(test_entries(linear)), type_(type_name, entries_.data())
	{
		image = kt::temp_dir() + "/" + type_name + "-" + std::to_string(seq()) + ".img";
		{
			std::ofstream f(image, std::ios::binary);
			bytes zero(image_size, 0);
			f.write((const char *)zero.data(), (std::streamsize)zero.size());
		}
		dev_ = std::make_unique<kt::AttachedDevice>(image, sector, sk::dev_nosync, true);
		mp = sk::fake_mount(type_name);
		vol = new ntfs_volume;
		ntfs_volume_template_init(vol, mp, (s32)dev_->dev, dev_->vp);
		kt::set_geometry(vol, sector, cluster);
		vol->mft_record_size = mft_rec;
		vol->mft_record_size_mask = mft_rec - 1;
		vol->mft_record_size_shift = (u8)__builtin_ctz(mft_rec);
		vol->nr_clusters = (s64)(image_size / cluster);
		vfs_setfsprivate(mp, vol);
	}
	~Env()
	{
		for (auto it = nis_.rbegin(); it != nis_.rend(); ++it)
			release(*it);
		vfs_setfsprivate(mp, nullptr);
		sk::fake_unmount(mp);
		ntfs_volume_locks_destroy(vol);
		delete vol;
		dev_.reset();
	}
	Env(const Env &) = delete;
	Env &operator=(const Env &) = delete;

	dev_t dev() const { return dev_->dev; }

	// A new inode of record mft_no with sizes and a vnode of type vtype (VREG, VDIR, ...);
	// block_size 0 keeps the sector size.
	ntfs_inode *inode(u64 mft_no, enum vtype vtype, u16 mode, s64 size, u32 block_size = 0,
			bool system = false)
	{
		ntfs_inode *ni = (ntfs_inode *)OSMalloc(sizeof(ntfs_inode), ntfs_malloc_tag);
		std::memset((void *)ni, 0, sizeof(*ni));
		__ntfs_inode_init(vol, ni);
		ni->mft_no = mft_no;
		ni->mode = mode;
		ni->link_count = 1;
		ni->type = AT_DATA;
		ni->name = AT_UNNAMED;
		ni->nr_extents = -1;
		ni->allocated_size = ni->data_size = ni->initialized_size = size;
		if (block_size) {
			ni->block_size = block_size;
			ni->block_size_shift = (u8)__builtin_ctz(block_size);
		}
		vnode_fsparam p = {};
		p.vnfs_mp = mp;
		p.vnfs_vtype = vtype;
		p.vnfs_str = "kelvra-test";
		p.vnfs_fsnode = ni;
		p.vnfs_vops = type_.vnodeop_p();
		p.vnfs_marksystem = system;
		p.vnfs_filesize = size;
		p.vnfs_flags = VNFS_NOCACHE | VNFS_CANTCACHE;
		vnode_t vn = nullptr;
		EXPECT_EQ(0, vnode_create(VNCREATE_FLAVOR, VCREATESIZE, &p, &vn));
		ni->vn = vn;
		nis_.push_back(ni);
		return ni;
	}

	// The $MFT inode: records of the volume's record size, data on the device from byte base.
	ntfs_inode *mft_inode(s64 size, int64_t base)
	{
		ntfs_inode *ni = inode(SYSFILE_MFT, VREG, S_IFREG, size, vol->mft_record_size, true);
		NInoSetMstProtected(ni);
		NInoSetNonResident(ni);
		vol->mft_ni = ni;
		linear_base()[ni] = base;
		return ni;
	}

	// A directory's index allocation inode of index blocks of block_size bytes at byte base.
	ntfs_inode *index_inode(s64 size, u32 block_size, int64_t base)
	{
		ntfs_inode *dir = inode(40, VDIR, S_IFDIR | 0755, 0);
		ntfs_inode *ni = inode(40, VREG, 0755, size, block_size);
		NInoSetAttr(ni);
		ni->base_ni = dir;
		NInoSetMstProtected(ni);
		NInoSetNonResident(ni);
		ni->type = AT_INDEX_ALLOCATION;
		ni->name = I30;
		ni->name_len = I30_LEN;
		linear_base()[ni] = base;
		return ni;
	}

	// Drops the test's I/O count on the inode's vnode, reclaims it (its dirty pages and delayed
	// buffers are written first) and frees the inode.
	void release(ntfs_inode *ni)
	{
		if (ni->vn) {
			vnode_recycle(ni->vn);
			vnode_put(ni->vn);
			ni->vn = nullptr;
		}
		if (vol->mft_ni == ni)
			vol->mft_ni = nullptr;
		linear_base().erase(ni);
		if (ni->rl.rl)
			OSFree(ni->rl.rl, ni->rl.alloc, ntfs_malloc_tag);
		ni->rl.rl = nullptr;
		ntfs_inode_discard(ni);
	}

	// Releases one inode now instead of at the end.
	void release_now(ntfs_inode *ni)
	{
		std::erase(nis_, ni);
		release(ni);
	}

	std::string image;
	mount_t mp = nullptr;
	ntfs_volume *vol = nullptr;

private:
	static int seq()
	{
		static int n = 0;
		return n++;
	}
	kt::KextGlobals g_;
	std::vector<vnodeopv_entry_desc> entries_;
	module_test::ScopedType type_;
	std::unique_ptr<kt::AttachedDevice> dev_;
	std::vector<ntfs_inode *> nis_;
};

} // namespace vt
