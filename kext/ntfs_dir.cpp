// Directory name look-up: a walk down a directory's $I30 B+tree of its own, from the index
// root in the MFT record through the index blocks in the page cache, matching names exactly
// and, on volumes that ignore case, through the upcase table.
#include "ntfs_dir.h"

#include "ntfs_attr.h"
#include "ntfs_debug.h"
#include "ntfs_index.h"
#include "ntfs_inode.h"
#include "ntfs_mft.h"
#include "ntfs_page.h"
#include "ntfs_unistr.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"

constexpr u32 NTFS_DIR_PAGE_SIZE = 4096;
constexpr s64 NTFS_DIR_PAGE_MASK = NTFS_DIR_PAGE_SIZE - 1;

// The deepest descent followed: a balanced tree of this depth would hold more names than any
// volume can, so a deeper one is a loop of child pointers.
constexpr unsigned NTFS_DIR_MAX_DEPTH = 64;

// How the scan of one node ended.
enum ntfs_dir_scan_result {
	NTFS_DIR_SCAN_FOUND,   // an exact match: the search is over
	NTFS_DIR_SCAN_STOP,    // *stop is the entry to follow (or to end at)
	NTFS_DIR_SCAN_CORRUPT, // an entry failed its checks
	NTFS_DIR_SCAN_NOMEM,   // the result record could not be allocated
};

// Fills the result record from an entry (allocating it on first use).
static bool ntfs_dir_fill_name(ntfs_found_name **name, const INDEX_ENTRY *ie)
{
	const FILENAME_ATTR *fn = ntfs_ie_filename(ie);

	if (!*name) {
		*name = (ntfs_found_name *)OSMalloc(sizeof(ntfs_found_name), ntfs_malloc_tag);
		if (!*name)
			return false;
	}
	(*name)->mref = le64_to_cpu(ie->indexed_file);
	(*name)->filename_type = fn->filename_type;
	(*name)->name_len = fn->file_name_length;
	memcpy((*name)->name, fn->file_name, 2u * fn->file_name_length);
	return true;
}

// Scans the entries of one node (ih, whose used part ends at end) in key order against the
// sought name, applying the matching rules; on NTFS_DIR_SCAN_FOUND *mref is the match and *name
// is the record to hand back (NULL for an exact non-DOS match).
static ntfs_dir_scan_result ntfs_dir_scan(ntfs_volume *vol, INDEX_HEADER *ih, u8 *end,
					  const ntfschar *uname, const u32 uname_len,
					  MFT_REF *mref, ntfs_found_name **name,
					  INDEX_ENTRY **stop)
{
	INDEX_ENTRY *ie = (INDEX_ENTRY *)((u8 *)ih + le32_to_cpu(ih->entries_offset));

	for (;; ie = (INDEX_ENTRY *)((u8 *)ie + le16_to_cpu(ie->length))) {
		if (!ntfs_is_index_entry_valid(ie, ih, end) ||
		    !ntfs_index_entry_is_sound(ie, true, COLLATION_FILENAME))
			return NTFS_DIR_SCAN_CORRUPT;
		if (le16_to_cpu(ie->flags) & INDEX_ENTRY_END) {
			*stop = ie;
			return NTFS_DIR_SCAN_STOP;
		}
		const FILENAME_ATTR *fn = ntfs_ie_filename(ie);
		const ntfschar *ename = fn->file_name;
		const u32 elen = fn->file_name_length;
		if (ntfs_are_names_equal(uname, uname_len, ename, elen, true, vol->upcase,
					 vol->upcase_len)) {
found_it:
			if (fn->filename_type == FILENAME_DOS) {
				if (!ntfs_dir_fill_name(name, ie))
					return NTFS_DIR_SCAN_NOMEM;
			} else if (*name) {
				OSFree(*name, sizeof(ntfs_found_name), ntfs_malloc_tag);
				*name = NULL;
			}
			*mref = le64_to_cpu(ie->indexed_file);
			return NTFS_DIR_SCAN_FOUND;
		}
		if (!NVolCaseSensitive(vol) &&
		    ntfs_are_names_equal(uname, uname_len, ename, elen, false, vol->upcase,
					 vol->upcase_len) &&
		    (!*name || fn->filename_type == FILENAME_WIN32 ||
		     fn->filename_type == FILENAME_WIN32_AND_DOS)) {
			if (!ntfs_dir_fill_name(name, ie))
				return NTFS_DIR_SCAN_NOMEM;
		}
		int rc = ntfs_collate_names(uname, uname_len, ename, elen, 1, false, vol->upcase,
					    vol->upcase_len);
		if (rc == -1) {
			*stop = ie;
			return NTFS_DIR_SCAN_STOP;
		}
		if (rc)
			continue;
		rc = ntfs_collate_names(uname, uname_len, ename, elen, 1, true, vol->upcase,
					vol->upcase_len);
		if (rc == -1) {
			*stop = ie;
			return NTFS_DIR_SCAN_STOP;
		}
		if (!rc)
			goto found_it;
	}
}

