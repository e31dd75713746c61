// The system calls processes make, over vnodes, as the kernel does them around a file system:
// per-process descriptor tables and working directories, path look-up (namei) with the name
// cache and the look-up protocol, authorisation from the mode bits, the read-only and
// cross-device refusals, the presentation of mounts that ignore ownership, and the calls
// themselves. Two layers:
// - sk::sys_*: the calls of the calling thread's current process (sk::set_current_proc), with
//   every pointer a user address of that process (copyin/copyout, EFAULT on a bad one), results
//   through out-parameters, and a BSD error number or 0 as the value.
// - sk::vn_*: the same work on vnodes with kernel buffers and an explicit context, for the kernel
//   host's FUSE bridge and for the system calls themselves.
// Numbers are the platform's (BSD errno values, its open flags, seek and xattr options, pathconf
// names), under an SK_ prefix where a Linux header defines the same name differently.
//
// The path namespace: every mount is reached by its mount-on path (sk::mount); the directories
// above and between mounts are kernel-owned, read-only and owned by root (mode 0755). A path is
// walked one component at a time: "." stays, ".." goes to the parent (at a mount's root it
// crosses to the covered directory first, then takes its parent), a component whose path is a
// mount-on path enters that mount's root, and a symbolic link is followed (its target read with
// VNOP_READLINK, at most SK_MAXSYMLINKS of them per look-up, ELOOP beyond) except as the last
// component of a call that asks for the link itself. "file/..namedfork/rsrc" names the resource
// fork of a regular file (VNOP_GETNAMEDSTREAM of "com.apple.ResourceFork").
//
// Authorisation: the super-user may do anything except execute (search) an object with no
// execute bit; any other caller gets the owner's bits when its uid is the owner, the group's bits
// when the owning group is its group or one of its groups, the other bits otherwise. On a mount
// with MNT_IGNORE_OWNERSHIP every object is shown (stat, getattrlist) as owned by uid 99 and gid
// 99, and every caller other than the super-user is checked as uid 99, so the owner's bits apply.
// Every change on a read-only mount (MNT_RDONLY) is EROFS, decided before the file system is
// asked; a rename or link between two mounts is EXDEV.
//
// Reference discipline: a look-up or a stat takes and drops I/O counts only, so it never makes
// the file system's inactive handler run on a vnode that was not opened, changed or referenced
// since it last ran. An open descriptor holds a use count (vnode_ref) from the open until its
// last close, and pairs VNOP_OPEN with VNOP_CLOSE (same mode flags).
//
// None of these calls may be made with a kernel lock or a file system lock held; each may sleep.
#pragma once

#include "kpi/types.h"
#include "kpi/vnode.h"
#include "kpi/mount.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

// ---------------------------------------------------------------------------------------------
// The platform's numbers.

// open(2) flags.
#define SK_O_RDONLY 0x00000000
#define SK_O_WRONLY 0x00000001
#define SK_O_RDWR 0x00000002
#define SK_O_ACCMODE 0x00000003
#define SK_O_NONBLOCK 0x00000004
#define SK_O_APPEND 0x00000008
#define SK_O_SHLOCK 0x00000010
#define SK_O_EXLOCK 0x00000020
#define SK_O_NOFOLLOW 0x00000100
#define SK_O_CREAT 0x00000200
#define SK_O_TRUNC 0x00000400
#define SK_O_EXCL 0x00000800
#define SK_O_EVTONLY 0x00008000
#define SK_O_NOCTTY 0x00020000
#define SK_O_DIRECTORY 0x00100000
#define SK_O_SYMLINK 0x00200000
#define SK_O_CLOEXEC 0x01000000

// The *at calls.
#define SK_AT_FDCWD (-2)
#define SK_AT_SYMLINK_NOFOLLOW 0x0020
#define SK_AT_REMOVEDIR 0x0080

// lseek(2).
#define SK_SEEK_SET 0
#define SK_SEEK_CUR 1
#define SK_SEEK_END 2

