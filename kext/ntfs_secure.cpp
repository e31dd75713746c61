// The four default security descriptors and the security hash, and what a mount reads of
// $Secure: the next free security id, from the last key of the $SII view index. The defaults
// are built once at module start into one zeroed block and only read afterwards.
#include "ntfs_secure.h"

#include "ntfs_attr.h"
#include "ntfs_debug.h"
#include "ntfs_index_layout.h"
#include "ntfs_inode.h"
#include "ntfs_mft.h"
#include "ntfs_page.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"

// The four pointers share one allocation: this one is its start and the only one that may be
// freed, the others point 96, 192 and 288 bytes into it.
SDS_ENTRY *ntfs_file_sds_entry;
SDS_ENTRY *ntfs_dir_sds_entry;
SDS_ENTRY *ntfs_file_sds_entry_old;
SDS_ENTRY *ntfs_dir_sds_entry_old;

// S-1-1-0: revision 1, one sub-authority, identifier authority 1, sub-authority 0.
static const SID ntfs_everyone_sid = {SID_REVISION, 1, {0, 0, 0, 0, 0, 1}, {cpu_to_le32(0)}};

// The sum wraps modulo 2^32, which is part of the hash. Words 1 and 2 give 1 after the first step,
// then rol32(1, 3) + 2 = 10.
u32 ntfs_security_hash(const SECURITY_DESCRIPTOR_RELATIVE *sd, const u32 length)
{
	const u8 *p = (const u8 *)sd;
	u32 hash = 0;

	for (u32 i = 0; i < length / 4; i++) {
		le32 word;

		// Copying the word out avoids any alignment demand on the descriptor.
		memcpy(&word, p + i * 4, sizeof(word));
		hash = ntfs_rol32(hash, 3) + le32_to_cpu(word);
	}
	return hash;
}

// Lays out header, descriptor, ACL with its single entry, owner SID and group SID back to back.
// The space must be zeroed beforehand: sacl, the alignment bytes, security_id and offset are not
// written here, and the first two enter the hash. Descriptor offsets count from base, not from
// sds.
void ntfs_default_sds_entry_init(SDS_ENTRY *sds, const bool is_dir, const bool is_old)
{
	u8 *base = (u8 *)sds + sizeof(SDS_ENTRY);
	SECURITY_DESCRIPTOR_RELATIVE *sd = (SECURITY_DESCRIPTOR_RELATIVE *)base;
	// The control word comes to 0x9404, or 0x8004 for the old form once the two bits below are
	// cleared.
	u16 control = SE_SELF_RELATIVE | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED |
			SE_DACL_PRESENT;
	u32 dacl_ofs, acl_size, owner_ofs, group_ofs, sd_len;

	if (is_old)
		control &= (u16)~(SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED);
	sd->revision = SECURITY_DESCRIPTOR_REVISION;
	sd->control = cpu_to_le16(control);
	dacl_ofs = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
	sd->dacl = cpu_to_le32(dacl_ofs);
	// The ACL holds one entry granting everyone full access.
	ACL *acl = (ACL *)(base + dacl_ofs);
	acl->revision = ACL_REVISION;
	acl->ace_count = cpu_to_le16(1);
	ACCESS_ALLOWED_ACE *ace = (ACCESS_ALLOWED_ACE *)(base + dacl_ofs + sizeof(ACL));
	ace->type = ACCESS_ALLOWED_ACE_TYPE;
	ace->flags = is_dir ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
	ace->size = cpu_to_le16(sizeof(ACCESS_ALLOWED_ACE));
	ace->mask = cpu_to_le32(FILE_ALL_ACCESS);
	memcpy(&ace->sid, &ntfs_everyone_sid, sizeof(SID));
	// 20 + 8 = 28 bytes, so the owner SID lands at 20 + 28 = 48, the group SID at 60, and the
	// descriptor ends at 72.
	acl_size = sizeof(ACCESS_ALLOWED_ACE) + sizeof(ACL);
	acl->size = cpu_to_le16((u16)acl_size);
	// Everyone is also owner and group.
	owner_ofs = dacl_ofs + acl_size;
	sd->owner = cpu_to_le32(owner_ofs);
	memcpy(base + owner_ofs, &ntfs_everyone_sid, sizeof(SID));
	group_ofs = owner_ofs + sizeof(SID);
	sd->group = cpu_to_le32(group_ofs);
	memcpy(base + group_ofs, &ntfs_everyone_sid, sizeof(SID));
	sd_len = group_ofs + sizeof(SID);
	// The hash must come after the last descriptor field is stored, since it covers all 72 bytes
	// (18 words). It leaves out the SDS_ENTRY header.
	sds->hash = cpu_to_le32(ntfs_security_hash(sd, sd_len));
	// 72 + 20 = 92 bytes, which fits the 96-byte step; a larger descriptor would run into the next
	// entry.
	sds->length = cpu_to_le32(sd_len + (u32)sizeof(SDS_ENTRY));
}

