// The vnode operations of the extension: the operation vector the kernel builds at registration
// from ntfs_vnodeop_entries, its descriptor list handed to vfs_fsadd, and the handlers: the
// simple ones (open, close, access, fsync, pathconf and the unsupported operations), the name,
// data, attribute and named-stream operations, block I/O (strategy and its completion
// routines), paging, block mapping, inactive and reclaim.
#pragma once

#include "kpi/kernel.h"
#include "ntfs_types.h"

struct ntfs_inode;
struct MFT_RECORD;

// The vector the kernel builds at registration (NULL while the type is not registered); every
// vnode of the extension is created with it.
extern int (**ntfs_vnodeop_p)(void *);
// The {descriptor, handler} pairs, ending in a pair of NULLs.
extern struct vnodeopv_entry_desc ntfs_vnodeop_entries[];
// The one descriptor of the vector, as the registration entry lists it.
extern struct vnodeopv_desc ntfs_vnodeopv_desc;
extern struct vnodeopv_desc *ntfs_vnodeopv_desc_list[1];

// ---------------------------------------------------------------------------------------------
// Simple handlers.

// Counts an open on the base inode. EINVAL without an inode, EIO for a system record (below 16,
// not the root: never reachable by name), ENOENT for a deleted inode (its name-cache entries
// purged), EACCES for an encrypted one (not counted).
int ntfs_vnop_open(struct vnop_open_args *a);
// Uncounts an open of the base inode; frees stale directory hints of a directory's index
// inode. Always 0.
int ntfs_vnop_close(struct vnop_close_args *a);
// ENOTSUP (the kernel decides from the mode bits).
int ntfs_vnop_access(struct vnop_access_args *a);
int ntfs_vnop_ioctl(struct vnop_ioctl_args *a);
int ntfs_vnop_select(struct vnop_select_args *a);
int ntfs_vnop_exchange(struct vnop_exchange_args *a);
// 0: mapping needs nothing beyond page-in and page-out.
int ntfs_vnop_mmap(struct vnop_mmap_args *a);
int ntfs_vnop_mnomap(struct vnop_mnomap_args *a);
// Writes the inode's metadata back (synchronously for MNT_WAIT); 0 on a read-only volume, for
// a vnode without an inode, and when the inode was deleted meanwhile.
int ntfs_vnop_fsync(struct vnop_fsync_args *a);
// Answers the limits of the volume's files; EINVAL for names it does not know, ENOENT for a
// deleted inode.
int ntfs_vnop_pathconf(struct vnop_pathconf_args *a);
// ENOTSUP after the kernel's no-op handler ran.
int ntfs_vnop_allocate(struct vnop_allocate_args *a);
// What the kernel's err_searchfs answers.
int ntfs_vnop_searchfs(struct vnop_searchfs_args *a);

// ---------------------------------------------------------------------------------------------
// Name look-up and reading file data.

// Looks one component up in a directory: answers "." and ".." itself (never from the name
// cache), then the name cache, then the directory's $I30 index; names the vnode with the
// spelling stored on disk (a DOS-name hit with the WIN32 name) and hides the records below 16.
// 0 with *a_vpp holding an iocount, EJUSTRETURN for a missing last component of a CREATE or
// RENAME, ENOENT (with a negative cache entry when MAKEENTRY asked for one), ENOTDIR, EISDIR
// ("." for RENAME), ENAMETOOLONG, EIO or another error. No inode lock is held on return.
int ntfs_vnop_lookup(struct vnop_lookup_args *a);
// read(2) of a regular file or a named $DATA stream through ntfs_read. EINVAL without an inode,
// EISDIR for a directory, EPERM for system vnodes, index inodes and other kinds.
int ntfs_vnop_read(struct vnop_read_args *a);
// Reads uio_resid bytes at uio_offset of ni's data (not past its size) into uio: resident data
// from the cached page, compressed data through ntfs_vnop_read_compressed, the rest through the
// cluster layer. locked: the caller holds ni's lock (else it is taken shared). Sets the base
// inode's access time after a read that moved data (unless read-only, MNT_NOATIME, a symbolic
// link or a system file other than the root). 0, ENOENT (deleted), EINVAL (negative offset),
// EACCES (encrypted) or an I/O error.
errno_t ntfs_read(ntfs_inode *ni, uio_t uio, int ioflags, bool locked);
// The compressed path of ntfs_read for a non-resident, compressed, not raw $DATA inode: size is
// the readable size. Decompresses whole compression blocks into the vnode's page cache through
// page lists (valid pages are kept) and copies the asked range out. 0 or an error.
errno_t ntfs_vnop_read_compressed(ntfs_inode *ni, uio_t uio, s64 size, int ioflags);

