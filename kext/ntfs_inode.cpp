// The in-memory inode's life cycle and its reading: getting base, attribute, index, raw and
// extent inodes through the inode cache and giving them vnodes, reading a base inode from its
// MFT record, Finder information and backup times from the AFP_AfpInfo stream, the names and
// parents of an inode, and reclaim, free and metadata write-back.
#include "ntfs_inode.h"

#include "kpi/kernel.h"
#include "ntfs_debug.h"
#include "ntfs_dir.h"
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
#include "ntfs_vnops.h"
#include "ntfs_index_layout.h"
#include "ntfs_index.h"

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
	// The offset of a is bounded first, so that the common header, and with it the length read
	// next, lies inside the record. The pointer order is tested before the subtraction, which
	// would otherwise turn a negative distance into a huge size_t.
	if (ab < mb || (size_t)(ab - mb) > rec_size - ATTR_RECORD_RESIDENT_SIZE)
		return false;
	const u32 len = le32_to_cpu(a->length);
	if (len < ATTR_RECORD_RESIDENT_SIZE || len > rec_size - (u32)(ab - mb))
		return false;
	const u32 vofs = le16_to_cpu(a->value_offset);
	const u32 vlen = le32_to_cpu(a->value_length);
	// The value's end is checked by subtraction, because value_offset plus a huge value_length
	// could wrap in 32 bits. With len 0x60 and value_offset 0x18, up to 0x48 bytes of value pass;
	// a value_length of 0x49 fails.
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
	// The fixed part must be whole before file_name_length, which lies inside it, can be read
	// below.
	if ((vofs & 1) || vlen < sizeof(FILENAME_ATTR))
		return NULL;
	const FILENAME_ATTR *fn = (const FILENAME_ATTR *)((const u8 *)a + vofs);
	// A name counts in 2-byte units: a 5-unit name needs 10 bytes after the fixed part. A longer
	// value passes, a shorter one is rejected, so callers can compare or convert the whole name
	// without another bound check.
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
	// The buffer starts out as zeros, so a stream shorter than the structure leaves zeros in its
	// tail rather than stack contents.
	memset(afp, 0, sizeof(*afp));
	errno_t err = ntfs_mapping_pairs_decompress(vol, a, &rl);
	if (err) {
		ntfs_error(vol->mp, "Mapping pairs decompression failed for AfpInfo (error %d).",
				err);
	} else {
		s64 size = sle64_to_cpu(a->data_size);
		// The size is cut to the buffer first and the initialized size is then cut to that. A
		// stream of 200 bytes with 100 initialized asks for 64 and 64; one with 40 initialized
		// asks for 64 and 40.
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
	// The run array is released on the failure path too, whenever there is one; rl.alloc is the
	// byte size OSFree needs.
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
	// The encrypted flag is set by ntfs_inode_read_data, so this step has to follow it. Passing
	// NULL makes ntfs_inode_afpinfo_cache take the defaults and mark both cached values valid, so
	// no later first-use load tries to read the stream.
	if (NInoEncrypted(ni)) {
		ntfs_inode_afpinfo_cache(ni, NULL, 0);
		return 0;
	}
	ntfs_attr_search_ctx_reinit(ctx);
	errno_t err = ntfs_attr_lookup(AT_DATA, NTFS_SFM_AFPINFO_NAME, NTFS_SFM_AFPINFO_NAME_LEN, 0,
			NULL, 0, ctx);
	// Most files have no such stream, so ENOENT is an ordinary answer that leads to the defaults.
	// Other errors fail the whole inode read.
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
		// The pointer leads into the mapped MFT record. The cache step copies what it needs, so
		// nothing refers to the record after it is unmapped, and it also judges whether the value
		// is long enough and has the right header.
		ntfs_inode_afpinfo_cache(ni,
				(const AFPINFO *)((const u8 *)a + le16_to_cpu(a->value_offset)),
				le32_to_cpu(a->value_length));
		return 0;
	}
	const s64 alloc = sle64_to_cpu(a->allocated_size);
	const s64 size = sle64_to_cpu(a->data_size);
	const s64 init = sle64_to_cpu(a->initialized_size);
	// The stream must begin at VCN 0, since the sizes are kept in the first extent's record. This
	// test comes before the early return below, so an inode with broken sizes is refused even when
	// its Finder information would have been loaded later.
	if (sle64_to_cpu(a->lowest_vcn) || init < 0 || init > size || size > alloc) {
		ntfs_error(vol->mp, "AfpInfo attribute is corrupt.");
		return EIO;
	}
	// Only a possible symbolic link needs its Finder information now; the others load it on
	// first use.
	if (!S_ISREG(ni->mode) || ni->data_size > NTFS_MAX_SYMLINK_SIZE)
		return 0;
	// From here on the inode is a regular file small enough to be a symbolic link. The paths below
	// either cache something or return an error, which is what the check for valid Finder
	// information in ntfs_inode_read relies on.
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
	// The true stream size is passed on, capped at the buffer. A stream too short for a header is
	// therefore still seen as too short, although the zeroed buffer behind it is full length.
	ntfs_inode_afpinfo_cache(ni, &afp, size < (s64)sizeof(afp) ? (u32)size : sizeof(afp));
	return 0;
}

// The compression geometry of a compressed or sparse non-resident attribute record: unit 4 for
// compressed data, 0 or 4 for sparse data, and the compressed size, which only the longer header
// of such records holds. 0, ENOTSUP (an unknown unit) or EIO (a record too short for its
// header), reported.
static errno_t ntfs_attr_compression_geometry(ntfs_inode *ni, const ATTR_RECORD *a)
{
	ntfs_volume *vol = ni->vol;
	const u8 unit = a->compression_unit;

	// The unit is the power of two of clusters in a compression block. The inode's compressed and
	// sparse flags must already be set by the caller, because they decide which units are
	// accepted; a record that is both follows the stricter rule for compressed data.
	if (NInoCompressed(ni) && unit != 4) {
		ntfs_error(vol->mp, "Found non-standard compression unit (%d instead of %d).  Cannot "
				"handle this.", unit, 4);
		return ENOTSUP;
	}
	if (!NInoCompressed(ni) && unit != 0 && unit != 4) {
		ntfs_error(vol->mp, "Found non-standard compression unit (%d instead of 0 or %d).  "
				"Cannot handle this.", unit, 4);
		return ENOTSUP;
	}
	// compressed_size sits in the extension of the header. Both the record length and the start of
	// the mapping pairs must lie past that extension, or the field read at the end would overlap
	// the run data or fall outside the record.
	if (le32_to_cpu(a->length) < ATTR_RECORD_COMPRESSED_SIZE ||
			le16_to_cpu(a->mapping_pairs_offset) < ATTR_RECORD_COMPRESSED_SIZE) {
		ntfs_error(vol->mp, "Compressed or sparse data attribute is too short for its "
				"header.");
		return EIO;
	}
	// With unit 4 and 4096-byte clusters (shift 12) a block is 16 clusters, 65536 bytes and shift
	// 16.
	if (unit) {
		ni->compression_block_clusters = (u8)(1u << unit);
		ni->compression_block_size = 1u << (unit + vol->cluster_size_shift);
		ni->compression_block_size_shift = (u8)(unit + vol->cluster_size_shift);
	} else {
		// Sparse data with unit 0 has no compression blocks, so the geometry is cleared;
		// compressed_size below is still taken, as the longer header carries it here too.
		ni->compression_block_clusters = 0;
		ni->compression_block_size = 0;
		ni->compression_block_size_shift = 0;
	}
	ni->compressed_size = sle64_to_cpu(a->compressed_size);
	return 0;
}

// The unnamed $DATA step of the read of a file: its form, flags and sizes, and Interix special
// files. ctx is reinitialised. Sets *missing when the file has no unnamed $DATA (allowed).
static errno_t ntfs_inode_read_data(ntfs_inode *ni, ntfs_attr_search_ctx *ctx)
{
	ntfs_volume *vol = ni->vol;
	mount_t mp = vol->mp;
	ntfs_attr_search_ctx_reinit(ctx);
	// Type and name are set even if no such attribute exists. They are the identity that
	// ntfs_raw_inode_get later uses to build the key of the raw view.
	ni->type = AT_DATA;
	ni->name = AT_UNNAMED;
	ni->name_len = 0;
	errno_t err = ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, 0, NULL, 0, ctx);
	if (err) {
		if (err != ENOENT) {
			ntfs_error(mp, "Failed to lookup data attribute.");
			return err;
		}
		// An absent unnamed stream is accepted in two cases: for SYSFILE_SECURE, and for a file
		// with a name in the directory SYSFILE_EXTEND. For both, all three sizes are zero; for
		// other files it is an error.
		ni->allocated_size = ni->data_size = ni->initialized_size = 0;
		if (ni->mft_no == SYSFILE_SECURE)
			return 0;
		bool is_system = false;
		// This search moves ctx on to the $FILE_NAME attributes. That does no harm, because the
		// next step of the read starts its own search from the beginning.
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
		// The mask covers more than one method value, and ATTR_IS_COMPRESSED is the one method
		// accepted. The whole masked field is compared, so a value with further method bits set is
		// refused.
		if ((flags & ATTR_COMPRESSION_MASK) != ATTR_IS_COMPRESSED) {
			ntfs_error(mp, "Found unknown compression method or corrupt file.");
			return EIO;
		}
	}
	if (flags & ATTR_IS_SPARSE)
		NInoSetSparse(ni);
	// Encryption and compression exclude each other, so this test has to run after the compressed
	// flag has been set above.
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
		// The allocation of a resident value is what remains of the record after the value's
		// start, padding included. With length 0x60 and value_offset 0x18 it is 0x48, while
		// data_size may be 0x45. The check above guarantees data_size <= allocated_size.
		ni->allocated_size = le32_to_cpu(a->length) - vofs;
		ni->data_size = ni->initialized_size = vlen;
		// The attributes come from $STANDARD_INFORMATION, which ntfs_inode_read has to load before
		// this step. Without the system attribute a short or empty file stays a plain file.
		if (!(ni->file_attributes & FILE_ATTR_SYSTEM))
			return 0;
		// An Interix special file: its type is in its size and value.
		u16 type = 0;
		// An empty value is a FIFO, one byte is a socket, and a value of exactly the size of
		// DEVICE_FILE_VALUE with a known magic is a block or character device. Whatever else it
		// holds, type stays 0 and the file remains a regular one.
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
			// The major number goes into the top 8 bits and the minor below it: major 14 and minor
			// 2 give 0x0E000002. ntfs_inode_add_vnode_attr hands this value to the kernel when the
			// vnode is created.
			if (type)
				ni->rdev = ((u32)le64_to_cpu(dev->major) << 24) |
					   (u32)le64_to_cpu(dev->minor);
		}
		// Just the file type bits are replaced, so the permissions computed from the mount's mask
		// stay. The vnode type follows from this mode through ntfs_inode_get_vtype.
		if (type)
			ni->mode = (u16)((ni->mode & ~S_IFMT) | type);
		return 0;
	}
	NInoSetNonResident(ni);
	// The geometry check reads the compressed and sparse flags from the inode, not from the
	// record, so they have to be set before this call.
	if (NInoCompressed(ni) || NInoSparse(ni)) {
		errno_t err = ntfs_attr_compression_geometry(ni, a);
		if (err)
			return err;
	}
	if (sle64_to_cpu(a->lowest_vcn)) {
		ntfs_error(mp, "First extent of data attribute has non-zero lowest_vcn.");
		return EIO;
	}
	const s64 alloc = sle64_to_cpu(a->allocated_size);
	const s64 size = sle64_to_cpu(a->data_size);
	const s64 init = sle64_to_cpu(a->initialized_size);
	// The order 0 <= initialized <= data <= allocated is established before any of the sizes is
	// stored in the inode. The sign needs testing on init alone, since the other two are at least
	// as large.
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
	// The flag records that the file has an attribute list. ntfs_inode_sync relies on it later to
	// decide whether extent records have to be written as well.
	NInoSetAttrList(ni);
	const ATTR_RECORD *a = ctx->a;
	const u16 flags = le16_to_cpu(a->flags);
	if (flags & ATTR_COMPRESSION_MASK) {
		ntfs_error(mp, "Attribute list attribute is compressed.  Not allowed.");
		return EIO;
	}
	// The flags are judged by where the list is stored: on a non-resident list they would change
	// how its clusters must be read, so they are fatal, while a resident value is stored plainly
	// whatever they say.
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
	// init has a meaning for a non-resident list alone; a resident one is copied whole and leaves
	// it at 0.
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
	// The limit is applied while size is still 64 bits wide. After it, the narrowing to u32 and
	// the rounding below cannot lose bits.
	if (size > (s64)NTFS_MAX_ATTR_LIST_SIZE) {
		ntfs_error(mp, "Attribute list attribute is too large (0x%llx bytes, at most 0x%x).",
				(unsigned long long)size, NTFS_MAX_ATTR_LIST_SIZE);
		return EIO;
	}
	ni->attr_list_size = (u32)size;
	// The buffer is rounded up to a multiple of 1024 bytes: 1500 becomes 2048, and 1024 stays
	// 1024.
	ni->attr_list_alloc = ((u32)size + 1023) & ~1023u;
	// An empty list still gets a real buffer. A non-zero attr_list_alloc is also what tells
	// ntfs_inode_free that there is something to release.
	if (!ni->attr_list_alloc)
		ni->attr_list_alloc = 1024;
	ni->attr_list = (u8 *)OSMalloc(ni->attr_list_alloc, ntfs_malloc_tag);
	// The allocation size is set back to 0 so that ntfs_inode_free does not hand a null buffer to
	// OSFree when the failed inode is reclaimed.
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
	// The runs stay in the inode, because the list may have to be written back to its clusters.
	// They and the buffer belong to the inode from here on, so the error returns below leave both
	// to ntfs_inode_free.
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