errno_t ntfs_default_sds_entries_init(void)
{
	u8 *block = (u8 *)OSMalloc(NTFS_DEFAULT_SDS_ENTRIES_SIZE, ntfs_malloc_tag);

	if (!block) {
		ntfs_error(NULL, "Failed to allocate memory for the default $Secure/$DATA/$SDS "
				"entries.");
		return ENOMEM;
	}
	// The entry builder relies on this for the fields it leaves alone.
	bzero(block, NTFS_DEFAULT_SDS_ENTRIES_SIZE);
	ntfs_file_sds_entry = (SDS_ENTRY *)block;
	ntfs_dir_sds_entry = (SDS_ENTRY *)(block + NTFS_DEFAULT_SDS_ENTRY_STEP);
	ntfs_file_sds_entry_old = (SDS_ENTRY *)(block + 2 * NTFS_DEFAULT_SDS_ENTRY_STEP);
	ntfs_dir_sds_entry_old = (SDS_ENTRY *)(block + 3 * NTFS_DEFAULT_SDS_ENTRY_STEP);
	ntfs_default_sds_entry_init(ntfs_file_sds_entry, false, false);
	ntfs_default_sds_entry_init(ntfs_dir_sds_entry, true, false);
	ntfs_default_sds_entry_init(ntfs_file_sds_entry_old, false, true);
	ntfs_default_sds_entry_init(ntfs_dir_sds_entry_old, true, true);
	return 0;
}

void ntfs_default_sds_entries_deinit(void)
{
	// The first pointer stands for the whole block, so clearing it after the free makes a second
	// call harmless.
	if (!ntfs_file_sds_entry)
		return;
	OSFree(ntfs_file_sds_entry, NTFS_DEFAULT_SDS_ENTRIES_SIZE, ntfs_malloc_tag);
	ntfs_file_sds_entry = NULL;
	ntfs_dir_sds_entry = NULL;
	ntfs_file_sds_entry_old = NULL;
	ntfs_dir_sds_entry_old = NULL;
}

// Index blocks are read through the 4096-byte pages of the index inode's cache.
static constexpr u32 sii_page_size = 4096;

