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
#include "ntfs_time.h"
#include "ntfs_unistr.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"

// Finds, tests, adds, deletes and lists the names of a directory, working on the inode of its $I30
// index under that inode's lock: shared for the look-up and the emptiness test, exclusive for
// adding, deleting and listing. The first two read the index root and blocks themselves and check
// each block before using it; the others move an index context through the tree. Listing resumes
// from the uio offset, which packs a position and a tag. The tag leads to a hint on the index
// inode that keeps the key of the next entry, with the position as the fallback.
constexpr u32 NTFS_DIR_PAGE_SIZE = 4096;
// Signed and 64 bits wide so that its complement keeps the upper half of an offset: 0x100001C00 &
// ~mask is 0x100001000.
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

	// A record left by an earlier match is overwritten in place, so one search owns at most one
	// record.
	if (!*name) {
		*name = (ntfs_found_name *)OSMalloc(sizeof(ntfs_found_name), ntfs_malloc_tag);
		if (!*name)
			return false;
	}
	(*name)->mref = le64_to_cpu(ie->indexed_file);
	(*name)->filename_type = fn->filename_type;
	(*name)->name_len = fn->file_name_length;
	// The length counts 16-bit units, hence the doubling; no terminator is stored, so readers must
	// go by name_len.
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
	// The offset counts from the index header, not from the start of the root value or of the
	// index block.
	INDEX_ENTRY *ie = (INDEX_ENTRY *)((u8 *)ih + le32_to_cpu(ih->entries_offset));

	// The loop has no end test of its own: the END entry, a match, a larger key or a failed check
	// leaves it. The step uses the length of an entry that has already passed the checks.
	for (;; ie = (INDEX_ENTRY *)((u8 *)ie + le16_to_cpu(ie->length))) {
		// Must come before anything else is read from the entry, its flags and key included.
		if (!ntfs_is_index_entry_valid(ie, ih, end) ||
		    !ntfs_index_entry_is_sound(ie, true, COLLATION_FILENAME))
			return NTFS_DIR_SCAN_CORRUPT;
		// Tested before the key is touched, because the END entry carries no file name. A name
		// larger than all keys of the node lands here.
		if (le16_to_cpu(ie->flags) & INDEX_ENTRY_END) {
			*stop = ie;
			return NTFS_DIR_SCAN_STOP;
		}
		const FILENAME_ATTR *fn = ntfs_ie_filename(ie);
		const ntfschar *ename = fn->file_name;
		const u32 elen = fn->file_name_length;
		// The exact comparison goes first on any volume, so a name with the right case wins over a
		// match that ignores case.
		if (ntfs_are_names_equal(uname, uname_len, ename, elen, true, vol->upcase,
					 vol->upcase_len)) {
// Also entered from the bottom of the loop, when the exact collation finds no difference.
found_it:
			// For a DOS name the caller gets the record, which replaces an earlier inexact
			// candidate; for any other name space an exact match needs no record, so such a
			// candidate is freed.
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
		// An inexact match is only remembered and the scan goes on, since an exact one may follow.
		// The first candidate is taken whatever its name space; a later one replaces it only if it
		// is a WIN32 name. Looking for "readme" among "README" (POSIX) and "ReadMe" (WIN32) ends
		// with "ReadMe".
		if (!NVolCaseSensitive(vol) &&
		    ntfs_are_names_equal(uname, uname_len, ename, elen, false, vol->upcase,
					 vol->upcase_len) &&
		    (!*name || fn->filename_type == FILENAME_WIN32 ||
		     fn->filename_type == FILENAME_WIN32_AND_DOS)) {
			if (!ntfs_dir_fill_name(name, ie))
				return NTFS_DIR_SCAN_NOMEM;
		}
		// Follows the order the index is sorted by, as in ntfs_collate_filename: ignoring case
		// first, raw units only on a tie.
		int rc = ntfs_collate_names(uname, uname_len, ename, elen, 1, false, vol->upcase,
					    vol->upcase_len);
		// The sought name sorts before this entry, so it can only be in the entry's child node;
		// later entries are larger still.
		if (rc == -1) {
			*stop = ie;
			return NTFS_DIR_SCAN_STOP;
		}
		if (rc)
			continue;
		// The names are equal ignoring case, so raw units decide. With a result of 1 the loop
		// moves on: "readme" sorts after "README" because 'r' is larger than 'R'.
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

// Scans the root, then follows one child pointer per level until an exact match or an entry
// without a child. Both outputs are written only when 0 is returned; *res_name is then NULL or a
// record the caller must free.
errno_t ntfs_lookup_inode_by_name(ntfs_inode *dir_ni, const ntfschar *uname, const u32 uname_len,
				  MFT_REF *mref, ntfs_found_name **res_name)
{
	ntfs_volume *vol = dir_ni->vol;
	mount_t mp = vol->mp;
	const unsigned long long dir_no = (unsigned long long)dir_ni->mft_no;
	ntfs_inode *idx_ni;
	MFT_RECORD *m;
	ntfs_attr_search_ctx *actx = NULL;
	// The best inexact candidate so far, carried from level to level. It is owned here until it is
	// handed out, and freed at the fail label on errors.
	ntfs_found_name *name = NULL;
	INDEX_HEADER *ih;
	INDEX_ENTRY *ie = NULL;
	upl_t upl = NULL;
	upl_page_info_t *pl = NULL;
	u8 *kaddr = NULL;
	s64 upl_ofs = 0;
	// The VCNs of the blocks visited on the way down, kept to recognise a child pointer that leads
	// back up.
	VCN path[NTFS_DIR_MAX_DEPTH];
	unsigned depth = 0;
	MFT_REF found = 0;
	ntfs_dir_scan_result res;
	errno_t err;

	if (!S_ISDIR(dir_ni->mode))
		panic("%s(): !S_ISDIR(dir_ni->mode\n", __FUNCTION__);
	if (NInoAttr(dir_ni))
		panic("%s(): NInoAttr(dir_ni)\n", __FUNCTION__);
	// Success comes with a reference on the index vnode, which the out label drops after the lock.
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
		// ENOENT must not leave here as it is: from this function it means that the name does not
		// exist, while a directory without an index root is damaged.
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
		// The order matters: the value offset is compared with the record length before it is
		// subtracted from it, so the difference cannot wrap. With a length of 0x200 and an offset
		// of 0x20, the value may have at most 0x1E0 bytes.
		if (a->non_resident || (vofs & 7) || vlen < sizeof(INDEX_ROOT) ||
		    vofs > le32_to_cpu(a->length) || vlen > le32_to_cpu(a->length) - vofs ||
		    !ntfs_index_header_is_valid(&ir->index,
						vlen - (u32)offsetof(INDEX_ROOT, index), true))
			goto root_corrupt;
		ih = &ir->index;
	}
	// The header and the entry returned in ie point into the mapped MFT record, which therefore
	// stays mapped until the child VCN has been read.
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
	// Without a child node there is nowhere else the name could be.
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
		// Copied out before the record that holds ie is unmapped. From here on the context and the
		// record are released, so errors must not go to put_actx or unmap_record.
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
			// Stops at the first repeated block: with 4 and 9 on the path, a child pointer to 4
			// ends the search instead of circling.
			for (unsigned i = 0; !loop && i < depth; i++)
				loop = path[i] == vcn;
			if (loop) {
				ntfs_error(mp, "Out of bounds check failed.  Corrupt directory inode "
					   "0x%llx or driver bug.", dir_no);
				NVolSetErrors(vol);
				err = EIO;
				goto unmap_page;
			}
			// Stays inside the array because the depth was tested just above.
			path[depth++] = vcn;
			// Cannot overflow: the VCN is not negative and was compared with INT64_MAX >>
			// vcn_size_shift. With a shift of 9, VCN 24 is byte 12288.
			ofs = vcn << idx_ni->vcn_size_shift;
			// The mapped page is kept while the next block lies in it: blocks at 0x1400 and 0x1C00
			// share the page at 0x1000.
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
			// Ensures that the fixed part of the block lies in the mapped page before any of its
			// fields are read.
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
			// Each block records its own VCN, so a stale block or a wrong child pointer shows up
			// as a mismatch.
			if (sle64_to_cpu(ia->index_block_vcn) != vcn) {
				ntfs_error(mp, "Actual VCN (0x%llx) of index buffer is different from "
					   "expected VCN (0x%llx).  Directory inode 0x%llx is corrupt "
					   "or driver bug.",
					   (unsigned long long)sle64_to_cpu(ia->index_block_vcn),
					   (unsigned long long)vcn, dir_no);
				goto block_corrupt;
			}
			// The sizes in the index header count from that header, which starts 0x18 bytes into
			// the block. A 4096-byte block must therefore state 0xFE8.
			if (le32_to_cpu(ia->index.allocated_size) + 0x18 != idx_ni->block_size) {
				ntfs_error(mp, "Index buffer (VCN 0x%llx) of directory inode 0x%llx has "
					   "a size (%u) differing from the directory specified size "
					   "(%u).  Directory inode is corrupt or driver bug.",
					   (unsigned long long)vcn, dir_no,
					   (unsigned)(le32_to_cpu(ia->index.allocated_size) + 0x18),
					   (unsigned)idx_ni->block_size);
				goto block_corrupt;
			}
			// Only one page is mapped at a time, so the block must lie wholly inside it; a
			// 4096-byte block passes only at page offset 0.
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
			// Takes the candidate from the levels above along, so an inexact match found higher up
			// survives unless something better turns up here.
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
			// Goes to found and not to found_in_root, because the context and the MFT record were
			// released before the descent.
			if (res == NTFS_DIR_SCAN_FOUND) {
				ntfs_page_unmap(idx_ni, upl, pl, false);
				goto found;
			}
			// The flags are read before the page is unmapped, since ie points into it.
			if (!(le16_to_cpu(ie->flags) & INDEX_ENTRY_NODE)) {
				ntfs_page_unmap(idx_ni, upl, pl, false);
				goto end_of_search;
			}
			// The entry claims a child while its node's header says leaf; the two contradict each
			// other, so the pointer is not followed.
			if (!(ih->flags & INDEX_NODE)) {
				ntfs_error(mp, "Index entry with child node found in a leaf node in "
					   "directory inode 0x%llx.", dir_no);
				goto block_corrupt;
			}
			// Read while the page is still mapped; the next pass may unmap it.
			vcn = ntfs_ie_sub_node_vcn(ie);
			if (vcn < 0) {
				ntfs_error(mp, "Negative child node vcn in directory inode 0x%llx.",
					   dir_no);
				goto block_corrupt;
			}
		}
	}