// access(2).
#define SK_F_OK 0
#define SK_X_OK 1
#define SK_W_OK 2
#define SK_R_OK 4

// getxattr(2) and friends.
#define SK_XATTR_NOFOLLOW 0x0001
#define SK_XATTR_CREATE 0x0002
#define SK_XATTR_REPLACE 0x0004
#define SK_XATTR_NOSECURITY 0x0008
#define SK_XATTR_NODEFAULT 0x0010
#define SK_XATTR_SHOWCOMPRESSION 0x0020
#define SK_XATTR_MAXNAMELEN 127
#define SK_XATTR_FINDERINFO_NAME "com.apple.FinderInfo"
#define SK_XATTR_RESOURCEFORK_NAME "com.apple.ResourceFork"

// pathconf(2) names.
#define SK_PC_LINK_MAX 1
#define SK_PC_MAX_CANON 2
#define SK_PC_MAX_INPUT 3
#define SK_PC_NAME_MAX 4
#define SK_PC_PATH_MAX 5
#define SK_PC_PIPE_BUF 6
#define SK_PC_CHOWN_RESTRICTED 7
#define SK_PC_NO_TRUNC 8
#define SK_PC_VDISABLE 9
#define SK_PC_NAME_CHARS_MAX 10
#define SK_PC_CASE_SENSITIVE 11
#define SK_PC_CASE_PRESERVING 12
#define SK_PC_EXTENDED_SECURITY_NP 13
#define SK_PC_AUTH_OPAQUE_NP 14
#define SK_PC_2_SYMLINKS 15
#define SK_PC_ALLOC_SIZE_MIN 16
#define SK_PC_ASYNC_IO 17
#define SK_PC_FILESIZEBITS 18
#define SK_PC_PRIO_IO 19
#define SK_PC_REC_INCR_XFER_SIZE 20
#define SK_PC_REC_MAX_XFER_SIZE 21
#define SK_PC_REC_MIN_XFER_SIZE 22
#define SK_PC_REC_XFER_ALIGN 23
#define SK_PC_SYMLINK_MAX 24
#define SK_PC_SYNC_IO 25
#define SK_PC_XATTR_SIZE_BITS 26

// getfsstat(2) and unmount(2).
#define SK_MNT_WAIT 1
#define SK_MNT_NOWAIT 2

// Directory entry types of getdirentries.
#define SK_DT_UNKNOWN 0
#define SK_DT_FIFO 1
#define SK_DT_CHR 2
#define SK_DT_DIR 4
#define SK_DT_BLK 6
#define SK_DT_REG 8
#define SK_DT_LNK 10
#define SK_DT_SOCK 12
#define SK_DT_WHT 14

// Symbolic links one look-up follows before it fails with ELOOP.
#define SK_MAXSYMLINKS 32
// Descriptors one process may hold.
#define SK_OPEN_MAX 10240
// The uid and gid every object of a mount that ignores ownership shows.
#define SK_UNKNOWNUID 99
#define SK_UNKNOWNGID 99

