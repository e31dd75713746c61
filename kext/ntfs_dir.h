// Directories: name look-up in a directory's $I30 index by its own walk down the B+tree (the
// root read from the MFT record, the blocks through the page cache).
#pragma once

#include "kpi/kernel.h"
#include "ntfs_index_layout.h"
#include "ntfs_types.h"

struct ntfs_inode;

// Looks the name (uname_len UTF-16 units) up in the base directory inode dir_ni, whose lock the
// caller holds. On 0, *mref is the MFT reference of the entry found and *res_name is NULL when
// that entry matches uname exactly and is not a DOS name, else a new ntfs_found_name (a DOS-name
// hit or a case-insensitive match) that the caller frees with OSFree(sizeof(ntfs_found_name)).
// ENOENT: no entry matches, *res_name left as the caller set it. Any other error (EIO with
// "Run chkdsk." and NVolErrors for damage) leaves nothing allocated to the caller.
errno_t ntfs_lookup_inode_by_name(ntfs_inode *dir_ni, const ntfschar *uname, const u32 uname_len,
				  MFT_REF *mref, ntfs_found_name **res_name);

// ---------------------------------------------------------------------------------------------
// Directory entries: emptiness, add and delete. The caller holds the directory inode's lock
// (exclusive for add and delete); the $I30 index inode's lock is taken after it.

// 0 when the directory dir_ni holds no name (its root holds only the END entry and every index
// block in use holds only its END entry), ENOTEMPTY when it holds one, ENOTDIR when dir_ni is
// not a directory, or an error (EIO with "Run chkdsk." and NVolErrors for damage).
errno_t ntfs_dir_is_empty(ntfs_inode *dir_ni);
// Inserts the FILENAME_ATTR key fn (fn_len bytes) naming the inode mref (on-disk order) into
// the $I30 index of the base directory inode dir_ni, and stamps the directory's modification
// and change times. 0, EEXIST (a name collating equal exists; nothing changed), ENAMETOOLONG
// (the entry cannot fit an index block) or an error.
errno_t ntfs_dir_entry_add(ntfs_inode *dir_ni, const FILENAME_ATTR *fn, const u32 fn_len,
		const leMFT_REF mref);
// Removes the entry of key fn (fn_len bytes) naming inode ni from the $I30 index of dir_ni,
// retrying with a new look-up when the index asks for it, and stamps the directory's times.
// 0; ENOENT (not found: corruption, NVolErrors); EIO when the key's parent or the entry's inode
// does not match (NVolErrors) or the index inode cannot be had; or an error.
errno_t ntfs_dir_entry_delete(ntfs_inode *dir_ni, ntfs_inode *ni, const FILENAME_ATTR *fn,
		const u32 fn_len);

// ---------------------------------------------------------------------------------------------
// Directory listing and the directory hints that let a resumed listing continue after the
// right name although the B+tree changed in between.

struct ntfs_volume;
struct ntfs_index_context;

// One directory hint, on the dirhints list of a directory's $I30 index inode (most recently
// used first), guarded by that index inode's lock held exclusive.
struct ntfs_dirhint {
	ntfs_list_link<ntfs_dirhint> link;
	u32 ofs;     // directory position (low 26 bits) and tag (bits 26-31) this hint resumes
	u32 time;    // uptime seconds at the hint's last use
	u32 fn_size; // bytes allocated for fn; 0 when the hint holds no key
	u8 *fn;      // copy of the FILENAME_ATTR key of the next entry to return
};

// Hints of one directory, and the age after which a close frees a hint as stale.
constexpr u8 NTFS_MAX_DIRHINTS = 32;
constexpr u32 NTFS_DIRHINT_TTL = 45;
// Offset of the end of a directory and the fields of a directory position.
constexpr u32 NTFS_DIRPOS_EOF = 0xFFFFFFFFu;
constexpr u32 NTFS_DIRPOS_MASK = 0x3FFFFFFu;
constexpr u32 NTFS_DIRTAG_MASK = 0xFC000000u;
constexpr u32 NTFS_DIRTAG_SHIFT = 26;

// Fills uio with directory records of the directory inode dir_ni (whose lock the caller holds):
// "." and ".." at positions 0 and 1, then the $I30 index entries in index order, DOS names and
// system files (records below 16) consuming a position unlisted. The uio offset is the position
// on entry and the resume position (or NTFS_DIRPOS_EOF) on exit. *eofflag (optional) is set to 1
// at the end of the directory, *numdirents (optional) receives the records copied. EINVAL when
// not even one record fits.
errno_t ntfs_readdir(ntfs_inode *dir_ni, uio_t uio, int *eofflag, int *numdirents);
// Copies the record of index entry ie into uio through the caller's buffer de (at least the
// size of one dirent). 0 when copied (count incremented) or skipped, -1 when the record does not
// fit in the uio's remaining room, or the error of uiomove.
int ntfs_do_dirent(ntfs_volume *vol, INDEX_ENTRY *ie, u8 *de, uio_t uio, int *count);
// The hint of idx_ni (lock held exclusive) that resumes ofs when ofs carries a tag, else a new
// hint or the least recently used one recycled (ofs set, no key), or NULL when none can be had.
// The hint returned is moved to the front and stamped with the current uptime.
ntfs_dirhint *ntfs_dirhint_get(ntfs_inode *idx_ni, u32 ofs);
// Unlinks dh from idx_ni (lock held exclusive) and frees it and its key.
void ntfs_dirhint_put(ntfs_inode *idx_ni, ntfs_dirhint *dh);
// Frees every hint of idx_ni (lock held exclusive), or with stale_only only those unused for
// NTFS_DIRHINT_TTL seconds or more.
void ntfs_dirhints_put(ntfs_inode *idx_ni, bool stale_only);