// Falls through to found once the context and the record are released.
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
	// No exact match anywhere on the path: the remembered candidate answers. On a case-sensitive
	// volume there is none at this point, so the result is ENOENT.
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
// The labels undo the steps in reverse: the context, the record, the candidate, then the lock and
// the vnode reference.
put_actx:
	ntfs_attr_search_ctx_put(actx);
unmap_record:
	ntfs_mft_record_unmap(dir_ni);
	goto fail;
block_corrupt:
	NVolSetErrors(vol);
	err = EIO;
// Reached with the page still mapped, or with upl NULL if the loop test failed before the first
// page was mapped.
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

// ---------------------------------------------------------------------------------------------
// Directory entries: emptiness, add and delete

errno_t ntfs_dir_is_empty(ntfs_inode *dir_ni)
{
	// The directory is empty if no node holds an entry with a key. The root must begin with its
	// END entry; if that has a child, each index block marked in the bitmap must begin with its
	// END entry too. Walking the bitmap instead of the child pointers needs no descent and cannot
	// loop.
	ntfs_volume *vol = dir_ni->vol;
	mount_t mp = vol->mp;
	const unsigned long long dir_no = (unsigned long long)dir_ni->mft_no;
	ntfs_inode *idx_ni, *bmp_ni = NULL;
	ntfs_attr_search_ctx *actx;
	MFT_RECORD *m;
	upl_t bmp_upl = NULL, upl = NULL;
	upl_page_info_t *bmp_pl = NULL, *pl = NULL;
	u8 *bmp_kaddr = NULL, *kaddr = NULL;
	s64 upl_ofs = -1, bmp_size;
	bool has_child = false;
	errno_t err;

	if (!S_ISDIR(dir_ni->mode))
		return ENOTDIR;
	err = ntfs_index_inode_get(dir_ni, I30, I30_LEN, false, &idx_ni);
	if (err) {
		ntfs_error(mp, "Failed to get index inode (error %d).", err);
		return err;
	}
	lck_rw_lock_shared(&idx_ni->lock);
	// The bitmap inode comes back with its lock held shared; both the lock and the reference are
	// dropped at out.
	if (NInoIndexAllocPresent(idx_ni)) {
		err = ntfs_attr_inode_get(dir_ni, AT_BITMAP, I30, I30_LEN, false, LCK_RW_TYPE_SHARED,
					  &bmp_ni);
		if (err) {
			ntfs_error(mp, "Failed to get index bitmap inode (error %d).", err);
			// Keeps the cleanup at out from unlocking an inode that was not obtained.
			bmp_ni = NULL;
			goto out;
		}
	}
	err = ntfs_mft_record_map(dir_ni, &m);
	if (err) {
		ntfs_error(mp, "Failed to map mft record for directory (error %d).", err);
		goto out;
	}
	actx = ntfs_attr_search_ctx_get(dir_ni, m);
	if (!actx) {
		ntfs_error(mp, "Failed to get attribute search context.");
		// The out label knows nothing of the record or the context, so each exit up to the end of
		// the root check releases them itself.
		ntfs_mft_record_unmap(dir_ni);
		err = ENOMEM;
		goto out;
	}
	err = ntfs_attr_lookup(AT_INDEX_ROOT, I30, I30_LEN, 0, NULL, 0, actx);
	if (err) {
		if (err == ENOENT) {
			ntfs_error(mp, "Index root attribute missing in directory inode 0x%llx.",
				   dir_no);
			NVolSetErrors(vol);
			err = EIO;
		} else {
			ntfs_error(mp, "Failed to lookup index root attribute in directory inode "
				   "0x%llx (error %d).", dir_no, err);
		}
		ntfs_attr_search_ctx_put(actx);
		ntfs_mft_record_unmap(dir_ni);
		goto out;
	}
	{
		const ATTR_RECORD *a = actx->a;
		const u32 vofs = le16_to_cpu(a->value_offset);
		const u32 vlen = le32_to_cpu(a->value_length);
		INDEX_ROOT *ir = (INDEX_ROOT *)((u8 *)a + vofs);
		// The same tests as in ntfs_lookup_inode_by_name, gathered in a flag so that the context
		// and the record can be released in one place below.
		bool corrupt = a->non_resident || (vofs & 7) || vlen < sizeof(INDEX_ROOT) ||
			       vofs > le32_to_cpu(a->length) || vlen > le32_to_cpu(a->length) - vofs ||
			       !ntfs_index_header_is_valid(&ir->index,
					vlen - (u32)offsetof(INDEX_ROOT, index), true);
		INDEX_ENTRY *ie = NULL;
		if (!corrupt) {
			INDEX_HEADER *ih = &ir->index;
			ie = (INDEX_ENTRY *)((u8 *)ih + le32_to_cpu(ih->entries_offset));
			corrupt = !ntfs_is_index_entry_valid(ie, ih, (u8 *)ih +
							     le32_to_cpu(ih->index_length));
		}
		if (corrupt) {
			err = EIO;
		} else if (!(le16_to_cpu(ie->flags) & INDEX_ENTRY_END)) {
			// A first entry that is not the END entry has a key, so there is at least one name and
			// the blocks need not be read.
			err = ENOTEMPTY;
		} else if (le16_to_cpu(ie->flags) & INDEX_ENTRY_NODE) {
			has_child = true;
		}
		ntfs_attr_search_ctx_put(actx);
		ntfs_mft_record_unmap(dir_ni);
		if (corrupt)
			goto corrupt;
		// With err 0 and no child, the root holds nothing but a plain END entry: the directory is
		// empty.
		if (err || !has_child)
			goto out;
	}
	// bmp_ni is NULL here only when the index inode has no index allocation, which contradicts a
	// root entry with a child.
	if (!bmp_ni) {
		ntfs_error(mp, "No index allocation attribute but index entry requires one.  "
			   "Directory inode 0x%llx is corrupt or driver bug.", dir_no);
		goto corrupt;
	}
	lck_spin_lock(&bmp_ni->size_lock);
	bmp_size = bmp_ni->data_size;
	lck_spin_unlock(&bmp_ni->size_lock);
	// One bit stands for one index block, so the bitmap size in bytes bounds the loop at eight
	// blocks per byte.
	for (s64 bit = 0; (bit >> 3) < bmp_size; bit++) {
		const s64 byte = bit >> 3;
		// True for bit 0 and then every 32768 bits, which is what one 4096-byte bitmap page holds;
		// the first pass therefore maps the first page.
		if (!(bit & ((8 * NTFS_DIR_PAGE_SIZE) - 1))) {
			if (bmp_upl)
				ntfs_page_unmap(bmp_ni, bmp_upl, bmp_pl, false);
			err = ntfs_page_map(bmp_ni, byte & ~NTFS_DIR_PAGE_MASK, &bmp_upl, &bmp_pl,
					    &bmp_kaddr, false);
			if (err) {
				ntfs_error(mp, "Failed to read directory index bitmap buffer (error "
					   "%d).", err);
				// The previous page is already unmapped, so the pointer is cleared to keep out
				// from unmapping it again.
				bmp_upl = NULL;
				goto out;
			}
		}
		// A clear bit means the block is not in use; whatever it still contains is ignored.
		if (!(bmp_kaddr[byte & NTFS_DIR_PAGE_MASK] & (1u << (bit & 7))))
			continue;
		// Bit 3 with 4096-byte blocks is byte 12288, which is VCN 3 with a vcn_size_shift of 12
		// and VCN 24 with a shift of 9.
		const s64 ofs = bit << idx_ni->block_size_shift;
		const VCN vcn = ofs >> idx_ni->vcn_size_shift;
		if (!upl || (ofs & ~NTFS_DIR_PAGE_MASK) != upl_ofs) {
			if (upl)
				ntfs_page_unmap(idx_ni, upl, pl, false);
			upl_ofs = ofs & ~NTFS_DIR_PAGE_MASK;
			err = ntfs_page_map(idx_ni, upl_ofs, &upl, &pl, &kaddr, false);
			if (err) {
				ntfs_error(mp, "Failed to read directory index allocation page (error "
					   "%d).", err);
				upl = NULL;
				goto out;
			}
		}
		const u32 bofs = (u32)(ofs & NTFS_DIR_PAGE_MASK);
		INDEX_BLOCK *ia = (INDEX_BLOCK *)(kaddr + bofs);
		// From here the block passes the same checks as on the look-up path, ending with its
		// header and first entry, before its contents count.
		if (bofs + sizeof(INDEX_BLOCK) > NTFS_DIR_PAGE_SIZE) {
			ntfs_error(mp, "%s.  Directory mft_no 0x%llx is corrupt.  Run chkdsk.",
				   "Out of bounds check failed", dir_no);
			goto block_corrupt;
		}
		if (!ntfs_is_indx_record(ia->magic)) {
			ntfs_error(mp, "Multi sector transfer error detected in index record vcn "
				   "0x%llx%s%llx%s", (unsigned long long)vcn,
				   ".  Directory mft_no 0x", dir_no, " is corrupt.  Run chkdsk.");
			goto block_corrupt;
		}
		if (sle64_to_cpu(ia->index_block_vcn) != vcn) {
			ntfs_error(mp, "Actual VCN (0x%llx) of index record is different from "
				   "expected VCN (0x%llx)%s%llx%s",
				   (unsigned long long)sle64_to_cpu(ia->index_block_vcn),
				   (unsigned long long)vcn, ".  Directory mft_no 0x", dir_no,
				   " is corrupt.  Run chkdsk.");
			goto block_corrupt;
		}
		if (le32_to_cpu(ia->index.allocated_size) + 0x18 != idx_ni->block_size) {
			ntfs_error(mp, "Index buffer (VCN 0x%llx) has a size (%u) differing from the "
				   "directory specified size (%u)%s%llx%s", (unsigned long long)vcn,
				   (unsigned)(le32_to_cpu(ia->index.allocated_size) + 0x18),
				   (unsigned)idx_ni->block_size, ".  Directory mft_no 0x", dir_no,
				   " is corrupt.  Run chkdsk.");
			goto block_corrupt;
		}
		if (bofs + idx_ni->block_size > NTFS_DIR_PAGE_SIZE) {
			ntfs_error(mp, "Index buffer (VCN 0x%llx) of directory inode 0x%llx crosses "
				   "page boundary.  This cannot happen and points either to memory "
				   "corruption or to a driver bug.", (unsigned long long)vcn, dir_no);
			goto block_corrupt;
		}
		if (le32_to_cpu(ia->index.index_length) + 0x18 > idx_ni->block_size) {
			ntfs_error(mp, "Size of index block (VCN 0x%llx) exceeds maximum size%s%llx%s",
				   (unsigned long long)vcn, ".  Directory mft_no 0x", dir_no,
				   " is corrupt.  Run chkdsk.");
			goto block_corrupt;
		}
		{
			INDEX_HEADER *ih = &ia->index;
			if (!ntfs_index_header_is_valid(ih, idx_ni->block_size - 0x18, false))
				goto block_corrupt_msg;
			INDEX_ENTRY *ie = (INDEX_ENTRY *)((u8 *)ih + le32_to_cpu(ih->entries_offset));
			if (!ntfs_is_index_entry_valid(ie, ih, (u8 *)ih +
						       le32_to_cpu(ih->index_length)))
				goto block_corrupt_msg;
			// One key in any block settles the answer. A block with only an END entry passes even
			// if that entry has a child, because the child block has a bit of its own.
			if (!(le16_to_cpu(ie->flags) & INDEX_ENTRY_END)) {
				err = ENOTEMPTY;
				goto out;
			}
		}
	}
	err = 0;
	goto out;
// For failures that have not been reported yet; the checks that print their own message jump to
// the next label.
block_corrupt_msg:
	ntfs_error(mp, "Corrupt directory inode 0x%llx.  Run chkdsk.", dir_no);
block_corrupt:
	NVolSetErrors(vol);
	err = EIO;
	goto out;
corrupt:
	ntfs_error(mp, "Corrupt directory inode 0x%llx.  Run chkdsk.", dir_no);
	NVolSetErrors(vol);
	err = EIO;
// Pages are unmapped before the inodes they belong to are unlocked and released.
out:
	if (upl)
		ntfs_page_unmap(idx_ni, upl, pl, false);
	if (bmp_upl)
		ntfs_page_unmap(bmp_ni, bmp_upl, bmp_pl, false);
	if (bmp_ni) {
		lck_rw_unlock_shared(&bmp_ni->lock);
		vnode_put(bmp_ni->vn);
	}
	lck_rw_unlock_shared(&idx_ni->lock);
	vnode_put(idx_ni->vn);
	return err;
}

