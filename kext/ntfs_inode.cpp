// The in-memory inode's life cycle and its reading: getting base, attribute, index, raw and
// extent inodes through the inode cache and giving them vnodes, reading a base inode from its
// MFT record, Finder information and backup times from the AFP_AfpInfo stream, the names and
// parents of an inode, and reclaim, free and metadata write-back.
#include "ntfs_inode.h"

#include "kpi/kernel.h"
#include "ntfs_debug.h"
#include "ntfs_hash.h"
#include "ntfs_layout.h"
#include "ntfs_types.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"
#include "ntfs_attr.h"
#include "ntfs_mft.h"
#include "ntfs_page.h"
#include "ntfs_runlist.h"
#include "ntfs_sfm.h"
#include "ntfs_time.h"
#include "ntfs_unistr.h"

// ---------------------------------------------------------------------------------------------
// Reading a base inode, Finder information and backup times, names and parents.

// The unit of page access.
constexpr u32 NTFS_INODE_PAGE_SIZE = 4096;

// Whether the resident attribute record a, which lies in the mapped MFT record m, holds its value
// inside itself and lies inside m (the volume's MFT record size). Nothing of a past its common
// header is read before its length has been checked against the record.
static bool ntfs_resident_attr_is_inside(const ntfs_volume *vol, const MFT_RECORD *m,
		const ATTR_RECORD *a)
{
	const u8 *mb = (const u8 *)m;
	const u8 *ab = (const u8 *)a;
	const u32 rec_size = vol->mft_record_size;
	if (ab < mb || (size_t)(ab - mb) > rec_size - ATTR_RECORD_RESIDENT_SIZE)
		return false;
	const u32 len = le32_to_cpu(a->length);
	if (len < ATTR_RECORD_RESIDENT_SIZE || len > rec_size - (u32)(ab - mb))
		return false;
	const u32 vofs = le16_to_cpu(a->value_offset);
	const u32 vlen = le32_to_cpu(a->value_length);
	return vofs <= len && vlen <= len - vofs;
}

// The $FILE_NAME value of the resident record a in m when the value is whole: inside the
// record, at an even offset (the value holds UTF-16 units), with its fixed part and the
// file_name_length units of its name inside value_length. NULL otherwise.
static const FILENAME_ATTR *ntfs_filename_value(const ntfs_volume *vol, const MFT_RECORD *m,
		const ATTR_RECORD *a)
{
	if (a->non_resident || !ntfs_resident_attr_is_inside(vol, m, a))
		return NULL;
	const u32 vofs = le16_to_cpu(a->value_offset);
	const u32 vlen = le32_to_cpu(a->value_length);
	if ((vofs & 1) || vlen < sizeof(FILENAME_ATTR))
		return NULL;
	const FILENAME_ATTR *fn = (const FILENAME_ATTR *)((const u8 *)a + vofs);
	if (sizeof(FILENAME_ATTR) + 2u * fn->file_name_length > vlen)
		return NULL;
	return fn;
}

// Reads the 64 bytes (at most) of a non-resident AFP_AfpInfo stream a into afp (zeroed first)
// through a private runlist. The stream's sizes were checked by the caller.
static errno_t ntfs_inode_afpinfo_read_nonresident(ntfs_inode *ni, const ATTR_RECORD *a,
		AFPINFO *afp)
{
	ntfs_volume *vol = ni->vol;
	ntfs_runlist rl;
	ntfs_rl_init(&rl);
	memset(afp, 0, sizeof(*afp));
	errno_t err = ntfs_mapping_pairs_decompress(vol, a, &rl);
	if (err) {
		ntfs_error(vol->mp, "Mapping pairs decompression failed for AfpInfo (error %d).",
				err);
	} else {
		s64 size = sle64_to_cpu(a->data_size);
		if (size > (s64)sizeof(*afp))
			size = sizeof(*afp);
		// Only what is both read and initialized comes from the disk.
		s64 init = sle64_to_cpu(a->initialized_size);
		if (init > size)
			init = size;
		if (size > 0) {
			err = ntfs_rl_read(vol, &rl, (u8 *)afp, size, init);
			if (err)
				ntfs_error(vol->mp, "Failed to load AfpInfo (error %d).", err);
		}
	}
	if (rl.rl)
		OSFree(rl.rl, rl.alloc, ntfs_malloc_tag);
	ntfs_rl_deinit(&rl);
	return err;
}