errno_t ntfs_lookup_inode_by_name(ntfs_inode *dir_ni, const ntfschar *uname, const u32 uname_len,
				  MFT_REF *mref, ntfs_found_name **res_name)
{
	ntfs_volume *vol = dir_ni->vol;
	mount_t mp = vol->mp;
	const unsigned long long dir_no = (unsigned long long)dir_ni->mft_no;
	ntfs_inode *idx_ni;
	MFT_RECORD *m;
	ntfs_attr_search_ctx *actx = NULL;
	ntfs_found_name *name = NULL;
	INDEX_HEADER *ih;
	INDEX_ENTRY *ie = NULL;
	upl_t upl = NULL;
	upl_page_info_t *pl = NULL;
	u8 *kaddr = NULL;
	s64 upl_ofs = 0;
	VCN path[NTFS_DIR_MAX_DEPTH];
	unsigned depth = 0;
	MFT_REF found = 0;
	ntfs_dir_scan_result res;
	errno_t err;

	if (!S_ISDIR(dir_ni->mode))
		panic("%s(): !S_ISDIR(dir_ni->mode\n", __FUNCTION__);
	if (NInoAttr(dir_ni))
		panic("%s(): NInoAttr(dir_ni)\n", __FUNCTION__);
	err = ntfs_index_inode_get(dir_ni, I30, I30_LEN, false, &idx_ni);
	if (err) {
		ntfs_error(mp, "Failed to get index vnode (error %d).", err);
		return err;
	}
	lck_rw_lock_shared(&idx_ni->lock);
	err = ntfs_mft_record_map(dir_ni, &m);
	if (err) {
		ntfs_error(mp, "Failed to map mft record for directory (error %d).", err);
		goto out;
	}
	actx = ntfs_attr_search_ctx_get(dir_ni, m);
	if (!actx) {
		ntfs_error(mp, "Failed to get attribute search context.");
		err = ENOMEM;
		goto unmap_record;
	}
	err = ntfs_attr_lookup(AT_INDEX_ROOT, I30, I30_LEN, 0, NULL, 0, actx);
	if (err) {
		if (err == ENOENT) {
			ntfs_error(mp, "Index root attribute missing in directory inode 0x%llx.",
				   dir_no);
			NVolSetErrors(vol);
			err = EIO;
		}
		goto put_actx;
	}
	{
		// The value and its header are checked against the attribute before use.
		const ATTR_RECORD *a = actx->a;
		const u32 vofs = le16_to_cpu(a->value_offset);
		const u32 vlen = le32_to_cpu(a->value_length);
		INDEX_ROOT *ir = (INDEX_ROOT *)((u8 *)a + vofs);
		if (a->non_resident || (vofs & 7) || vlen < sizeof(INDEX_ROOT) ||
		    vofs > le32_to_cpu(a->length) || vlen > le32_to_cpu(a->length) - vofs ||
		    !ntfs_index_header_is_valid(&ir->index,
						vlen - (u32)offsetof(INDEX_ROOT, index), true))
			goto root_corrupt;
		ih = &ir->index;
	}
	res = ntfs_dir_scan(vol, ih, (u8 *)ih + le32_to_cpu(ih->index_length), uname, uname_len,
			    &found, &name, &ie);
	if (res == NTFS_DIR_SCAN_CORRUPT)
		goto root_corrupt;
	if (res == NTFS_DIR_SCAN_NOMEM) {
		err = ENOMEM;
		goto put_actx;
	}
	if (res == NTFS_DIR_SCAN_FOUND)
		goto found_in_root;
	if (!(le16_to_cpu(ie->flags) & INDEX_ENTRY_NODE))
		goto end_of_search_root;
	if (!NInoIndexAllocPresent(idx_ni)) {
		ntfs_error(mp, "No index allocation attribute but index entry requires one.  "
			   "Directory inode 0x%llx is corrupt or driver bug.", dir_no);
		NVolSetErrors(vol);
		err = EIO;
		goto put_actx;
	}
	{
		VCN vcn = ntfs_ie_sub_node_vcn(ie);
		ntfs_attr_search_ctx_put(actx);
		ntfs_mft_record_unmap(dir_ni);
		actx = NULL;
		if (vcn < 0) {
			ntfs_error(mp, "Negative child node vcn in directory inode 0x%llx.", dir_no);
			NVolSetErrors(vol);
			err = EIO;
			goto fail;
		}
		for (;;) {
			INDEX_BLOCK *ia;
			u32 bofs;
			s64 ofs;

			// A child pointer back to a block of the path, or a descent deeper than
			// any real tree, would never end.
			bool loop = depth >= NTFS_DIR_MAX_DEPTH ||
				    vcn > (INT64_MAX >> idx_ni->vcn_size_shift);
			for (unsigned i = 0; !loop && i < depth; i++)
				loop = path[i] == vcn;
			if (loop) {
				ntfs_error(mp, "Out of bounds check failed.  Corrupt directory inode "
					   "0x%llx or driver bug.", dir_no);
				NVolSetErrors(vol);
				err = EIO;
				goto unmap_page;
			}
			path[depth++] = vcn;
			ofs = vcn << idx_ni->vcn_size_shift;
			if (upl && (ofs & ~NTFS_DIR_PAGE_MASK) != upl_ofs) {
				ntfs_page_unmap(idx_ni, upl, pl, false);
				upl = NULL;
			}
			if (!upl) {
				upl_ofs = ofs & ~NTFS_DIR_PAGE_MASK;
				err = ntfs_page_map(idx_ni, upl_ofs, &upl, &pl, &kaddr, false);
				if (err) {
					ntfs_error(mp, "Failed to map directory index page (error %d).",
						   err);
					upl = NULL;
					goto fail;
				}
			}
			bofs = (u32)(ofs & NTFS_DIR_PAGE_MASK);
			ia = (INDEX_BLOCK *)(kaddr + bofs);
			if (bofs + sizeof(INDEX_BLOCK) > NTFS_DIR_PAGE_SIZE) {
				ntfs_error(mp, "Out of bounds check failed.  Corrupt directory inode "
					   "0x%llx or driver bug.", dir_no);
				goto block_corrupt;
			}
			if (!ntfs_is_indx_record(ia->magic)) {
				ntfs_error(mp, "Directory index record with VCN 0x%llx is corrupt.  "
					   "Corrupt inode 0x%llx.  Run chkdsk.",
					   (unsigned long long)vcn, dir_no);
				goto block_corrupt;
			}
			if (sle64_to_cpu(ia->index_block_vcn) != vcn) {
				ntfs_error(mp, "Actual VCN (0x%llx) of index buffer is different from "
					   "expected VCN (0x%llx).  Directory inode 0x%llx is corrupt "
					   "or driver bug.",
					   (unsigned long long)sle64_to_cpu(ia->index_block_vcn),
					   (unsigned long long)vcn, dir_no);
				goto block_corrupt;
			}
			if (le32_to_cpu(ia->index.allocated_size) + 0x18 != idx_ni->block_size) {
				ntfs_error(mp, "Index buffer (VCN 0x%llx) of directory inode 0x%llx has "
					   "a size (%u) differing from the directory specified size "
					   "(%u).  Directory inode is corrupt or driver bug.",
					   (unsigned long long)vcn, dir_no,
					   (unsigned)(le32_to_cpu(ia->index.allocated_size) + 0x18),
					   (unsigned)idx_ni->block_size);
				goto block_corrupt;
			}
			if (bofs + idx_ni->block_size > NTFS_DIR_PAGE_SIZE) {
				ntfs_error(mp, "Index buffer (VCN 0x%llx) of directory inode 0x%llx "
					   "crosses page boundary.  Impossible! Cannot access!  This is "
					   "probably a bug in the driver.", (unsigned long long)vcn,
					   dir_no);
				goto block_corrupt;
			}
			if (le32_to_cpu(ia->index.index_length) + 0x18 > idx_ni->block_size) {
				ntfs_error(mp, "Size of index buffer (VCN 0x%llx) of directory inode "
					   "0x%llx exceeds maximum size.", (unsigned long long)vcn,
					   dir_no);
				goto block_corrupt;
			}
			ih = &ia->index;
			if (!ntfs_index_header_is_valid(ih, idx_ni->block_size - 0x18, false)) {
				ntfs_error(mp, "Index entry out of bounds in directory inode 0x%llx.",
					   dir_no);
				goto block_corrupt;
			}
			res = ntfs_dir_scan(vol, ih, (u8 *)ih + le32_to_cpu(ih->index_length), uname,
					    uname_len, &found, &name, &ie);
			if (res == NTFS_DIR_SCAN_CORRUPT) {
				ntfs_error(mp, "Index entry out of bounds in directory inode 0x%llx.",
					   dir_no);
				goto block_corrupt;
			}
			if (res == NTFS_DIR_SCAN_NOMEM) {
				err = ENOMEM;
				goto unmap_page;
			}
			if (res == NTFS_DIR_SCAN_FOUND) {
				ntfs_page_unmap(idx_ni, upl, pl, false);
				goto found;
			}
			if (!(le16_to_cpu(ie->flags) & INDEX_ENTRY_NODE)) {
				ntfs_page_unmap(idx_ni, upl, pl, false);
				goto end_of_search;
			}
			if (!(ih->flags & INDEX_NODE)) {
				ntfs_error(mp, "Index entry with child node found in a leaf node in "
					   "directory inode 0x%llx.", dir_no);
				goto block_corrupt;
			}
			vcn = ntfs_ie_sub_node_vcn(ie);
			if (vcn < 0) {
				ntfs_error(mp, "Negative child node vcn in directory inode 0x%llx.",
					   dir_no);
				goto block_corrupt;
			}
		}
	}
found_in_root:
	ntfs_attr_search_ctx_put(actx);
	ntfs_mft_record_unmap(dir_ni);
found:
	*mref = found;
	*res_name = name;
	err = 0;
	goto out;
end_of_search_root:
	ntfs_attr_search_ctx_put(actx);
	ntfs_mft_record_unmap(dir_ni);
end_of_search:
	if (name) {
		*mref = name->mref;
		*res_name = name;
		err = 0;
	} else {
		err = ENOENT;
	}
	goto out;
root_corrupt:
	ntfs_error(mp, "Corrupt directory inode 0x%llx.  Run chkdsk.", dir_no);
	NVolSetErrors(vol);
	err = EIO;
put_actx:
	ntfs_attr_search_ctx_put(actx);
unmap_record:
	ntfs_mft_record_unmap(dir_ni);
	goto fail;
block_corrupt:
	NVolSetErrors(vol);
	err = EIO;
unmap_page:
	if (upl)
		ntfs_page_unmap(idx_ni, upl, pl, false);
fail:
	if (name)
		OSFree(name, sizeof(ntfs_found_name), ntfs_malloc_tag);
out:
	lck_rw_unlock_shared(&idx_ni->lock);
	vnode_put(idx_ni->vn);
	return err;
}