// Stamps the directory's modification and change times with one value.
static void ntfs_dir_stamp_times(ntfs_inode *dir_ni)
{
	// The clock is read once so that the two times cannot differ.
	const struct timespec now = ntfs_utc_current_time();
	dir_ni->last_data_change_time = now;
	dir_ni->last_mft_change_time = now;
	NInoSetDirtyTimes(dir_ni);
}

// The look-up does double duty: it detects an existing name and leaves the context at the place
// where the new entry belongs. ENOENT is therefore the case that goes on to insert.
errno_t ntfs_dir_entry_add(ntfs_inode *dir_ni, const FILENAME_ATTR *fn, const u32 fn_len,
			   const leMFT_REF mref)
{
	ntfs_volume *vol = dir_ni->vol;
	ntfs_inode *idx_ni;
	ntfs_index_context *ictx;
	errno_t err;

	if (!S_ISDIR(dir_ni->mode))
		panic("%s(): !S_ISDIR(dir_ni->mode\n", __FUNCTION__);
	err = ntfs_index_inode_get(dir_ni, I30, I30_LEN, false, &idx_ni);
	if (err) {
		ntfs_error(vol->mp, "Failed to get index vnode (error %d).", err);
		return err;
	}
	lck_rw_lock_exclusive(&idx_ni->lock);
	ictx = ntfs_index_ctx_get(idx_ni);
	if (!ictx) {
		ntfs_error(vol->mp, "Not enough memory to allocate index context.");
		err = ENOMEM;
		goto unlock;
	}
	// The context is passed by address because the look-up may replace it with the one for the
	// node it ends in.
	err = ntfs_index_lookup(fn, (int)fn_len, &ictx);
	if (!err) {
		// An existing name is returned as EEXIST without a message and without marking the volume.
		err = EEXIST;
	} else if (err != ENOENT) {
		ntfs_error(vol->mp, "Failed to add directory index entry of mft_no 0x%llx to "
			   "directory mft_no 0x%llx because looking up the filename in the "
			   "directory index failed (error %d).", (unsigned long long)MREF_LE(mref),
			   (unsigned long long)dir_ni->mft_no, err);
	} else {
		err = ntfs_index_entry_add(ictx, fn, fn_len, &mref, 0);
	}
	ntfs_index_ctx_put(ictx);
unlock:
	lck_rw_unlock_exclusive(&idx_ni->lock);
	vnode_put(idx_ni->vn);
	// The times change only when the entry really went in.
	if (!err)
		ntfs_dir_stamp_times(dir_ni);
	return err;
}