// The Finder information step of the read: the cache from the AFP_AfpInfo stream, when it can be
// had cheaply, or the defaults. ctx is reinitialised.
static errno_t ntfs_inode_read_afpinfo(ntfs_inode *ni, ntfs_attr_search_ctx *ctx)
{
	ntfs_volume *vol = ni->vol;
	if (NInoEncrypted(ni)) {
		ntfs_inode_afpinfo_cache(ni, NULL, 0);
		return 0;
	}
	ntfs_attr_search_ctx_reinit(ctx);
	errno_t err = ntfs_attr_lookup(AT_DATA, NTFS_SFM_AFPINFO_NAME, NTFS_SFM_AFPINFO_NAME_LEN, 0,
			NULL, 0, ctx);
	if (err) {
		if (err != ENOENT) {
			ntfs_error(vol->mp, "Failed to lookup AfpInfo attribute (error %d).", err);
			return err;
		}
		ntfs_inode_afpinfo_cache(ni, NULL, 0);
		return 0;
	}
	const ATTR_RECORD *a = ctx->a;
	const u16 flags = le16_to_cpu(a->flags);
	if (!a->non_resident) {
		if (!ntfs_resident_attr_is_inside(vol, ctx->m, a) || (flags & ATTR_IS_ENCRYPTED)) {
			ntfs_error(vol->mp, "Resident AfpInfo attribute is corrupt.");
			return EIO;
		}
		ntfs_inode_afpinfo_cache(ni,
				(const AFPINFO *)((const u8 *)a + le16_to_cpu(a->value_offset)),
				le32_to_cpu(a->value_length));
		return 0;
	}
	const s64 alloc = sle64_to_cpu(a->allocated_size);
	const s64 size = sle64_to_cpu(a->data_size);
	const s64 init = sle64_to_cpu(a->initialized_size);
	if (sle64_to_cpu(a->lowest_vcn) || init < 0 || init > size || size > alloc) {
		ntfs_error(vol->mp, "AfpInfo attribute is corrupt.");
		return EIO;
	}
	// Only a possible symbolic link needs its Finder information now; the others load it on
	// first use.
	if (!S_ISREG(ni->mode) || ni->data_size > NTFS_MAX_SYMLINK_SIZE)
		return 0;
	if (flags & ATTR_COMPRESSION_MASK) {
		ntfs_warning(vol->mp, "AfpInfo is compressed, ignoring it.  %s", ntfs_please_email);
		ntfs_inode_afpinfo_cache(ni, NULL, 0);
		return 0;
	}
	if (flags & ATTR_IS_ENCRYPTED) {
		ntfs_inode_afpinfo_cache(ni, NULL, 0);
		return 0;
	}
	AFPINFO afp;
	err = ntfs_inode_afpinfo_read_nonresident(ni, a, &afp);
	if (err)
		return err;
	ntfs_inode_afpinfo_cache(ni, &afp, size < (s64)sizeof(afp) ? (u32)size : sizeof(afp));
	return 0;
}

// The unnamed $DATA step of the read of a file: its form, flags and sizes, and Interix special
// files. ctx is reinitialised. Sets *missing when the file has no unnamed $DATA (allowed).
static errno_t ntfs_inode_read_data(ntfs_inode *ni, ntfs_attr_search_ctx *ctx)
{
	ntfs_volume *vol = ni->vol;
	mount_t mp = vol->mp;
	ntfs_attr_search_ctx_reinit(ctx);
	ni->type = AT_DATA;
	ni->name = AT_UNNAMED;
	ni->name_len = 0;
	errno_t err = ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, 0, NULL, 0, ctx);
	if (err) {
		if (err != ENOENT) {
			ntfs_error(mp, "Failed to lookup data attribute.");
			return err;
		}
		ni->allocated_size = ni->data_size = ni->initialized_size = 0;
		if (ni->mft_no == SYSFILE_SECURE)
			return 0;
		bool is_system = false;
		err = ntfs_inode_is_extended_system(ctx, &is_system);
		if (!err && is_system)
			return 0;
		ntfs_error(mp, "Data attribute is missing.");
		return err ? err : EIO;
	}
	const ATTR_RECORD *a = ctx->a;
	const u16 flags = le16_to_cpu(a->flags);
	if (flags & ATTR_COMPRESSION_MASK) {
		NInoSetCompressed(ni);
		if (!NVolCompressionEnabled(vol)) {
			ntfs_error(mp, "Found compressed data but compression is disabled on this "
					"volume and/or mount.");
			return EIO;
		}
		if ((flags & ATTR_COMPRESSION_MASK) != ATTR_IS_COMPRESSED) {
			ntfs_error(mp, "Found unknown compression method or corrupt file.");
			return EIO;
		}
	}
	if (flags & ATTR_IS_SPARSE)
		NInoSetSparse(ni);
	if (flags & ATTR_IS_ENCRYPTED) {
		if (NInoCompressed(ni)) {
			ntfs_error(mp, "Found encrypted and compressed data.");
			return EIO;
		}
		NInoSetEncrypted(ni);
	}
	if (!a->non_resident) {
		if (!ntfs_resident_attr_is_inside(vol, ctx->m, a)) {
			ntfs_error(mp, "Resident data attribute is corrupt.");
			return EIO;
		}
		const u32 vofs = le16_to_cpu(a->value_offset);
		const u32 vlen = le32_to_cpu(a->value_length);
		ni->allocated_size = le32_to_cpu(a->length) - vofs;
		ni->data_size = ni->initialized_size = vlen;
		if (!(ni->file_attributes & FILE_ATTR_SYSTEM))
			return 0;
		// An Interix special file: its type is in its size and value.
		u16 type = 0;
		if (vlen == 0) {
			type = S_IFIFO;
		} else if (vlen == 1) {
			type = S_IFSOCK;
		} else if (vlen == sizeof(DEVICE_FILE_VALUE)) {
			const DEVICE_FILE_VALUE *dev =
					(const DEVICE_FILE_VALUE *)((const u8 *)a + vofs);
			if (!memcmp(dev->magic, NTFS_INTX_BLK_MAGIC, sizeof(dev->magic)))
				type = S_IFBLK;
			else if (!memcmp(dev->magic, NTFS_INTX_CHR_MAGIC, sizeof(dev->magic)))
				type = S_IFCHR;
			if (type)
				ni->rdev = ((u32)le64_to_cpu(dev->major) << 24) |
					   (u32)le64_to_cpu(dev->minor);
		}
		if (type)
			ni->mode = (u16)((ni->mode & ~S_IFMT) | type);
		return 0;
	}
	NInoSetNonResident(ni);
	if (NInoCompressed(ni) || NInoSparse(ni)) {
		const u8 unit = a->compression_unit;
		if (NInoCompressed(ni) && unit != 4) {
			ntfs_error(mp, "Found non-standard compression unit (%d instead of %d).  Cannot "
					"handle this.", unit, 4);
			return ENOTSUP;
		}
		if (unit != 0 && unit != 4) {
			ntfs_error(mp, "Found non-standard compression unit (%d instead of 0 or %d).  "
					"Cannot handle this.", unit, 4);
			return ENOTSUP;
		}
		// The compressed size is only in the longer header of compressed and sparse records.
		if (le32_to_cpu(a->length) < ATTR_RECORD_COMPRESSED_SIZE ||
				le16_to_cpu(a->mapping_pairs_offset) < ATTR_RECORD_COMPRESSED_SIZE) {
			ntfs_error(mp, "Compressed or sparse data attribute is too short for its "
					"header.");
			return EIO;
		}
		if (unit) {
			ni->compression_block_clusters = (u8)(1u << unit);
			ni->compression_block_size = 1u << (unit + vol->cluster_size_shift);
			ni->compression_block_size_shift = (u8)(unit + vol->cluster_size_shift);
		} else {
			ni->compression_block_clusters = 0;
			ni->compression_block_size = 0;
			ni->compression_block_size_shift = 0;
		}
		ni->compressed_size = sle64_to_cpu(a->compressed_size);
	}
	if (sle64_to_cpu(a->lowest_vcn)) {
		ntfs_error(mp, "First extent of data attribute has non-zero lowest_vcn.");
		return EIO;
	}
	const s64 alloc = sle64_to_cpu(a->allocated_size);
	const s64 size = sle64_to_cpu(a->data_size);
	const s64 init = sle64_to_cpu(a->initialized_size);
	if (init < 0 || init > size || size > alloc) {
		ntfs_error(mp, "Invalid sizes for mft_no 0x%llx initialized_size 0x%llx data_size "
				"0x%llx allocated_size 0x%llx.", (unsigned long long)ni->mft_no,
				(unsigned long long)init, (unsigned long long)size,
				(unsigned long long)alloc);
		return EIO;
	}
	ni->allocated_size = alloc;
	ni->data_size = size;
	ni->initialized_size = init;
	return 0;
}