// Offsets in the header and the walk count from ih itself. Every length is checked before the
// bytes it covers are read, because the node comes straight from disk. last_key is overwritten
// entry by entry, so the outputs mean something only when 0 is returned: an EIO may follow entries
// that have already updated it.
errno_t ntfs_sii_node_scan(const INDEX_HEADER *ih, u32 avail, u32 *last_key, bool *has_key,
			   bool *has_child, VCN *child_vcn)
{
	const u8 *base = (const u8 *)ih;
	u32 ofs, end;

	if (avail < sizeof(INDEX_HEADER))
		return EIO;
	ofs = le32_to_cpu(ih->entries_offset);
	end = le32_to_cpu(ih->index_length);
	// This establishes ofs <= end <= avail, which the loop preserves, so end - ofs below cannot
	// wrap.
	if (end > avail || ofs < sizeof(INDEX_HEADER) || ofs > end)
		return EIO;
	// Every entry is at least a header long, so the walk ends within end / 16 steps.
	for (;;) {
		INDEX_ENTRY ie;
		u32 len, key_len, data_ofs, data_len;
		u16 flags;

		if (end - ofs < sizeof(ie))
			return EIO;
		memcpy(&ie, base + ofs, sizeof(ie));
		len = le16_to_cpu(ie.length);
		flags = le16_to_cpu(ie.flags);
		// A length of at least the header guarantees progress, and the limit of end - ofs keeps
		// the next offset within the used part.
		if (len < sizeof(ie) || len & 7 || len > end - ofs)
			return EIO;
		// The END entry carries no key, so it is handled before the key checks; its child holds
		// the keys greater than all others in this node.
		if (flags & INDEX_ENTRY_END) {
			*has_child = flags & INDEX_ENTRY_NODE;
			if (!*has_child)
				return 0;
			// The child VCN occupies the last 8 bytes of the entry, so a 24-byte END entry has it
			// at offset 16, just past the header.
			if (len < sizeof(ie) + sizeof(leVCN))
				return EIO;
			*child_vcn = (VCN)le64_to_cpup(base + ofs + len - sizeof(leVCN));
			return 0;
		}
		key_len = le16_to_cpu(ie.key_length);
		data_ofs = le16_to_cpu(ie.data_offset);
		data_len = le16_to_cpu(ie.data_length);
		// The 16-bit fields were widened to 32 bits, so these sums cannot overflow. For example, a
		// 4-byte key needs data_ofs of at least 20; with 20 bytes of data the entry must be at
		// least 40 long, or 48 with a child VCN.
		if (key_len < sizeof(SII_INDEX_KEY) || key_len + sizeof(ie) > data_ofs ||
		    data_ofs + data_len > len)
			return EIO;
		// The child VCN of a node entry follows its data.
		if (flags & INDEX_ENTRY_NODE && data_ofs + data_len + sizeof(leVCN) > len)
			return EIO;
		*last_key = le32_to_cpup(base + ofs + sizeof(ie));
		*has_key = true;
		ofs += len;
	}
}