// Looks the key up, checks that the entry found belongs to this directory and this inode, and only
// then deletes it. A name that leads to another inode is treated as damage and left in place.
errno_t ntfs_dir_entry_delete(ntfs_inode *dir_ni, ntfs_inode *ni, const FILENAME_ATTR *fn,
			      const u32 fn_len)
{
	ntfs_volume *vol = dir_ni->vol;
	ntfs_inode *idx_ni;
	ntfs_index_context *ictx;
	// The references include the sequence number, so a record that was freed and reused for
	// another file does not match although its number is the same.
	const MFT_REF dir_ref = MK_MREF(dir_ni->mft_no, dir_ni->seq_no);
	const MFT_REF ni_ref = MK_MREF(ni->mft_no, ni->seq_no);
	errno_t err;

	if (!S_ISDIR(dir_ni->mode))
		panic("%s(): !S_ISDIR(dir_ni->mode\n", __FUNCTION__);
	// Done before any reference or lock is taken, so it can return directly.
	if (le64_to_cpu(fn->parent_directory) != dir_ref) {
		ntfs_error(vol->mp, "The reference of the parent directory specified in the "
			   "filename to be removed does not match the reference of the parent "
			   "directory inode.  Volume is corrupt.  Run chkdsk.");
		NVolSetErrors(vol);
		return EIO;
	}
	err = ntfs_index_inode_get(dir_ni, I30, I30_LEN, false, &idx_ni);
	if (err) {
		ntfs_error(vol->mp, "Failed to get index vnode (error %d).", err);
		// Whatever the failure was, the caller sees EIO; the original error appears only in the
		// log line.
		return EIO;
	}
	lck_rw_lock_exclusive(&idx_ni->lock);
	ictx = ntfs_index_ctx_get(idx_ni);
	if (!ictx) {
		ntfs_error(vol->mp, "Not enough memory to allocate index context.");
		err = ENOMEM;
		goto unlock;
	}
	// Runs again only when the deletion asks for it; every other outcome breaks out.
	for (;;) {
		err = ntfs_index_lookup(fn, (int)fn_len, &ictx);
		if (err == ENOENT) {
			ntfs_error(vol->mp, "Failed to delete directory index entry of mft_no 0x%llx "
				   "because the filename was not found in its parent directory "
				   "index.  Directory 0x%llx is corrupt.  Run chkdsk.",
				   (unsigned long long)ni->mft_no, (unsigned long long)dir_ni->mft_no);
			NVolSetErrors(vol);
			break;
		}
		if (err) {
			ntfs_error(vol->mp, "Failed to delete directory index entry of mft_no 0x%llx "
				   "because looking up the filename in its parent directory 0x%llx "
				   "failed (error %d).", (unsigned long long)ni->mft_no,
				   (unsigned long long)dir_ni->mft_no, err);
			break;
		}
		INDEX_ENTRY *ie = ictx->entry;
		const FILENAME_ATTR *efn = ntfs_ie_filename(ie);
		// Both sides are little-endian as stored, so they can be tested for equality without
		// conversion.
		if (efn->parent_directory != fn->parent_directory) {
			ntfs_error(vol->mp, "The reference of the parent directory (0x%llx) specified "
				   "in the filename to be removed does not match the reference of "
				   "the parent directory (0x%llx) specified in the matching "
				   "directory index entry.  Volume is corrupt.  Run chkdsk.",
				   (unsigned long long)le64_to_cpu(fn->parent_directory),
				   (unsigned long long)le64_to_cpu(efn->parent_directory));
			NVolSetErrors(vol);
			err = EIO;
			break;
		}
		if (le64_to_cpu(ie->indexed_file) != ni_ref) {
			ntfs_error(vol->mp, "The reference of the inode (0x%llx) to which the filename "
				   "to be removed belongs does not match the reference of the inode "
				   "(0x%llx) specified in the matching directory index entry.  Volume "
				   "is corrupt.  Run chkdsk.", (unsigned long long)ni_ref,
				   (unsigned long long)le64_to_cpu(ie->indexed_file));
			NVolSetErrors(vol);
			err = EIO;
			break;
		}
		// Copied now because the entry must not be read through efn once the deletion has been
		// tried.
		const u8 type = efn->filename_type;
		err = ntfs_index_entry_delete(ictx);
		if (!err) {
			ntfs_dir_stamp_times(dir_ni);
			break;
		}
		// Negative, unlike the other error codes here: it asks for the look-up to be repeated. The
		// context is reset first because its position no longer holds.
		if (err == -EAGAIN) {
			ntfs_index_ctx_reinit(ictx, idx_ni);
			continue;
		}
		// Applies only when the deletion failed, the entry is a WIN32 name and the key is a POSIX
		// one.
		if (type == FILENAME_WIN32 && fn->filename_type == FILENAME_POSIX) {
			// The name stays: bring its name space in line with the caller's key.
			ntfs_index_ctx_reinit(ictx, idx_ni);
			// Kept apart from err so that the caller still learns that the deletion failed, even
			// if the switch of name space works.
			errno_t err2 = ntfs_index_lookup(fn, (int)fn_len, &ictx);
			if (!err2) {
				// Can be changed in place: the collation compares only the names, so the entry
				// keeps its position in the tree.
				ntfs_ie_filename(ictx->entry)->filename_type = FILENAME_POSIX;
				ntfs_index_entry_mark_dirty(ictx);
				ntfs_dir_stamp_times(dir_ni);
			} else {
				ntfs_error(vol->mp, "Failed to switch namespace of directory index "
					   "entry of inode 0x%llx from WIN32 to POSIX because "
					   "re-looking up the filename in its parent directory inode "
					   "0x%llx failed (error %d).  Leaving inconsistent metadata.  "
					   "Run chkdsk.", (unsigned long long)ni->mft_no,
					   (unsigned long long)dir_ni->mft_no, err2);
				NVolSetErrors(vol);
			}
		}
		break;
	}
	ntfs_index_ctx_put(ictx);
unlock:
	lck_rw_unlock_exclusive(&idx_ni->lock);
	vnode_put(idx_ni->vn);
	return err;
}