// Fills a new base inode from its MFT record. The order of the steps is fixed:
// $STANDARD_INFORMATION gives the attributes that decide about special files, the attribute list
// can name records holding later attributes, the data step gives the flags and size that the
// AfpInfo step tests, and the Finder information decides last whether the file is a symbolic link.
// On failure the caller has to reclaim the inode, which may be partly filled.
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
	// A base inode needs a record that is in use, is not an extension of another record, and still
	// has links. A record failing one of these tests is reported as ENOENT, as there is no such
	// file.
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
	// The sequence number grows when a record is reused, so comparing it with the one in an MFT
	// reference shows whether the reference still means this file. ntfs_inode_is_parent and the
	// directory entry update both do so.
	ni->seq_no = le16_to_cpu(m->sequence_number);
	ni->link_count = le16_to_cpu(m->link_count);
	if (!ni->link_count) {
		ntfs_error(mp, "Inode had been deleted.");
		err = ENOENT;
		goto failed;
	}
	// NTFS has no permission bits of its own here, so full access is assumed and the mount's masks
	// take bits away. An fmask of 0133 gives files 0644, a dmask of 022 gives directories 0755.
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
		// The value must be resident, carry no attribute flags and reach at least to the reserved
		// field, which covers the four times and the file attributes read below. Longer values are
		// accepted and their extra fields are ignored.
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

	// With an attribute list, attributes can lie in extent records. The list is therefore loaded
	// before the data and AfpInfo steps search for theirs.
	err = ntfs_inode_read_attr_list(ni, ctx);
	if (err)
		goto failed;

	if (S_ISDIR(ni->mode)) {
		// The $I30 index inode carries the index's geometry and sizes; ntfs_inode_get copies
		// the sizes from it.
		NInoSetMstProtected(ni);
		// A directory is identified by its $I30 index instead of an unnamed data stream, so
		// ntfs_inode_read_data is not called for it and no regular or special file type can
		// replace S_IFDIR.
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
		// ntfs_inode_read_afpinfo caches Finder information for every regular file of this size or
		// returns an error, so an invalid cache at this point is a broken rule inside the driver,
		// not damage on disk.
		if (!NInoValidFinderInfo(ni))
			panic("%s(): !NInoValidFinderInfo(ni)\n", __FUNCTION__);
		// The first four bytes of the Finder information are compared with slnk and the next four
		// with rhap. Both have to match.
		if (!memcmp(ni->finder_info, "slnk", 4) && !memcmp(ni->finder_info + 4, "rhap", 4)) {
			// Flags on resident data do not matter here, as the value is stored plainly. A
			// non-resident compressed or encrypted target stays a regular file, which keeps it
			// accessible as data.
			if (NInoNonResident(ni) && (NInoCompressed(ni) || NInoEncrypted(ni))) {
				ntfs_warning(mp, "Treating %s symbolic link mft_no 0x%llx as a regular "
						"file, since reading %s symbolic links is not "
						"supported.",
						NInoCompressed(ni) ? "compressed" : "encrypted",
						(unsigned long long)ni->mft_no,
						NInoCompressed(ni) ? "compressed" : "encrypted");
			} else {
				// The whole mode is replaced, so the file mask does not apply to symbolic links:
				// they have 0777.
				ni->mode = S_IFLNK | 0777;
			}
		}
	}
	ntfs_attr_search_ctx_put(ctx);
	ntfs_mft_record_unmap(ni);
	return 0;
failed:
	// The search context points into the mapped record, so it is put before the record is
	// unmapped. Both pointers start as NULL, which lets the early failures share this exit.
	if (ctx)
		ntfs_attr_search_ctx_put(ctx);
	if (m)
		ntfs_mft_record_unmap(ni);
	if (!err)
		err = EIO;
	ntfs_error(mp, "Failed (error %d) for inode 0x%llx.  Run chkdsk.", err,
			(unsigned long long)ni->mft_no);
	// An unsupported feature or a lack of memory says nothing about the volume's condition. The
	// remaining errors mark the volume as having errors.
	if (err != ENOTSUP && err != ENOMEM)
		NVolSetErrors(vol);
	return err;
}

// Fills the backup time and the Finder information of ni from a record, or from defaults if afp is
// NULL or its header is wrong. Each of the two has its own valid flag, and a value that is already
// valid is left alone, so a change made in memory is not overwritten by a late load. The bytes are
// copied, so afp may point into a mapped page or record.
void ntfs_inode_afpinfo_cache(ntfs_inode *ni, const AFPINFO *afp, const u32 size)
{
	// The size is tested first, so the signature and version are not read from a buffer too short
	// to hold them.
	if (afp && (size < AFPINFO_SHORT_SIZE ||
			le32_to_cpu(afp->signature) != AFPINFO_SIGNATURE ||
			le32_to_cpu(afp->version) != AFPINFO_VERSION)) {
		ntfs_warning(ni->vol->mp, "AFP_AfpInfo data attribute of mft_no 0x%llx contains "
				"invalid data (wrong signature, wrong version, or wrong size), "
				"ignoring and using defaults.", (unsigned long long)ni->mft_no);
		afp = NULL;
	}
	if (!NInoValidBackupTime(ni)) {
		// Without a usable record the file counts as never backed up.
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
		// The attribute decides when it is set. When it is clear but the stored flag is set, the
		// attribute is raised and marked dirty, so that the next metadata sync writes it to
		// $STANDARD_INFORMATION. After either branch both sides agree.
		ni->finder_info[FINDER_INFO_FLAGS_OFFSET] |= FINDER_FLAG_INVISIBLE_BYTE8;
	} else if (ni->finder_info[FINDER_INFO_FLAGS_OFFSET] & FINDER_FLAG_INVISIBLE_BYTE8) {
		ni->file_attributes |= FILE_ATTR_HIDDEN;
		NInoSetDirtyFileAttributes(ni);
	}
	NInoSetValidFinderInfo(ni);
}

// Copies the dirty cached values into the record afp and clears their dirty flags; a value that is
// not dirty leaves the record's field as it was. As the flags are consumed here, the caller has to
// see that the record gets written, as ntfs_inode_afpinfo_write does by unmapping the page as
// modified.
void ntfs_inode_afpinfo_sync(AFPINFO *afp, const u32 size, ntfs_inode *ni)
{
	if (NInoTestClearDirtyBackupTime(ni))
		afp->backup_time = cpu_to_sle32(ntfs_utc2ad(ni->backup_time));
	if (!NInoTestClearDirtyFinderInfo(ni))
		return;
	// The Finder information is about to be written at its place in the record, so a buffer ending
	// before it would be overrun.
	if (size < offsetof(AFPINFO, finder_info) + sizeof(ni->finder_info))
		panic("%s(): afp_size < sizeof(ni->finder_info)!\n", __FUNCTION__);
	memcpy(afp->finder_info, ni->finder_info, sizeof(afp->finder_info));
	// A caller may have set the invisible flag in the cache alone. The hidden attribute is raised
	// here, since the flag is about to be dropped from the stored copy and would otherwise be
	// lost.
	if ((ni->finder_info[FINDER_INFO_FLAGS_OFFSET] & FINDER_FLAG_INVISIBLE_BYTE8) &&
			!(ni->file_attributes & FILE_ATTR_HIDDEN)) {
		ni->file_attributes |= FILE_ATTR_HIDDEN;
		NInoSetDirtyFileAttributes(ni);
	}
	// On disk the flag lives in the hidden attribute alone. It is removed from the stored copy,
	// while the cached Finder information keeps it for readers.
	afp->finder_info[FINDER_INFO_FLAGS_OFFSET] &= (u8)~FINDER_FLAG_INVISIBLE_BYTE8;
}

// Tells whether the stream would hold anything worth keeping as Finder information. The invisible
// flag is left out, because FILE_ATTR_HIDDEN carries it: a file that is merely invisible counts as
// unused, and ntfs_inode_afpinfo_write can delete its stream. The cache must be valid.
bool ntfs_finder_info_is_unused(ntfs_inode *ni)
{
	if (!NInoValidFinderInfo(ni))
		panic("%s(): !NInoValidFinderInfo(ni)\n", __FUNCTION__);
	// The flag is masked in a local copy, so the cached Finder information stays unchanged.
	u8 fi[sizeof(ni->finder_info)];
	memcpy(fi, ni->finder_info, sizeof(fi));
	fi[FINDER_INFO_FLAGS_OFFSET] &= (u8)~FINDER_FLAG_INVISIBLE_BYTE8;
	return !memcmp(fi, ntfs_empty_finder_info, sizeof(fi));
}

// The first-use load for inodes whose AfpInfo stream ntfs_inode_read_afpinfo left unread. It goes
// through the stream's own attribute inode and its first page, and the result ends up in the cache
// of ni. When both values are already valid there is nothing to do; on failure the cache stays
// invalid and a later call tries again.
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
		// size_lock guards the three sizes. It is a spin lock, so it is held for the copy alone.
		lck_spin_lock(&afp_ni->size_lock);
		s64 size = afp_ni->data_size;
		lck_spin_unlock(&afp_ni->size_lock);
		// A single page is mapped, so the size handed on must not reach past it, however long the
		// stream is.
		if (size > NTFS_INODE_PAGE_SIZE)
			size = NTFS_INODE_PAGE_SIZE;
		ntfs_inode_afpinfo_cache(ni, (const AFPINFO *)kaddr, (u32)size);
		// The page is released as unmodified, and before the lock and the iocount that keep the
		// stream's inode usable.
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

// Brings the on-disk AFP_AfpInfo stream into line with the cached values: it deletes the stream
// when both hold defaults, and otherwise creates, resizes or rewrites it. The caller holds the
// base inode's lock. Both dirty flags are clear on return, after an error as well, so a caller
// that wants another attempt has to set them again.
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
	// Both values must be known, first to decide whether the stream can go, then because a rebuilt
	// record takes both from the cache. The load does not replace a value that is already valid.
	if (!NInoValidBackupTime(ni) || !NInoValidFinderInfo(ni)) {
		err = ntfs_inode_afpinfo_read(ni);
		if (err) {
			ntfs_error(mp, "Failed to read AFP_AfpInfo attribute from inode mft_no 0x%llx "
					"(error %d).", (unsigned long long)ni->mft_no, err);
			goto done;
		}
	}
	// Removal needs both halves to be at their defaults: no backup time and Finder information
	// that is empty apart from the invisible flag.
	remove = ntfs_utc2ad(ni->backup_time) == AFPINFO_BACKUP_TIME_NEVER &&
		 ntfs_finder_info_is_unused(ni);
	// When the stream is to be removed, XATTR_REPLACE stops the look-up from creating one just to
	// delete it. The resulting ENOENT then means the work is already done and becomes success
	// below.
	err = ntfs_attr_inode_get_or_create(ni, AT_DATA, NTFS_SFM_AFPINFO_NAME,
			NTFS_SFM_AFPINFO_NAME_LEN, false, false, remove ? XATTR_REPLACE : 0,
			LCK_RW_TYPE_EXCLUSIVE, &afp_ni);
	if (err) {
		// The pointer is cleared so that the common exit does not unlock or release an inode that
		// was not handed out.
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
		// No one but this inode uses the stream, so it goes now, under the base inode's
		// lock that the caller holds (its vnode's inactive would need that lock).
		afp_ni->link_count = 0;
		// Deleting a stream changes the file's MFT record, so the change time moves and the
		// archive attribute is set, both through dirty flags that a later sync writes out.
		ni->last_mft_change_time = ntfs_utc_current_time();
		NInoSetDirtyTimes(ni);
		ntfs_inode_set_archive(ni);
		err = ntfs_stream_delete(ni, afp_ni, false);
		(void)vnode_put(afp_ni->vn);
		NInoClearDirtyBackupTime(ni);
		NInoClearDirtyFinderInfo(ni);
		return err;
	}
	{
		lck_spin_lock(&afp_ni->size_lock);
		s64 size = afp_ni->data_size;
		lck_spin_unlock(&afp_ni->size_lock);
		bool fresh = false;
		// The stream is brought to exactly one record in both directions. A resized stream is
		// treated as fresh, so whatever it held before is replaced by the cached values.
		if (size != (s64)sizeof(AFPINFO)) {
			err = ntfs_attr_resize(afp_ni, sizeof(AFPINFO), NULL);
			if (err) {
				ntfs_warning(mp, "Failed to set size of $DATA/AFP_AfpInfo attribute inode "
						"mft_no 0x%llx (error %d).  Cannot update AfpInfo.",
						(unsigned long long)ni->mft_no, err);
				goto done;
			}
			// The size is read again under the lock instead of being assumed, since writing a full
			// record into a stream of another size would break the mapping below.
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
			// The whole mapped page is cleared, not just the record, so that no earlier content
			// remains behind the 64 bytes.
			memset(kaddr, 0, NTFS_INODE_PAGE_SIZE);
			afp->signature = cpu_to_le32(AFPINFO_SIGNATURE);
			afp->version = cpu_to_le32(AFPINFO_VERSION);
			afp->backup_time = cpu_to_sle32(AFPINFO_BACKUP_TIME_NEVER);
			// Marking both values dirty makes ntfs_inode_afpinfo_sync write both; otherwise an
			// unchanged one would stay at the default just placed in the fresh record.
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
	// afp_ni is set here only when the stream was obtained and its exclusive lock is still held;
	// the encrypted case and failed look-ups arrive with NULL.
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
	// The count comes from the mapped record, not from the inode, because the names are checked
	// against that same record.
	const u32 nr_links = le16_to_cpu(ctx->m->link_count);
	if (!nr_links) {
		ntfs_error(mp, "Hard link count is zero.");
		return EIO;
	}
	// Every $FILE_NAME is counted, whatever its type, as the link count in the record includes
	// them all.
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
		// A name has to be marked as indexed, because a file name attribute is by definition the
		// key of an entry in its parent's index.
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
		// One name under SYSFILE_EXTEND is enough. The walk stops there, so the comparison of name
		// and link counts below is made just for files that have no such name.
		if (MREF_LE(fn->parent_directory) == SYSFILE_EXTEND) {
			*is_system = true;
			return 0;
		}
	}
	if (err != ENOENT) {
		ntfs_error(mp, "Failed to lookup filename attribute.");
		return err;
	}
	// A record with a link count of 2 and a single name is damaged: the name not found might have
	// been the one that mattered, so no answer is given.
	if (nr_names != nr_links) {
		ntfs_error(mp, "Hard link count does not match number of filename attributes.");
		return EIO;
	}
	*is_system = false;
	return 0;
}