// The attribute list step of the read: the list copied into attr_list. ctx is reinitialised.
static errno_t ntfs_inode_read_attr_list(ntfs_inode *ni, ntfs_attr_search_ctx *ctx)
{
	ntfs_volume *vol = ni->vol;
	mount_t mp = vol->mp;
	ntfs_attr_search_ctx_reinit(ctx);
	errno_t err = ntfs_attr_lookup(AT_ATTRIBUTE_LIST, AT_UNNAMED, 0, 0, NULL, 0, ctx);
	if (err) {
		if (err == ENOENT)
			return 0;
		ntfs_error(mp, "Failed to lookup attribute list attribute.");
		return err;
	}
	NInoSetAttrList(ni);
	const ATTR_RECORD *a = ctx->a;
	const u16 flags = le16_to_cpu(a->flags);
	if (flags & ATTR_COMPRESSION_MASK) {
		ntfs_error(mp, "Attribute list attribute is compressed.  Not allowed.");
		return EIO;
	}
	if (flags & (ATTR_IS_ENCRYPTED | ATTR_IS_SPARSE)) {
		if (a->non_resident) {
			ntfs_error(mp, "Non-resident attribute list attribute is encrypted/sparse.  "
					"Not allowed.");
			return EIO;
		}
		ntfs_warning(mp, "Resident attribute list attribute is marked encrypted/sparse which "
				"is not true.  However, Windows allows this and chkdsk does not detect "
				"or correct it so we will just ignore the invalid flags and pretend "
				"they are not set.");
	}
	s64 size, init = 0;
	if (a->non_resident) {
		const s64 alloc = sle64_to_cpu(a->allocated_size);
		size = sle64_to_cpu(a->data_size);
		init = sle64_to_cpu(a->initialized_size);
		if (init < 0 || init > size || size > alloc) {
			ntfs_error(mp, "Attribute list attribute has invalid sizes (initialized_size "
					"0x%llx data_size 0x%llx allocated_size 0x%llx).",
					(unsigned long long)init, (unsigned long long)size,
					(unsigned long long)alloc);
			return EIO;
		}
	} else {
		if (!ntfs_resident_attr_is_inside(vol, ctx->m, a)) {
			ntfs_error(mp, "Resident attribute list attribute is corrupt.");
			return EIO;
		}
		size = le32_to_cpu(a->value_length);
	}
	if (size > (s64)NTFS_MAX_ATTR_LIST_SIZE) {
		ntfs_error(mp, "Attribute list attribute is too large (0x%llx bytes, at most 0x%x).",
				(unsigned long long)size, NTFS_MAX_ATTR_LIST_SIZE);
		return EIO;
	}
	ni->attr_list_size = (u32)size;
	ni->attr_list_alloc = ((u32)size + 1023) & ~1023u;
	if (!ni->attr_list_alloc)
		ni->attr_list_alloc = 1024;
	ni->attr_list = (u8 *)OSMalloc(ni->attr_list_alloc, ntfs_malloc_tag);
	if (!ni->attr_list) {
		ni->attr_list_alloc = 0;
		ntfs_error(mp, "Not enough memory to allocate buffer for attribute list.");
		return ENOMEM;
	}
	if (!a->non_resident) {
		memcpy(ni->attr_list, (const u8 *)a + le16_to_cpu(a->value_offset), (size_t)size);
		return 0;
	}
	NInoSetAttrListNonResident(ni);
	if (sle64_to_cpu(a->lowest_vcn)) {
		ntfs_error(mp, "Attribute list has non zero lowest_vcn.");
		return EIO;
	}
	err = ntfs_mapping_pairs_decompress(vol, a, &ni->attr_list_rl);
	if (err) {
		ntfs_error(mp, "Mapping pairs decompression failed.");
		return err;
	}
	if (size > 0) {
		err = ntfs_rl_read(vol, &ni->attr_list_rl, ni->attr_list, size, init);
		if (err) {
			ntfs_error(mp, "Failed to load attribute list attribute.");
			return err;
		}
	}
	return 0;
}

