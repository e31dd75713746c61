// $LogFile check at mount and emptying on a read-write mount. The journal is probed at the
// positions where restart pages can lie, the newest valid restart page is checked and copied,
// and its restart area says whether Windows shut the volume down cleanly. Emptying fills the
// whole value with 0xff bytes, so Windows finds nothing to replay.
#include "ntfs_logfile.h"

#include "ntfs_attr.h"
#include "ntfs_debug.h"
#include "ntfs_inode.h"
#include "ntfs_mst.h"
#include "ntfs_page.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"

// Mount-time probing of the journal runs from ntfs_logfile_check, which walks candidate positions
// and hands each possible restart page to ntfs_restart_page_load. That routine validates the
// header, then the restart area, and only then copies the page, applies the fixups and walks the
// client lists; each step relies on bounds proved by the one before. EINVAL means a bad page and
// lets the scan go on, while other errors end it. The page that check returns is what
// ntfs_logfile_is_clean judges. The volume's LogFileEmpty flag, set by check or by
// ntfs_logfile_empty, short-circuits all three entry points.
static bool ntfs_logfile_is_power_of_two(u32 v) { return v && !(v & (v - 1)); }

// Does no checking of its own: the offset comes straight from disk, so the result may be
// dereferenced only once the offset has been bounded, as ntfs_restart_area_is_valid does before
// its call.
static const RESTART_AREA *ntfs_restart_area(const RESTART_PAGE_HEADER *rp)
{
	return (const RESTART_AREA *)((const u8 *)rp + le16_to_cpu(rp->restart_area_offset));
}

// A "CHKD" page with no update sequence array: chkdsk left it without fixups.
static bool ntfs_restart_page_has_no_usa(const RESTART_PAGE_HEADER *rp)
{
	return ntfs_is_chkd_record(rp->magic) && !le16_to_cpu(rp->usa_count);
}

static s64 ntfs_logfile_data_size(ntfs_inode *ni)
{
	s64 size;

	// The spin lock covers just the copy, so the caller gets a snapshot of the size.
	lck_spin_lock(&ni->size_lock);
	size = ni->data_size;
	lck_spin_unlock(&ni->size_lock);
	return size;
}

static void ntfs_restart_page_free(RESTART_PAGE_HEADER *rp)
{
	// OSFree needs the allocated length, which is taken from the page itself. This fits only
	// buffers made by ntfs_restart_page_load, which allocates exactly system_page_size bytes; that
	// field must stay unchanged while the buffer lives.
	OSFree(rp, le32_to_cpu(rp->system_page_size), ntfs_malloc_tag);
}