// getattrlist(2): the attribute list and the attributes packed (ATTR_CMN_*: common, ATTR_VOL_*:
// volume, ATTR_DIR_*, ATTR_FILE_*). Only the bits listed here are answered; others are EINVAL.
#define SK_ATTR_BIT_MAP_COUNT 5
struct sk_attrlist {
  uint16_t bitmapcount; // SK_ATTR_BIT_MAP_COUNT
  uint16_t reserved;    // 0
  uint32_t commonattr;
  uint32_t volattr;
  uint32_t dirattr;
  uint32_t fileattr;
  uint32_t forkattr;
};
#define SK_ATTR_CMN_NAME 0x00000001
#define SK_ATTR_CMN_DEVID 0x00000002
#define SK_ATTR_CMN_FSID 0x00000004
#define SK_ATTR_CMN_OBJTYPE 0x00000008
#define SK_ATTR_CMN_OBJTAG 0x00000010
#define SK_ATTR_CMN_OBJID 0x00000020
#define SK_ATTR_CMN_OBJPERMANENTID 0x00000040
#define SK_ATTR_CMN_PAROBJID 0x00000080
#define SK_ATTR_CMN_SCRIPT 0x00000100
#define SK_ATTR_CMN_CRTIME 0x00000200
#define SK_ATTR_CMN_MODTIME 0x00000400
#define SK_ATTR_CMN_CHGTIME 0x00000800
#define SK_ATTR_CMN_ACCTIME 0x00001000
#define SK_ATTR_CMN_BKUPTIME 0x00002000
#define SK_ATTR_CMN_FNDRINFO 0x00004000
#define SK_ATTR_CMN_OWNERID 0x00008000
#define SK_ATTR_CMN_GRPID 0x00010000
#define SK_ATTR_CMN_ACCESSMASK 0x00020000
#define SK_ATTR_CMN_FLAGS 0x00040000
#define SK_ATTR_CMN_FILEID 0x02000000
#define SK_ATTR_CMN_PARENTID 0x04000000
#define SK_ATTR_CMN_RETURNED_ATTRS 0x80000000
#define SK_ATTR_VOL_INFO 0x80000000
#define SK_ATTR_VOL_FSTYPE 0x00000001
#define SK_ATTR_VOL_SIGNATURE 0x00000002
#define SK_ATTR_VOL_SIZE 0x00000004
#define SK_ATTR_VOL_SPACEFREE 0x00000008
#define SK_ATTR_VOL_SPACEAVAIL 0x00000010
#define SK_ATTR_VOL_MINALLOCATION 0x00000020
#define SK_ATTR_VOL_ALLOCATIONCLUMP 0x00000040
#define SK_ATTR_VOL_IOBLOCKSIZE 0x00000080
#define SK_ATTR_VOL_OBJCOUNT 0x00000100
#define SK_ATTR_VOL_FILECOUNT 0x00000200
#define SK_ATTR_VOL_DIRCOUNT 0x00000400
#define SK_ATTR_VOL_MAXOBJCOUNT 0x00000800
#define SK_ATTR_VOL_MOUNTPOINT 0x00001000
#define SK_ATTR_VOL_NAME 0x00002000
#define SK_ATTR_VOL_MOUNTFLAGS 0x00004000
#define SK_ATTR_VOL_MOUNTEDDEVICE 0x00008000
#define SK_ATTR_VOL_ENCODINGSUSED 0x00010000
#define SK_ATTR_VOL_CAPABILITIES 0x00020000
#define SK_ATTR_VOL_UUID 0x00040000
#define SK_ATTR_VOL_ATTRIBUTES 0x40000000
#define SK_ATTR_DIR_LINKCOUNT 0x00000001
#define SK_ATTR_DIR_ENTRYCOUNT 0x00000002
#define SK_ATTR_DIR_MOUNTSTATUS 0x00000004
#define SK_ATTR_FILE_LINKCOUNT 0x00000001
#define SK_ATTR_FILE_TOTALSIZE 0x00000002
#define SK_ATTR_FILE_ALLOCSIZE 0x00000004
#define SK_ATTR_FILE_IOBLOCKSIZE 0x00000008
#define SK_ATTR_FILE_DEVTYPE 0x00000020
#define SK_ATTR_FILE_DATALENGTH 0x00000200
#define SK_ATTR_FILE_DATAALLOCSIZE 0x00000400
#define SK_ATTR_FILE_RSRCLENGTH 0x00001000
#define SK_ATTR_FILE_RSRCALLOCSIZE 0x00002000
// getattrlist options.
#define SK_FSOPT_NOFOLLOW 0x00000001
#define SK_FSOPT_REPORT_FULLSIZE 0x00000004
#define SK_FSOPT_PACK_INVAL_ATTRS 0x00000008
// A variable-length attribute's reference inside the packed buffer: its offset from the
// reference itself and its length (a name: NUL included).
struct sk_attrreference {
  int32_t attr_dataoffset;
  uint32_t attr_length;
};