errno_t ntfs_inode_read(ntfs_inode *ni)
{
	ntfs_volume *vol = ni->vol;
	mount_t mp = vol->mp;
	MFT_RECORD *m = NULL;
	ntfs_attr_search_ctx *ctx = NULL;
	errno_t err = ntfs_mft_record_map(ni, &m);
	if (err) {
		ntfs_error(mp, "Failed to map mft record.");
		goto failed;
	}
	ctx = ntfs_attr_search_ctx_get(ni, m);
	if (!ctx) {
		ntfs_error(mp, "Failed to get attribute search context.");
		err = ENOMEM;
		goto failed;
	}
	if (!(le16_to_cpu(m->flags) & MFT_RECORD_IN_USE)) {
		ntfs_error(mp, "Inode is not in use.");
		err = ENOENT;
		goto failed;
	}
	if (m->base_mft_record) {
		ntfs_error(mp, "Inode is an extent inode.");
		err = ENOENT;
		goto failed;
	}
	ni->seq_no = le16_to_cpu(m->sequence_number);
	ni->link_count = le16_to_cpu(m->link_count);
	if (!ni->link_count) {
		ntfs_error(mp, "Inode had been deleted.");
		err = ENOENT;
		goto failed;
	}
	ni->mode |= 0777;
	if (le16_to_cpu(m->flags) & MFT_RECORD_IS_DIRECTORY) {
		ni->mode |= S_IFDIR;
		ni->mode &= (u16)~vol->dmask;
	} else {
		ni->mode |= S_IFREG;
		ni->mode &= (u16)~vol->fmask;
	}

	// $STANDARD_INFORMATION: times and file attributes.
	err = ntfs_attr_lookup(AT_STANDARD_INFORMATION, AT_UNNAMED, 0, 0, NULL, 0, ctx);
	if (err) {
		if (err == ENOENT)
			ntfs_error(mp, "Standard information attribute is missing.");
		else
			ntfs_error(mp, "Failed to lookup standard information attribute.");
		goto failed;
	}
	{
		const ATTR_RECORD *a = ctx->a;
		if (a->non_resident || a->flags || !ntfs_resident_attr_is_inside(vol, ctx->m, a) ||
				le32_to_cpu(a->value_length) <
				offsetof(STANDARD_INFORMATION, reserved)) {
			ntfs_error(mp, "Standard information attribute is corrupt.");
			err = EIO;
			goto failed;
		}
		const STANDARD_INFORMATION *si = (const STANDARD_INFORMATION *)((const u8 *)a +
				le16_to_cpu(a->value_offset));
		ni->file_attributes = le32_to_cpu(si->file_attributes);
		ni->creation_time = ntfs2utc(si->creation_time);
		ni->last_data_change_time = ntfs2utc(si->last_data_change_time);
		ni->last_mft_change_time = ntfs2utc(si->last_mft_change_time);
		ni->last_access_time = ntfs2utc(si->last_access_time);
	}

	err = ntfs_inode_read_attr_list(ni, ctx);
	if (err)
		goto failed;

	if (S_ISDIR(ni->mode)) {
		// The $I30 index inode carries the index's geometry and sizes; ntfs_inode_get copies
		// the sizes from it.
		NInoSetMstProtected(ni);
		ni->type = AT_INDEX_ALLOCATION;
		ni->name = I30;
		ni->name_len = I30_LEN;
		ni->vcn_size = 0;
		ni->collation_rule = 0;
		ni->vcn_size_shift = 0;
	} else {
		err = ntfs_inode_read_data(ni, ctx);
		if (err)
			goto failed;
	}

	err = ntfs_inode_read_afpinfo(ni, ctx);
	if (err)
		goto failed;

	// A small regular file marked by its Finder information as a symbolic link is one.
	if (S_ISREG(ni->mode) && ni->data_size <= NTFS_MAX_SYMLINK_SIZE) {
		if (!NInoValidFinderInfo(ni))
			panic("%s(): !NInoValidFinderInfo(ni)\n", __FUNCTION__);
		if (!memcmp(ni->finder_info, "slnk", 4) && !memcmp(ni->finder_info + 4, "rhap", 4)) {
			if (NInoNonResident(ni) && (NInoCompressed(ni) || NInoEncrypted(ni))) {
				ntfs_warning(mp, "Treating %s symbolic link mft_no 0x%llx as a regular "
						"file, since reading %s symbolic links is not "
						"supported.",
						NInoCompressed(ni) ? "compressed" : "encrypted",
						(unsigned long long)ni->mft_no,
						NInoCompressed(ni) ? "compressed" : "encrypted");
			} else {
				ni->mode = S_IFLNK | 0777;
			}
		}
	}
	ntfs_attr_search_ctx_put(ctx);
	ntfs_mft_record_unmap(ni);
	return 0;
failed:
	if (ctx)
		ntfs_attr_search_ctx_put(ctx);
	if (m)
		ntfs_mft_record_unmap(ni);
	if (!err)
		err = EIO;
	ntfs_error(mp, "Failed (error %d) for inode 0x%llx.  Run chkdsk.", err,
			(unsigned long long)ni->mft_no);
	if (err != ENOTSUP && err != ENOMEM)
		NVolSetErrors(vol);
	return err;
}