// Checks the header of a page still in its on-disk form, before the fixups. It must succeed before
// ntfs_restart_area_is_valid runs, because that function takes the page size and the restart
// area's alignment as already checked.
bool ntfs_restart_page_header_is_valid(ntfs_inode *ni, const RESTART_PAGE_HEADER *rp, s64 pos)
{
	mount_t mp = ni->vol->mp;
	const u32 sps = le32_to_cpu(rp->system_page_size);
	const u32 lps = le32_to_cpu(rp->log_page_size);
	const s64 size = ntfs_logfile_data_size(ni);
	u16 usa_count, usa_ofs, usa_end, ra_ofs;

	// Both sizes bound every later copy and offset: powers of two from 512 to 64 KiB, and the
	// restart page and a log page must both lie inside $LogFile.
	if (sps < NTFS_BLOCK_SIZE || sps > NTFS_LOGFILE_MAX_PAGE_SIZE ||
	    !ntfs_logfile_is_power_of_two(sps) || lps < NTFS_BLOCK_SIZE ||
	    lps > NTFS_LOGFILE_MAX_PAGE_SIZE || !ntfs_logfile_is_power_of_two(lps) || pos < 0 ||
	    pos + sps > size || lps > size) {
		ntfs_error(mp, "$LogFile uses unsupported page size.");
		return false;
	}
	// The two restart pages lie back to back from the start of the journal, so one is valid only
	// at 0 or at its own page size. With 4096-byte pages, a header found at 512 is refused and one
	// at 4096 is accepted.
	if (pos && pos != sps) {
		ntfs_error(mp, "Found restart area in incorrect position in $LogFile.");
		return false;
	}
	if (sle16_to_cpu(rp->major_ver) != 1 || sle16_to_cpu(rp->minor_ver) != 1) {
		ntfs_error(mp, "$LogFile version %d.%d is not supported.  (This driver supports "
			       "version 1.1 only.)",
			   (int)sle16_to_cpu(rp->major_ver), (int)sle16_to_cpu(rp->minor_ver));
		return false;
	}
	if (ntfs_restart_page_has_no_usa(rp)) {
		// Without an update sequence array the restart area may follow the header directly.
		usa_end = sizeof(RESTART_PAGE_HEADER);
	} else {
		usa_count = le16_to_cpu(rp->usa_count);
		// One entry per 512-byte sector plus the sequence number itself: a 4096-byte page needs
		// 4096 / 512 + 1 = 9 entries.
		if (usa_count != sps / NTFS_BLOCK_SIZE + 1) {
			ntfs_error(mp, "$LogFile restart page specifies inconsistent update sequence "
				       "array count.");
			return false;
		}
		usa_ofs = le16_to_cpu(rp->usa_ofs);
		// The cast can wrap for a large offset, but the test below repeats the sum in 32 bits and
		// rejects such a page before usa_end is used. The array must also end before the last two
		// bytes of the first sector, which the fixups themselves replace.
		usa_end = (u16)(usa_ofs + usa_count * sizeof(u16));
		if (usa_ofs < sizeof(RESTART_PAGE_HEADER) ||
		    (u32)usa_ofs + usa_count * sizeof(u16) > NTFS_BLOCK_SIZE - sizeof(u16)) {
			ntfs_error(mp, "$LogFile restart page specifies inconsistent update sequence "
				       "array offset.");
			return false;
		}
	}
	ra_ofs = le16_to_cpu(rp->restart_area_offset);
	// The area must be 8-byte aligned and start behind the update sequence array. An offset equal
	// to the page size still passes here and is caught by ntfs_restart_area_is_valid.
	if (ra_ofs & 7 || ra_ofs < usa_end || ra_ofs > sps) {
		ntfs_error(mp, "$LogFile restart page specifies inconsistent restart area offset.");
		return false;
	}
	if (ntfs_is_rstr_record(rp->magic) && sle64_to_cpu(rp->chkdsk_lsn)) {
		ntfs_error(mp, "$LogFile restart page is not modified by chkdsk but a chkdsk LSN is "
			       "specified.");
		return false;
	}
	return true;
}

