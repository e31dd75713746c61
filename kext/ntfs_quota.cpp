// $Quota out-of-date marking on a read-write mount: the quota defaults entry of the $Q view
// index gets QUOTA_FLAG_OUT_OF_DATE when quotas are in use, so Windows recomputes the usage
// that went stale while the volume was mounted here.
#include "ntfs_quota.h"

#include "ntfs_debug.h"
#include "ntfs_index.h"
#include "ntfs_index_layout.h"
#include "ntfs_inode.h"
#include "ntfs_time.h"
#include "ntfs_volume.h"

errno_t ntfs_quotas_mark_out_of_date(ntfs_volume *vol)
{
	ntfs_inode *quota_ni = vol->quota_ni, *quota_q_ni = vol->quota_q_ni;
	ntfs_index_context *ictx;
	INDEX_ENTRY *ie;
	const le32 key = cpu_to_le32(QUOTA_DEFAULTS_ID);
	QUOTA_CONTROL_ENTRY *qce;
	u32 flags, data_ofs, data_len;
	errno_t err;

	if (NVolQuotaOutOfDate(vol))
		return 0;
	if (!quota_ni || !quota_q_ni) {
		ntfs_error(vol->mp, "Quota inodes are not open.");
		return EINVAL;
	}
	err = vnode_getwithref(quota_q_ni->vn);
	if (err) {
		ntfs_error(vol->mp, "Failed to get index vnode for $Quota/$Q.");
		return err;
	}
	lck_rw_lock_exclusive(&quota_q_ni->lock);
	ictx = ntfs_index_ctx_get(quota_q_ni);
	if (!ictx) {
		ntfs_error(vol->mp, "Failed to get index context.");
		err = ENOMEM;
		goto unlock;
	}
	err = ntfs_index_lookup(&key, sizeof(key), &ictx);
	if (err) {
		if (err == ENOENT)
			ntfs_error(vol->mp, "Quota defaults entry is not present.");
		else
			ntfs_error(vol->mp, "Lookup of quota defaults entry failed.");
		goto put;
	}
	ie = ictx->entry;
	data_ofs = le16_to_cpu(ie->data_offset);
	data_len = le16_to_cpu(ie->data_length);
	// The data must lie inside the entry before a field of it is read.
	if (data_len < QUOTA_DEFAULTS_MIN_SIZE || data_ofs + data_len > le16_to_cpu(ie->length)) {
		ntfs_error(vol->mp, "Quota defaults entry size is invalid.  Run chkdsk.");
		err = EIO;
		goto put;
	}
	qce = (QUOTA_CONTROL_ENTRY *)((u8 *)ie + data_ofs);
	if (le32_to_cpu(qce->version) != QUOTA_VERSION) {
		ntfs_error(vol->mp, "Quota defaults entry version 0x%x is not supported.",
			   le32_to_cpu(qce->version));
		err = EIO;
		goto put;
	}
	flags = le32_to_cpu(qce->flags);
	if (!(flags & QUOTA_FLAG_OUT_OF_DATE) && (flags & QUOTA_FLAGS_ACTIVE)) {
		struct timespec now = ntfs_utc_current_time();

		qce->flags = cpu_to_le32(flags | QUOTA_FLAG_OUT_OF_DATE);
		ntfs_index_entry_mark_dirty(ictx);
		quota_ni->last_data_change_time = now;
		quota_ni->last_mft_change_time = now;
		quota_ni->last_access_time = now;
		NInoSetDirtyTimes(quota_ni);
	}
put:
	ntfs_index_ctx_put(ictx);
unlock:
	lck_rw_unlock_exclusive(&quota_q_ni->lock);
	vnode_put(quota_q_ni->vn);
	if (!err)
		NVolSetQuotaOutOfDate(vol);
	return err;
}
