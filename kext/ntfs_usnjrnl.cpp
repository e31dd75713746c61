// $UsnJrnl stamping on a read-write mount: the journal gets a new identity and its lowest valid
// USN moves to the end of $J, so Windows takes every record written before the mount as stale.
#include "ntfs_usnjrnl.h"

#include "ntfs_debug.h"
#include "ntfs_inode.h"
#include "ntfs_page.h"
#include "ntfs_time.h"
#include "ntfs_volume.h"

errno_t ntfs_usnjrnl_stamp(ntfs_volume *vol)
{
	ntfs_inode *max_ni = vol->usnjrnl_max_ni, *j_ni = vol->usnjrnl_j_ni;
	upl_t upl;
	upl_page_info_t *pl;
	u8 *kaddr;
	USN_HEADER uh;
	s64 j_size;
	errno_t err;

	if (NVolUsnJrnlStamped(vol))
		return 0;
	lck_spin_lock(&j_ni->size_lock);
	j_size = j_ni->data_size;
	lck_spin_unlock(&j_ni->size_lock);
	err = vnode_getwithref(max_ni->vn);
	if (err) {
		ntfs_error(vol->mp, "Failed to get vnode for $UsnJrnl/$DATA/$Max.");
		return err;
	}
	lck_rw_lock_shared(&max_ni->lock);
	err = ntfs_page_map(max_ni, 0, &upl, &pl, &kaddr, true);
	if (err) {
		ntfs_error(vol->mp, "Failed to read from $UsnJrnl/$DATA/$Max attribute.");
		lck_rw_unlock_shared(&max_ni->lock);
		vnode_put(max_ni->vn);
		return err;
	}
	// The loader checked that $Max holds a whole header; the page holds its first bytes.
	memcpy(&uh, kaddr, sizeof(uh));
	uh.lowest_valid_usn = cpu_to_sle64(j_size);
	uh.journal_id = (le64)ntfs_current_time();
	memcpy(kaddr, &uh, sizeof(uh));
	ntfs_page_unmap(max_ni, upl, pl, true);
	lck_rw_unlock_shared(&max_ni->lock);
	vnode_put(max_ni->vn);
	NVolSetUsnJrnlStamped(vol);
	return 0;
}