// ---------------------------------------------------------------------------------------------
// Directory listing: "." and "..", then the $I30 entries in index order, resumed through the
// directory hints of the index inode.

// Record numbers of the root directory and of the first file that is not a system file.
constexpr u64 NTFS_DIR_ROOT_NO = 5;
constexpr u64 NTFS_DIR_FIRST_USER_NO = 16;
// Directory record: 4-byte file number, 2-byte length, type, name length, name and NUL.
constexpr u32 NTFS_DIRENT_HDR = 8;
// The 8-byte header, one or two dots and a NUL make 10 or 11 bytes, padded to a multiple of 4.
constexpr u32 NTFS_DIRENT_EMU_LEN = 12;
// Room for 255 name bytes and the NUL; the sum, 264, is already a multiple of 4, so padding cannot
// exceed it.
constexpr u32 NTFS_DIRENT_MAX = NTFS_DIRENT_HDR + 256;
// These three are the d_type values of the system's directory records.
constexpr u8 NTFS_DT_UNKNOWN = 0;
constexpr u8 NTFS_DT_DIR = 4;
constexpr u8 NTFS_DT_REG = 8;
// Files up to this size may be symbolic links, which only their inode can tell.
constexpr s64 NTFS_DIR_MAX_SYMLINK_SIZE = 1024;

// Writes only the 8-byte header, low bytes first: number 0x12345 becomes 45 23 01 00. The name,
// the NUL and the padding are the caller's job.
static void ntfs_dirent_fill(u8 *de, u32 ino, u16 reclen, u8 type, u8 namlen)
{
	de[0] = (u8)ino;
	de[1] = (u8)(ino >> 8);
	de[2] = (u8)(ino >> 16);
	de[3] = (u8)(ino >> 24);
	de[4] = (u8)reclen;
	de[5] = (u8)(reclen >> 8);
	de[6] = type;
	de[7] = namlen;
}

// Time since boot rather than wall-clock time, so setting the clock does not age or revive the
// hints.
static u32 ntfs_uptime_secs(void)
{
	struct timeval tv;
	microuptime(&tv);
	return (u32)tv.tv_sec;
}