// Works on the mapped page, of which only the part up to the end of that mapping may be readable.
// It therefore checks the client array's bounds but leaves the records to
// ntfs_log_client_array_is_consistent, which runs on the full copy.
bool ntfs_restart_area_is_valid(ntfs_inode *ni, const RESTART_PAGE_HEADER *rp)
{
	mount_t mp = ni->vol->mp;
	const u32 sps = le32_to_cpu(rp->system_page_size);
	const u32 ra_ofs = le16_to_cpu(rp->restart_area_offset);
	const RESTART_AREA *ra;
	u32 ca_ofs, ra_len, needed, log_clients, free_list, in_use_list, bits;
	s64 file_size;

	// The area's fields are read from the page itself, before the fixups: they must lie in
	// the first sector's protected bytes, and inside the restart page.
	if (ra_ofs + offsetof(RESTART_AREA, file_size) > NTFS_BLOCK_SIZE - sizeof(u16) ||
	    ra_ofs + sizeof(RESTART_AREA) > sps) {
		ntfs_error(mp, "$LogFile restart area specifies inconsistent file offset.");
		return false;
	}
	ra = ntfs_restart_area(rp);
	ca_ofs = le16_to_cpu(ra->client_array_offset);
	if (ca_ofs & 7 || ra_ofs + ca_ofs > NTFS_BLOCK_SIZE - sizeof(u16)) {
		ntfs_error(mp, "$LogFile restart area specifies inconsistent client array offset.");
		return false;
	}
	log_clients = le16_to_cpu(ra->log_clients);
	ra_len = le16_to_cpu(ra->restart_area_length);
	needed = ca_ofs + log_clients * (u32)sizeof(LOG_CLIENT_RECORD);
	// The client array has to fit in the declared area length, and both have to fit in the page.
	// The later walk indexes records on the strength of this test.
	if (ra_ofs + needed > sps || ra_ofs + ra_len > sps || needed > ra_len) {
		ntfs_error(mp, "$LogFile restart area is out of bounds of the system page size "
			       "specified by the restart page header and/or the specified restart "
			       "area length is inconsistent.");
		return false;
	}
	free_list = le16_to_cpu(ra->client_free_list);
	in_use_list = le16_to_cpu(ra->client_in_use_list);
	// A list head is either the end marker or an index below log_clients; with no clients at all,
	// only the marker passes.
	if ((free_list != LOGFILE_NO_CLIENT && free_list >= log_clients) ||
	    (in_use_list != LOGFILE_NO_CLIENT && in_use_list >= log_clients)) {
		ntfs_error(mp, "$LogFile restart area specifies overflowing client free and/or in "
			       "use lists.");
		return false;
	}
	file_size = sle64_to_cpu(ra->file_size);
	bits = 0;
	// Counts the bits needed to hold file_size. For 0x400000 (4 MiB) that is 23, so
	// seq_number_bits must be 67 - 23 = 44. The unsigned copy makes the shift bring in zeros, so
	// the loop ends for a negative size too.
	for (u64 fs = (u64)file_size; fs; fs >>= 1)
		bits++;
	if (le32_to_cpu(ra->seq_number_bits) != 67 - bits) {
		ntfs_error(mp, "$LogFile restart area specifies inconsistent sequence number bits.");
		return false;
	}
	if (le16_to_cpu(ra->log_record_header_length) & 7) {
		ntfs_error(mp, "$LogFile restart area specifies inconsistent log record header "
			       "length.");
		return false;
	}
	if (le16_to_cpu(ra->log_page_data_offset) & 7) {
		ntfs_error(mp, "$LogFile restart area specifies inconsistent log page data offset.");
		return false;
	}
	return true;
}

// Follows the free list and the in-use list by index. The page must have passed
// ntfs_restart_area_is_valid and had its fixups applied, since records may reach past the first
// sector.
bool ntfs_log_client_array_is_consistent(ntfs_inode *ni, const RESTART_PAGE_HEADER *rp)
{
	const RESTART_AREA *ra = ntfs_restart_area(rp);
	const u8 *ca = (const u8 *)ra + le16_to_cpu(ra->client_array_offset);
	const u32 nr_clients = le16_to_cpu(ra->log_clients);
	u32 budget = nr_clients;
	const u16 heads[2] = {le16_to_cpu(ra->client_free_list),
			      le16_to_cpu(ra->client_in_use_list)};

	// One budget for both lists: a loop in either, or an index on both, runs it out.
	for (u16 idx : heads) {
		bool first = true;

		while (idx != LOGFILE_NO_CLIENT) {
			LOG_CLIENT_RECORD cr;

			// The index is tested before the record is read, as next_client comes from disk. With
			// one client whose next_client is 0, the first round uses up the budget and the second
			// fails here instead of looping.
			if (!budget || idx >= nr_clients)
				goto err;
			budget--;
			memcpy(&cr, ca + (u32)idx * sizeof(cr), sizeof(cr));
			// Only the head's back link is checked; those of later records are not.
			if (first && le16_to_cpu(cr.prev_client) != LOGFILE_NO_CLIENT)
				goto err;
			first = false;
			idx = le16_to_cpu(cr.next_client);
		}
	}
	return true;
err:
	ntfs_error(ni->vol->mp, "$LogFile log client array is corrupt.");
	return false;
}

// The error of a failed page map during the scan: EIO and ENOMEM as they are, any other as EIO.
static errno_t ntfs_logfile_map_error(ntfs_inode *ni, errno_t err)
{
	ntfs_error(ni->vol->mp, "Error reading $LogFile.");
	// EINVAL must not come out of here: ntfs_logfile_check would take it for a bad restart page
	// and carry on past a read failure.
	return (err == EIO || err == ENOMEM) ? err : EIO;
}