namespace sk {

// ---------------------------------------------------------------------------------------------
// Records the calls copy out, in the platform's layouts.

// stat(2) (the 64-bit inode form).
struct bsd_stat {
  int32_t st_dev;
  uint16_t st_mode;
  uint16_t st_nlink;
  uint64_t st_ino;
  uint32_t st_uid;
  uint32_t st_gid;
  int32_t st_rdev;
  struct timespec st_atimespec;
  struct timespec st_mtimespec;
  struct timespec st_ctimespec;
  struct timespec st_birthtimespec;
  int64_t st_size;
  int64_t st_blocks;   // 512-byte blocks allocated
  int32_t st_blksize;  // optimal I/O size
  uint32_t st_flags;   // UF_* / SF_* (chflags)
  uint32_t st_gen;
  int32_t st_lspare;
  int64_t st_qspare[2];
};

// statfs(2) (the 64-bit form).
struct bsd_statfs {
  uint32_t f_bsize;
  int32_t f_iosize;
  uint64_t f_blocks;
  uint64_t f_bfree;
  uint64_t f_bavail;
  uint64_t f_files;
  uint64_t f_ffree;
  fsid_t f_fsid;
  uint32_t f_owner;
  uint32_t f_type;
  uint32_t f_flags;    // the mount flags (MNT_*, command bits excluded)
  uint32_t f_fssubtype;
  char f_fstypename[MFSTYPENAMELEN];
  char f_mntonname[MAXPATHLEN];
  char f_mntfromname[MAXPATHLEN];
  uint32_t f_reserved[8];
};

// One entry of getdirentries, as a file system's VNOP_READDIR writes it (the plain form, without
// VNODE_READDIR_EXTENDED): d_reclen bytes, a multiple of 4, name NUL-terminated.
struct bsd_dirent {
  uint32_t d_fileno;
  uint16_t d_reclen;
  uint8_t d_type;
  uint8_t d_namlen;
  char d_name[256];
};

// ---------------------------------------------------------------------------------------------
// Callers: a process and credential to run the vnode layer with, without making it any thread's
// current process (the FUSE bridge makes one per request from the request's uid, gid and
// groups). Groups beyond the first 16 are ignored.
class caller {
public:
  caller(uid_t uid, gid_t gid, const gid_t *groups = nullptr, int ngroups = 0, pid_t pid = 1);
  ~caller();
  caller(const caller &) = delete;
  caller &operator=(const caller &) = delete;
  proc_t proc() const { return proc_; }
  // The context to pass to the vn_* calls; valid for the life of the object.
  vfs_context_t ctx() const;

private:
  proc_t proc_;
};

// ---------------------------------------------------------------------------------------------
// The vnode layer. Every vnode argument carries an I/O count held by the caller; every vnode
// returned carries one that the caller drops with vnode_put. ctx names the caller (its
// credential decides the permissions).

// Whether ctx may access vp as amode asks (SK_R_OK, SK_W_OK, SK_X_OK, or SK_F_OK) under the
// rules above: 0, EACCES, or EROFS for SK_W_OK on a read-only mount (a directory of the kernel's
// namespace is read-only too). Asks VNOP_GETATTR for the mode, owner and group.
int vn_access(vnode_t vp, int amode, vfs_context_t ctx);

// Looks up one component name (namelen bytes, no '/') in the directory dvp, as one step of
// namei: search permission on dvp first (EACCES), ENOTDIR when dvp is not a directory; "." is dvp
// itself (a new I/O count) and ".." its parent (ISDOTDOT; at the mount's root the root itself,
// as the bridge serves one mount); neither is asked of the name cache. Any other name is asked of
// the name cache (cache_lookup; a negative hit is ENOENT) and, on a miss, of VNOP_LOOKUP with
// cn_nameiop nameiop (LOOKUP, CREATE, DELETE, RENAME) and cn_flags ISLASTCN | MAKEENTRY, plus
// the bits of flags (NOCACHE drops MAKEENTRY). A CREATE or RENAME of a missing name answers
// EJUSTRETURN with *vpp NULL (the caller then creates), after checking write permission on dvp
// and the read-only mount (EROFS). Symbolic links are not followed and mounts are not crossed.
// ENAMETOOLONG for a name over 255 bytes; EINVAL for an empty one.
int vn_lookup(vnode_t dvp, const char *name, size_t namelen, uint32_t nameiop, uint32_t flags,
              vfs_context_t ctx, vnode_t *vpp);

// Resolves a whole path (NUL-terminated, kernel memory) as the system calls do: relative paths
// from dvp (NULL: the root of the namespace), symbolic links followed everywhere but in the last
// component unless follow is set, mounts crossed both ways. A relative walk from dvp places dvp
// at its mount's mount-on path when it decides on mount crossings, so give a mount's root (or
// NULL) where mounts beneath matter. ENOENT for an empty path or a directory of the kernel's
// own namespace (which has no vnode).
int vn_namei(vnode_t dvp, const char *path, bool follow, vfs_context_t ctx, vnode_t *vpp);

// Opens vp for fmode (FREAD and/or FWRITE, plus SK_O_* bits other than the access mode):
// checks read/write permission, EISDIR for writing a directory, EROFS for writing on a
// read-only mount, then VNOP_OPEN(vp, fmode) and, on success, takes a use count (vnode_ref).
// On failure nothing is held beyond the caller's I/O count.
int vn_open(vnode_t vp, int fmode, vfs_context_t ctx);
// vn_open of a file the caller has just created for this open: no permission check (a new
// file opens for what its creator asked, whatever mode it was given).
int vn_open_created(vnode_t vp, int fmode, vfs_context_t ctx);
// Ends one vn_open: VNOP_CLOSE(vp, fmode) with the same fmode, then drops the use count. The
// caller holds an I/O count (or only the use count being dropped: the call takes a temporary
// I/O count). Returns the close handler's answer; the use count is dropped in any case.
int vn_close(vnode_t vp, int fmode, vfs_context_t ctx);

// Reads len bytes at offset into buf (kernel memory) through VNOP_READ; *done is what was read
// (short at end of file). EISDIR for a directory. ioflag: IO_* bits.
int vn_read(vnode_t vp, void *buf, size_t len, off_t offset, int ioflag, vfs_context_t ctx,
            size_t *done);
// Writes through VNOP_WRITE (EROFS on a read-only mount first, EISDIR for a directory).
int vn_write(vnode_t vp, const void *buf, size_t len, off_t offset, int ioflag,
             vfs_context_t ctx, size_t *done);

// The stat record of vp from VNOP_GETATTR, with the ownership presentation of its mount
// (uid/gid 99 where ownership is ignored), st_dev the mount's fsid, st_blocks from the
// allocated size, st_blksize the I/O size.
int vn_stat(vnode_t vp, bsd_stat *sb, vfs_context_t ctx);
// The attributes VNOP_GETATTR gives for what va asks, with the same ownership presentation.
int vn_getattr(vnode_t vp, struct vnode_attr *va, vfs_context_t ctx);

// Reads directory entries (bsd_dirent records) into buf from directory offset *offset through
// VNOP_READDIR; *offset advances to resume there, *bytes is what was written, *eof non-zero at
// the end. Read permission on the directory is required (EACCES). ENOTDIR for a non-directory;
// EINVAL when len cannot hold one entry.
int vn_readdir(vnode_t vp, off_t *offset, void *buf, size_t len, vfs_context_t ctx,
               size_t *bytes, int *eof);

// The target of the symbolic link vp (VNOP_READLINK) into buf, not NUL-terminated; *len is its
// length (at most buflen). EINVAL when vp is not a symbolic link.
int vn_readlink(vnode_t vp, char *buf, size_t buflen, vfs_context_t ctx, size_t *len);

// Extended attributes through VNOP_GETXATTR/VNOP_LISTXATTR. With buf NULL *size is the size
// the value (or the list of NUL-terminated names) needs; otherwise it is filled and *size is what
// was copied (ERANGE when it does not fit). position is an offset into the resource fork (EINVAL
// for any other attribute). Names starting "com.apple.system." are the kernel's own: never
// listed, and ENOATTR to get. Read permission on vp is required. ENOTSUP where the file system
// has no extended attributes. SK_XATTR_NOFOLLOW is for the path calls; options pass on the
// other bits.
int vn_getxattr(vnode_t vp, const char *name, void *buf, size_t buflen, uint32_t position,
                int options, vfs_context_t ctx, size_t *size);
int vn_listxattr(vnode_t vp, char *buf, size_t buflen, int options, vfs_context_t ctx,
                 size_t *size);
// Changing extended attributes through VNOP_SETXATTR/VNOP_REMOVEXATTR: write permission, EROFS
// on a read-only mount, EPERM for the kernel's own names, then the file system's answer.
int vn_setxattr(vnode_t vp, const char *name, const void *buf, size_t len, uint32_t position,
                int options, vfs_context_t ctx);
int vn_removexattr(vnode_t vp, const char *name, int options, vfs_context_t ctx);

// The resource fork of the regular file vp as a vnode (VNOP_GETNAMEDSTREAM with NS_OPEN):
// ENOATTR when it has none, EPERM for a non-regular file.
int vn_rsrcfork(vnode_t vp, vfs_context_t ctx, vnode_t *svpp);

// pathconf(2) of vp: SK_PC_* names answered by VNOP_PATHCONF (EINVAL for unknown names).
int vn_pathconf(vnode_t vp, int name, long *value, vfs_context_t ctx);

// The statfs record of mp: the kernel's names and flags, the sizes and counts asked of the file
// system's getattr volume operation (the recorded ones when it has none or fails).
int vn_statfs(mount_t mp, bsd_statfs *sf, vfs_context_t ctx);
// The volume attributes of mp (VFS_GETATTR with what attr asks, f_active set by the caller).
int vn_volattr(mount_t mp, struct vfs_attr *attr, vfs_context_t ctx);

// The changing calls on a directory the caller holds, with the checks of their path forms:
// EROFS on a read-only mount, write and search permission on the directory, the sticky bit and
// the immutable flags for removals, EXDEV across mounts, "." and ".." refused; the vnodes changed
// are marked for their inactive call.
//
// Creates name in dvp as va says (va_type: VREG, VDIR, VLNK with target, VFIFO, VSOCK, VCHR
// and VBLK for the super-user only; va_mode, va_rdev, ...): EEXIST when the name (in the file
// system's sense of equal names) exists. *vpp the new vnode.
int vn_create(vnode_t dvp, const char *name, struct vnode_attr *va, const char *target,
              vfs_context_t ctx, vnode_t *vpp);
// Removes name from dvp: a directory with dir (ENOTDIR otherwise), anything else without it
// (EPERM for a directory); EBUSY for a mount's root.
int vn_remove(vnode_t dvp, const char *name, bool dir, vfs_context_t ctx);
// Renames fname in fdvp to tname in tdvp, replacing an existing tname (a directory only by a
// directory: ENOTDIR / EISDIR). Two names of one file: nothing done, except a rename within one
// directory on a case-insensitive volume (the names may differ only in case). With noreplace
// (renameat2's RENAME_NOREPLACE) an existing tname is EEXIST, and the file system is given no
// target, so that its own test, made under its locks, refuses a tname that appeared meanwhile.
int vn_rename(vnode_t fdvp, const char *fname, vnode_t tdvp, const char *tname,
              vfs_context_t ctx, bool noreplace = false);
// Makes name in tdvp a new link to vp (EPERM for a directory, EEXIST when the name exists).
int vn_link(vnode_t vp, vnode_t tdvp, const char *name, vfs_context_t ctx);
// Changes what va sets on vp after the checks of truncate, chmod, chown, utimes and chflags
// (va_vaflags VA_UTIMES_NULL: times set to now, which write access allows). fflag FWRITE: the
// change comes through a descriptor open for writing (a size change needs no write permission).
int vn_setattr(vnode_t vp, struct vnode_attr *va, int fflag, vfs_context_t ctx);

// The vnode of inode number ino of mp (the volume's vget operation), with an I/O count; the
// root's inode number gives the root. ENOTSUP when the file system has no vget.
int vn_vget(mount_t mp, uint64_t ino, vfs_context_t ctx, vnode_t *vpp);

// ---------------------------------------------------------------------------------------------
// Process state.

// Closes every descriptor of p and forgets its working directory (its exit). Called by
// proc_destroy too.
void proc_close_all(proc_t p);
// Descriptors open in p now.
int proc_open_count(proc_t p);

// ---------------------------------------------------------------------------------------------
// The system calls of the calling thread's current process. Path arguments are user addresses of
// NUL-terminated strings (ENAMETOOLONG at MAXPATHLEN bytes or more, EFAULT when unreadable);
// buffers are user addresses (EFAULT, with nothing changed on the volume, when not mapped).
// Descriptors: EBADF for one not open, or not open for what the call needs.

int sys_chdir(user_addr_t path);
int sys_fchdir(int fd);

// open(2): *fd the lowest free descriptor. SK_O_CREAT makes a missing regular file through
// VNOP_CREATE (with mode, EEXIST with SK_O_EXCL), SK_O_TRUNC truncates through VNOP_SETATTR;
// SK_O_NOFOLLOW refuses a symbolic link as last component (ELOOP); SK_O_SYMLINK opens the link
// itself; SK_O_DIRECTORY refuses a non-directory (ENOTDIR). EMFILE past SK_OPEN_MAX.
int sys_open(user_addr_t path, int flags, int mode, int *fd);
int sys_openat(int dirfd, user_addr_t path, int flags, int mode, int *fd);
int sys_close(int fd);
int sys_dup(int fd, int *newfd);

int sys_read(int fd, user_addr_t buf, user_size_t nbyte, user_ssize_t *done);
int sys_pread(int fd, user_addr_t buf, user_size_t nbyte, off_t offset, user_ssize_t *done);
int sys_write(int fd, user_addr_t buf, user_size_t nbyte, user_ssize_t *done);
int sys_pwrite(int fd, user_addr_t buf, user_size_t nbyte, off_t offset, user_ssize_t *done);
// lseek(2): SK_SEEK_SET/CUR/END; EINVAL for a negative result or another whence; ESPIPE never
// (only vnodes here).
int sys_lseek(int fd, off_t offset, int whence, off_t *result);
int sys_fsync(int fd);

// stat(2), lstat(2), fstat(2), fstatat(2) (SK_AT_SYMLINK_NOFOLLOW): a bsd_stat at sb.
int sys_stat(user_addr_t path, user_addr_t sb);
int sys_lstat(user_addr_t path, user_addr_t sb);
int sys_fstat(int fd, user_addr_t sb);
int sys_fstatat(int dirfd, user_addr_t path, user_addr_t sb, int flag);
// access(2): checked with the real ids (the same as the effective ones here).
int sys_access(user_addr_t path, int amode);

// getdirentries(2): bsd_dirent records into buf; *basep (a long, user address; may be 0) gets
// the directory offset before the read; the descriptor's offset advances. *done 0 at the end.
int sys_getdirentries(int fd, user_addr_t buf, u_int nbytes, user_addr_t basep,
                      user_ssize_t *done);

// getattrlist(2): the attributes alist (an sk_attrlist at a user address) asks for, packed into
// buf as the platform packs them: a uint32_t total length, then each attribute in bit order
// (names as sk_attrreference, data after the fixed part). Bits not answered: EINVAL.
int sys_getattrlist(user_addr_t path, user_addr_t alist, user_addr_t buf, user_size_t bufsize,
                    uint32_t options);
int sys_fgetattrlist(int fd, user_addr_t alist, user_addr_t buf, user_size_t bufsize,
                     uint32_t options);
// getdirentriesattr(2): VNOP_READDIRATTR for the entries after the descriptor's offset; *count
// (uint32_t at a user address) in: most entries, out: entries packed; *basep, *newstate
// (uint32_t each) as the platform documents; *eof 1 at the end.
int sys_getdirentriesattr(int fd, user_addr_t alist, user_addr_t buf, user_size_t bufsize,
                          user_addr_t count, user_addr_t basep, user_addr_t newstate,
                          uint32_t options, int *eof);

// readlink(2): the target, not NUL-terminated, *done its length.
int sys_readlink(user_addr_t path, user_addr_t buf, user_size_t bufsize, user_ssize_t *done);

// getxattr(2), fgetxattr, listxattr(2), flistxattr (see vn_getxattr/vn_listxattr): value 0
// asks for the size. name is a user address (ENAMETOOLONG over SK_XATTR_MAXNAMELEN bytes).
int sys_getxattr(user_addr_t path, user_addr_t name, user_addr_t value, user_size_t size,
                 uint32_t position, int options, user_ssize_t *done);
int sys_fgetxattr(int fd, user_addr_t name, user_addr_t value, user_size_t size,
                  uint32_t position, int options, user_ssize_t *done);
int sys_listxattr(user_addr_t path, user_addr_t namebuf, user_size_t size, int options,
                  user_ssize_t *done);
int sys_flistxattr(int fd, user_addr_t namebuf, user_size_t size, int options,
                   user_ssize_t *done);
int sys_setxattr(user_addr_t path, user_addr_t name, user_addr_t value, user_size_t size,
                 uint32_t position, int options);
int sys_fsetxattr(int fd, user_addr_t name, user_addr_t value, user_size_t size,
                  uint32_t position, int options);
int sys_removexattr(user_addr_t path, user_addr_t name, int options);
int sys_fremovexattr(int fd, user_addr_t name, int options);

// statfs(2), fstatfs(2): a bsd_statfs at buf. getfsstat(2): up to bufsize / sizeof(bsd_statfs)
// records (buf 0: just count), *count the mounts reported.
int sys_statfs(user_addr_t path, user_addr_t buf);
int sys_fstatfs(int fd, user_addr_t buf);
int sys_getfsstat(user_addr_t buf, int bufsize, int flags, int *count);

// pathconf(2), fpathconf(2).
int sys_pathconf(user_addr_t path, int name, long *value);
int sys_fpathconf(int fd, int name, long *value);

// mount(2): type and dir are user strings; flags MNT_*; data the user address of the argument
// record (see sk::mount). Only the super-user mounts (EPERM). unmount(2): the mount on path
// (its mount-on path or its root; EINVAL for anything else); the super-user or the mount's owner.
int sys_mount(user_addr_t type, user_addr_t dir, int flags, user_addr_t data);
int sys_unmount(user_addr_t path, int flags);

// The changing calls. Each authorises (write/search permission on the directories, the owner or
// the super-user for chmod/chflags/utimes, the super-user for chown to another owner), refuses
// with EROFS on a read-only mount and EXDEV across mounts, then answers what the vnode
// operation answers.
int sys_mkdir(user_addr_t path, int mode);
int sys_rmdir(user_addr_t path);
int sys_unlink(user_addr_t path);
int sys_rename(user_addr_t from, user_addr_t to);
int sys_link(user_addr_t from, user_addr_t to);
int sys_symlink(user_addr_t target, user_addr_t path);
int sys_mknod(user_addr_t path, int mode, int dev);
int sys_truncate(user_addr_t path, off_t length);
int sys_ftruncate(int fd, off_t length);
// utimes(2): times is the user address of two struct timeval (access, modification), 0 for now.
int sys_utimes(user_addr_t path, user_addr_t times);
int sys_futimes(int fd, user_addr_t times);
int sys_chmod(user_addr_t path, int mode);
int sys_fchmod(int fd, int mode);
int sys_chown(user_addr_t path, int uid, int gid);
int sys_lchown(user_addr_t path, int uid, int gid);
int sys_fchown(int fd, int uid, int gid);
int sys_chflags(user_addr_t path, uint32_t flags);
int sys_fchflags(int fd, uint32_t flags);

} // namespace sk