// Finds one $FILE_NAME of the file and returns its parent reference and, if name is given, the
// name as UTF-8 in a buffer of NTFS_INODE_NAME_SIZE bytes. With have_parent, *parent_mref is also
// an input that names the wanted parent. If no link fits the wanted parent or the vnode's cached
// name, a second pass takes the first usable link, so success does not prove that the wish was
// met.
errno_t ntfs_inode_get_name_and_parent_mref(ntfs_inode *ni, bool have_parent,
		MFT_REF *parent_mref, char *name)
{
	// Names belong to the base inode; an attribute inode answers with those of its base.
	ntfs_inode *base_ni = NInoAttr(ni) ? ni->base_ni : ni;
	ntfs_volume *vol = base_ni->vol;
	mount_t mp = vol->mp;
	// The wanted parent is saved before *parent_mref is overwritten, and read only if the caller
	// says it holds one.
	const MFT_REF wanted = have_parent ? *parent_mref : 0;
	ntfschar *uname = NULL;
	size_t uname_size = 0;
	int uname_len = -1; // no name condition
	MFT_RECORD *m = NULL;
	ntfs_attr_search_ctx *ctx = NULL;
	errno_t err;
	bool mismatch;
	// With fewer than two links there is nothing to choose between, so neither the parent nor the
	// cached name is used as a condition.
	if (base_ni->link_count < 2) {
		have_parent = false;
	} else {
		if (have_parent && !name)
			panic("%s(): have_parent && !name\n", __FUNCTION__);
		// When just the parent is asked for, the name cached in the vnode selects the link through
		// which the file was last known. That matters for a file with hard links in several
		// directories.
		const char *vname = (!name && base_ni->vn) ? vnode_getname(base_ni->vn) : NULL;
		if (vname) {
			const int res = utf8_to_ntfs(vol, (const u8 *)vname, strlen(vname), &uname,
					&uname_size);
			vnode_putname(vname);
			// A cached name that cannot be converted is not fatal. The condition is dropped by
			// leaving uname_len at -1, and the search goes on without it.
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
	// Both counts are checked, because an attribute inode can be unlinked while its base file
	// still exists.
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
		// A DOS name is the short twin of a long one in the same directory, so skipping it loses
		// no parent.
		if (fn->filename_type == FILENAME_DOS)
			continue;
		// Lengths are compared first, so memcmp runs over equal lengths alone. The comparison is
		// exact, including case.
		if (uname_len >= 0 && (fn->file_name_length != uname_len ||
				memcmp(fn->file_name, uname, 2u * fn->file_name_length))) {
			mismatch = true;
			continue;
		}
		// A sequence number of 0 in the wanted reference matches a parent with any sequence
		// number; otherwise both the record number and the sequence number must agree.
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
			// A name that cannot be converted is passed over without counting as a mismatch. If
			// nothing else fits and no mismatch was seen, the search ends in ENOENT without a
			// second pass.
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
	// The second pass runs without conditions, so mismatch stays false in it and the loop back
	// happens at most once.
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
	// m was set back to NULL when the mapping failed, so the record is unmapped just when it was
	// mapped. The context, which points into it, goes first.
	if (m)
		ntfs_mft_record_unmap(base_ni);
	if (uname)
		OSFree(uname, (uint32_t)uname_size, ntfs_malloc_tag);
	return err;
}

// Releases the ancestor the walk holds: its shared lock and its iocount.
static void ntfs_inode_is_parent_release(ntfs_inode **held)
{
	// The lock is released before the iocount, since the iocount is what keeps the inode in
	// existence. Clearing the pointer makes a second call harmless, so each exit of the walk can
	// call this.
	if (*held) {
		lck_rw_unlock_shared(&(*held)->lock);
		(void)vnode_put((*held)->vn);
		*held = NULL;
	}
}

// Walks from ni up to the root and sets *is_parent if parent_ni is met on the way. ni itself is
// not compared with parent_ni. Reaching forbid_ni before that ends the walk with EINVAL. At most
// one ancestor is locked at a time, so the answer is a picture of the tree as it was passed, and
// it stays true only while the caller keeps directories from being moved.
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
	// After 1, 3, 7 and so on steps the mark moves to the ancestor just reached, as lap_len grows
	// 1, 2, 4. Once the mark lies on a cycle no longer than the current lap, the walk meets it
	// again.
	u32 steps = 0, lap = 0, lap_len = 1;
	*is_parent = false;
	for (;;) {
		if (cur->mft_no == SYSFILE_ROOT)
			break;
		if (cur == forbid_ni) {
			err = EINVAL;
			break;
		}
		// The parent known to the kernel is preferred, as it needs no disk access. Otherwise the
		// parent is looked up through the file's $FILE_NAME.
		vnode_t pvn = cur->vn ? vnode_getparent(cur->vn) : NULL;
		ntfs_inode *pni;
		if (pvn) {
			// vnode_getparent returned the parent with an iocount, so the child can be let go
			// first. Unlocking it before the parent is locked means that no two ancestors are
			// locked at once.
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
			// The number is copied because cur may be the held ancestor, which can disappear once
			// it is released. After that cur is used merely as a pointer to compare.
			const u64 cur_no = cur->mft_no;
			ntfs_inode_is_parent_release(&held);
			// A record that names itself as parent is caught before ntfs_inode_get looks it up.
			// The root is such a directory, but the walk has already stopped there.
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
			// A different sequence number means the directory's record was reused after the
			// reference was written. A reference with sequence number 0 skips this test.
			if (MSEQNO(mref) && MSEQNO(mref) != pni->seq_no) {
				ntfs_error(mp, "Parent mft_no 0x%llx has been deleted.  Returning ENOENT.",
						(unsigned long long)pni->mft_no);
				err = ENOENT;
				break;
			}
		}
		// This test comes before the loop test and before the root test of the next round, so the
		// root itself is recognised when it is the parent asked about.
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
		// The new current inode is the one in held, whose lock and iocount keep it in place for
		// the next round.
		cur = pni;
	}
	ntfs_inode_is_parent_release(&held);
	return err;
}

// =============================================================================================
// Getting inodes through the cache and giving them vnodes; attribute, index, raw and extent
// inodes; reclaim, free and metadata write-back.

// The panic text of a lock argument other than 0, shared or exclusive.
static void ntfs_inode_lock_as_asked(ntfs_inode *ni, const lck_rw_type_t lock, const char *fn)
{
	// With lock 0 nothing is taken. That is allowed for an inode already set up, but not for a new
	// one, which the caller is about to fill and must hold while it does.
	if (lock == LCK_RW_TYPE_SHARED)
		lck_rw_lock_shared(&ni->lock);
	else if (lock == LCK_RW_TYPE_EXCLUSIVE)
		lck_rw_lock_exclusive(&ni->lock);
	else if (lock)
		panic("%s(): lock is 0x%x which is invalid!\n", fn, lock);
	else if (NInoAlloc(ni))
		panic("%s(): !lock but NInoAlloc(ni)\n", fn);
}

// The counterpart of ntfs_inode_lock_as_asked: it must be given the mode actually held, which can
// differ from the one first asked for. With 0 it does nothing.
static void ntfs_inode_unlock_as_taken(ntfs_inode *ni, const lck_rw_type_t lock)
{
	if (lock == LCK_RW_TYPE_SHARED)
		lck_rw_unlock_shared(&ni->lock);
	else if (lock == LCK_RW_TYPE_EXCLUSIVE)
		lck_rw_unlock_exclusive(&ni->lock);
}

// Drops what a look-up handed back for an inode that is not used after all: the iocount on its
// vnode, or, for an inode without one, the inode itself.
static void ntfs_inode_put_or_reclaim(ntfs_inode *ni)
{
	// An inode with a vnode is taken down through the vnode's reclaim once its references are
	// gone. Without one nobody else would do it, so it is reclaimed directly.
	if (ni->vn)
		(void)vnode_put(ni->vn);
	else
		(void)ntfs_inode_reclaim(ni);
}

enum vtype ntfs_inode_get_vtype(ntfs_inode *ni)
{
	// Attribute and index inodes keep just the low 12 mode bits of their base, so their mode holds
	// no file type. They are presented as regular files, even those of a directory.
	if (NInoAttr(ni))
		return VREG;
	return IFTOVT(ni->mode);
}

// Creates the vnode for an inode that has been read. The mode, the sizes and rdev must already be
// set, as the vnode's type, size and device come from them. On failure ni->vn is NULL, so
// ntfs_inode_reclaim sees an inode without a vnode.
errno_t ntfs_inode_add_vnode_attr(ntfs_inode *ni, bool is_system, vnode_t dvp,
		struct componentname *cnp, bool no_parent)
{
	ntfs_volume *vol = ni->vol;
	struct vnode_fsparam vn_fsp = {};
	const enum vtype vtype = ntfs_inode_get_vtype(ni);
	u32 flags = VNFS_ADDFSREF;
	errno_t err;

	if (no_parent)
		dvp = NULL;
	vn_fsp.vnfs_mp = vol->mp;
	vn_fsp.vnfs_vtype = vtype;
	vn_fsp.vnfs_str = NTFS_FS_NAME;
	vn_fsp.vnfs_dvp = dvp;
	vn_fsp.vnfs_fsnode = ni;
	vn_fsp.vnfs_vops = ntfs_vnodeop_p;
	// The root's attribute and index inodes share its MFT number, so the number alone would mark
	// several vnodes as the root.
	vn_fsp.vnfs_markroot = ni->mft_no == SYSFILE_ROOT && !NInoAttr(ni);
	vn_fsp.vnfs_marksystem = is_system;
	vn_fsp.vnfs_rdev = (dev_t)ni->rdev;
	if (vtype == VREG || vtype == VDIR || vtype == VLNK) {
		lck_spin_lock(&ni->size_lock);
		vn_fsp.vnfs_filesize = ni->data_size;
		lck_spin_unlock(&ni->size_lock);
	}
	vn_fsp.vnfs_cnp = cnp;
	// The name enters the kernel's name cache only if there is a parent, a name and a request for
	// it. Otherwise the kernel is told not to cache the new vnode.
	if (!dvp || !cnp || !(cnp->cn_flags & MAKEENTRY))
		flags |= VNFS_NOCACHE;
	vn_fsp.vnfs_flags = flags;
	err = vnode_create(VNCREATE_FLAVOR, VCREATESIZE, &vn_fsp, &ni->vn);
	// The creation entered the name itself; the caller must not enter it again.
	if (cnp)
		cnp->cn_flags &= ~MAKEENTRY;
	if (err) {
		ni->vn = NULL;
		return err;
	}
	(void)vnode_settag(ni->vn, VT_OTHER);
	return 0;
}

// Brings the identity the kernel keeps for a cached base inode's vnode up to date with the
// look-up that found it, and enters the name when the look-up asks for it.
static void ntfs_inode_update_identity(ntfs_inode *ni, vnode_t dvp, struct componentname *cnp)
{
	vnode_t vn = ni->vn;
	// Both calls take a reference, one on the parent vnode and one on the name string. Both are
	// given back below, whichever way the function goes.
	vnode_t parent = vnode_getparent(vn);
	const char *name = vnode_getname(vn);

	// A file with one link, a parent and a name keeps its identity. A file with several links can
	// have been reached by another name this time, and an identity with gaps is filled in.
	if (ni->link_count > 1 || !parent || !name) {
		int flags = 0;

		if (dvp && dvp != parent)
			flags |= VNODE_UPDATE_PARENT;
		// The lengths are compared before the bytes, as cn_nameptr is used with its own length and
		// not as a terminated string.
		if (cnp && (!name || strlen(name) != (size_t)cnp->cn_namelen ||
				bcmp(name, cnp->cn_nameptr, (size_t)cnp->cn_namelen)))
			flags |= VNODE_UPDATE_NAME;
		if (flags)
			vnode_update_identity(vn, dvp, cnp ? cnp->cn_nameptr : NULL,
					cnp ? cnp->cn_namelen : 0, cnp ? cnp->cn_hash : 0, flags);
	}
	if (name)
		vnode_putname(name);
	// Without a directory from the caller, the parent the vnode already had serves as the
	// directory for the cache entry.
	if (!dvp)
		dvp = parent;
	if (cnp && (cnp->cn_flags & MAKEENTRY)) {
		if (dvp)
			cache_enter(dvp, vn, cnp);
		// The request is marked as done even if there was no directory to enter the name under, so
		// the caller does not enter it again.
		cnp->cn_flags &= ~MAKEENTRY;
	}
	if (parent)
		(void)vnode_put(parent);
}

// Returns the base inode mft_no with the asked lock held and an iocount on its vnode. A new inode
// is read, given a vnode and, if it is a directory, its index sizes, before others may use it. dvp
// and cnp may be NULL; they serve just the vnode's identity and name cache entry. An unlinked
// inode gives ENOENT, and one being reclaimed is waited out by looking it up again.
errno_t ntfs_inode_get(ntfs_volume *vol, u64 mft_no, bool is_system, lck_rw_type_t lock,
		ntfs_inode **nni, vnode_t dvp, struct componentname *cnp)
{
	// A base inode has no name, type or raw mark in its key. The same number with a type belongs
	// to an attribute or index inode.
	const ntfs_inode_key key = {mft_no, NULL, 0, 0, 0};
	ntfs_inode *ni;
	errno_t err;

	*nni = NULL;
retry:
	err = ntfs_inode_hash_get_kind(vol, &key, NTFS_INODE_BASE, NULL, &ni);
	if (err == EIO) {
		// The record is cached as an extent record of some base inode: either the caller's
		// number came from damaged metadata or two files claim the record. The extent inode
		// stays as its base needs it.
		ntfs_error(vol->mp, "mft_no 0x%llx is in use as an extent record, not as a base "
				"inode.  Run chkdsk.", (unsigned long long)mft_no);
		NVolSetErrors(vol);
		return EIO;
	}
	if (err)
		return err;
	ntfs_inode_lock_as_asked(ni, lock, __FUNCTION__);
	if (NInoAlloc(ni)) {
		err = ntfs_inode_read(ni);
		if (!err)
			err = ntfs_inode_add_vnode_attr(ni, is_system, dvp, cnp, false);
		if (err) {
			// The lock is part of the inode, and the reclaim frees the inode, so it has to be
			// released first.
			ntfs_inode_unlock_as_taken(ni, lock);
			(void)ntfs_inode_reclaim(ni);
			return err;
		}
		if (S_ISDIR(ni->mode)) {
			ntfs_inode *idx_ni;
			s64 allocated_size, data_size, initialized_size;

			// The vnode has to exist by now: the index inode's vnode takes it as its parent, and
			// ntfs_index_inode_get panics without it.
			err = ntfs_index_inode_get(ni, I30, I30_LEN, is_system, &idx_ni);
			if (err) {
				vnode_t vn = ni->vn;

				ntfs_error(vol->mp, "Failed to get index inode.");
				// The vnode's reclaim takes the inode out of the cache.
				(void)vnode_recycle(vn);
				// The lock goes before the last iocount, because dropping that lets the recycled
				// vnode be reclaimed and the inode with it. vn was copied out so that the inode is
				// not touched afterwards.
				ntfs_inode_unlock_as_taken(ni, lock);
				(void)vnode_put(vn);
				return err;
			}
			lck_spin_lock(&idx_ni->size_lock);
			// The sizes pass through local variables, so the two spin locks are held one after the
			// other and not nested.
			allocated_size = idx_ni->allocated_size;
			data_size = idx_ni->data_size;
			initialized_size = idx_ni->initialized_size;
			lck_spin_unlock(&idx_ni->size_lock);
			lck_spin_lock(&ni->size_lock);
			ni->allocated_size = allocated_size;
			ni->data_size = data_size;
			ni->initialized_size = initialized_size;
			lck_spin_unlock(&ni->size_lock);
			(void)vnode_put(idx_ni->vn);
		}
		// The inode stops being new only here, after its contents, its vnode and, for a directory,
		// its sizes are in place.
		ntfs_inode_unlock_alloc(ni);
		*nni = ni;
		return 0;
	}
	// The last link is gone but the inode is still in use somewhere. For a look-up by number the
	// file no longer exists.
	if (!ni->link_count) {
		ntfs_inode_unlock_as_taken(ni, lock);
		ntfs_inode_put_or_reclaim(ni);
		return ENOENT;
	}
	if (NInoDeleted(ni)) {
		ntfs_inode_unlock_as_taken(ni, lock);
		if (ni->vn) {
			// Names still cached for the old vnode would keep leading to a dying inode, so they
			// are purged before the look-up is repeated.
			cache_purge(ni->vn);
			(void)vnode_put(ni->vn);
		} else
			(void)ntfs_inode_reclaim(ni);
		goto retry;
	}
	if (ni->vn) {
		if (is_system && !vnode_issystem(ni->vn))
			panic("%s(): mft_no 0x%llx, is_system is TRUE but vnode exists and is not "
					"marked VSYSTEM\n", __FUNCTION__, (unsigned long long)mft_no);
		// The inode may have been reached by another name or directory than before, so the
		// kernel's record of it is refreshed with what this look-up knows.
		ntfs_inode_update_identity(ni, dvp, cnp);
	}
	*nni = ni;
	return 0;
}

// ---------------------------------------------------------------------------------------------
// Attribute, index, raw and extent inodes.

static void ntfs_attr_inode_check_base(const ntfs_inode *base_ni, const char *fn)
{
	// The vnode of an attribute or index inode is created with the base's vnode as its parent, so
	// the base must have one.
	if (!base_ni->vn)
		panic("%s() called with a base inode that does not have a vnode attached.\n", fn);
}

// Whether the resident value of a, in the mapped record m of vol, lies inside a and a inside
// the record.
static bool ntfs_resident_value_is_sane(const ntfs_volume *vol, const MFT_RECORD *m,
		const ATTR_RECORD *a)
{
	const u8 *rec_end = (const u8 *)m + vol->mft_record_size;
	const u8 *a_end = (const u8 *)a + le32_to_cpu(a->length);
	const u8 *val = (const u8 *)a + le16_to_cpu(a->value_offset);

	// The last test catches an end address that wrapped around because of a huge length. Without
	// it such an end could appear to lie inside the record.
	if ((const u8 *)a < (const u8 *)m || a_end > rec_end || a_end < (const u8 *)a)
		return false;
	// The remaining space is computed from the value's start, so value_offset and value_length are
	// judged together: with length 0x60 and offset 0x20 at most 0x40 bytes of value are accepted.
	return val >= (const u8 *)a && val <= a_end &&
			(u64)le32_to_cpu(a->value_length) <= (u64)(a_end - val);
}

// The size order every attribute keeps: 0 <= initialized <= data <= allocated.
static bool ntfs_sizes_are_ordered(const s64 allocated_size, const s64 data_size,
		const s64 initialized_size)
{
	return initialized_size >= 0 && initialized_size <= data_size &&
			data_size <= allocated_size;
}

// Adds ni (an attribute or index inode) to base_ni's attr_nis. EDEADLK when base_ni is being
// reclaimed (its reclaim has emptied, or is emptying, the array), ENOMEM.
static errno_t ntfs_attr_inode_attach(ntfs_inode *base_ni, ntfs_inode *ni)
{
	lck_mtx_lock(&base_ni->attr_nis_lock);
	if (NInoDeleted(base_ni)) {
		lck_mtx_unlock(&base_ni->attr_nis_lock);
		return EDEADLK;
	}
	// attr_nis_alloc counts bytes, not entries. The array grows by 32 bytes, which is four 8-byte
	// pointers: the first inode allocates 32 bytes, the fifth needs 40 and brings it to 64.
	if (base_ni->attr_nis_alloc < (u32)(base_ni->nr_attr_nis + 1) * sizeof(ntfs_inode *)) {
		const u32 new_alloc = base_ni->attr_nis_alloc + 32;
		ntfs_inode **tmp = (ntfs_inode **)OSMalloc(new_alloc, ntfs_malloc_tag);

		if (!tmp) {
			lck_mtx_unlock(&base_ni->attr_nis_lock);
			ntfs_error(ni->vol->mp, "Failed to allocated internal buffer.");
			return ENOMEM;
		}
		if (base_ni->attr_nis_alloc) {
			memcpy(tmp, base_ni->attr_nis, base_ni->attr_nis_alloc);
			OSFree(base_ni->attr_nis, base_ni->attr_nis_alloc, ntfs_malloc_tag);
		}
		base_ni->attr_nis_alloc = new_alloc;
		base_ni->attr_nis = tmp;
	}
	base_ni->attr_nis[base_ni->nr_attr_nis++] = ni;
	// An nr_extents of -1 marks an inode that hangs on a base inode through base_ni.
	// ntfs_inode_free tests for it to know that ni has to leave the array again, under the lock
	// remembered here.
	ni->nr_extents = -1;
	ni->base_ni = base_ni;
	ni->base_attr_nis_lock = &base_ni->attr_nis_lock;
	lck_mtx_unlock(&base_ni->attr_nis_lock);
	return 0;
}

// The common tail of a failed attribute inode read.
static errno_t ntfs_attr_inode_read_failed(ntfs_inode *ni, errno_t err)
{
	ntfs_volume *vol = ni->vol;

	if (!err)
		err = EIO;
	// A missing attribute, or one that exists when the caller asked to create it, is an
	// answer, not damage.
	if (err != ENOENT && err != EEXIST) {
		ntfs_error(vol->mp, "Failed (error %d) for attribute inode 0x%llx, attribute type "
				"0x%x, name_len 0x%x.  Run chkdsk.", err,
				(unsigned long long)ni->mft_no, ni->type, ni->name_len);
		if (err != ENOTSUP && err != ENOMEM)
			NVolSetErrors(vol);
	}
	return err;
}

// Fills a new attribute inode and attaches it to its base. A raw inode is a copy of the base's
// flags and sizes and reads no record. Otherwise the attribute is looked up, created if options
// allow it, validated and measured. XATTR_REPLACE demands an existing attribute (ENOENT),
// XATTR_CREATE demands that there is none (EEXIST). Attaching comes last, so an inode that could
// not be read is not in the base's array.
errno_t ntfs_attr_inode_read_or_create(ntfs_inode *base_ni, ntfs_inode *ni, int options)
{
	ntfs_volume *vol = ni->vol;
	MFT_RECORD *m;
	ntfs_attr_search_ctx *ctx;
	ATTR_RECORD *a;
	s64 allocated_size, data_size, initialized_size;
	u16 flags;
	errno_t err;
	bool created = false;

	if (!NInoAttr(ni))
		panic("%s(): !NInoAttr(ni)\n", __FUNCTION__);
	// Owner, sequence number and permissions follow the base file. The stream has one link of its
	// own, which is set to 0 when the stream alone is to be removed.
	ni->seq_no = base_ni->seq_no;
	ni->uid = base_ni->uid;
	ni->gid = base_ni->gid;
	ni->link_count = 1;
	ni->mode = base_ni->mode & 0xFFF;
	if (NInoRaw(ni)) {
		// The raw view covers the whole allocation of the stream as stored.
		if (NInoCompressed(base_ni))
			NInoSetCompressed(ni);
		if (NInoSparse(base_ni))
			NInoSetSparse(ni);
		if (NInoEncrypted(base_ni))
			NInoSetEncrypted(ni);
		if (NInoNonResident(base_ni))
			NInoSetNonResident(ni);
		lck_spin_lock(&base_ni->size_lock);
		if (NInoCompressed(base_ni) || NInoSparse(base_ni)) {
			ni->compression_block_clusters = base_ni->compression_block_clusters;
			ni->compression_block_size = base_ni->compression_block_size;
			ni->compression_block_size_shift = base_ni->compression_block_size_shift;
			ni->compressed_size = base_ni->compressed_size;
		}
		// A symbolic link keeps its real sizes. For the others all three become the allocated
		// size: a stream with 5000 bytes of data in 8192 allocated bytes shows 8192 bytes in its
		// raw view.
		if (S_ISLNK(base_ni->mode)) {
			allocated_size = base_ni->allocated_size;
			data_size = base_ni->data_size;
			initialized_size = base_ni->initialized_size;
		} else
			allocated_size = data_size = initialized_size = base_ni->allocated_size;
		lck_spin_unlock(&base_ni->size_lock);
		lck_spin_lock(&ni->size_lock);
		ni->allocated_size = allocated_size;
		ni->data_size = data_size;
		ni->initialized_size = initialized_size;
		lck_spin_unlock(&ni->size_lock);
		// The raw view of a named stream is opened on that stream's inode, but attr_nis exists for
		// the real base inode. The raw inode is therefore attached one level up, next to the
		// stream itself.
		if (NInoAttr(base_ni)) {
			if (base_ni->nr_extents != -1)
				panic("%s(): Called for non-raw attribute inode which does not have a "
						"base inode.", __FUNCTION__);
			base_ni = base_ni->base_ni;
		}
		return ntfs_attr_inode_attach(base_ni, ni);
	}
	err = ntfs_mft_record_map(base_ni, &m);
	if (err) {
		ntfs_error(vol->mp, "Failed to map base mft record.");
		return ntfs_attr_inode_read_failed(ni, err);
	}
	ctx = ntfs_attr_search_ctx_get(base_ni, m);
	if (!ctx) {
		ntfs_error(vol->mp, "Failed to get attribute search context.");
		ntfs_mft_record_unmap(base_ni);
		return ntfs_attr_inode_read_failed(ni, ENOMEM);
	}
	err = ntfs_attr_lookup(ni->type, ni->name, ni->name_len, 0, NULL, 0, ctx);
	if (err) {
		if (err != ENOENT) {
			ntfs_error(vol->mp, "Failed to lookup attribute (error %d).", err);
			goto failed;
		}
		// err is still ENOENT here, which the failure exit passes on without reporting damage.
		if (options & XATTR_REPLACE)
			goto failed;
		// The function returns an error code, so a non-zero result means this type may not be
		// resident.
		if (ntfs_attr_can_be_resident(vol, ni->type)) {
			ntfs_warning(vol->mp, "Attribute type 0x%x cannot be resident.  Cannot create "
					"non-resident attributes yet.", ni->type);
			err = ENOTSUP;
			goto failed;
		}
		// A missing attribute is created empty and resident where the search stopped.
		err = ntfs_resident_attr_record_insert(base_ni, ctx, ni->type, ni->name,
				(u8)ni->name_len, NULL, 0);
		if (err) {
			ntfs_error(vol->mp, "Failed to add resident attribute to mft_no 0x%llx (error "
					"%d).", (unsigned long long)base_ni->mft_no, err);
			goto failed;
		}
		// The changed record is that of ctx->ni, which need not be the base's own, so the mark
		// goes there. The file's change time and archive attribute belong to the base inode.
		NInoSetMrecNeedsDirtying(ctx->ni);
		base_ni->last_mft_change_time = ntfs_utc_current_time();
		NInoSetDirtyTimes(base_ni);
		ntfs_inode_set_archive(base_ni);
		created = true;
	}
	a = ctx->a;
	// The name is compared by address: callers have to pass the NTFS_SFM_RESOURCEFORK_NAME
	// constant itself for a stream to be treated as the resource fork.
	if (ni->type == AT_DATA && ni->name == NTFS_SFM_RESOURCEFORK_NAME &&
			!(a->non_resident ? sle64_to_cpu(a->data_size) :
					(s64)le32_to_cpu(a->value_length))) {
		// An empty resource fork counts as absent.
		if (options & XATTR_REPLACE) {
			err = ENOENT;
			goto failed;
		}
	} else if ((options & XATTR_CREATE) && !created) {
		// A stream this very call has created must not be refused as already existing, hence the
		// test of created.
		err = EEXIST;
		goto failed;
	}
	flags = le16_to_cpu(a->flags);
	// Compression is accepted for $DATA alone, on a volume with compression enabled and with the
	// one known method. The flag is set on the inode first, as the tests below for protected and
	// encrypted attributes read it from there.
	if (flags & ATTR_COMPRESSION_MASK) {
		NInoSetCompressed(ni);
		if (ni->type != AT_DATA) {
			ntfs_error(vol->mp, "Found compressed non-data attribute.  Please report you "
					"saw this message to %s.", ntfs_dev_email);
			err = EIO;
			goto failed;
		}
		if (!NVolCompressionEnabled(vol)) {
			ntfs_error(vol->mp, "Found compressed data but compression is disabled on "
					"this volume and/or mount.");
			err = EIO;
			goto failed;
		}
		if ((flags & ATTR_COMPRESSION_MASK) != ATTR_IS_COMPRESSED) {
			ntfs_error(vol->mp, "Found unknown compression method or corrupt file.");
			err = EIO;
			goto failed;
		}
	}
	if (flags & ATTR_IS_SPARSE)
		NInoSetSparse(ni);
	// Multi-sector protected blocks carry fixups that are applied to blocks as they lie on disk,
	// so such an attribute must be stored plainly. For the same reason it may not be encrypted or
	// resident, which is tested further down.
	if (NInoMstProtected(ni) && (NInoCompressed(ni) || NInoSparse(ni))) {
		ntfs_error(vol->mp, "Found mst protected attribute but the attribute is %s.  Please "
				"report you saw this message to %s.",
				NInoCompressed(ni) ? "compressed" : "sparse", ntfs_dev_email);
		err = EIO;
		goto failed;
	}
	if (flags & ATTR_IS_ENCRYPTED) {
		if (ni->type != AT_DATA) {
			ntfs_error(vol->mp, "Found encrypted non-data attribute.  Please report you "
					"saw this message to %s.", ntfs_dev_email);
			err = EIO;
			goto failed;
		}
		if (NInoMstProtected(ni)) {
			ntfs_error(vol->mp, "Found mst protected attribute but the attribute is "
					"encrypted.  Please report you saw this message to %s.",
					ntfs_dev_email);
			err = EIO;
			goto failed;
		}
		if (NInoCompressed(ni)) {
			ntfs_error(vol->mp, "Found encrypted and compressed data.");
			err = EIO;
			goto failed;
		}
		NInoSetEncrypted(ni);
	}
	if (!a->non_resident) {
		// The name has to lie before the value in the record; one starting at or behind the value
		// would overlap it or the padding.
		if (a->name_length && le16_to_cpu(a->name_offset) >= le16_to_cpu(a->value_offset)) {
			ntfs_error(vol->mp, "Attribute name is placed after the attribute value.");
			err = EIO;
			goto failed;
		}
		if (NInoMstProtected(ni)) {
			ntfs_error(vol->mp, "Found mst protected attribute but the attribute is "
					"resident.  Please report you saw this message to %s.",
					ntfs_dev_email);
			err = EIO;
			goto failed;
		}
		if (!ntfs_resident_value_is_sane(vol, ctx->m, a)) {
			ntfs_error(vol->mp, "Resident attribute is corrupt.");
			err = EIO;
			goto failed;
		}
		// The space from the value's start to the end of the record counts as allocated, padding
		// included: length 0x48 and offset 0x18 give 0x30.
		allocated_size = (s64)le32_to_cpu(a->length) - le16_to_cpu(a->value_offset);
		data_size = initialized_size = le32_to_cpu(a->value_length);
	} else {
		NInoSetNonResident(ni);
		if (a->name_length && le16_to_cpu(a->name_offset) >=
				le16_to_cpu(a->mapping_pairs_offset)) {
			ntfs_error(vol->mp, "Attribute name is placed after the mapping pairs array.");
			err = EIO;
			goto failed;
		}
		if (NInoCompressed(ni) || NInoSparse(ni)) {
			err = ntfs_attr_compression_geometry(ni, a);
			if (err)
				goto failed;
		}
		// The sizes are valid only in the record of the first extent, which starts at VCN 0.
		if (a->lowest_vcn) {
			ntfs_error(vol->mp, "First extent of attribute has non-zero lowest_vcn.");
			err = EIO;
			goto failed;
		}
		allocated_size = sle64_to_cpu(a->allocated_size);
		data_size = sle64_to_cpu(a->data_size);
		initialized_size = sle64_to_cpu(a->initialized_size);
		// Every later size computation relies on this order.
		if (!ntfs_sizes_are_ordered(allocated_size, data_size, initialized_size)) {
			ntfs_error(vol->mp, "Invalid sizes for mft_no 0x%llx initialized_size 0x%llx "
					"data_size 0x%llx allocated_size 0x%llx.",
					(unsigned long long)ni->mft_no,
					(unsigned long long)initialized_size,
					(unsigned long long)data_size,
					(unsigned long long)allocated_size);
			err = EIO;
			goto failed;
		}
	}
	lck_spin_lock(&ni->size_lock);
	ni->allocated_size = allocated_size;
	ni->data_size = data_size;
	ni->initialized_size = initialized_size;
	lck_spin_unlock(&ni->size_lock);
	// The record is released before the inode is attached, so the attach lock is not taken while
	// an MFT record is mapped.
	ntfs_attr_search_ctx_put(ctx);
	ntfs_mft_record_unmap(base_ni);
	return ntfs_attr_inode_attach(base_ni, ni);
// This exit is reached only while both the context and the record are held; the two earlier
// failures return directly.
failed:
	ntfs_attr_search_ctx_put(ctx);
	ntfs_mft_record_unmap(base_ni);
	return ntfs_attr_inode_read_failed(ni, err);
}

// Looks in the inode cache alone and creates or reads nothing: ENOENT means the stream is not in
// memory, not that it is absent on disk. Index inodes have their own way in, ntfs_index_inode_get.
errno_t ntfs_attr_inode_lookup(ntfs_inode *base_ni, ATTR_TYPE type, ntfschar *name, u32 name_len,
		bool raw, ntfs_inode **nni)
{
	const ntfs_inode_key key = {base_ni->mft_no, name, name_len, type, raw};
	ntfs_inode *ni;

	ntfs_attr_inode_check_base(base_ni, __FUNCTION__);
	if (type == AT_INDEX_ALLOCATION)
		panic("%s() called for an index.\n", __FUNCTION__);
	ni = ntfs_inode_hash_lookup(base_ni->vol, &key);
	if (!ni)
		return ENOENT;
	*nni = ni;
	return 0;
}

// Returns the inode of one attribute of base_ni with the asked lock and an iocount. A new inode is
// read or created by ntfs_attr_inode_read_or_create. A cached one may be live, being reclaimed, or
// unlinked but still open; the last kind can be linked again as an empty stream, which needs the
// exclusive lock. A caller that asked for the shared lock gets it back as shared in each case.
errno_t ntfs_attr_inode_get_or_create(ntfs_inode *base_ni, ATTR_TYPE type, ntfschar *name,
		u32 name_len, bool is_system, bool raw, int options, lck_rw_type_t lock,
		ntfs_inode **nni)
{
	ntfs_volume *vol = base_ni->vol;
	const ntfs_inode_key key = {base_ni->mft_no, name, name_len, type, raw};
	ntfs_inode *ni;
	// held is the mode in force at the moment, which each exit has to release. upgraded remembers
	// that a shared request was turned into an exclusive one and must be turned back before
	// returning.
	lck_rw_type_t held;
	bool upgraded = false;
	errno_t err;

	ntfs_attr_inode_check_base(base_ni, __FUNCTION__);
	if (type == AT_INDEX_ALLOCATION)
		panic("%s() called for an index.\n", __FUNCTION__);
	*nni = NULL;
retry:
	ni = ntfs_inode_hash_get(vol, &key);
	if (!ni)
		return ENOMEM;
	// After an upgrade and a retry the exclusive lock is taken at once, since the new look-up may
	// again find an unlinked stream.
	if (lock == LCK_RW_TYPE_SHARED && upgraded) {
		lck_rw_lock_exclusive(&ni->lock);
		held = LCK_RW_TYPE_EXCLUSIVE;
	} else {
		ntfs_inode_lock_as_asked(ni, lock, __FUNCTION__);
		held = lock;
	}
	if (NInoAlloc(ni)) {
		// A new inode needs no re-linking, so the lock can go back to shared at once, as the
		// caller asked.
		if (upgraded) {
			lck_rw_lock_exclusive_to_shared(&ni->lock);
			held = LCK_RW_TYPE_SHARED;
		}
		err = ntfs_attr_inode_read_or_create(base_ni, ni, options);
		// The resource fork's vnode has no parent.
		if (!err)
			err = ntfs_inode_add_vnode_attr(ni, is_system, base_ni->vn, NULL,
					name == NTFS_SFM_RESOURCEFORK_NAME);
		if (err) {
			ntfs_inode_unlock_as_taken(ni, held);
			(void)ntfs_inode_reclaim(ni);
			return err;
		}
		ntfs_inode_unlock_alloc(ni);
		*nni = ni;
		return 0;
	}
	if (NInoDeleted(ni) || !ni->link_count) {
		if (NInoDeleted(ni) && ni->vn)
			cache_purge(ni->vn);
		// The stream is on its way out, so for a caller that wants an existing one it does not
		// exist.
		if (options & XATTR_REPLACE) {
			err = ENOENT;
			goto err;
		}
		// The state is tested anew in each round, because the lock may have been dropped during
		// the upgrade. Starting from a shared lock, the first round upgrades. The next finds the
		// inode reclaimed and leaves the loop, finds it linked again by someone else and goes to
		// existing, or links it itself.
		while (!NInoDeleted(ni)) {
			if (held == LCK_RW_TYPE_SHARED) {
				upgraded = true;
				// A failed upgrade has dropped the shared hold: take the lock
				// exclusive and test the state again.
				if (!lck_rw_lock_shared_to_exclusive(&ni->lock))
					lck_rw_lock_exclusive(&ni->lock);
				held = LCK_RW_TYPE_EXCLUSIVE;
				continue;
			}
			if (held != LCK_RW_TYPE_EXCLUSIVE) {
				// Without the lock an unlinked stream cannot be re-linked.
				err = ENOENT;
				goto err;
			}
			if (ni->link_count)
				goto existing;
			// A stream marked for removal comes back empty, as if created now.
			ni->link_count = 1;
			// The old contents belonged to the removed stream, so they are cut off before the
			// stream is handed out again.
			err = ntfs_attr_resize(ni, 0, NULL);
			if (err) {
				ntfs_error(vol->mp, "Failed to truncate re-linked attribute in mft_no "
						"0x%llx (error %d).", (unsigned long long)ni->mft_no,
						err);
				goto err;
			}
			goto created;
		}
		// Reached for an inode that is being reclaimed. It is let go, and the next look-up can
		// find or create a new one under the same key.
		ntfs_inode_unlock_as_taken(ni, held);
		ntfs_inode_put_or_reclaim(ni);
		goto retry;
	}
existing:
	if (type == AT_DATA && name == NTFS_SFM_RESOURCEFORK_NAME) {
		s64 size;

		// For a stream with a vnode the kernel's file size is taken; the inode's own size serves
		// when there is none.
		if (ni->vn)
			size = ubc_getsize(ni->vn);
		else {
			lck_spin_lock(&ni->size_lock);
			size = ni->data_size;
			lck_spin_unlock(&ni->size_lock);
		}
		// An empty resource fork counts as absent.
		if (!size && (options & XATTR_REPLACE)) {
			err = ENOENT;
			goto err;
		}
	} else if (options & XATTR_CREATE) {
		err = EEXIST;
		goto err;
	}
created:
	// The resource fork's vnode keeps having no parent.
	if (ni->vn && name != NTFS_SFM_RESOURCEFORK_NAME) {
		vnode_t parent = vnode_getparent(ni->vn);

		// A stream's parent vnode can change while the stream stays cached, so the link to the
		// base's vnode is restored if it differs.
		if (parent != base_ni->vn)
			vnode_update_identity(ni->vn, base_ni->vn, NULL, 0, 0, VNODE_UPDATE_PARENT);
		if (parent)
			(void)vnode_put(parent);
	}
	if (upgraded) {
		// The exclusive lock is lowered without being released, so nobody can unlink the stream
		// between the work above and the return.
		lck_rw_lock_exclusive_to_shared(&ni->lock);
		held = LCK_RW_TYPE_SHARED;
	}
	*nni = ni;
	return 0;
err:
	ntfs_inode_unlock_as_taken(ni, held);
	ntfs_inode_put_or_reclaim(ni);
	return err;
}

errno_t ntfs_raw_inode_get(ntfs_inode *ni, lck_rw_type_t lock, ntfs_inode **nni)
{
	if (NInoRaw(ni))
		panic("%s(): Function called for raw inode.\n", __FUNCTION__);
	// A raw view shows what is already there. XATTR_REPLACE therefore makes an unlinked raw inode
	// answer ENOENT instead of being linked again and truncated.
	return ntfs_attr_inode_get_or_create(ni, ni->type, ni->name, ni->name_len, false, true,
			XATTR_REPLACE, lock, nni);
}

// Index blocks are read a page at a time, so none may be larger than a page.
constexpr u32 NTFS_INDEX_MAX_BLOCK_SIZE = 4096;

// The common tail of a failed index inode read: every error is reported.
static errno_t ntfs_index_inode_read_failed(ntfs_inode *idx_ni, errno_t err)
{
	ntfs_volume *vol = idx_ni->vol;

	if (!err)
		err = EIO;
	ntfs_error(vol->mp, "Failed (error %d) for index inode 0x%llx, index name_len 0x%x.  Run "
			"chkdsk.", err, (unsigned long long)idx_ni->mft_no, idx_ni->name_len);
	if (err != ENOTSUP && err != ENOMEM)
		NVolSetErrors(vol);
	return err;
}

// Fills a new index inode from up to three attributes of the same name. $INDEX_ROOT must exist and
// gives the collation rule and block size. $INDEX_ALLOCATION holds the blocks of an index too
// large for the root and gives the sizes. $BITMAP is checked to cover those blocks. The inode is
// attached to the base at the very end.
errno_t ntfs_index_inode_read(ntfs_inode *base_ni, ntfs_inode *idx_ni)
{
	ntfs_volume *vol = idx_ni->vol;
	MFT_RECORD *m;
	ntfs_attr_search_ctx *ctx;
	ATTR_RECORD *a;
	INDEX_ROOT *ir;
	ntfs_inode *bmp_ni;
	// The sizes start at 0 and stay so for an index that fits into its root alone.
	s64 allocated_size = 0, data_size = 0, initialized_size = 0, bmp_size;
	u32 value_length, entries_offset, index_length, block_size;
	u16 flags;
	bool is_dir_index, root_has_blocks;
	errno_t err;

	idx_ni->seq_no = base_ni->seq_no;
	idx_ni->uid = base_ni->uid;
	idx_ni->gid = base_ni->gid;
	idx_ni->link_count = 1;
	idx_ni->mode = base_ni->mode & 0xFFF;
	// The name is compared by address, so directory callers have to pass the I30 constant itself.
	is_dir_index = S_ISDIR(base_ni->mode) && idx_ni->name == I30;
	err = ntfs_mft_record_map(base_ni, &m);
	if (err) {
		ntfs_error(vol->mp, "Failed to map base mft record.");
		return ntfs_index_inode_read_failed(idx_ni, err);
	}
	ctx = ntfs_attr_search_ctx_get(base_ni, m);
	if (!ctx) {
		ntfs_error(vol->mp, "Failed to get attribute search context.");
		ntfs_mft_record_unmap(base_ni);
		return ntfs_index_inode_read_failed(idx_ni, ENOMEM);
	}
	err = ntfs_attr_lookup(AT_INDEX_ROOT, idx_ni->name, idx_ni->name_len, 0, NULL, 0, ctx);
	if (err) {
		if (err == ENOENT)
			ntfs_error(vol->mp, "$INDEX_ROOT attribute is missing.");
		else
			ntfs_error(vol->mp, "Failed to lookup index root attribute.");
		goto failed;
	}
	a = ctx->a;
	if (a->non_resident) {
		ntfs_error(vol->mp, "Index root attribute is not resident.");
		err = EIO;
		goto failed;
	}
	if (a->name_length && le16_to_cpu(a->name_offset) >= le16_to_cpu(a->value_offset)) {
		ntfs_error(vol->mp, "Index root attribute name is placed after the attribute value.");
		err = EIO;
		goto failed;
	}
	flags = le16_to_cpu(a->flags);
	// On a directory's root these flags are kept in the index inode, while the root value itself
	// is resident and stored plainly. Other indexes must not carry them.
	if (is_dir_index) {
		if (flags & ATTR_COMPRESSION_MASK)
			NInoSetCompressed(idx_ni);
		if ((flags & ATTR_IS_ENCRYPTED) && (flags & ATTR_COMPRESSION_MASK)) {
			ntfs_error(vol->mp, "Found encrypted and compressed index root attribute.");
			err = EIO;
			goto failed;
		}
		if (flags & ATTR_IS_SPARSE)
			NInoSetSparse(idx_ni);
	} else if (flags & (ATTR_COMPRESSION_MASK | ATTR_IS_ENCRYPTED | ATTR_IS_SPARSE)) {
		ntfs_error(vol->mp, "Found compressed/encrypted/sparse index root attribute on "
				"non-directory index.");
		err = EIO;
		goto failed;
	}
	// The root's header fields are checked against the value before any of them is used:
	// the fixed part whole, the entries starting after the header, aligned, with room for at
	// least the end entry, and ending inside the value.
	value_length = le32_to_cpu(a->value_length);
	ir = (INDEX_ROOT *)((u8 *)a + le16_to_cpu(a->value_offset));
	if (!ntfs_resident_value_is_sane(vol, ctx->m, a) || value_length < sizeof(INDEX_ROOT)) {
		ntfs_error(vol->mp, "Index root attribute is corrupt.");
		err = EIO;
		goto failed;
	}
	entries_offset = le32_to_cpu(ir->index.entries_offset);
	index_length = le32_to_cpu(ir->index.index_length);
	// index_length is known to be at least entries_offset before the subtraction, so that cannot
	// wrap, and the sum is formed in 64 bits. With entries at 16 and a 16-byte entry header, the
	// shortest accepted index_length is 32. In a resident root the used and allocated lengths are
	// equal.
	if (entries_offset < sizeof(INDEX_HEADER) || entries_offset & 7 ||
			index_length < entries_offset ||
			index_length - entries_offset < INDEX_ENTRY_HEADER_SIZE ||
			(u64)offsetof(INDEX_ROOT, index) + index_length > value_length ||
			index_length != le32_to_cpu(ir->index.allocated_size)) {
		ntfs_error(vol->mp, "Index root attribute is corrupt.");
		err = EIO;
		goto failed;
	}
	// A directory is an index over $FILE_NAME values in file name order. Look-ups compare keys by
	// that rule, so a different type or collation would send them down the wrong branch.
	if (is_dir_index) {
		if (le32_to_cpu(ir->type) != AT_FILENAME) {
			ntfs_error(vol->mp, "Indexed attribute is not the filename attribute.");
			err = EIO;
			goto failed;
		}
		if (le32_to_cpu(ir->collation_rule) != COLLATION_FILENAME) {
			ntfs_error(vol->mp, "Index collation rule is not COLLATION_FILENAME.");
			err = EIO;
			goto failed;
		}
	} else if (le32_to_cpu(ir->type)) {
		ntfs_error(vol->mp, "Index type is not 0 (type is 0x%x).", le32_to_cpu(ir->type));
		err = EIO;
		goto failed;
	}
	idx_ni->collation_rule = le32_to_cpu(ir->collation_rule);
	block_size = le32_to_cpu(ir->index_block_size);
	// A power of two has a single bit set: 4096 & 4095 is 0, while 3072 & 3071 is 2048. The shift
	// below and the masks on the sizes depend on this.
	if (!block_size || (block_size & (block_size - 1))) {
		ntfs_error(vol->mp, "Index block size (%u) is not a power of two.", block_size);
		err = EIO;
		goto failed;
	}
	// A block size outside 512 bytes to one page gives ENOTSUP, which the failure exit reports
	// without marking the volume as damaged.
	if (block_size > NTFS_INDEX_MAX_BLOCK_SIZE) {
		ntfs_error(vol->mp, "Index block size (%u) > PAGE_SIZE (%u) is not supported.  Sorry.",
				block_size, NTFS_INDEX_MAX_BLOCK_SIZE);
		err = ENOTSUP;
		goto failed;
	}
	if (block_size < NTFS_BLOCK_SIZE) {
		ntfs_error(vol->mp, "Index block size (%u) < NTFS_BLOCK_SIZE (%d) is not supported.  "
				"Sorry.", block_size, (int)NTFS_BLOCK_SIZE);
		err = ENOTSUP;
		goto failed;
	}
	idx_ni->block_size = block_size;
	// The count of trailing zero bits is the shift, 12 for 4096. It is undefined for 0, which has
	// been refused above.
	idx_ni->block_size_shift = (u8)(__builtin_ctz(block_size));
	// Index VCNs count in clusters, or in 512-byte units when blocks are smaller than a
	// cluster (whatever the sector size).
	if (block_size < vol->cluster_size) {
		// Blocks of 4096 bytes on 8192-byte clusters use units of 512, so neighbouring blocks are
		// 8 VCNs apart. On 4096-byte clusters the unit is the cluster and they are 1 apart.
		idx_ni->vcn_size = NTFS_BLOCK_SIZE;
		idx_ni->vcn_size_shift = NTFS_BLOCK_SIZE_SHIFT;
	} else {
		idx_ni->vcn_size = vol->cluster_size;
		idx_ni->vcn_size_shift = vol->cluster_size_shift;
	}
	// The flag is saved now, since ir points into the record of the current search, which the next
	// look-up may leave.
	root_has_blocks = ir->index.flags & INDEX_NODE;
	ntfs_attr_search_ctx_reinit(ctx);
	err = ntfs_attr_lookup(AT_INDEX_ALLOCATION, idx_ni->name, idx_ni->name_len, 0, NULL, 0, ctx);
	if (err && err != ENOENT) {
		ntfs_error(vol->mp, "Failed to lookup index allocation attribute.");
		goto failed;
	}
	if (err) {
		// Without $INDEX_ALLOCATION the root must not point to child blocks, or entries would be
		// unreachable.
		if (root_has_blocks) {
			ntfs_error(vol->mp, "Index allocation attribute is not present but the index "
					"root attribute indicated it is.");
			err = EIO;
			goto failed;
		}
		// Both releases are done here because the attach label is also reached by the path that
		// has already released them.
		ntfs_attr_search_ctx_put(ctx);
		ntfs_mft_record_unmap(base_ni);
		goto attach;
	}
	NInoSetIndexAllocPresent(idx_ni);
	a = ctx->a;
	flags = le16_to_cpu(a->flags);
	if (!a->non_resident) {
		ntfs_error(vol->mp, "Index allocation attribute is resident.");
		err = EIO;
		goto failed;
	}
	if (a->name_length && le16_to_cpu(a->name_offset) >= le16_to_cpu(a->mapping_pairs_offset)) {
		ntfs_error(vol->mp, "Index allocation attribute name is placed after the mapping "
				"pairs array.");
		err = EIO;
		goto failed;
	}
	if (flags & ATTR_IS_ENCRYPTED) {
		ntfs_error(vol->mp, "Index allocation attribute is encrypted.");
		err = EIO;
		goto failed;
	}
	if (flags & ATTR_IS_SPARSE) {
		ntfs_error(vol->mp, "Index allocation attribute is sparse.");
		err = EIO;
		goto failed;
	}
	if (flags & ATTR_COMPRESSION_MASK) {
		ntfs_error(vol->mp, "Index allocation attribute is compressed.");
		err = EIO;
		goto failed;
	}
	if (a->lowest_vcn) {
		ntfs_error(vol->mp, "First extent of index allocation attribute has non-zero "
				"lowest_vcn.");
		err = EIO;
		goto failed;
	}
	allocated_size = sle64_to_cpu(a->allocated_size);
	data_size = sle64_to_cpu(a->data_size);
	initialized_size = sle64_to_cpu(a->initialized_size);
	// Allocation comes in whole clusters, and data in whole index blocks. With 4096-byte blocks a
	// data_size of 6144 leaves 2048 under the mask and is refused.
	if ((allocated_size & vol->cluster_size_mask) || (data_size & (block_size - 1)) ||
			(initialized_size & (block_size - 1))) {
		ntfs_error(vol->mp, "$INDEX_ALLOCATION attribute contains invalid size.  Inode 0x%llx "
				"is corrupt.  Run chkdsk.", (unsigned long long)base_ni->mft_no);
		err = EIO;
		goto failed;
	}
	if (!ntfs_sizes_are_ordered(allocated_size, data_size, initialized_size)) {
		ntfs_error(vol->mp, "Invalid sizes for mft_no 0x%llx initialized_size 0x%llx "
				"data_size 0x%llx allocated_size 0x%llx.",
				(unsigned long long)base_ni->mft_no,
				(unsigned long long)initialized_size, (unsigned long long)data_size,
				(unsigned long long)allocated_size);
		err = EIO;
		goto failed;
	}
	// No MFT record stays mapped while another attribute inode is read.
	ntfs_attr_search_ctx_put(ctx);
	ntfs_mft_record_unmap(base_ni);
	err = ntfs_attr_inode_get(base_ni, AT_BITMAP, idx_ni->name, idx_ni->name_len, false,
			LCK_RW_TYPE_SHARED, &bmp_ni);
	if (err) {
		ntfs_error(vol->mp, "Failed to get bitmap attribute.");
		// From here on the context and the record are gone, so errors return directly and not
		// through the failed label, which would release them twice.
		return ntfs_index_inode_read_failed(idx_ni, err);
	}
	// The error is just noted, so that the bitmap's lock and iocount are released in one place
	// below.
	if (NInoCompressed(bmp_ni) || NInoEncrypted(bmp_ni) || NInoSparse(bmp_ni)) {
		ntfs_error(vol->mp, "Bitmap attribute is compressed and/or encrypted and/or sparse.");
		err = EIO;
	}
	lck_spin_lock(&bmp_ni->size_lock);
	bmp_size = bmp_ni->data_size;
	lck_spin_unlock(&bmp_ni->size_lock);
	// Each block of the index needs one bit: a data_size of 65536 with 4096-byte blocks is 16
	// blocks and needs 2 bytes of bitmap. A larger bitmap is accepted.
	if (!err && (data_size >> idx_ni->block_size_shift) > bmp_size * 8) {
		ntfs_error(vol->mp, "Index bitmap too small (0x%llx) for index allocation (0x%llx).",
				(unsigned long long)bmp_size, (unsigned long long)data_size);
		err = EIO;
	}
	lck_rw_unlock_shared(&bmp_ni->lock);
	(void)vnode_put(bmp_ni->vn);
	if (err)
		return ntfs_index_inode_read_failed(idx_ni, err);
attach:
	lck_spin_lock(&idx_ni->size_lock);
	idx_ni->allocated_size = allocated_size;
	idx_ni->data_size = data_size;
	idx_ni->initialized_size = initialized_size;
	lck_spin_unlock(&idx_ni->size_lock);
	return ntfs_attr_inode_attach(base_ni, idx_ni);
failed:
	ntfs_attr_search_ctx_put(ctx);
	ntfs_mft_record_unmap(base_ni);
	return ntfs_index_inode_read_failed(idx_ni, err);
}

// Returns the inode of the index called name with an iocount on its vnode. Unlike the look-up of
// other attributes it takes no lock on the inode; a caller that needs one, such as the directory
// entry update, takes it afterwards. An index being unlinked gives ENOENT, as an index is not
// brought back by a look-up.
errno_t ntfs_index_inode_get(ntfs_inode *base_ni, ntfschar *name, u32 name_len, bool is_system,
		ntfs_inode **nni)
{
	const ntfs_inode_key key = {base_ni->mft_no, name, name_len, AT_INDEX_ALLOCATION, 0};
	ntfs_inode *ni;
	errno_t err;

	ntfs_attr_inode_check_base(base_ni, __FUNCTION__);
	*nni = NULL;
	ni = ntfs_inode_hash_get(base_ni->vol, &key);
	if (!ni)
		return ENOMEM;
	if (NInoAlloc(ni)) {
		err = ntfs_index_inode_read(base_ni, ni);
		if (!err)
			err = ntfs_inode_add_vnode_attr(ni, is_system, base_ni->vn, NULL, false);
		if (err) {
			(void)ntfs_inode_reclaim(ni);
			return err;
		}
		ntfs_inode_unlock_alloc(ni);
		*nni = ni;
		return 0;
	}
	if (!ni->link_count) {
		ntfs_inode_put_or_reclaim(ni);
		return ENOENT;
	}
	if (ni->vn) {
		vnode_t parent = vnode_getparent(ni->vn);

		if (parent != base_ni->vn)
			vnode_update_identity(ni->vn, base_ni->vn, NULL, 0, 0, VNODE_UPDATE_PARENT);
		if (parent)
			(void)vnode_put(parent);
	}
	*nni = ni;
	return 0;
}

// Returns the inode that stands for an extent record of base_ni. It has no vnode and nothing is
// read here: the number and the sequence number come from the reference, and contents are handled
// through the MFT record functions. No reference is taken, since the extent inode lives as long as
// its base, which the caller has to hold.
errno_t ntfs_extent_inode_get(ntfs_inode *base_ni, MFT_REF mref, ntfs_inode **ext_ni)
{
	ntfs_volume *vol = base_ni->vol;
	const ntfs_inode_key key = {MREF(mref), NULL, 0, 0, 0};
	ntfs_inode *ni;
	errno_t err;

	*ext_ni = NULL;
	err = ntfs_inode_hash_get_kind(vol, &key, NTFS_INODE_EXTENT, base_ni, &ni);
	if (err == EIO) {
		// The record is cached as a base inode or as an extent of another base inode: two
		// files claim it. Whatever is cached stays as its owner needs it.
		ntfs_error(vol->mp, "Extent mft record 0x%llx of mft_no 0x%llx is in use as a base "
				"inode or by another inode.  Run chkdsk.",
				(unsigned long long)MREF(mref), (unsigned long long)base_ni->mft_no);
		NVolSetErrors(vol);
		return EIO;
	}
	if (err)
		return err;
	if (NInoAlloc(ni)) {
		ni->seq_no = MSEQNO(mref);
		// As for attribute inodes, -1 says that base_ni is in use and that this inode owns no
		// extents of its own.
		ni->nr_extents = -1;
		ni->base_ni = base_ni;
		ntfs_inode_unlock_alloc(ni);
		*ext_ni = ni;
		return 0;
	}
	// A cached extent inode of this base lives as long as the base does, which the caller
	// holds; it stays cached for the base whatever the reference says.
	if (MSEQNO(mref) && MSEQNO(mref) != ni->seq_no) {
		ntfs_error(vol->mp, "Found stale extent mft reference!  Corrupt file system.  Run "
				"chkdsk.");
		NVolSetErrors(vol);
		return EIO;
	}
	*ext_ni = ni;
	return 0;
}

// ---------------------------------------------------------------------------------------------
// Reclaim and free.

errno_t ntfs_inode_reclaim(ntfs_inode *ni)
{
	if (!ni)
		return 0;
	if (!NInoAttr(ni)) {
		// Attached attribute and index inodes go first, each through its own vnode's
		// reclaim, which takes it out of attr_nis.
		unsigned passes = 0;

		// The base can go only when no attribute or index inode is attached. The last one is
		// looked at in each round until the array is empty, since the entries are removed by
		// ntfs_inode_free of the children and not here.
		for (;;) {
			ntfs_inode *child;
			vnode_t vn = NULL;

			lck_mtx_lock(&ni->attr_nis_lock);
			if (ni->nr_attr_nis <= 0) {
				lck_mtx_unlock(&ni->attr_nis_lock);
				break;
			}
			child = ni->attr_nis[ni->nr_attr_nis - 1];
			// The iocount is taken under the array's lock, where the child cannot yet have left
			// the array. If the child is already being reclaimed or has no vnode to get, the round
			// just waits.
			if (!NInoDeleted(child) && child->vn && !vnode_get(child->vn))
				vn = child->vn;
			lck_mtx_unlock(&ni->attr_nis_lock);
			if (vn) {
				(void)vnode_recycle(vn);
				(void)vnode_put(vn);
			}
			(void)thread_block(THREAD_CONTINUE_NULL);
			// The warning is given once, on pass 1000, and the loop continues. Giving up would
			// leave children with a base_ni pointing to freed memory.
			if (++passes == 1000)
				ntfs_warning(ni->vol->mp, "Failed to reclaim inode 0x%llx because it has "
						"a busy attribute/index inode.  Going to keep trying "
						"for ever...", (unsigned long long)ni->mft_no);
		}
	}
	// Under the hash lock the inode is marked and leaves the cache in one step, so a look-up finds
	// it either still cached or not at all. An inode already marked as deleted was taken out
	// earlier and must not be removed twice.
	lck_mtx_lock(&ntfs_inode_hash_lock);
	NInoSetReclaim(ni);
	if (!NInoDeleted(ni)) {
		NInoSetDeleted(ni);
		ntfs_inode_hash_rm_nolock(ni);
	}
	NInoClearAllocLocked(ni);
	lck_mtx_unlock(&ntfs_inode_hash_lock);
	// Threads waiting for the inode are woken after the flags are set, so they see that it is gone
	// and look it up anew.
	ntfs_inode_wakeup(ni);
	if (ni->vn) {
		// The vnode outlives the inode for a moment, so its pointer to the inode is cut before the
		// memory is freed.
		vnode_clearfsnode(ni->vn);
		ni->vn = NULL;
	}
	ntfs_inode_free(ni);
	return 0;
}

// Releases what the inode owns, detaches it from its base and from the volume's list, and frees
// it. It must be out of the inode cache by now, as ntfs_inode_reclaim sees to.
void ntfs_inode_free(ntfs_inode *ni)
{
	ntfs_volume *vol = ni->vol;
	bool release = false;

	// The directory hints of an index inode go with it (nobody else can reach it now).
	if (ni->nr_dirhints)
		ntfs_dirhints_put(ni, false);

	if (NInoAttr(ni)) {
		if (ni->nr_extents == -1) {
			ntfs_inode *base_ni = ni->base_ni;
			s32 i;

			lck_mtx_lock(ni->base_attr_nis_lock);
			for (i = 0; i < base_ni->nr_attr_nis; i++) {
				if (base_ni->attr_nis[i] != ni)
					continue;
				// The later entries move down to close the gap: with 5 entries and a match at
				// index 1, three pointers are moved.
				memmove(&base_ni->attr_nis[i], &base_ni->attr_nis[i + 1],
						(size_t)(base_ni->nr_attr_nis - i - 1) * sizeof(ntfs_inode *));
				base_ni->nr_attr_nis--;
				break;
			}
			ni->nr_extents = 0;
			ni->base_ni = NULL;
			// The lock belongs to the base inode, so it is reached through the pointer saved when
			// ni was attached, as ni->base_ni has just been cleared.
			lck_mtx_unlock(ni->base_attr_nis_lock);
			ni->base_attr_nis_lock = NULL;
		}
	} else if (ni->nr_extents >= 0) {
		// A base inode (an extent inode, nr_extents -1, owns neither array: its base_ni
		// shares the storage of extent_nis).
		for (s32 i = 0; i < ni->nr_extents; i++)
			(void)ntfs_inode_reclaim(ni->extent_nis[i]);
		// The array goes after the loop above has reclaimed the extent inodes it points to.
		// extent_alloc is its size in bytes and is 0 if there was none.
		if (ni->extent_alloc)
			OSFree(ni->extent_nis, ni->extent_alloc, ntfs_malloc_tag);
		ni->extent_nis = NULL;
		ni->extent_alloc = 0;
		ni->nr_extents = 0;
		// Emptied by the reclaim of the attached inodes; the array itself is still ours.
		if (ni->attr_nis_alloc)
			OSFree(ni->attr_nis, ni->attr_nis_alloc, ntfs_malloc_tag);
		ni->attr_nis = NULL;
		ni->attr_nis_alloc = 0;
	}
	if (ni->rl.alloc)
		OSFree(ni->rl.rl, ni->rl.alloc, ntfs_malloc_tag);
	ni->rl.rl = NULL;
	ni->rl.alloc = ni->rl.elements = 0;
	if (ni->attr_list_alloc)
		OSFree(ni->attr_list, ni->attr_list_alloc, ntfs_malloc_tag);
	ni->attr_list = NULL;
	ni->attr_list_alloc = ni->attr_list_size = 0;
	if (ni->attr_list_rl.alloc)
		OSFree(ni->attr_list_rl.rl, ni->attr_list_rl.alloc, ntfs_malloc_tag);
	ni->attr_list_rl.rl = NULL;
	ni->attr_list_rl.alloc = ni->attr_list_rl.elements = 0;
	// Directory hints come with directory listing; nothing attaches any before it exists.
	lck_mtx_lock(&vol->inodes_lock);
	// A non-null back link shows that the inode is on the volume's list; one that was not put
	// there must not be removed.
	if (ni->inodes_link.le_prev)
		ntfs_list_remove(ni, &ntfs_inode::inodes_link);
	// The last inode to leave a volume triggers the release that was put off while inodes were
	// still in use. The flag is cleared under the list lock, so a single thread takes on the job.
	if (!vol->inodes.lh_first && NVolPostponedRelease(vol)) {
		NVolClearPostponedRelease(vol);
		release = true;
	}
	lck_mtx_unlock(&vol->inodes_lock);
	// The name copy, the locks and the memory.
	ntfs_inode_discard(ni);
	// This comes after the inode is freed and the list lock dropped, because the release may take
	// the volume itself with it. vol was copied at the top for that reason.
	if (release)
		ntfs_do_postponed_release(vol);
}

// ---------------------------------------------------------------------------------------------
// Metadata sync.

errno_t ntfs_inode_data_sync(ntfs_inode *ni, int ioflags)
{
	ntfs_volume *vol = ni->vol;
	vnode_t vn = ni->vn;
	errno_t err;

	// Without a vnode there are no cached pages or buffers to write.
	if (!vn)
		return 0;
	lck_rw_lock_shared(&ni->lock);
	// The MFT and its mirror are written through the buffer cache alone, so they skip the page
	// push below.
	if (ni == vol->mft_ni || ni == vol->mftmirr_ni) {
		buf_flushdirtyblks(vn, (ioflags & IO_SYNC) ? 1 : 0, 0, "ntfs_inode_sync");
		lck_rw_unlock_shared(&ni->lock);
		return 0;
	}
	// Index blocks of an index inode go out through the page push at the end, so this branch is
	// for other non-resident data.
	if (NInoNonResident(ni) && ni->type != AT_INDEX_ALLOCATION) {
		if (NInoCompressed(ni) && !NInoRaw(ni)) {
			lck_rw_unlock_shared(&ni->lock);
			ntfs_error(vol->mp, "Syncing compressed file inodes is not implemented yet, "
					"sorry.");
			return ENOTSUP;
		}
		if (NInoEncrypted(ni)) {
			lck_rw_unlock_shared(&ni->lock);
			ntfs_error(vol->mp, "Syncing encrypted file inodes is not implemented yet, "
					"sorry.");
			return ENOTSUP;
		}
		// Clustered writes are pushed first, and the buffers they leave dirty are flushed next.
		// Multi-sector protected data does not go through cluster writes.
		if (!NInoMstProtected(ni))
			(void)cluster_push_ext(vn, ioflags, NULL, NULL);
		buf_flushdirtyblks(vn, (ioflags & IO_SYNC) ? 1 : 0, 0, "ntfs_inode_sync");
	}
	// The lock is released before the page push, so the page writes it starts do not run under
	// this inode's lock. With IO_SYNC the push waits for them.
	lck_rw_unlock_shared(&ni->lock);
	err = ubc_msync(vn, 0, ubc_getsize(vn), NULL,
			UBC_PUSHDIRTY | ((ioflags & IO_SYNC) ? UBC_SYNC : 0));
	if (err)
		ntfs_error(vol->mp, "ubc_msync() of data for mft_no 0x%llx failed (error %d).",
				(unsigned long long)ni->mft_no, err);
	return err;
}

// Writes the four times (creation, data change, MFT change, access: consecutive on disk in both
// $STANDARD_INFORMATION and $FILE_NAME) at dst where they differ. True when one changed.
static bool ntfs_times_update(u8 *dst, const sle64 times[4])
{
	bool changed = false;

	// The times are compared and copied as bytes, which needs no alignment of dst. Equal times are
	// not written, so an unchanged record or index block is not marked dirty.
	for (int i = 0; i < 4; i++, dst += sizeof(sle64)) {
		if (memcmp(dst, &times[i], sizeof(sle64))) {
			memcpy(dst, &times[i], sizeof(sle64));
			changed = true;
		}
	}
	return changed;
}

// One $FILE_NAME value copied out of the MFT record, for the update of the parents' entries
// after the record is released.
struct ntfs_filename_copy {
	ntfs_filename_copy *next;
	u32 alloc; // bytes allocated: value length + 16
	u32 size;  // value length
	// The value follows the header directly. On a 64-bit system the pointer and the two u32 fields
	// take 16 bytes, which is the 16 added to the value length in alloc.
	FILENAME_ATTR fn[];
};

// Accepts an empty list. next is read before the element is freed, and alloc gives OSFree the size
// that was allocated.
static void ntfs_filename_copies_free(ntfs_filename_copy *list)
{
	while (list) {
		ntfs_filename_copy *next = list->next;

		OSFree(list, list->alloc, ntfs_malloc_tag);
		list = next;
	}
}

// Whether a $FILE_NAME value of size bytes holds its whole name.
static bool ntfs_filename_value_is_sane(const FILENAME_ATTR *fn, u32 size)
{
	// The fixed part is checked first, because file_name_length lies in it. A 12-unit name needs
	// 24 bytes beyond it.
	return size >= sizeof(FILENAME_ATTR) &&
			sizeof(FILENAME_ATTR) + 2u * fn->file_name_length <= size;
}

// The parent directory and its $I30 index inode open for the entry updates of one sync.
struct ntfs_sync_parent {
	// There are three states: both null, the directory alone after the index could not be opened,
	// and both. What is set is locked exclusive, the directory first, and has an iocount.
	ntfs_inode *dir_ni;
	ntfs_inode *idx_ni;
};

static void ntfs_sync_parent_release(ntfs_sync_parent *p)
{
	// The locks are released in the reverse order of taking, and before the iocounts that keep the
	// two inodes in memory.
	if (p->idx_ni) {
		lck_rw_unlock_exclusive(&p->idx_ni->lock);
		lck_rw_unlock_exclusive(&p->dir_ni->lock);
		(void)vnode_put(p->idx_ni->vn);
		(void)vnode_put(p->dir_ni->vn);
	} else if (p->dir_ni) {
		lck_rw_unlock_exclusive(&p->dir_ni->lock);
		(void)vnode_put(p->dir_ni->vn);
	}
	p->dir_ni = p->idx_ni = NULL;
}

// Writes the dirty times, attributes and sizes of a base inode to $STANDARD_INFORMATION and to its
// entry in each parent directory. It works in two phases: the record is updated and its names
// copied out under the inode's lock, then everything is released and the parents are locked one by
// one. A parent's lock is thus not taken while this inode's record is mapped. Attribute inodes and
// inodes without dirty flags need nothing.
errno_t ntfs_inode_sync_to_mft_record(ntfs_inode *ni)
{
	ntfs_volume *vol = ni->vol;
	MFT_RECORD *m;
	ntfs_attr_search_ctx *ctx;
	ntfs_index_context *ictx = NULL;
	ntfs_filename_copy *names = NULL;
	ntfs_sync_parent parent = {};
	const char *reason = NULL;
	bool dirty_times, dirty_file_attributes, dirty_sizes, dirty_set_file_bits;
	bool retry_later = false;
	sle64 times[4];
	u32 file_attributes;
	s64 allocated_size = 0, data_size = 0;
	errno_t err;

	if (NInoAttr(ni) || !NInoDirty(ni))
		return 0;
	lck_rw_lock_shared(&ni->lock);
	err = ntfs_mft_record_map(ni, &m);
	if (err) {
		lck_rw_unlock_shared(&ni->lock);
		ntfs_error(vol->mp, "Failed to map mft record.");
		return err;
	}
	ctx = ntfs_attr_search_ctx_get(ni, m);
	if (!ctx) {
		ntfs_mft_record_unmap(ni);
		lck_rw_unlock_shared(&ni->lock);
		ntfs_error(vol->mp, "Failed to get attribute search context.");
		return ENOMEM;
	}
	// The flags are taken and cleared before the values are read, so a change made meanwhile sets
	// them again for the next sync. What was taken is kept in local variables, from which a failed
	// run can restore it.
	dirty_times = NInoTestClearDirtyTimes(ni);
	dirty_file_attributes = NInoTestClearDirtyFileAttributes(ni);
	dirty_sizes = NInoTestClearDirtySizes(ni);
	dirty_set_file_bits = NInoTestClearDirtySetFileBits(ni);
	// A directory's sizes are those of its index, never written to its entries.
	if (S_ISDIR(ni->mode))
		dirty_sizes = false;
	// The order is that of the fields on disk, as ntfs_times_update walks the four slots one after
	// the other.
	times[0] = utc2ntfs(ni->creation_time);
	times[1] = utc2ntfs(ni->last_data_change_time);
	times[2] = utc2ntfs(ni->last_mft_change_time);
	times[3] = utc2ntfs(ni->last_access_time);
	file_attributes = ni->file_attributes;
	if (dirty_times || dirty_file_attributes) {
		STANDARD_INFORMATION *si;
		bool changed = false;

		err = ntfs_attr_lookup(AT_STANDARD_INFORMATION, AT_UNNAMED, 0, 0, NULL, 0, ctx);
		if (err)
			goto failed;
		// Just the four times and the attributes are needed, so the value has to reach to the end
		// of file_attributes.
		if (ctx->a->non_resident || !ntfs_resident_value_is_sane(vol, ctx->m, ctx->a) ||
				le32_to_cpu(ctx->a->value_length) <
				offsetof(STANDARD_INFORMATION, file_attributes) + sizeof(le32)) {
			ntfs_error(vol->mp, "Standard information attribute is corrupt.");
			err = EIO;
			goto failed;
		}
		si = (STANDARD_INFORMATION *)((u8 *)ctx->a + le16_to_cpu(ctx->a->value_offset));
		if (dirty_file_attributes && le32_to_cpu(si->file_attributes) != file_attributes) {
			si->file_attributes = cpu_to_le32(file_attributes);
			changed = true;
		}
		if (dirty_times && ntfs_times_update((u8 *)&si->creation_time, times))
			changed = true;
		if (changed)
			NInoSetMrecNeedsDirtying(ctx->ni);
	}
	// This bit belongs in the copies of the attributes kept in the directory entries. It is added
	// after $STANDARD_INFORMATION has been written, so it does not get there or into the inode.
	if (S_ISDIR(ni->mode))
		file_attributes |= FILE_ATTR_I30_INDEX_PRESENT;
	if (dirty_sizes) {
		lck_spin_lock(&ni->size_lock);
		// For sparse and compressed data the entry shows the space really used on disk, not the
		// full allocation with its holes.
		if (NInoNonResident(ni) && (NInoSparse(ni) || NInoCompressed(ni)))
			allocated_size = ni->compressed_size;
		else
			allocated_size = ni->allocated_size;
		data_size = ni->data_size;
		lck_spin_unlock(&ni->size_lock);
	}
	// Dirty file bits alone concern the record, not the directory entries, and an unlinked inode
	// has no entries left to update.
	if ((!dirty_times && !dirty_file_attributes && !dirty_sizes) || !ni->link_count) {
		ntfs_attr_search_ctx_put(ctx);
		ntfs_mft_record_unmap(ni);
		lck_rw_unlock_shared(&ni->lock);
		return 0;
	}
	// Copy every name out: the parents are locked only after this record is released.
	ntfs_attr_search_ctx_reinit(ctx);
	for (;;) {
		ntfs_filename_copy *c;
		const FILENAME_ATTR *fn;
		u32 size;

		err = ntfs_attr_lookup(AT_FILENAME, AT_UNNAMED, 0, 0, NULL, 0, ctx);
		if (err == ENOENT)
			break;
		if (err) {
			reason = "looking up a filename attribute in the inode failed";
			goto failed;
		}
		if (ctx->a->non_resident) {
			ntfs_error(vol->mp, "Non-resident filename attribute found.  Run chkdsk.");
			err = EIO;
			goto failed;
		}
		size = le32_to_cpu(ctx->a->value_length);
		// The pointer is merely computed here. It is followed after the first check below has
		// shown that the value lies inside the record.
		fn = (const FILENAME_ATTR *)((u8 *)ctx->a + le16_to_cpu(ctx->a->value_offset));
		if (!ntfs_resident_value_is_sane(vol, ctx->m, ctx->a) ||
				!ntfs_filename_value_is_sane(fn, size)) {
			ntfs_error(vol->mp, "Filename attribute is corrupt.  Run chkdsk.");
			err = EIO;
			goto failed;
		}
		c = (ntfs_filename_copy *)OSMalloc(size + 16, ntfs_malloc_tag);
		if (!c) {
			reason = "there was not enough memory to allocate a temporary filename buffer";
			err = ENOMEM;
			retry_later = true;
			goto failed;
		}
		c->alloc = size + 16;
		c->size = size;
		memcpy(c->fn, fn, size);
		// New copies go to the front of the list. Their order does not matter for the result,
		// since each is handled by its own parent and name.
		c->next = names;
		names = c;
	}
	ntfs_attr_search_ctx_put(ctx);
	// A null ctx tells the failure exit that the context, the record and the inode's lock have
	// been released already.
	ctx = NULL;
	ntfs_mft_record_unmap(ni);
	lck_rw_unlock_shared(&ni->lock);
	ictx = ntfs_index_ctx_alloc();
	if (!ictx) {
		err = ENOMEM;
		retry_later = true;
		goto failed;
	}
	while (names) {
		ntfs_filename_copy *c = names;
		const MFT_REF parent_ref = le64_to_cpu(c->fn->parent_directory);

		// The open parent is kept for as long as consecutive names lie in the same directory, as a
		// long name and its DOS twin do, which saves opening it again.
		if (parent.dir_ni && parent.dir_ni->mft_no != MREF(parent_ref))
			ntfs_sync_parent_release(&parent);
		if (!parent.dir_ni) {
			err = ntfs_inode_get(vol, MREF(parent_ref), false, LCK_RW_TYPE_EXCLUSIVE,
					&parent.dir_ni, NULL, NULL);
			// The parent directory no longer exists, so neither does the entry. This name is
			// skipped and the others are still updated.
			if (err == ENOENT)
				goto next;
			if (err) {
				parent.dir_ni = NULL;
				reason = "opening the parent directory inode failed";
				retry_later = true;
				goto failed;
			}
			if (MSEQNO(parent_ref) && MSEQNO(parent_ref) != parent.dir_ni->seq_no) {
				// The link names a directory since deleted; its record has been reused.
				ntfs_sync_parent_release(&parent);
				goto next;
			}
			err = ntfs_index_inode_get(parent.dir_ni, I30, I30_LEN, false,
					&parent.idx_ni);
			if (err) {
				parent.idx_ni = NULL;
				retry_later = true;
				goto failed;
			}
			// The index is locked after its directory. The index look-up may change what is cached
			// for it, and the entry found is modified in place.
			lck_rw_lock_exclusive(&parent.idx_ni->lock);
		}
		ntfs_index_ctx_init(ictx, parent.idx_ni);
		err = ntfs_index_lookup(c->fn, (int)c->size, &ictx);
		// The entry must refer to this very file, including its sequence number. An entry of the
		// same name that belongs to another file, or a name not found at all, is passed over
		// silently.
		if (!err && le64_to_cpu(ictx->entry->indexed_file) == MK_MREF(ni->mft_no, ni->seq_no)) {
			FILENAME_ATTR *efn = ntfs_ie_filename(ictx->entry);
			bool changed = false;

			if (dirty_file_attributes &&
					le32_to_cpu(efn->file_attributes) != file_attributes) {
				efn->file_attributes = cpu_to_le32(file_attributes);
				changed = true;
			}
			if (dirty_times && ntfs_times_update((u8 *)&efn->creation_time, times))
				changed = true;
			if (dirty_sizes && (sle64_to_cpu(efn->allocated_size) != allocated_size ||
					sle64_to_cpu(efn->data_size) != data_size)) {
				efn->allocated_size = cpu_to_sle64(allocated_size);
				efn->data_size = cpu_to_sle64(data_size);
				changed = true;
			}
			// The index block or root is marked only if a field really differed, so repeated syncs
			// cause no writes.
			if (changed)
				ntfs_index_entry_mark_dirty(ictx);
		} else if (err && err != ENOENT) {
			ntfs_index_ctx_put_reuse(ictx);
			reason = "looking up the name in the parent directory inode failed";
			retry_later = err == ENOMEM;
			goto failed;
		}
		// The context is released from this entry but kept for the next name, and that must happen
		// before its parent is let go.
		ntfs_index_ctx_put_reuse(ictx);
next:
		// Both the skipped and the updated names come here. The head is advanced before its copy
		// is freed, so names holds what the failure exit still has to free.
		names = c->next;
		OSFree(c, c->alloc, ntfs_malloc_tag);
	}
	ntfs_sync_parent_release(&parent);
	ntfs_index_ctx_put(ictx);
	return 0;
failed:
	if (ctx) {
		ntfs_attr_search_ctx_put(ctx);
		ntfs_mft_record_unmap(ni);
		lck_rw_unlock_shared(&ni->lock);
	}
	// One exit serves both phases: what was not obtained yet is null or empty, and the helpers
	// accept that.
	ntfs_filename_copies_free(names);
	ntfs_sync_parent_release(&parent);
	if (ictx)
		ntfs_index_ctx_put(ictx);
	if (reason)
		ntfs_error(vol->mp, "Failed to update directory index entry(ies) of inode 0x%llx "
				"because %s (error %d).  Run chkdsk or touch the inode again to retry "
				"the update.", (unsigned long long)ni->mft_no, reason, err);
	// A temporary failure is reported as success with the dirty flags set again, unless the
	// shortage arose in a place that did not ask for a retry, which returns ENOMEM. The sizes of a
	// directory are not restored, because dirty_sizes was cleared for it above.
	if (retry_later || err == ENOMEM) {
		// Put back what was consumed: a later sync tries again.
		if (dirty_times)
			NInoSetDirtyTimes(ni);
		if (dirty_file_attributes)
			NInoSetDirtyFileAttributes(ni);
		if (dirty_sizes)
			NInoSetDirtySizes(ni);
		if (dirty_set_file_bits)
			NInoSetDirtySetFileBits(ni);
		return retry_later ? 0 : ENOMEM;
	}
	NVolSetErrors(vol);
	ntfs_error(vol->mp, "Failed (error %d).  Run chkdsk.", err);
	return err;
}

// Writes an inode out in three stages, each depending on the one before: first the data, then the
// dirty metadata into the mapped record and the parents' entries, then the MFT records themselves.
// For an attribute inode the records are those of its base. With skip_mft_record_sync the last
// stage is left out, and the caller has to see to the records.
errno_t ntfs_inode_sync(ntfs_inode *ni, int ioflags, bool skip_mft_record_sync)
{
	ntfs_volume *vol = ni->vol;
	ntfs_inode *base_ni = NInoAttr(ni) ? ni->base_ni : ni;
	errno_t err = 0, err2;

	// The base is locked before its attribute inode. The locks cover just the state tests here and
	// are dropped before the writing starts, since the steps below take the inode's lock
	// themselves.
	if (NInoAttr(ni))
		lck_rw_lock_shared(&base_ni->lock);
	lck_rw_lock_shared(&ni->lock);
	if (NInoDeleted(ni)) {
		if (ni->vn)
			cache_purge(ni->vn);
		lck_rw_unlock_shared(&ni->lock);
		if (NInoAttr(ni))
			lck_rw_unlock_shared(&base_ni->lock);
		return ENOENT;
	}
	if (NInoAttr(ni) && NInoDeleted(base_ni))
		panic("%s(): Called for attribute inode whose base inode is NInoDeleted()!\n",
				__FUNCTION__);
	lck_rw_unlock_shared(&ni->lock);
	if (NInoAttr(ni))
		lck_rw_unlock_shared(&base_ni->lock);
	// Non-resident compressed or encrypted data is left out unless the inode is a raw view,
	// because ntfs_inode_data_sync would answer it with ENOTSUP and the metadata would then not be
	// written.
	if (ni->vn && vnode_isreg(ni->vn) && (!NInoNonResident(ni) ||
			ni->type == AT_INDEX_ALLOCATION || NInoRaw(ni) ||
			(!NInoEncrypted(ni) && !NInoCompressed(ni)))) {
		err = ntfs_inode_data_sync(ni, ioflags);
		if (err)
			goto out;
	}
	if (!NInoAttr(ni) && NInoDirty(ni)) {
		err = ntfs_inode_sync_to_mft_record(ni);
		if (err)
			goto out;
	}
	if (skip_mft_record_sync)
		return 0;
	// The extent records are still tried if the base record fails. The first error is the one
	// returned, except that an ENOMEM gives way to a later error, which says more about the
	// volume.
	err = ntfs_mft_record_sync(base_ni);
	if (NInoAttrList(base_ni)) {
		// extent_lock keeps the array of extent inodes from being changed or moved while the loop
		// walks it.
		lck_mtx_lock(&base_ni->extent_lock);
		for (s32 i = 0; i < base_ni->nr_extents; i++) {
			err2 = ntfs_mft_record_sync(base_ni->extent_nis[i]);
			if (err2 && (!err || err == ENOMEM))
				err = err2;
		}
		lck_mtx_unlock(&base_ni->extent_lock);
	}
out:
	if (err == ENOMEM)
		ntfs_warning(vol->mp, "Not enough memory to sync inode.");
	else if (err) {
		NVolSetErrors(vol);
		ntfs_error(vol->mp, "Failed to sync mft_no 0x%llx (error %d).  Run chkdsk.",
				(unsigned long long)ni->mft_no, err);
	}
	return err;
}

void ntfs_inode_set_archive(ntfs_inode *ni)
{
	// Files are marked as needing a backup, directories only if they are encrypted. The system
	// files with the lowest MFT numbers are left out: up to SYSFILE_UPCASE before major version 2,
	// up to SYSFILE_EXTEND from then on.
	if ((!S_ISDIR(ni->mode) || NInoEncrypted(ni)) &&
			ni->mft_no > (ni->vol->major_ver < 2 ? SYSFILE_UPCASE : SYSFILE_EXTEND)) {
		ni->file_attributes |= FILE_ATTR_ARCHIVE;
		// The attribute changes in memory only; the flag makes the next
		// ntfs_inode_sync_to_mft_record write it to the record and the directory entries.
		NInoSetDirtyFileAttributes(ni);
	}
}