// Returns 0 with the checked copy in *wrp, which the caller then owns, or EINVAL for an invalid
// page, ENOMEM or EIO. On failure *wrp and *lsn are left untouched. rp must point into the mapped
// page that holds pos, and that page must stay mapped during the call.
errno_t ntfs_restart_page_load(ntfs_inode *ni, const RESTART_PAGE_HEADER *rp, s64 pos,
			       RESTART_PAGE_HEADER **wrp, LSN *lsn)
{
	mount_t mp = ni->vol->mp;
	RESTART_PAGE_HEADER *trp;
	const RESTART_AREA *ra;
	u32 sps, have, copied;
	errno_t err;

	if (!ntfs_restart_page_header_is_valid(ni, rp, pos) || !ntfs_restart_area_is_valid(ni, rp))
		return EINVAL;
	sps = le32_to_cpu(rp->system_page_size);
	trp = (RESTART_PAGE_HEADER *)OSMalloc(sps, ntfs_malloc_tag);
	if (!trp) {
		ntfs_error(mp, "Failed to allocate memory for $LogFile restart page buffer.");
		return ENOMEM;
	}
	// What the mapped page holds from pos on, then the following pages one at a time.
	have = NTFS_LOG_PAGE_SIZE - (u32)(pos & (NTFS_LOG_PAGE_SIZE - 1));
	// With 4096-byte mapped pages, an 8192-byte restart page at 8192 gets 4096 bytes here and the
	// rest from offset 12288. A 512-byte one at 512 has 3584 bytes at hand and is complete at
	// once.
	copied = have < sps ? have : sps;
	memcpy(trp, rp, copied);
	if (copied < sps) {
		s64 ofs = pos + copied;

		if (ofs & (NTFS_LOG_PAGE_SIZE - 1))
			panic("%s(): pos + size is not PAGE_SIZE aligned\n", __FUNCTION__);
		while (copied < sps) {
			upl_t upl;
			upl_page_info_t *pl;
			u8 *kaddr;
			u32 n = sps - copied;

			if (n > NTFS_LOG_PAGE_SIZE)
				n = NTFS_LOG_PAGE_SIZE;
			// These offsets stay inside the journal because the header check required pos + sps to
			// be no larger than its size.
			err = ntfs_page_map(ni, ofs, &upl, &pl, &kaddr, false);
			if (err) {
				err = ntfs_logfile_map_error(ni, err);
				goto err;
			}
			memcpy((u8 *)trp + copied, kaddr, n);
			ntfs_page_unmap(ni, upl, pl, false);
			copied += n;
			ofs += n;
		}
	}
	if (!ntfs_restart_page_has_no_usa(trp)) {
		const le32 magic = trp->magic;

		if (ntfs_mst_fixup_post_read((NTFS_RECORD *)trp, sps)) {
			ra = ntfs_restart_area(trp);
			// A torn page is still usable if the whole restart area ends before the first sector's
			// last two bytes: offset 48 and length 208 end at 256, within the limit of 510.
			if (le16_to_cpu(trp->restart_area_offset) +
				    le16_to_cpu(ra->restart_area_length) >
			    NTFS_BLOCK_SIZE - sizeof(u16)) {
				ntfs_error(mp, "Multi sector transfer error detected in $LogFile "
					       "restart page.");
				err = EINVAL;
				goto err;
			}
			// The restart data lie in the first sector, which the torn write did not
			// reach: keep the page as what it is rather than as "BAAD".
			trp->magic = magic;
		}
	}
	ra = ntfs_restart_area(trp);
	// The client lists are walked only for an "RSTR" page with a client in use; a "CHKD" page
	// skips the walk.
	if (ntfs_is_rstr_record(trp->magic) &&
	    le16_to_cpu(ra->client_in_use_list) != LOGFILE_NO_CLIENT &&
	    !ntfs_log_client_array_is_consistent(ni, trp)) {
		err = EINVAL;
		goto err;
	}
	// The two page kinds keep their age in different fields. ntfs_logfile_check compares these
	// values to pick the newer page.
	if (lsn)
		*lsn = ntfs_is_rstr_record(trp->magic) ? sle64_to_cpu(ra->current_lsn)
						       : sle64_to_cpu(trp->chkdsk_lsn);
	if (wrp)
		*wrp = trp;
	else
		ntfs_restart_page_free(trp);
	return 0;
err:
	OSFree(trp, sps, ntfs_malloc_tag);
	return err;
}