// A non-zero fn_size means that fn is an allocation of exactly that size. The hint must already be
// off the list.
static void ntfs_dirhint_free(ntfs_dirhint *dh)
{
	if (dh->fn_size)
		OSFree(dh->fn, dh->fn_size, ntfs_malloc_tag);
	OSFree(dh, sizeof(ntfs_dirhint), ntfs_malloc_tag);
}

// Finds the hint an earlier listing left for this offset, or makes one without a key. The hint
// returned is at the head of the list; NULL comes back only if allocation fails and there is none
// to recycle. The list is changed without a lock here, so the caller must hold the index inode's
// lock exclusively.
ntfs_dirhint *ntfs_dirhint_get(ntfs_inode *idx_ni, u32 ofs)
{
	ntfs_dirhint *dh = NULL;
	bool fresh = false;

	// An offset without a tag belongs to no hint, so it gets a fresh one. With a tag, position and
	// tag must both match.
	if (ofs & NTFS_DIRTAG_MASK) {
		for (dh = idx_ni->dirhints.tqh_first; dh; dh = dh->link.le_next)
			if (dh->ofs == ofs)
				break;
	}
	if (!dh) {
		fresh = true;
		if (idx_ni->nr_dirhints < NTFS_MAX_DIRHINTS) {
			dh = (ntfs_dirhint *)OSMalloc(sizeof(ntfs_dirhint), ntfs_malloc_tag);
			if (dh) {
				idx_ni->nr_dirhints++;
				ntfs_tailq_insert_head(&idx_ni->dirhints, dh, &ntfs_dirhint::link);
			}
		}
		// Reached at the limit, but also below it when the allocation failed.
		if (!dh) {
			// Recycle the least recently used hint.
			if (!idx_ni->dirhints.tqh_first)
				return NULL;
			dh = idx_ni->dirhints.tqh_first;
			while (dh->link.le_next)
				dh = dh->link.le_next;
			if (dh->fn_size)
				OSFree(dh->fn, dh->fn_size, ntfs_malloc_tag);
		}
	}
	// Moving the hint to the head keeps the list in order of last use, which both the recycling
	// above and ntfs_dirhints_put depend on.
	ntfs_tailq_remove(&idx_ni->dirhints, dh, &ntfs_dirhint::link);
	ntfs_tailq_insert_head(&idx_ni->dirhints, dh, &ntfs_dirhint::link);
	// A size of 0 tells ntfs_readdir that there is no key to resume from. For a recycled hint this
	// also drops the pointer to the key freed above.
	if (fresh) {
		dh->ofs = ofs;
		dh->fn_size = 0;
		dh->fn = NULL;
	}
	dh->time = ntfs_uptime_secs();
	return dh;
}

// Takes the hint off the list and frees it with its key; the pointer is dead afterwards. The count
// goes down with it so that the limit stays exact.
void ntfs_dirhint_put(ntfs_inode *idx_ni, ntfs_dirhint *dh)
{
	ntfs_tailq_remove(&idx_ni->dirhints, dh, &ntfs_dirhint::link);
	idx_ni->nr_dirhints--;
	ntfs_dirhint_free(dh);
}

void ntfs_dirhints_put(ntfs_inode *idx_ni, bool stale_only)
{
	const u32 now = ntfs_uptime_secs();

	// From the least recently used end: the list is in order of last use.
	while (idx_ni->dirhints.tqh_first) {
		ntfs_dirhint *dh = idx_ni->dirhints.tqh_first;
		while (dh->link.le_next)
			dh = dh->link.le_next;
		// The first hint that is still fresh ends the walk, since those nearer the head were used
		// later. Without stale_only the list is emptied.
		if (stale_only && now - dh->time < NTFS_DIRHINT_TTL)
			break;
		ntfs_dirhint_put(idx_ni, dh);
	}
}

// Turns one index entry into a directory record and copies it out. 0 means copied or skipped, and
// only a copy raises *count; -1 means that the record does not fit; anything else is the error of
// uiomove.
int ntfs_do_dirent(ntfs_volume *vol, INDEX_ENTRY *ie, u8 *de, uio_t uio, int *count)
{
	FILENAME_ATTR *fn = (FILENAME_ATTR *)ntfs_ie_key(ie);
	const u64 mft_no = MREF_LE(ie->indexed_file);
	const u32 key_len = le16_to_cpu(ie->key_length);
	// The name is converted straight into its place behind the header, which is filled in last,
	// when the length is known.
	u8 *name = de + NTFS_DIRENT_HDR;
	size_t name_size = NTFS_DIRENT_MAX - NTFS_DIRENT_HDR;
	u8 type;
	int res;

	// The entry arrays hold only checked keys; a key too short for its name is skipped all
	// the same rather than read past.
	if (key_len < sizeof(FILENAME_ATTR) ||
	    key_len < sizeof(FILENAME_ATTR) + 2u * fn->file_name_length)
		return 0;
	// A file with a DOS name is listed under its other name. The number test hides the system
	// files, among them the root directory's entry for itself (5).
	if (fn->filename_type == FILENAME_DOS || mft_no < NTFS_DIR_FIRST_USER_NO)
		return 0;
	if (mft_no >> 32) {
		ntfs_warning(vol->mp, "Skipping dirent because its inode number 0x%llx does not fit "
			     "in 32-bits.", (unsigned long long)mft_no);
		return 0;
	}
	res = ntfs_to_utf8(vol, fn->file_name, 2u * fn->file_name_length, &name, &name_size);
	// An unconvertible name costs only its own entry: returning 0 lets the listing go on.
	if (res <= 0) {
		ntfs_warning(vol->mp, "Skipping unrepresentable inode 0x%llx (error %d).",
			     (unsigned long long)mft_no, -res);
		return 0;
	}
	if (res > 255)
		panic("%s(): res_size (0x%x) does not fit in 8 bits.  This is a bug!\n", __FUNCTION__,
		      res);
	if (le32_to_cpu(fn->file_attributes) & FILE_ATTR_I30_INDEX_PRESENT)
		type = NTFS_DT_DIR;
	else if (sle64_to_cpu(fn->data_size) <= NTFS_DIR_MAX_SYMLINK_SIZE)
		type = NTFS_DT_UNKNOWN;
	else
		type = NTFS_DT_REG;
	// Header, name and NUL rounded up to a multiple of 4: a 5-byte name needs 14 bytes and gets
	// 16.
	const u32 reclen = (NTFS_DIRENT_HDR + (u32)res + 1 + 3) & ~3u;
	// Writes the NUL and clears the padding; the buffer is reused, and without this leftover bytes
	// would be copied to the reader.
	for (u32 i = NTFS_DIRENT_HDR + (u32)res; i < reclen; i++)
		de[i] = 0;
	ntfs_dirent_fill(de, (u32)mft_no, (u16)reclen, type, (u8)res);
	// Tested before copying so that a record goes out whole or not at all.
	if (uio_resid(uio) < (user_ssize_t)reclen)
		return -1;
	res = uiomove((const char *)de, (int)reclen, uio);
	if (!res)
		(*count)++;
	return res;
}