void ntfs_inode_afpinfo_cache(ntfs_inode *ni, const AFPINFO *afp, const u32 size)
{
	if (afp && (size < AFPINFO_SHORT_SIZE ||
			le32_to_cpu(afp->signature) != AFPINFO_SIGNATURE ||
			le32_to_cpu(afp->version) != AFPINFO_VERSION)) {
		ntfs_warning(ni->vol->mp, "AFP_AfpInfo data attribute of mft_no 0x%llx contains "
				"invalid data (wrong signature, wrong version, or wrong size), "
				"ignoring and using defaults.", (unsigned long long)ni->mft_no);
		afp = NULL;
	}
	if (!NInoValidBackupTime(ni)) {
		ni->backup_time = ntfs_ad2utc(afp ? sle32_to_cpu(afp->backup_time) :
				AFPINFO_BACKUP_TIME_NEVER);
		NInoSetValidBackupTime(ni);
	}
	if (NInoValidFinderInfo(ni))
		return;
	if (afp)
		memcpy(ni->finder_info, afp->finder_info, sizeof(ni->finder_info));
	else
		memset(ni->finder_info, 0, sizeof(ni->finder_info));
	// The hidden attribute and the invisible flag stand for one another.
	if (ni->file_attributes & FILE_ATTR_HIDDEN) {
		ni->finder_info[FINDER_INFO_FLAGS_OFFSET] |= FINDER_FLAG_INVISIBLE_BYTE8;
	} else if (ni->finder_info[FINDER_INFO_FLAGS_OFFSET] & FINDER_FLAG_INVISIBLE_BYTE8) {
		ni->file_attributes |= FILE_ATTR_HIDDEN;
		NInoSetDirtyFileAttributes(ni);
	}
	NInoSetValidFinderInfo(ni);
}

void ntfs_inode_afpinfo_sync(AFPINFO *afp, const u32 size, ntfs_inode *ni)
{
	if (NInoTestClearDirtyBackupTime(ni))
		afp->backup_time = cpu_to_sle32(ntfs_utc2ad(ni->backup_time));
	if (!NInoTestClearDirtyFinderInfo(ni))
		return;
	if (size < offsetof(AFPINFO, finder_info) + sizeof(ni->finder_info))
		panic("%s(): afp_size < sizeof(ni->finder_info)!\n", __FUNCTION__);
	memcpy(afp->finder_info, ni->finder_info, sizeof(afp->finder_info));
	if ((ni->finder_info[FINDER_INFO_FLAGS_OFFSET] & FINDER_FLAG_INVISIBLE_BYTE8) &&
			!(ni->file_attributes & FILE_ATTR_HIDDEN)) {
		ni->file_attributes |= FILE_ATTR_HIDDEN;
		NInoSetDirtyFileAttributes(ni);
	}
	afp->finder_info[FINDER_INFO_FLAGS_OFFSET] &= (u8)~FINDER_FLAG_INVISIBLE_BYTE8;
}

bool ntfs_finder_info_is_unused(ntfs_inode *ni)
{
	if (!NInoValidFinderInfo(ni))
		panic("%s(): !NInoValidFinderInfo(ni)\n", __FUNCTION__);
	u8 fi[sizeof(ni->finder_info)];
	memcpy(fi, ni->finder_info, sizeof(fi));
	fi[FINDER_INFO_FLAGS_OFFSET] &= (u8)~FINDER_FLAG_INVISIBLE_BYTE8;
	return !memcmp(fi, ntfs_empty_finder_info, sizeof(fi));
}

errno_t ntfs_inode_afpinfo_read(ntfs_inode *ni)
{
	if (NInoValidBackupTime(ni) && NInoValidFinderInfo(ni))
		return 0;
	ntfs_inode *afp_ni = NULL;
	errno_t err = ntfs_attr_inode_get(ni, AT_DATA, NTFS_SFM_AFPINFO_NAME,
			NTFS_SFM_AFPINFO_NAME_LEN, false, LCK_RW_TYPE_SHARED, &afp_ni);
	if (err) {
		ntfs_error(ni->vol->mp, "Failed to get $DATA/AFP_AfpInfo attribute inode mft_no "
				"0x%llx (error %d).", (unsigned long long)ni->mft_no, err);
		return err;
	}
	upl_t upl = NULL;
	upl_page_info_t *pl = NULL;
	u8 *kaddr = NULL;
	err = ntfs_page_map(afp_ni, 0, &upl, &pl, &kaddr, false);
	if (err) {
		ntfs_error(ni->vol->mp, "Failed to read AfpInfo from $DATA/AFP_AfpInfo attribute "
				"inode mft_no 0x%llx (error %d).", (unsigned long long)ni->mft_no, err);
	} else {
		lck_spin_lock(&afp_ni->size_lock);
		s64 size = afp_ni->data_size;
		lck_spin_unlock(&afp_ni->size_lock);
		if (size > NTFS_INODE_PAGE_SIZE)
			size = NTFS_INODE_PAGE_SIZE;
		ntfs_inode_afpinfo_cache(ni, (const AFPINFO *)kaddr, (u32)size);
		ntfs_page_unmap(afp_ni, upl, pl, false);
	}
	lck_rw_unlock_shared(&afp_ni->lock);
	(void)vnode_put(afp_ni->vn);
	return err;
}