// Scans the index root in the mft record, then follows the END entry's child from block to block
// until a node has none. last_key and has_key carry over between levels, so an empty leaf leaves
// the parent's key in force: with 0x105 last in the root and 0x107 last in the leaf the result is
// 0x108, with an empty leaf 0x106.
errno_t ntfs_next_security_id_init(ntfs_volume *vol, u32 *next_security_id)
{
	ntfs_inode *base_ni = vol->secure_ni, *ni = vol->secure_sii_ni;
	mount_t mp = vol->mp;
	MFT_RECORD *m;
	ntfs_attr_search_ctx *actx;
	const ATTR_RECORD *a;
	const INDEX_ROOT *ir;
	upl_t upl = NULL;
	upl_page_info_t *pl = NULL;
	u8 *kaddr = NULL;
	s64 upl_ofs = -1, data_size;
	u32 last_key = 0, value_len, value_ofs, depth, max_depth;
	bool has_key = false, has_child;
	VCN vcn;
	errno_t err;

	if (!base_ni)
		panic("%s(): !vol->secure_ni\n", __FUNCTION__);
	if (!ni)
		panic("%s(): !vol->secure_sii_ni\n", __FUNCTION__);
	// The vnode reference is held for the whole walk and dropped on both the success and the
	// failure exit.
	err = vnode_getwithref(ni->vn);
	if (err) {
		ntfs_error(mp, "Failed to get vnode for $Secure/$INDEX_ALLOCATION/$SII.");
		return err;
	}
	lck_rw_lock_shared(&ni->lock);
	err = ntfs_mft_record_map(base_ni, &m);
	if (err) {
		ntfs_error(mp, "Failed to map mft record of $Secure (error %d).", err);
		goto unlock;
	}
	actx = ntfs_attr_search_ctx_get(base_ni, m);
	if (!actx) {
		err = ENOMEM;
		goto unmap;
	}
	err = ntfs_attr_lookup(AT_INDEX_ROOT, ni->name, ni->name_len, 0, NULL, 0, actx);
	if (err) {
		// A missing root means a damaged index here, so the caller sees EIO rather than ENOENT.
		if (err == ENOENT) {
			ntfs_error(mp, "$SII index root attribute missing in $Secure.");
			err = EIO;
		}
		goto put;
	}
	a = actx->a;
	value_len = le32_to_cpu(a->value_length);
	value_ofs = le16_to_cpu(a->value_offset);
	// The root value must be resident and lie inside its attribute record. Testing value_ofs first
	// keeps the subtraction from wrapping, and the minimum length does the same for the size
	// passed to the scan.
	if (a->non_resident || value_ofs > le32_to_cpu(a->length) ||
	    value_len > le32_to_cpu(a->length) - value_ofs || value_len < sizeof(INDEX_ROOT)) {
		ntfs_error(mp, "Corrupt index.  Aborting lookup.");
		err = EIO;
		goto put;
	}
	ir = (const INDEX_ROOT *)((const u8 *)a + value_ofs);
	if (ntfs_sii_node_scan(&ir->index, value_len - offsetof(INDEX_ROOT, index), &last_key,
			       &has_key, &has_child, &vcn)) {
		ntfs_error(mp, "Corrupt index.  Aborting lookup.");
		err = EIO;
		goto put;
	}
	// From here a and ir are stale; only the copied last_key, has_key, has_child and vcn are used.
	// The block walk therefore runs without the mft record mapped.
	ntfs_attr_search_ctx_put(actx);
	ntfs_mft_record_unmap(base_ni);
	if (!has_child)
		goto done;
	if (!NInoIndexAllocPresent(ni)) {
		ntfs_error(mp, "No index allocation attribute but index entry requires one.  $Secure "
			       "is corrupt or driver bug.");
		err = EIO;
		goto unlock;
	}
	// The rightmost path visits one block per level: a walk longer than the index has blocks
	// (or than any real index is deep) follows a cycle of child pointers.
	lck_spin_lock(&ni->size_lock);
	data_size = ni->data_size;
	lck_spin_unlock(&ni->size_lock);
	max_depth = NTFS_SII_MAX_DEPTH;
	// With 4096-byte blocks and a data_size of 8192 the limit becomes 2, so a third descent is
	// refused.
	if (ni->block_size && (data_size >> ni->block_size_shift) < max_depth)
		max_depth = (u32)(data_size >> ni->block_size_shift);
	for (depth = 0;; depth++) {
		const u32 bsize = ni->block_size;
		const INDEX_BLOCK *ia;
		s64 ofs;
		u32 ofs_in_page;

		if (vcn < 0) {
			ntfs_error(mp, "Negative child node vcn in $Secure.");
			err = EIO;
			goto unmap_page;
		}
		// The vcn bound keeps the shift to a byte offset below from overflowing s64.
		if (depth >= max_depth || vcn > (INT64_MAX >> ni->vcn_size_shift)) {
			ntfs_error(mp, "Corrupt index.  Aborting lookup.");
			err = EIO;
			goto unmap_page;
		}
		ofs = vcn << ni->vcn_size_shift;
		// Consecutive blocks may share a page, which then stays mapped. Offset 0x1800 lies in the
		// page at 0x1000, at 0x800 within it.
		if (!upl || (ofs & ~(s64)(sii_page_size - 1)) != upl_ofs) {
			if (upl)
				ntfs_page_unmap(ni, upl, pl, false);
			upl = NULL;
			upl_ofs = ofs & ~(s64)(sii_page_size - 1);
			err = ntfs_page_map(ni, upl_ofs, &upl, &pl, &kaddr, false);
			if (err) {
				// The old page is already unmapped and the new one was not obtained, so this exit
				// bypasses unmap_page.
				upl = NULL;
				ntfs_error(mp, "Failed to map index page, error %d.", err);
				goto unlock;
			}
		}
		ofs_in_page = (u32)(ofs & (sii_page_size - 1));
		// The block header must fit in the mapped page before its fields are read; the full block
		// size is checked further down.
		if (ofs_in_page + sizeof(INDEX_BLOCK) > sii_page_size) {
			ntfs_error(mp, "Out of bounds check failed.  $Secure is corrupt or driver bug.");
			err = EIO;
			goto unmap_page;
		}
		ia = (const INDEX_BLOCK *)(kaddr + ofs_in_page);
		if (!ntfs_is_indx_record(ia->magic)) {
			ntfs_error(mp, "Index record with vcn 0x%llx is corrupt.  $Secure is corrupt.  "
				       "Run chkdsk.", (unsigned long long)vcn);
			err = EIO;
			goto unmap_page;
		}
		// Each block records its own VCN, which exposes a child pointer or a block that belongs
		// elsewhere.
		if (sle64_to_cpu(ia->index_block_vcn) != vcn) {
			ntfs_error(mp, "Actual VCN (0x%llx) of index buffer is different from expected "
				       "VCN (0x%llx).  $Secure is corrupt or driver bug.",
				   (unsigned long long)sle64_to_cpu(ia->index_block_vcn),
				   (unsigned long long)vcn);
			err = EIO;
			goto unmap_page;
		}
		// allocated_size counts from the index header, so the bytes before that header are added
		// to compare with the block size. The 64-bit sum keeps a huge value from wrapping into a
		// match.
		if ((u64)le32_to_cpu(ia->index.allocated_size) + offsetof(INDEX_BLOCK, index) !=
		    bsize) {
			ntfs_error(mp, "Index buffer (VCN 0x%llx) of $Secure has a size (%u) differing "
				       "from the index specified size (%u).  $Secure is corrupt or "
				       "driver bug.",
				   (unsigned long long)vcn,
				   (unsigned)(le32_to_cpu(ia->index.allocated_size) +
					      offsetof(INDEX_BLOCK, index)),
				   (unsigned)bsize);
			err = EIO;
			goto unmap_page;
		}
		// Only one page is mapped at a time, so a block reaching past it could not be scanned.
		if (ofs_in_page + bsize > sii_page_size) {
			ntfs_error(mp, "Index buffer (VCN 0x%llx) of $Secure crosses page boundary.  "
				       "Impossible!  Cannot access!  This is probably a bug in the "
				       "driver.", (unsigned long long)vcn);
			err = EIO;
			goto unmap_page;
		}
		if ((u64)le32_to_cpu(ia->index.index_length) + offsetof(INDEX_BLOCK, index) > bsize) {
			ntfs_error(mp, "Size of index buffer (VCN 0x%llx) of $Secure exceeds maximum "
				       "size.", (unsigned long long)vcn);
			err = EIO;
			goto unmap_page;
		}
		// The scan replaces vcn with the next child, which the following round validates before
		// use.
		if (ntfs_sii_node_scan(&ia->index, bsize - offsetof(INDEX_BLOCK, index), &last_key,
				       &has_key, &has_child, &vcn)) {
			ntfs_error(mp, "Index entry out of bounds in $Secure.");
			err = EIO;
			goto unmap_page;
		}
		if (!has_child)
			break;
		// A block whose END entry has a child must also be flagged as a node in its header;
		// disagreement counts as corruption.
		if (!(ia->index.flags & INDEX_NODE)) {
			ntfs_error(mp, "Index entry with child node found in a leaf node in $Secure.");
			err = EIO;
			goto unmap_page;
		}
	}
	ntfs_page_unmap(ni, upl, pl, false);
	upl = NULL;
done:
	// The keys grow along the rightmost path: its last key is the greatest of the index.
	*next_security_id = has_key ? last_key + 1 : NTFS_FIRST_SECURITY_ID;
	lck_rw_unlock_shared(&ni->lock);
	vnode_put(ni->vn);
	return 0;
// The labels release in reverse order of acquisition. Failures during the block walk enter at
// unmap_page or unlock, since the search context and mft record were already released.
put:
	ntfs_attr_search_ctx_put(actx);
unmap:
	ntfs_mft_record_unmap(base_ni);
	goto unlock;
unmap_page:
	if (upl)
		ntfs_page_unmap(ni, upl, pl, false);
unlock:
	lck_rw_unlock_shared(&ni->lock);
	vnode_put(ni->vn);
	return err ? err : EIO;
}

// Only reports whether a default id exists, with 0 standing for none; the id itself is not handed
// back. The spin lock covers just the read of the id, nested inside secure_lock.
errno_t ntfs_default_security_id_init(ntfs_volume *vol, struct vnode_attr *va)
{
	u32 id;

	lck_rw_lock_exclusive(&vol->secure_lock);
	lck_spin_lock(&vol->security_id_lock);
	id = va->va_type == VDIR ? vol->default_dir_security_id : vol->default_file_security_id;
	lck_spin_unlock(&vol->security_id_lock);
	lck_rw_unlock_exclusive(&vol->secure_lock);
	return id ? 0 : ENOTSUP;
}