// On success *rp is the newest valid restart page, owned by the caller, or NULL if the journal is
// empty. EINVAL is reserved for unusable journal contents.
errno_t ntfs_logfile_check(ntfs_inode *ni, RESTART_PAGE_HEADER **rp)
{
	ntfs_volume *vol = ni->vol;
	mount_t mp = vol->mp;
	RESTART_PAGE_HEADER *rstr1_ph = NULL, *rstr2_ph = NULL;
	LSN rstr1_lsn = 0, rstr2_lsn = 0;
	upl_t upl = NULL;
	upl_page_info_t *pl = NULL;
	u8 *kaddr = NULL;
	s64 size, upl_ofs = -1, pos;
	bool logfile_is_empty = true;
	errno_t err;

	if (rp)
		*rp = NULL;
	if (NVolLogFileEmpty(vol))
		return 0;
	err = vnode_getwithref(ni->vn);
	if (err) {
		ntfs_error(mp, "Failed to get vnode for $LogFile.");
		// A vnode failure is turned from EINVAL into EIO so that it cannot be mistaken for a
		// corrupt journal.
		return err == EINVAL ? EIO : err;
	}
	lck_rw_lock_shared(&ni->lock);
	size = ntfs_logfile_data_size(ni);
	if (size > NTFS_LOGFILE_MAX_SIZE)
		size = NTFS_LOGFILE_MAX_SIZE;
	size &= ~(s64)(NTFS_LOG_PAGE_SIZE - 1);
	// The two restart pages and at least 48 log pages of 4096 bytes.
	if (size < 50 * (s64)NTFS_LOG_PAGE_SIZE) {
		ntfs_error(mp, "$LogFile is too small.");
		err = EINVAL;
		goto out;
	}
	// Probes 0, 512, 1024, 2048, 4096 and so on, doubling each time. As a page size is a power of
	// two from 512 up, this hits the second restart page for every permitted size.
	for (pos = 0; pos < size; pos = pos ? pos << 1 : NTFS_BLOCK_SIZE) {
		const s64 ofs = pos & ~(s64)(NTFS_LOG_PAGE_SIZE - 1);
		const RESTART_PAGE_HEADER *p;
		le32 magic;

		// Several early positions share the first page, so the mapping is kept until the offset
		// moves to another page.
		if (!upl || ofs != upl_ofs) {
			if (upl)
				ntfs_page_unmap(ni, upl, pl, false);
			err = ntfs_page_map(ni, ofs, &upl, &pl, &kaddr, false);
			if (err) {
				// Nothing is mapped after the failure, and the old mapping is already gone;
				// clearing upl keeps the exit path from unmapping it again.
				upl = NULL;
				err = ntfs_logfile_map_error(ni, err);
				goto out;
			}
			upl_ofs = ofs;
		}
		p = (const RESTART_PAGE_HEADER *)(kaddr + (pos & (NTFS_LOG_PAGE_SIZE - 1)));
		magic = p->magic;
		// Emptiness is judged by the magic at the probed positions alone. Once something else has
		// been seen, an all-ones magic ends the search.
		if (le32_to_cpu(magic) == 0xFFFFFFFF) {
			if (!logfile_is_empty)
				break;
			continue;
		}
		logfile_is_empty = false;
		// Log records come after the restart pages, so no further restart page is expected.
		if (ntfs_is_rcrd_record(magic))
			break;
		if (!ntfs_is_rstr_record(magic) && !ntfs_is_chkd_record(magic))
			continue;
		if (!rstr1_ph)
			err = ntfs_restart_page_load(ni, p, pos, &rstr1_ph, &rstr1_lsn);
		else
			err = ntfs_restart_page_load(ni, p, pos, &rstr2_ph, &rstr2_lsn);
		if (!err) {
			// A valid page at a nonzero position is the second one, so the search is over. After a
			// valid page at 0 it goes on to look for its twin.
			if (pos)
				break;
			continue;
		}
		if (err != EINVAL)
			goto out;
		// Cleared so that one bad page does not become the function's result when the other is
		// good.
		err = 0;
	}
	// A page is certainly mapped here: the size check guarantees at least one round, and failed
	// mappings jump to out.
	ntfs_page_unmap(ni, upl, pl, false);
	upl = NULL;
	if (logfile_is_empty) {
		NVolSetLogFileEmpty(vol);
		goto out;
	}
	if (!rstr1_ph) {
		if (rstr2_ph)
			panic("%s(): !rstr1_ph but rstr2_ph\n", __FUNCTION__);
		ntfs_error(mp, "Did not find any restart pages in $LogFile and it was not empty.");
		err = EINVAL;
		goto out;
	}
	if (rstr2_ph) {
		// On equal LSNs the first page is kept.
		if (rstr2_lsn > rstr1_lsn) {
			ntfs_restart_page_free(rstr1_ph);
			rstr1_ph = rstr2_ph;
		} else {
			ntfs_restart_page_free(rstr2_ph);
		}
		// The pointer may now alias rstr1_ph or refer to freed memory, so it is cleared before the
		// cleanup at out could free it again.
		rstr2_ph = NULL;
	}
	if (rp)
		*rp = rstr1_ph;
	else
		ntfs_restart_page_free(rstr1_ph);
	rstr1_ph = NULL;
out:
	if (upl)
		ntfs_page_unmap(ni, upl, pl, false);
	if (rstr1_ph)
		ntfs_restart_page_free(rstr1_ph);
	if (rstr2_ph)
		ntfs_restart_page_free(rstr2_ph);
	lck_rw_unlock_shared(&ni->lock);
	vnode_put(ni->vn);
	return err;
}