// Whether the mapped stream holds a record header this system can keep.
static bool ntfs_afpinfo_header_is_valid(const AFPINFO *afp)
{
	return le32_to_cpu(afp->signature) == AFPINFO_SIGNATURE &&
	       le32_to_cpu(afp->version) == AFPINFO_VERSION;
}

errno_t ntfs_inode_afpinfo_write(ntfs_inode *ni)
{
	ntfs_volume *vol = ni->vol;
	mount_t mp = vol->mp;
	ntfs_inode *afp_ni = NULL;
	errno_t err = 0;
	bool remove;
	if (NInoEncrypted(ni)) {
		ntfs_warning(mp, "Inode 0x%llx is encrypted thus cannot write AFP_AfpInfo attribute.  "
				"Pretending the update succeeded to keep the system happy.",
				(unsigned long long)ni->mft_no);
		goto done;
	}
	if (!NInoValidBackupTime(ni) || !NInoValidFinderInfo(ni)) {
		err = ntfs_inode_afpinfo_read(ni);
		if (err) {
			ntfs_error(mp, "Failed to read AFP_AfpInfo attribute from inode mft_no 0x%llx "
					"(error %d).", (unsigned long long)ni->mft_no, err);
			goto done;
		}
	}
	remove = ntfs_utc2ad(ni->backup_time) == AFPINFO_BACKUP_TIME_NEVER &&
		 ntfs_finder_info_is_unused(ni);
	err = ntfs_attr_inode_get_or_create(ni, AT_DATA, NTFS_SFM_AFPINFO_NAME,
			NTFS_SFM_AFPINFO_NAME_LEN, false, false, remove ? XATTR_REPLACE : 0,
			LCK_RW_TYPE_EXCLUSIVE, &afp_ni);
	if (err) {
		afp_ni = NULL;
		if (err == ENOENT && remove) {
			err = 0;
		} else {
			ntfs_error(mp, "Failed to get or create $DATA/AFP_AfpInfo attribute inode "
					"mft_no 0x%llx (error %d).", (unsigned long long)ni->mft_no,
					err);
		}
		goto done;
	}
	if (remove) {
		// The stream goes when its vnode becomes inactive.
		afp_ni->link_count = 0;
		ni->last_mft_change_time = ntfs_utc_current_time();
		NInoSetDirtyTimes(ni);
		if ((!S_ISDIR(ni->mode) || NInoEncrypted(ni)) &&
				ni->mft_no > (vol->major_ver < 2 ? SYSFILE_UPCASE : SYSFILE_EXTEND)) {
			ni->file_attributes |= FILE_ATTR_ARCHIVE;
			NInoSetDirtyFileAttributes(ni);
		}
		lck_rw_unlock_exclusive(&afp_ni->lock);
		(void)vnode_put(afp_ni->vn);
		return 0;
	}
	{
		lck_spin_lock(&afp_ni->size_lock);
		s64 size = afp_ni->data_size;
		lck_spin_unlock(&afp_ni->size_lock);
		bool fresh = false;
		if (size != (s64)sizeof(AFPINFO)) {
			err = ntfs_attr_resize(afp_ni, sizeof(AFPINFO), NULL);
			if (err) {
				ntfs_warning(mp, "Failed to set size of $DATA/AFP_AfpInfo attribute inode "
						"mft_no 0x%llx (error %d).  Cannot update AfpInfo.",
						(unsigned long long)ni->mft_no, err);
				goto done;
			}
			lck_spin_lock(&afp_ni->size_lock);
			size = afp_ni->data_size;
			lck_spin_unlock(&afp_ni->size_lock);
			if (size != (s64)sizeof(AFPINFO))
				panic("%s(): afp_size != sizeof(AFPINFO)\n", __FUNCTION__);
			fresh = true;
		}
		upl_t upl = NULL;
		upl_page_info_t *pl = NULL;
		u8 *kaddr = NULL;
		err = ntfs_page_map_ext(afp_ni, 0, &upl, &pl, &kaddr, !fresh, true);
		if (err) {
			ntfs_error(mp, "Failed to map AfpInfo data of $DATA/AFP_AfpInfo attribute inode "
					"mft_no 0x%llx (error %d).", (unsigned long long)ni->mft_no, err);
			goto done;
		}
		AFPINFO *afp = (AFPINFO *)kaddr;
		// A stream this system cannot read back (resized, or 64 bytes with a bad header)
		// starts again from a fresh header, and takes both cached values, which are
		// authoritative, so that nothing not marked dirty is lost.
		if (fresh || !ntfs_afpinfo_header_is_valid(afp)) {
			memset(kaddr, 0, NTFS_INODE_PAGE_SIZE);
			afp->signature = cpu_to_le32(AFPINFO_SIGNATURE);
			afp->version = cpu_to_le32(AFPINFO_VERSION);
			afp->backup_time = cpu_to_sle32(AFPINFO_BACKUP_TIME_NEVER);
			NInoSetDirtyBackupTime(ni);
			NInoSetDirtyFinderInfo(ni);
		}
		ntfs_inode_afpinfo_sync(afp, sizeof(AFPINFO), ni);
		ntfs_page_unmap(afp_ni, upl, pl, true);
		lck_rw_unlock_exclusive(&afp_ni->lock);
		(void)vnode_put(afp_ni->vn);
		return 0;
	}
done:
	if (afp_ni) {
		lck_rw_unlock_exclusive(&afp_ni->lock);
		(void)vnode_put(afp_ni->vn);
	}
	NInoClearDirtyBackupTime(ni);
	NInoClearDirtyFinderInfo(ni);
	return err;
}