// create(2), mknod(2), mkdir(2): ntfs_create with is_symlink false.
int ntfs_vnop_create(struct vnop_create_args *a);
int ntfs_vnop_mknod(struct vnop_mknod_args *a);
int ntfs_vnop_mkdir(struct vnop_mkdir_args *a);
// Creates the name cn in the directory dir_vn with a new inode of va's type (VNON: a regular
// file; VBLK and VCHR need va_rdev) in the POSIX name space: a new MFT record with its
// $FILE_NAME, the directory entry, the name cache entry. 0 with *vpp the new vnode (an iocount;
// with is_symlink its inode's lock held exclusive), or for a non-exclusive create of an existing
// regular file that file's vnode. EINVAL, ENOTDIR, ENOTSUP (a reparse-point parent, an unknown
// type), ENAMETOOLONG, ENOENT (the parent is gone), EEXIST (also for the core system file names
// in the root), ENOSPC, ENOMEM, EIO or the error of the record or index layers; a failure after
// the record was allocated leaves no name and a record not in use.
errno_t ntfs_create(vnode_t dir_vn, vnode_t *vpp, struct componentname *cn,
		struct vnode_attr *va, const bool is_symlink);
// symlink(2): a new file of type VLNK (Finder type 'slnk', creator 'rhap') whose data is the
// target (1 to 1024 bytes: EINVAL for none, ENAMETOOLONG for more). A failed target write removes
// the name again.
int ntfs_vnop_symlink(struct vnop_symlink_args *a);
// unlink(2) and rmdir(2): ntfs_unlink.
int ntfs_vnop_remove(struct vnop_remove_args *a);
int ntfs_vnop_rmdir(struct vnop_rmdir_args *a);
// Removes the name cn of ni from the directory dir_ni (with its DOS or WIN32 partner); the last
// name leaves the record not in use and the link count 0 (inactive frees it). flags: only
// VNODE_REMOVE_NODELETEBUSY (EBUSY for an open file). Refuses attribute inodes, directories
// unless is_rmdir (then ENOTEMPTY when not empty), core system files and read-only files (EPERM),
// reparse points and offline files (ENOTSUP). 0, ENOENT (a name gone or now naming another
// inode) or an error.
errno_t ntfs_unlink(ntfs_inode *dir_ni, ntfs_inode *ni, struct componentname *cn, const int flags,
		const bool is_rmdir);
// Removes one name of ni from ni and from dir_ni's index, both locked exclusive by the caller:
// with name_type FILENAME_POSIX the name given (name_len units), otherwise the name of that name
// space (a WIN32 name goes with its DOS partner). is_rename: rename raised ni's in-memory link
// count by one first. Drops a last-name inode's object id from $ObjId/$O. 0 or an error (after
// the directory entry is gone, reported as inconsistent metadata with NVolErrors).
errno_t ntfs_unlink_internal(ntfs_inode *dir_ni, ntfs_inode *ni, const ntfschar *name,
		const u8 name_len, const u8 name_type, const bool is_rename);
// Releases what the deleted record m of ni owns (ni is base_ni or one of its extent inodes;
// m mapped): the clusters of its non-resident attributes are freed; a base record's
// $STANDARD_INFORMATION takes base_ni's final times and file attributes; the record is marked
// not in use with its sequence number bumped (0xFFFF wraps to 1, into ni->seq_no) and marked
// for write-back. A damaged record is reported (run chkdsk, NVolErrors) and the walk stops.
void ntfs_mft_record_free_all(ntfs_inode *base_ni, ntfs_inode *ni, MFT_RECORD *m);

// link(2): a further name for a file (never a directory, a system file, a read-only file, a
// reparse point or an offline file: EPERM; EMLINK at 65535 names) through ntfs_link_internal.
int ntfs_vnop_link(struct vnop_link_args *a);
// Adds a POSIX name for ni (not an attribute or raw inode) to the directory dir_ni, both locked
// exclusive by the caller: the directory entry first, then the $FILE_NAME attribute (the entry
// is taken out again when the attribute cannot be added). The name is cn's, or with is_rename
// the ready name uname of uname_len units (cn then names the vnode and the name cache entry, and
// the record's link count stays one below the inode's). 0, EEXIST (silently) or an error.
errno_t ntfs_link_internal(ntfs_inode *ni, ntfs_inode *dir_ni, struct componentname *cn,
		const bool is_rename, const ntfschar *uname, const u8 uname_len);