// Call it after a successful ntfs_logfile_check, with the page that returned. A NULL rp is allowed
// only when the empty flag is set; otherwise it panics.
bool ntfs_logfile_is_clean(ntfs_inode *ni, const RESTART_PAGE_HEADER *rp)
{
	const RESTART_AREA *ra;

	if (NVolLogFileEmpty(ni->vol))
		return true;
	if (!rp)
		panic("%s(): !rp\n", __FUNCTION__);
	if (!ntfs_is_rstr_record(rp->magic) && !ntfs_is_chkd_record(rp->magic)) {
		ntfs_error(ni->vol->mp, "Restart page buffer is invalid.  This is probably a bug in "
					"that the $LogFile should have been consistency checked "
					"before calling this function.");
		return false;
	}
	ra = ntfs_restart_area(rp);
	// Either condition is enough: no log client left in use, or the clean flag set even though a
	// client is still listed.
	return le16_to_cpu(ra->client_in_use_list) == LOGFILE_NO_CLIENT ||
	       (le16_to_cpu(ra->flags) & RESTART_VOLUME_IS_CLEAN);
}

errno_t ntfs_logfile_empty(ntfs_inode *ni)
{
	ntfs_volume *vol = ni->vol;
	s64 size;
	errno_t err;

	if (NVolLogFileEmpty(vol))
		return 0;
	err = vnode_getwithref(ni->vn);
	if (err) {
		ntfs_error(vol->mp, "Failed to get vnode for $LogFile.");
		return err;
	}
	lck_rw_lock_shared(&ni->lock);
	size = ntfs_logfile_data_size(ni);
	// Fills the full data size, not the capped and rounded size that the check scans.
	err = ntfs_attr_set(ni, 0, size, 0xff);
	lck_rw_unlock_shared(&ni->lock);
	vnode_put(ni->vn);
	if (err) {
		ntfs_error(vol->mp, "Failed to fill $LogFile with 0xff bytes (error code %d).", err);
		return err;
	}
	// Set only after the whole fill succeeded, so a failed attempt is repeated by the next call
	// rather than skipped.
	NVolSetLogFileEmpty(vol);
	return 0;
}