errno_t ntfs_inode_is_extended_system(ntfs_attr_search_ctx *ctx, bool *is_system)
{
	ntfs_attr_search_ctx_reinit(ctx);
	ntfs_volume *vol = ctx->ni->vol;
	mount_t mp = vol->mp;
	const u32 nr_links = le16_to_cpu(ctx->m->link_count);
	if (!nr_links) {
		ntfs_error(mp, "Hard link count is zero.");
		return EIO;
	}
	u32 nr_names = 0;
	errno_t err;
	while (!(err = ntfs_attr_lookup(AT_FILENAME, AT_UNNAMED, 0, 0, NULL, 0, ctx))) {
		const ATTR_RECORD *a = ctx->a;
		if (a->non_resident) {
			ntfs_error(mp, "Filename is non-resident.");
			return EIO;
		}
		if (a->flags) {
			ntfs_error(mp, "Filename has invalid flags.");
			return EIO;
		}
		if (!(a->resident_flags & RESIDENT_ATTR_IS_INDEXED)) {
			ntfs_error(mp, "Filename is not indexed.");
			return EIO;
		}
		const FILENAME_ATTR *fn = ntfs_filename_value(vol, ctx->m, a);
		if (!fn) {
			ntfs_error(mp, "Filename attribute is corrupt.");
			return EIO;
		}
		nr_names++;
		if (MREF_LE(fn->parent_directory) == SYSFILE_EXTEND) {
			*is_system = true;
			return 0;
		}
	}
	if (err != ENOENT) {
		ntfs_error(mp, "Failed to lookup filename attribute.");
		return err;
	}
	if (nr_names != nr_links) {
		ntfs_error(mp, "Hard link count does not match number of filename attributes.");
		return EIO;
	}
	*is_system = false;
	return 0;
}

errno_t ntfs_inode_get_name_and_parent_mref(ntfs_inode *ni, bool have_parent,
		MFT_REF *parent_mref, char *name)
{
	ntfs_inode *base_ni = NInoAttr(ni) ? ni->base_ni : ni;
	ntfs_volume *vol = base_ni->vol;
	mount_t mp = vol->mp;
	const MFT_REF wanted = have_parent ? *parent_mref : 0;
	ntfschar *uname = NULL;
	size_t uname_size = 0;
	int uname_len = -1; // no name condition
	MFT_RECORD *m = NULL;
	ntfs_attr_search_ctx *ctx = NULL;
	errno_t err;
	bool mismatch;
	if (base_ni->link_count < 2) {
		have_parent = false;
	} else {
		if (have_parent && !name)
			panic("%s(): have_parent && !name\n", __FUNCTION__);
		const char *vname = (!name && base_ni->vn) ? vnode_getname(base_ni->vn) : NULL;
		if (vname) {
			const int res = utf8_to_ntfs(vol, (const u8 *)vname, strlen(vname), &uname,
					&uname_size);
			vnode_putname(vname);
			if (res < 0) {
				ntfs_warning(mp, "Failed to convert cached name to Unicode (error %d).  "
						"This may indicate corruption.  You should unmount and "
						"run chkdsk.", -res);
				NVolSetErrors(vol);
				uname = NULL;
			} else {
				uname_len = res;
			}
		}
	}
	if (!ni->link_count || !base_ni->link_count) {
		err = ENOENT;
		goto out;
	}
	err = ntfs_mft_record_map(base_ni, &m);
	if (err) {
		ntfs_error(mp, "Failed to map mft record (error %d).", err);
		m = NULL;
		goto out;
	}
	if (!(le16_to_cpu(m->flags) & MFT_RECORD_IN_USE)) {
		err = ENOENT;
		goto out;
	}
	ctx = ntfs_attr_search_ctx_get(base_ni, m);
	if (!ctx) {
		err = ENOMEM;
		ntfs_error(mp, "Failed to allocate search context (error %d).", err);
		goto out;
	}
again:
	mismatch = false;
	while (!(err = ntfs_attr_lookup(AT_FILENAME, AT_UNNAMED, 0, 0, NULL, 0, ctx))) {
		const FILENAME_ATTR *fn = ntfs_filename_value(vol, ctx->m, ctx->a);
		if (!fn) {
			ntfs_error(mp, "Found corrupt filename attribute in mft_no 0x%llx.  Unmount "
					"and run chkdsk.", (unsigned long long)base_ni->mft_no);
			NVolSetErrors(vol);
			err = EIO;
			goto out;
		}
		if (fn->filename_type == FILENAME_DOS)
			continue;
		if (uname_len >= 0 && (fn->file_name_length != uname_len ||
				memcmp(fn->file_name, uname, 2u * fn->file_name_length))) {
			mismatch = true;
			continue;
		}
		if (have_parent && (MREF_LE(fn->parent_directory) != MREF(wanted) ||
				(MSEQNO(wanted) && MSEQNO_LE(fn->parent_directory) !=
				MSEQNO(wanted)))) {
			mismatch = true;
			continue;
		}
		if (name) {
			u8 *out = (u8 *)name;
			size_t out_size = NTFS_INODE_NAME_SIZE;
			const int res = ntfs_to_utf8(vol, fn->file_name,
					2u * fn->file_name_length, &out, &out_size);
			if (res < 0) {
				ntfs_warning(mp, "Failed to convert name of mft_no 0x%llx to UTF8 "
						"(error %d).", (unsigned long long)base_ni->mft_no,
						-res);
				continue;
			}
		}
		*parent_mref = le64_to_cpu(fn->parent_directory);
		err = 0;
		goto out;
	}
	if (err == ENOENT && mismatch) {
		// The known name or parent is gone: take the first usable link.
		uname_len = -1;
		have_parent = false;
		ntfs_attr_search_ctx_reinit(ctx);
		goto again;
	}
	ntfs_error(mp, "Failed to find a valid filename attribute (error %d).", err);
out:
	if (ctx)
		ntfs_attr_search_ctx_put(ctx);
	if (m)
		ntfs_mft_record_unmap(base_ni);
	if (uname)
		OSFree(uname, (uint32_t)uname_size, ntfs_malloc_tag);
	return err;
}