// rename(2): the target's name removed when there is one (an empty directory for a directory,
// never a directory for a file), the source name removed and the new name added in the POSIX
// name space, the source name put back when the new one cannot be added. Renames between two
// directories run one at a time (rename_lock). EINVAL (into its own subtree), ENOTDIR, EISDIR,
// ENOTEMPTY, EEXIST, EPERM (read-only or system files), ENOTSUP (reparse points, offline
// files), ENOENT, or an error (EIO once a target name was removed).
int ntfs_vnop_rename(struct vnop_rename_args *a);

// Deletes the named stream sni of base_ni now (both locked exclusive by the caller, sni unlinked):
// sni is marked Deleted and leaves the inode cache, its cached data is dropped, its clusters
// freed and its $DATA record deleted; sni's lock is released, base_ni's too with unlock_base.
// For streams that no one else can have open; the others wait for their vnode's inactive.
// 0 or the error of the truncation or the record deletion (reported).
errno_t ntfs_stream_delete(ntfs_inode *base_ni, ntfs_inode *sni, bool unlock_base);

// chflags(2), utimes(2), truncate(2) and their relatives: the data size (through the attribute
// resize; ENOTSUP for sparse data, EPERM for anything but a regular file other than $MFT), the
// BSD flags UF_IMMUTABLE, SF_IMMUTABLE, UF_HIDDEN and SF_ARCHIVED onto the file attributes (EINVAL
// for others, EPERM on a core system file), the four times (a modification before the creation
// moves the creation with it unless both are set) and the backup time, written at once to the
// Finder information stream. Owner, group and mode are not answered. EINVAL without an inode,
// ENOENT for a deleted one.
int ntfs_vnop_setattr(struct vnop_setattr_args *a);
// write(2) of a regular file or a named $DATA stream through ntfs_write. EINVAL without an inode,
// EISDIR for a directory, EPERM for system vnodes, MST-protected and other attributes.
int ntfs_vnop_write(struct vnop_write_args *a);
// Writes uio_resid bytes of uio at uio_offset (at the data size with IO_APPEND) into ni: the
// allocation grows first, the gap past the initialized size is zeroed, the data goes through
// the cluster layer (or page 0 for a resident value), and the initialized size (and with it the
// data and cache sizes) follows the end of what was written. A write that could be done only in
// part succeeds for that part unless IO_UNIT is set; whatever went wrong is cut back to the old
// size. Sets the base inode's change time (and its modification time for the base file's own
// data) and archive bit; IO_SYNC syncs the inode. locked: the caller holds ni's lock
// exclusive. 0, EROFS, EINVAL, EACCES (encrypted), ENOTSUP (compressed or sparse), ENOENT
// (deleted) or the error of the allocation, the zeroing, the transfer or the size update.
errno_t ntfs_write(ntfs_inode *ni, uio_t uio, int ioflags, bool locked);

// ---------------------------------------------------------------------------------------------
// File attributes, directory listings, links, extended attributes and named streams.
// "com.apple.FinderInfo" is the Finder information kept in AFP_AfpInfo (exactly 32 bytes),
// "com.apple.ResourceFork" the AFP_Resource stream, any other name a named $DATA stream; the
// other Services for Macintosh streams are never shown or changed (EINVAL). setxattr honours
// XATTR_CREATE and XATTR_REPLACE; a failed write removes only a stream the call created and cuts
// an existing one back to its old size. removexattr marks the stream for removal (it goes when
// its vnode goes inactive). The named-stream operations serve the resource fork of regular
// files only (ENOATTR for other names, EPERM for other files).

int ntfs_vnop_getattr(struct vnop_getattr_args *a);
int ntfs_vnop_readdir(struct vnop_readdir_args *a);
int ntfs_vnop_readdirattr(struct vnop_readdirattr_args *a);
int ntfs_vnop_readlink(struct vnop_readlink_args *a);
int ntfs_vnop_getxattr(struct vnop_getxattr_args *a);
int ntfs_vnop_setxattr(struct vnop_setxattr_args *a);
int ntfs_vnop_removexattr(struct vnop_removexattr_args *a);
int ntfs_vnop_listxattr(struct vnop_listxattr_args *a);
int ntfs_vnop_getnamedstream(struct vnop_getnamedstream_args *a);
int ntfs_vnop_makenamedstream(struct vnop_makenamedstream_args *a);
int ntfs_vnop_removenamedstream(struct vnop_removenamedstream_args *a);