// A new tag for a hint: 1 to 62, cycling.
static u32 ntfs_dirhint_new_tag(ntfs_inode *idx_ni)
{
	// The tag is returned already shifted into its bits of the offset, ready to be combined with a
	// position.
	u32 tag = ((u32)++idx_ni->dirhint_tag << NTFS_DIRTAG_SHIFT);
	// A tag of 0 would read as "no tag" in ntfs_dirhint_get, so the counter starts again at 1 when
	// it leaves or fills the field.
	if (!tag || (tag & NTFS_DIRTAG_MASK) == NTFS_DIRTAG_MASK) {
		idx_ni->dirhint_tag = 1;
		tag = 1u << NTFS_DIRTAG_SHIFT;
	}
	return tag;
}

// Copies one emulated "." or ".." record. 0 or the error of uiomove.
static errno_t ntfs_readdir_emulated(ntfs_volume *vol, u32 ino, bool dotdot, uio_t uio,
				     int *count)
{
	// The zeroes also serve as the NUL and the padding after the dots.
	u8 de[NTFS_DIRENT_EMU_LEN] = {};
	ntfs_dirent_fill(de, ino, NTFS_DIRENT_EMU_LEN, NTFS_DT_DIR, dotdot ? 2 : 1);
	de[8] = '.';
	if (dotdot)
		de[9] = '.';
	errno_t err = uiomove((const char *)de, NTFS_DIRENT_EMU_LEN, uio);
	if (err) {
		ntfs_error(vol->mp, "uiomove() failed for emulated entry (error %d).", err);
		return err;
	}
	(*count)++;
	return 0;
}

// The record number ".." reports, or 0 when it is to be skipped (reported).
static u64 ntfs_readdir_parent_no(ntfs_inode *dir_ni)
{
	ntfs_volume *vol = dir_ni->vol;
	u64 pno = 0;
	bool have = false;

	// The root is its own case; its "." is reported as 2 by ntfs_readdir, and its ".." as 1.
	if (dir_ni->mft_no == NTFS_DIR_ROOT_NO)
		return 1;
	// The parent vnode is the cheap source. The number is copied before the reference is dropped.
	if (dir_ni->vn) {
		vnode_t pvn = vnode_getparent(dir_ni->vn);
		if (pvn) {
			ntfs_inode *pni = (ntfs_inode *)vnode_fsnode(pvn);
			if (pni) {
				pno = pni->mft_no;
				have = true;
			}
			vnode_put(pvn);
		}
	}
	// With no parent vnode at hand, the parent is taken from the inode's own file name; NULL means
	// that the name itself is not wanted.
	if (!have) {
		MFT_REF mref = 0;
		errno_t err = ntfs_inode_get_name_and_parent_mref(dir_ni, false, &mref, NULL);
		if (err) {
			ntfs_warning(vol->mp, "Skipping emulated dirent for \"..\" because its inode "
				     "number could not be determined (error %d).", err);
			return 0;
		}
		pno = MREF(mref);
	}
	// The same number that the root reports for its own ".": 5 on the volume is shown as 2.
	if (pno == NTFS_DIR_ROOT_NO)
		pno = 2;
	if (pno >> 32) {
		ntfs_warning(vol->mp, "Skipping emulated dirent for \"..\" because its inode number "
			     "0x%llx does not fit in 32-bits.", (unsigned long long)pno);
		return 0;
	}
	return pno;
}

// Puts the context on the entry that follows the key of hint dh. 0 (on an entry), ENOENT (the
// key was past the last entry: end of directory), EAGAIN (the key could not be used: continue
// by position, the context reinitialised) or the error of relocking a node.
static errno_t ntfs_readdir_resume_by_hint(ntfs_inode *idx_ni, ntfs_dirhint *dh,
					   ntfs_index_context **pictx)
{
	if (!dh->fn)
		panic("%s(): !dh->fn\n", __FUNCTION__);
	// The hint holds the key of the entry that was next in line but not yet returned, so a hit is
	// the entry to go on with.
	errno_t err = ntfs_index_lookup(dh->fn, (int)dh->fn_size, pictx);
	ntfs_index_context *ictx = *pictx;
	if (!err)
		return 0;
	if (err != ENOENT) {
		ntfs_warning(idx_ni->vol->mp, "Failed to look up filename from directory hint (error "
			     "%d), using position in the B+tree to continue the lookup.", err);
		ntfs_index_ctx_reinit(ictx, idx_ni);
		return EAGAIN;
	}
	// The entry is gone, for instance deleted between two calls, and the context rests on the
	// first larger one. It is marked as a match so that the listing continues from it.
	if (!(le16_to_cpu(ictx->entry->flags) & INDEX_ENTRY_END)) {
		ictx->is_match = 1;
		return 0;
	}
	// A search that fails goes down to a leaf, so an END entry with a child cannot be where it
	// stopped.
	if (le16_to_cpu(ictx->entry->flags) & INDEX_ENTRY_NODE)
		panic("%s(): ictx->entry->flags & INDEX_ENTRY_NODE\n", __FUNCTION__);
	// The key is larger than everything in this leaf, so its successor is the ancestor entry whose
	// child was followed. If that is an END entry too, the climb goes on; an END entry in the root
	// means the directory is finished.
	do {
		if (ictx->is_root) {
			*pictx = ictx;
			return ENOENT;
		}
		// Saved first, because the context that holds the link is released next. The caller's
		// pointer is updated on every way out, so it can release what remains.
		ntfs_index_context *parent = ictx->up;
		ntfs_index_ctx_put_single(ictx);
		ictx = parent;
		// Unlocked: the END entry is known by its number (the last), not read from a page
		// that may have been evicted.
	} while (ictx->entry_nr == ictx->nr_entries - 1);
	*pictx = ictx;
	err = ntfs_index_ctx_relock(ictx);
	if (err)
		return err;
	ictx->is_match = 1;
	return 0;
}