// Releases the ancestor the walk holds: its shared lock and its iocount.
static void ntfs_inode_is_parent_release(ntfs_inode **held)
{
	if (*held) {
		lck_rw_unlock_shared(&(*held)->lock);
		(void)vnode_put((*held)->vn);
		*held = NULL;
	}
}

errno_t ntfs_inode_is_parent(ntfs_inode *parent_ni, ntfs_inode *ni, bool *is_parent,
		ntfs_inode *forbid_ni)
{
	ntfs_volume *vol = ni->vol;
	mount_t mp = vol->mp;
	ntfs_inode *cur = ni;
	ntfs_inode *held = NULL;
	errno_t err = 0;
	// A cycle is caught by comparing each ancestor with a mark moved to the current one
	// whenever the number of steps since the last move reaches a power of two; the depth bound
	// catches what the mark would take too long to.
	u64 mark = ni->mft_no;
	u32 steps = 0, lap = 0, lap_len = 1;
	*is_parent = false;
	for (;;) {
		if (cur->mft_no == SYSFILE_ROOT)
			break;
		if (cur == forbid_ni) {
			err = EINVAL;
			break;
		}
		vnode_t pvn = cur->vn ? vnode_getparent(cur->vn) : NULL;
		ntfs_inode *pni;
		if (pvn) {
			pni = NTFS_I(pvn);
			ntfs_inode_is_parent_release(&held);
			lck_rw_lock_shared(&pni->lock);
			held = pni;
			if (NInoDeleted(pni))
				panic("%s(): vnode_getparent() returned NInoDeleted() inode!\n",
						__FUNCTION__);
			if (!pni->link_count) {
				ntfs_error(mp, "Parent mft_no 0x%llx has been deleted.  Returning ENOENT.",
						(unsigned long long)pni->mft_no);
				err = ENOENT;
				break;
			}
		} else {
			MFT_REF mref = 0;
			err = ntfs_inode_get_name_and_parent_mref(cur, false, &mref, NULL);
			if (err) {
				ntfs_error(mp, "Failed to determine parent mft reference of mft_no "
						"0x%llx (error %d).", (unsigned long long)cur->mft_no, err);
				break;
			}
			const u64 cur_no = cur->mft_no;
			ntfs_inode_is_parent_release(&held);
			if (MREF(mref) == cur_no) {
				ntfs_error(mp, "Mft_no 0x%llx is its own parent.  Unmount and run chkdsk.",
						(unsigned long long)cur_no);
				NVolSetErrors(vol);
				err = EIO;
				break;
			}
			err = ntfs_inode_get(vol, MREF(mref), false, LCK_RW_TYPE_SHARED, &pni, NULL,
					NULL);
			if (err) {
				ntfs_error(mp, "Failed to obtain parent mft_no 0x%llx of mft_no 0x%llx "
						"(error %d).", (unsigned long long)MREF(mref),
						(unsigned long long)cur_no, err);
				break;
			}
			held = pni;
			if (MSEQNO(mref) && MSEQNO(mref) != pni->seq_no) {
				ntfs_error(mp, "Parent mft_no 0x%llx has been deleted.  Returning ENOENT.",
						(unsigned long long)pni->mft_no);
				err = ENOENT;
				break;
			}
		}
		if (pni == parent_ni) {
			*is_parent = true;
			break;
		}
		if (pni->mft_no == mark || pni == cur || ++steps > NTFS_MAX_ANCESTRY_DEPTH) {
			ntfs_error(mp, "The parents of mft_no 0x%llx form a loop.  Unmount and run "
					"chkdsk.", (unsigned long long)ni->mft_no);
			NVolSetErrors(vol);
			err = EIO;
			break;
		}
		if (++lap == lap_len) {
			mark = pni->mft_no;
			lap = 0;
			lap_len *= 2;
		}
		cur = pni;
	}
	ntfs_inode_is_parent_release(&held);
	return err;
}