// ---------------------------------------------------------------------------------------------
// Inactive and reclaim.

// The last use of the vnode ended: writes a base inode's dirty metadata back (unless the volume
// is read-only); cached data stays for page-out and the volume sync. Deleted inodes are left for
// the reclaim (nothing can unlink yet). 0 or the sync's error.
int ntfs_vnop_inactive(struct vnop_inactive_args *a);
// Detaches the inode from the vnode and hands it to the inode cache for freeing. 0.
int ntfs_vnop_reclaim(struct vnop_reclaim_args *a);

// ---------------------------------------------------------------------------------------------
// Block I/O.

// Sends a buffer of a vnode of the extension to the volume's device: cluster-layer buffers and
// $MFTMirr buffers as they are; $MFT buffers (logical block = record number) with the records
// protected for a write (and each record below mftmirr_size copied to $MFTMirr), and with
// ntfs_buf_iodone installed to check or undo the protection at completion. Records of $MFT
// between the initialized and the data size read as zeroes without I/O; outside the attribute
// the buffer fails with EIO. Always finishes the buffer; returns its error.
int ntfs_vnop_strategy(struct vnop_strategy_args *a);
// Completion filter of $MFT buffers: after a read checks and removes the fixups of each record
// (a torn record becomes "BAAD" and sets the buffer's error, the others are still restored);
// after a write restores every protected record.
void ntfs_buf_iodone(buf_t bp, void *context);
// Completion callback of cluster transfers of MST-protected index blocks: after a read removes
// the fixups of every whole block below the initialized size (a torn one is left "BAAD" for the
// index code to reject), after a write restores every "INDX" block. 0 or an error that becomes
// the transfer's.
int ntfs_cluster_iodone(buf_t bp, void *context);

// ---------------------------------------------------------------------------------------------
// Paging.

// Page-in for the kernel: ntfs_pagein, then the base inode's access time (as a read sets it).
int ntfs_vnop_pagein(struct vnop_pagein_args *a);
// Page-out for the kernel, never waiting for the inode's lock (ENXIO when it is busy: the pages
// stay dirty and are offered again). Writes resident data into the MFT record, non-resident
// data through the cluster layer and index blocks through ntfs_mst_pageout; a range past the
// initialized size first has the gap zeroed and the initialized size raised. Refused (pages
// kept dirty): read-only volume EROFS, sparse ENOTSUP, encrypted EACCES, compressed ENOTSUP.
int ntfs_vnop_pageout(struct vnop_pageout_args *a);
// Writes size bytes of page list upl from upl_ofs, index blocks of the MST-protected
// non-resident inode ni at file offset ofs, each "INDX" block protected on the way and restored
// by ntfs_cluster_iodone; size_limit is the readable size. Synchronous; commits the range clean
// unless flags has UPL_NOCOMMIT, aborts it (pages kept dirty) on failure.
errno_t ntfs_mst_pageout(ntfs_inode *ni, upl_t upl, upl_offset_t upl_ofs, u32 size, s64 ofs,
			 s64 size_limit, int flags);

// ---------------------------------------------------------------------------------------------
// Block mapping.

// Logical block to byte offset and back: MFT records for $MFT and $MFTMirr, 4096-byte pages for
// every other inode. EINVAL for a NULL vnode, no inode or a directory.
int ntfs_vnop_blktooff(struct vnop_blktooff_args *a);
int ntfs_vnop_offtoblk(struct vnop_offtoblk_args *a);
// Maps a byte offset to a run of device blocks through the attribute's runlist: -1 for holes
// and for reads past the initialized size, runs of reads cut at the initialized size, ERANGE at
// or past the end (allocated size for a write, data size otherwise), EINVAL for unaligned
// offsets and for resident, compressed or encrypted inodes (a read there maps a hole), EROFS for
// a write on a read-only volume, ENOENT for a deleted inode, ENOMEM or EIO from the runlist.
int ntfs_vnop_blockmap(struct vnop_blockmap_args *a);