// Positions 0 and 1 are "." and "..", and the index entries count from 2. The offset left in uio
// names the next entry to return, so a caller continues by passing it back.
errno_t ntfs_readdir(ntfs_inode *dir_ni, uio_t uio, int *eofflag, int *numdirents)
{
	ntfs_volume *vol = dir_ni->vol;
	ntfs_inode *idx_ni = NULL;
	ntfs_index_context *ictx = NULL;
	ntfs_dirhint *dh = NULL;
	u8 *de = NULL;
	const u32 ofs = (u32)uio_offset(uio);
	u32 pos = ofs & NTFS_DIRPOS_MASK;
	u32 tag = ofs & NTFS_DIRTAG_MASK;
	int count = 0;
	bool eof = false;
	errno_t err = 0;

	// An earlier call reached the end; the offset is left as it is.
	if (ofs == NTFS_DIRPOS_EOF) {
		if (eofflag)
			*eofflag = 1;
		if (numdirents)
			*numdirents = 0;
		return 0;
	}
	if (uio_resid(uio) < (user_ssize_t)NTFS_DIRENT_EMU_LEN)
		return EINVAL;
	// A directory without links is already removed and lists neither "." nor "..".
	if (!dir_ni->link_count && pos < 2)
		pos = 2;
	while (pos < 2) {
		if (uio_resid(uio) < (user_ssize_t)NTFS_DIRENT_EMU_LEN) {
			// A full buffer is a normal end once something was copied; with nothing copied it is
			// too small, and returning 0 would look like an empty result.
			err = count ? 0 : EINVAL;
			goto done;
		}
		u64 ino;
		if (!pos) {
			ino = dir_ni->mft_no == NTFS_DIR_ROOT_NO ? 2 : dir_ni->mft_no;
			if (ino >> 32) {
				ntfs_warning(vol->mp, "Skipping emulated dirent for \".\" because its "
					     "inode number 0x%llx does not fit in 32-bits.",
					     (unsigned long long)ino);
				ino = 0;
			}
		} else
			ino = ntfs_readdir_parent_no(dir_ni);
		if (ino) {
			err = ntfs_readdir_emulated(vol, (u32)ino, pos == 1, uio, &count);
			if (err)
				goto done;
		}
		// Advances past a skipped record too, or the next call would try it again.
		pos++;
	}
	err = ntfs_index_inode_get(dir_ni, I30, I30_LEN, false, &idx_ni);
	if (err) {
		ntfs_error(vol->mp, "Failed to get index vnode (error %d).", err);
		idx_ni = NULL;
		goto done;
	}
	// Exclusive although the tree is only read, because the list of hints and the tag counter
	// change.
	lck_rw_lock_exclusive(&idx_ni->lock);
	ictx = ntfs_index_ctx_get(idx_ni);
	if (!ictx) {
		ntfs_error(vol->mp, "Not enough memory to allocate index context.");
		err = ENOMEM;
		goto unlock;
	}
	de = (u8 *)OSMalloc(NTFS_DIRENT_MAX, ntfs_malloc_tag);
	if (!de) {
		err = ENOMEM;
		goto unlock;
	}
	dh = ntfs_dirhint_get(idx_ni, pos | tag);
	// Listing works without a hint; the offset then carries only the position.
	if (!dh)
		tag = 0;
	// The preset value sends a listing without a usable key to the look-up by position below.
	err = EAGAIN;
	if (dh && dh->fn_size) {
		err = ntfs_readdir_resume_by_hint(idx_ni, dh, &ictx);
		if (err == ENOENT) {
			eof = true;
			err = 0;
			goto unlock;
		}
		if (err && err != EAGAIN)
			goto unlock;
	}
	if (err == EAGAIN) {
		// The two emulated records are not in the index: position 2 is index entry 0. Unlike a
		// key, a position shifts when entries before it are added or deleted.
		err = ntfs_index_lookup_by_position((s64)pos - 2, 0, &ictx);
		if (err == ENOENT) {
			eof = true;
			err = 0;
			goto unlock;
		}
		if (err) {
			ntfs_error(vol->mp, "Failed to look up index entry with position 0x%llx.",
				   (unsigned long long)(pos - 2));
			goto unlock;
		}
	}
	for (;;) {
		// The entry is copied before the context moves, so on leaving for lack of room pos and the
		// context both name the entry still to be returned.
		int res = ntfs_do_dirent(vol, ictx->entry, de, uio, &count);
		if (res == -1) {
			err = count ? 0 : EINVAL;
			break;
		}
		if (res) {
			ntfs_error(vol->mp, "uiomove() failed for index %s entry (error %d).",
				   ictx->is_root ? "root" : "allocation", res);
			err = res;
			break;
		}
		// Counts skipped entries as well, so pos remains a position in the index and not a number
		// of records returned.
		pos++;
		err = ntfs_index_lookup_next(&ictx);
		if (err == ENOENT) {
			eof = true;
			err = 0;
			break;
		}
		if (err) {
			ntfs_error(vol->mp, "Failed to look up index entry with position 0x%llx.",
				   (unsigned long long)(pos - 2));
			break;
		}
	}
unlock:
	// The position no longer fits its bits of the offset. It is pinned to the largest value, and a
	// new tag keeps this offset distinct; from here the key in the hint marks the place.
	if (!eof && pos > NTFS_DIRPOS_MASK) {
		pos = NTFS_DIRPOS_MASK;
		tag = ntfs_dirhint_new_tag(idx_ni);
	}
	if (dh) {
		// Only in this case is the context on an entry to continue from. After an error or at the
		// end the hint is dropped.
		if (!err && !eof) {
			const u32 klen = le16_to_cpu(ictx->entry->key_length);
			// A buffer of the right size is reused; otherwise the size is set to 0 before
			// allocating, so a failure leaves the hint consistent.
			if (klen != dh->fn_size) {
				if (dh->fn_size)
					OSFree(dh->fn, dh->fn_size, ntfs_malloc_tag);
				dh->fn_size = 0;
				dh->fn = (u8 *)OSMalloc(klen, ntfs_malloc_tag);
				if (dh->fn)
					dh->fn_size = klen;
			}
			// A hint without its key is of no use, so it is released and the offset falls back to
			// the position alone.
			if (!dh->fn) {
				ntfs_dirhint_put(idx_ni, dh);
				tag = 0;
			} else {
				// Copied while the context still holds the entry; the context is released further
				// down.
				memcpy(dh->fn, ntfs_ie_key(ictx->entry), klen);
				// A listing keeps its tag from call to call; one is drawn only when it has none
				// yet.
				if (!tag)
					tag = ntfs_dirhint_new_tag(idx_ni);
				// Must equal the offset stored in uio at the end, since the next call finds the
				// hint by comparing the two.
				dh->ofs = pos | tag;
			}
		} else
			ntfs_dirhint_put(idx_ni, dh);
	}
	if (de)
		OSFree(de, NTFS_DIRENT_MAX, ntfs_malloc_tag);
	if (ictx)
		ntfs_index_ctx_put(ictx);
	lck_rw_unlock_exclusive(&idx_ni->lock);
	vnode_put(idx_ni->vn);
done:
	if (eof) {
		pos = NTFS_DIRPOS_EOF;
		tag = 0;
	}
	if (eofflag)
		*eofflag = eof ? 1 : 0;
	if (numdirents)
		*numdirents = count;
	// Replaces the byte count that uiomove added to the offset. It is set after an error as well,
	// so a retry starts at the entry that failed.
	uio_setoffset(uio, (off_t)(pos | tag));
	return err;
}
