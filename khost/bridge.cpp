// The FUSE bridge: serves one stand-in mount to Linux through the libfuse 3 low-level API.
//
// Node ids name files, not vnodes: a node id is the file's number as getattr reports it (the MFT
// record number; the root, reported as 2, is FUSE's root id 1), and the sequence number is its
// generation. Each request finds the vnode again through the last vnode seen for the node
// (checked by its identity number) or else the volume's vget, checking the generation, so the
// Linux inode cache never pins the stand-in's vnodes; open files and directories hold a use
// count for as long as Linux holds them open, as descriptors do. Look-up counts and FORGET are
// kept exactly. Requests go through the stand-in's vnode layer (sk::vn_*) with the caller's
// credentials and groups, so permissions, the read-only refusals and the presentation of mounts
// that ignore ownership are decided as the platform decides them, never by the Linux kernel. Entry
// and attribute timeouts are long and the page cache is kept: nothing changes the volume behind
// the bridge's back. BSD error numbers become Linux ones only in the replies.
// 3.12: the loop configuration object of fuse_session_loop_mt (older versions take a struct).
#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include "khost/khost.h"

// The host's <sys/uio.h> (through libfuse) and the kernel's uio header both name this limit.
#undef UIO_MAXIOV
#include "kpi/kernel.h"
#include "sk/dev.h"
#include "sk/syscalls.h"
#include "sk/vfs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace khost {

namespace {

constexpr double kTimeout = 86400.0; // entries and attributes: nothing changes behind us
constexpr size_t kMaxIo = 1 << 20;
constexpr int bEROFS = 30, bESTALE = 70, bEINVAL = 22, bERANGE = 34, bENOENT = 2,
	      bENOATTR = 93, bENOTSUP = 45, bEBADF = 9, bEEXIST = 17, bEISDIR = 21;
constexpr int lENOSYS = 38; // Linux's number, replied as it is

struct node {
	uint64_t nlookup = 0;
	vnode_t vp = nullptr;
	uint32_t vid = 0;
	uint32_t gen = 0;
};

struct file_handle {
	vnode_t vp; // holds a use count
	int fflag;
};

struct dent {
	std::string name;
	uint64_t fileno;
	uint8_t type;
};

// A listing of a directory. Linux opens directories without asking us (no OPENDIR round trip),
// so a listing belongs to no descriptor: each request at offset 0 starts one, and the offsets of
// its entries name it (its number in the upper half) and count the entries before the next (the
// lower half). A request resumes the listing its offset names, so an entry that stays in the
// directory is listed once even while others come and go, as with a descriptor's listing.
// Listings are kept, most recently used first, within a bound; one no longer kept is made again
// and resumed by count.
struct listing {
	uint32_t id = 0;
	fuse_ino_t ino = 0;
	std::atomic<size_t> *listed = nullptr; // the bridge's count of entries kept
	std::mutex m;
	std::vector<dent> ents; // what the directory listed so far, in order
	off_t kpos = 0;         // the extension's position after the last record read
	bool eof = false;
	~listing() { *listed -= ents.size(); }
};

constexpr size_t kMaxListings = 1024;
constexpr size_t kMaxListed = 1 << 20; // entries kept in all listings but the newest
constexpr uint32_t kMaxListingId = 0x7fffffff; // offsets stay positive

} // namespace

struct bridge {
	mount_t mp = nullptr;
	std::string dir;
	bridge_options opt;
	std::function<void()> on_end;
	fuse_session *se = nullptr;
	std::thread th;
	std::mutex done_lock;
	std::condition_variable done_cv;
	bool done = false;
	dev_t fuse_dev = 0; // the mount point's device once mounted (its connection number)
	std::atomic<int> case_sensitive{-1}; // -1 until learnt

	bool no_opendir = false; // Linux opens directories without OPENDIR

	std::atomic<size_t> listed{0}; // entries the listings hold (outlives them)
	std::mutex lock; // nodes, the open files and the listings
	std::unordered_map<fuse_ino_t, node> nodes;
	std::unordered_set<file_handle *> files;
	// Listings by number and, in lru, most recently used first.
	std::list<std::shared_ptr<listing>> lru;
	std::unordered_map<uint32_t, std::list<std::shared_ptr<listing>>::iterator> listings;
	uint32_t last_listing = 0;
};

namespace {

bridge *B(fuse_req_t req) { return (bridge *)fuse_req_userdata(req); }

// A worker's buffer for the data of its replies, grown to the largest request seen and never
// cleared (a fresh zeroed one each time cost more than a listing): a reply sends only what was
// written into it.
struct reply_buf {
	std::unique_ptr<char[]> p;
	size_t n = 0;
	char *get(size_t size)
	{
		if (n < size) {
			p.reset(new char[size]);
			n = size;
		}
		return p.get();
	}
};

// The caller of a request, kept per worker thread while the same process calls (its groups are
// read once per caller).
struct caller_slot {
	pid_t pid = -1;
	uid_t uid = 0;
	gid_t gid = 0;
	sk::caller *c = nullptr;
	~caller_slot() { delete c; }
};
thread_local caller_slot t_caller;

vfs_context_t req_ctx(fuse_req_t req)
{
	const fuse_ctx *fc = fuse_req_ctx(req);
	caller_slot &cs = t_caller;
	if (!cs.c || cs.pid != fc->pid || cs.uid != fc->uid || cs.gid != fc->gid) {
		gid_t groups[16];
		int n = fuse_req_getgroups(req, 16, groups);
		if (n < 0)
			n = 0;
		delete cs.c;
		cs.c = new sk::caller(fc->uid, fc->gid, groups, n > 16 ? 16 : n,
				      fc->pid > 0 ? fc->pid : 1);
		cs.pid = fc->pid;
		cs.uid = fc->uid;
		cs.gid = fc->gid;
	}
	return cs.c->ctx();
}

void reply_err(fuse_req_t req, int bsd) { fuse_reply_err(req, linux_errno(bsd)); }

fuse_ino_t nodeid_of(uint64_t fileid) { return fileid == 2 ? FUSE_ROOT_ID : (fuse_ino_t)fileid; }
uint64_t fileid_of(fuse_ino_t ino) { return ino == FUSE_ROOT_ID ? 2 : (uint64_t)ino; }

bool rdonly(bridge *b) { return vfs_isrdonly(b->mp) != 0; }

int get_attr(vnode_t vp, vfs_context_t ctx, vnode_attr *va)
{
	VATTR_INIT(va);
	VATTR_WANTED(va, va_rdev);
	VATTR_WANTED(va, va_nlink);
	VATTR_WANTED(va, va_total_alloc);
	VATTR_WANTED(va, va_data_size);
	VATTR_WANTED(va, va_iosize);
	VATTR_WANTED(va, va_uid);
	VATTR_WANTED(va, va_gid);
	VATTR_WANTED(va, va_mode);
	VATTR_WANTED(va, va_flags);
	VATTR_WANTED(va, va_access_time);
	VATTR_WANTED(va, va_modify_time);
	VATTR_WANTED(va, va_change_time);
	VATTR_WANTED(va, va_fileid);
	VATTR_WANTED(va, va_gen);
	return sk::vn_getattr(vp, va, ctx);
}

void to_stat(bridge *, fuse_req_t, const vnode_attr &va, struct stat *st)
{
	memset(st, 0, sizeof(*st));
	st->st_ino = va.va_fileid;
	st->st_mode = va.va_mode;
	st->st_nlink = va.va_nlink;
	st->st_uid = va.va_uid; // 99 where the mount ignores ownership, as the platform shows it
	st->st_gid = va.va_gid;
	// The platform's device numbers: major in the top byte, minor in the low 24 bits.
	uint32_t r = (uint32_t)va.va_rdev;
	st->st_rdev = (S_ISCHR(va.va_mode) || S_ISBLK(va.va_mode)) ? makedev(r >> 24, r & 0xffffff)
								      : 0;
	st->st_size = (off_t)va.va_data_size;
	st->st_blocks = (blkcnt_t)((va.va_total_alloc + 511) / 512);
	st->st_blksize = va.va_iosize ? (blksize_t)va.va_iosize : 4096;
	// Programs size their listing buffer by a folder's block size (glibc's opendir does), and
	// Linux allocates a reply buffer that large for each listing request: for a folder it is
	// the power of two that holds its index (4 KiB to the I/O size), so a small folder is not
	// listed through a megabyte and a large one still comes in a few requests.
	if (S_ISDIR(va.va_mode)) {
		blksize_t b = 4096;
		while (b < st->st_blksize && (uint64_t)b < va.va_data_size)
			b *= 2;
		st->st_blksize = b;
	}
	st->st_atim = va.va_access_time;
	st->st_mtim = va.va_modify_time;
	st->st_ctim = va.va_change_time;
}

// The vnode of node ino with an I/O count.
int get_vnode(bridge *b, fuse_ino_t ino, vfs_context_t ctx, vnode_t *vpp)
{
	*vpp = nullptr;
	if (ino == FUSE_ROOT_ID)
		return VFS_ROOT(b->mp, vpp, ctx);
	vnode_t vp;
	uint32_t vid, gen;
	{
		std::lock_guard<std::mutex> g(b->lock);
		auto it = b->nodes.find(ino);
		if (it == b->nodes.end())
			return bESTALE;
		vp = it->second.vp;
		vid = it->second.vid;
		gen = it->second.gen;
	}
	if (vp && vnode_getwithvid(vp, vid) == 0) {
		*vpp = vp;
		return 0;
	}
	int err = sk::vn_vget(b->mp, fileid_of(ino), ctx, &vp);
	if (err)
		return err == bENOENT ? bESTALE : err;
	vnode_attr va;
	err = get_attr(vp, ctx, &va);
	if (!err && va.va_gen != gen)
		err = bESTALE; // the record was freed and used again for another file
	if (err) {
		vnode_put(vp);
		return err;
	}
	{
		std::lock_guard<std::mutex> g(b->lock);
		auto it = b->nodes.find(ino);
		if (it != b->nodes.end()) {
			it->second.vp = vp;
			it->second.vid = vnode_vid(vp);
		}
	}
	*vpp = vp;
	return 0;
}

// The vnode of node ino for a request, with an I/O count the request puts; a request that changes
// the volume (changes) is refused with EROFS first on a read-only mount, as the kernel refuses it
// before asking the file system. False once the error is replied.
bool request_vnode(fuse_req_t req, fuse_ino_t ino, vfs_context_t ctx, bool changes, vnode_t *vpp)
{
	bridge *b = B(req);
	*vpp = nullptr;
	int err = changes && rdonly(b) ? bEROFS : get_vnode(b, ino, ctx, vpp);
	if (err)
		reply_err(req, err);
	return !err;
}

// Permission as the platform decides it: want is a mask of 4 (read), 2 (write), 1 (execute or
// search); writes on a read-only mount give EROFS.
int may_vp(bridge *, vnode_t vp, vfs_context_t ctx, int want)
{
	return sk::vn_access(vp, want, ctx);
}

// Fills e for vp and counts one look-up of its node.
int make_entry(bridge *b, fuse_req_t req, vnode_t vp, vfs_context_t ctx, fuse_entry_param *e)
{
	vnode_attr va;
	int err = get_attr(vp, ctx, &va);
	if (err)
		return err;
	memset(e, 0, sizeof(*e));
	e->ino = nodeid_of(va.va_fileid);
	e->generation = va.va_gen;
	to_stat(b, req, va, &e->attr);
	e->attr_timeout = kTimeout;
	e->entry_timeout = kTimeout;
	if (e->ino != FUSE_ROOT_ID) {
		std::lock_guard<std::mutex> g(b->lock);
		node &n = b->nodes[e->ino];
		n.nlookup++;
		n.vp = vp;
		n.vid = vnode_vid(vp);
		n.gen = va.va_gen;
	}
	return 0;
}

void forget_one(bridge *b, fuse_ino_t ino, uint64_t n)
{
	if (ino == FUSE_ROOT_ID)
		return;
	std::lock_guard<std::mutex> g(b->lock);
	auto it = b->nodes.find(ino);
	if (it == b->nodes.end())
		return;
	if (it->second.nlookup <= n)
		b->nodes.erase(it);
	else
		it->second.nlookup -= n;
}

// One component looked up in dvp by the vnode layer (search permission, the name cache, ".."
// at the root); a CREATE or RENAME of a missing name answers ENOENT here.
int lookup_name(bridge *, vnode_t dvp, const char *name, uint32_t op, vfs_context_t ctx,
		vnode_t *vpp)
{
	*vpp = nullptr;
	int err = sk::vn_lookup(dvp, name, strlen(name), op, 0, ctx, vpp);
	return err == EJUSTRETURN ? bENOENT : err;
}

// Whether the mount of dvp tells names apart by case (learnt once).
bool case_sensitive(bridge *b, vnode_t dvp, vfs_context_t ctx)
{
	int known = b->case_sensitive.load();
	if (known < 0) {
		long v = 0;
		if (sk::vn_pathconf(dvp, SK_PC_CASE_SENSITIVE, &v, ctx) != 0)
			return false;
		known = v == 1;
		b->case_sensitive.store(known);
	}
	return known == 1;
}

// How long Linux may keep name as the entry of vp, just found by it. On a case-insensitive mount
// a name that is not the file's own spelling (other letter case, another Unicode form) is an
// alias that Linux would keep beside the real name and not drop when the file is renamed, so
// that the old alias would still open the renamed file: Linux asks again each time instead.
double entry_timeout(bridge *b, vnode_t vp, const char *name, vfs_context_t ctx)
{
	if (case_sensitive(b, vp, ctx))
		return kTimeout;
	// The vnode carries the spelling of the name its last look-up found.
	const char *own = vnode_getname(vp);
	bool same = own && !strcmp(own, name);
	if (own)
		vnode_putname(own);
	return same ? kTimeout : 0;
}

// ---------------------------------------------------------------------------------------------
// Requests that read.

void op_init(void *userdata, fuse_conn_info *conn)
{
	// A listing needs no open directory (see listing): opening one costs no round trip.
	((bridge *)userdata)->no_opendir = (conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) != 0;
	conn->max_write = kMaxIo;
	conn->max_read = kMaxIo;
	conn->max_readahead = kMaxIo;
	// Every listing answers with the entries' attributes (the kernel's "auto" mode lists plain
	// names after the first request, and a walk then costs a look-up round trip per name).
	if (conn->capable & FUSE_CAP_READDIRPLUS) {
		conn->want |= FUSE_CAP_READDIRPLUS;
		conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
	}
	if (conn->capable & FUSE_CAP_PARALLEL_DIROPS)
		conn->want |= FUSE_CAP_PARALLEL_DIROPS;
	if (conn->capable & FUSE_CAP_CACHE_SYMLINKS)
		conn->want |= FUSE_CAP_CACHE_SYMLINKS;
	// The page cache stays valid until we say otherwise.
	conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	bridge *b = B(req);
	vfs_context_t ctx = req_ctx(req);
	vnode_t dvp, vp;
	if (!request_vnode(req, parent, ctx, false, &dvp))
		return;
	int err = lookup_name(b, dvp, name, LOOKUP, ctx, &vp);
	if (err == bENOENT) {
		// A negative entry Linux may keep as long as a positive one, where names match
		// exactly: Linux would not know that a name made later in another case is this one.
		fuse_entry_param e{};
		e.entry_timeout = case_sensitive(b, dvp, ctx) ? kTimeout : 0;
		vnode_put(dvp);
		fuse_reply_entry(req, &e);
		return;
	}
	vnode_put(dvp);
	if (err)
		return reply_err(req, err);
	fuse_entry_param e;
	err = make_entry(b, req, vp, ctx, &e);
	if (!err)
		e.entry_timeout = entry_timeout(b, vp, name, ctx);
	vnode_put(vp);
	if (err)
		return reply_err(req, err);
	if (fuse_reply_entry(req, &e) != 0)
		forget_one(b, e.ino, 1);
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
	forget_one(B(req), ino, nlookup);
	fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data *forgets)
{
	for (size_t i = 0; i < count; i++)
		forget_one(B(req), forgets[i].ino, forgets[i].nlookup);
	fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
	bridge *b = B(req);
	vfs_context_t ctx = req_ctx(req);
	vnode_t vp;
	if (!request_vnode(req, ino, ctx, false, &vp))
		return;
	vnode_attr va;
	int err = get_attr(vp, ctx, &va);
	vnode_put(vp);
	if (err)
		return reply_err(req, err);
	struct stat st;
	to_stat(b, req, va, &st);
	fuse_reply_attr(req, &st, kTimeout);
}

void op_readlink(fuse_req_t req, fuse_ino_t ino)
{
	vfs_context_t ctx = req_ctx(req);
	vnode_t vp;
	if (!request_vnode(req, ino, ctx, false, &vp))
		return;
	char buf[MAXPATHLEN + 1];
	size_t n = 0;
	int err = sk::vn_readlink(vp, buf, MAXPATHLEN, ctx, &n);
	vnode_put(vp);
	if (err)
		return reply_err(req, err);
	buf[n] = '\0';
	fuse_reply_readlink(req, buf);
}

int open_vnode(bridge *, vnode_t vp, vfs_context_t ctx, int fflag)
{
	return sk::vn_open(vp, fflag, ctx);
}

void close_vnode(vnode_t vp, int fflag, vfs_context_t ctx) { sk::vn_close(vp, fflag, ctx); }

// O_TRUNC of an open (Linux leaves it to us: atomic truncation on open), as the kernel's open
// does it: the size set to 0 through setattr once the file is open.
int truncate_opened(vnode_t vp, vfs_context_t ctx)
{
	vnode_attr va;
	VATTR_INIT(&va);
	VATTR_SET(&va, va_data_size, (uint64_t)0);
	return sk::vn_setattr(vp, &va, FWRITE, ctx);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
	bridge *b = B(req);
	vfs_context_t ctx = req_ctx(req);
	int acc = fi->flags & O_ACCMODE;
	int fflag = acc == O_RDONLY ? FREAD : acc == O_WRONLY ? FWRITE : (FREAD | FWRITE);
	vnode_t vp;
	if (!request_vnode(req, ino, ctx, false, &vp))
		return;
	int err = 0;
	if ((fi->flags & O_TRUNC) && !(fflag & FWRITE))
		err = may_vp(b, vp, ctx, 2);
	if (!err)
		err = open_vnode(b, vp, ctx, fflag);
	if (!err && (fi->flags & O_TRUNC) && vnode_vtype(vp) == VREG) {
		err = truncate_opened(vp, ctx);
		if (err)
			close_vnode(vp, fflag, ctx);
	}
	vnode_put(vp);
	if (err)
		return reply_err(req, err);
	auto *fh = new file_handle{vp, fflag};
	{
		std::lock_guard<std::mutex> g(b->lock);
		b->files.insert(fh);
	}
	fi->fh = (uint64_t)(uintptr_t)fh;
	fi->keep_cache = 1;
	if (fuse_reply_open(req, fi) != 0) {
		std::lock_guard<std::mutex> g(b->lock);
		b->files.erase(fh);
		close_vnode(vp, fflag, ctx);
		delete fh;
	}
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi)
{
	vfs_context_t ctx = req_ctx(req);
	file_handle *fh = (file_handle *)(uintptr_t)fi->fh;
	if (!(fh->fflag & FREAD))
		return reply_err(req, bEBADF);
	if (size > kMaxIo)
		size = kMaxIo;
	thread_local reply_buf rb;
	char *buf = rb.get(kMaxIo);
	if (vnode_getwithref(fh->vp) != 0)
		return reply_err(req, bEBADF);
	size_t n = 0;
	int err = sk::vn_read(fh->vp, buf, size, off, 0, ctx, &n);
	vnode_put(fh->vp);
	if (err && n == 0)
		return reply_err(req, err);
	fuse_reply_buf(req, buf, n);
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
	bridge *b = B(req);
	vfs_context_t ctx = req_ctx(req);
	file_handle *fh = (file_handle *)(uintptr_t)fi->fh;
	{
		std::lock_guard<std::mutex> g(b->lock);
		b->files.erase(fh);
	}
	close_vnode(fh->vp, fh->fflag, ctx);
	delete fh;
	fuse_reply_err(req, 0);
}

// Opening a directory for reading, as opendir checks it: search and read permission and the
// extension's own refusals. The directory is closed again at once: listings need no open.
int open_dir_check(bridge *b, vnode_t vp, vfs_context_t ctx)
{
	int err = open_vnode(b, vp, ctx, FREAD);
	if (!err)
		close_vnode(vp, FREAD, ctx);
	return err;
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
	bridge *b = B(req);
	// ENOSYS tells Linux to open directories without asking from now on; each listing request
	// then makes the checks of an open.
	if (b->no_opendir) {
		fuse_reply_err(req, lENOSYS);
		return;
	}
	vfs_context_t ctx = req_ctx(req);
	vnode_t vp;
	if (!request_vnode(req, ino, ctx, false, &vp))
		return;
	int err = open_dir_check(b, vp, ctx);
	vnode_put(vp);
	if (err)
		return reply_err(req, err);
	fi->fh = 0;
	fi->keep_cache = 1;
	fi->cache_readdir = 1;
	fuse_reply_open(req, fi);
}

// The listing that offset off of directory ino resumes, or a new one (off 0, or a listing no
// longer kept); *start is the number of entries it has given before off.
std::shared_ptr<listing> listing_for(bridge *b, fuse_ino_t ino, off_t off, size_t *start)
{
	const uint32_t id = (uint32_t)((uint64_t)off >> 32);
	*start = (size_t)(off & 0xffffffff);
	std::lock_guard<std::mutex> g(b->lock);
	if (off != 0) {
		auto it = b->listings.find(id);
		if (it != b->listings.end() && (*it->second)->ino == ino) {
			b->lru.splice(b->lru.begin(), b->lru, it->second);
			return b->lru.front();
		}
	}
	auto l = std::make_shared<listing>();
	b->last_listing = b->last_listing >= kMaxListingId ? 1 : b->last_listing + 1;
	l->id = b->last_listing;
	l->ino = ino;
	l->listed = &b->listed;
	// A number used again names only its newest listing.
	auto old = b->listings.find(l->id);
	if (old != b->listings.end()) {
		b->lru.erase(old->second);
		b->listings.erase(old);
	}
	b->lru.push_front(l);
	b->listings[l->id] = b->lru.begin();
	return l;
}

// Keeps the listings within their bounds, the oldest going first; the newest always stays.
void trim_listings(bridge *b)
{
	std::lock_guard<std::mutex> g(b->lock);
	while (b->lru.size() > 1 &&
	       (b->lru.size() > kMaxListings || b->listed.load() > kMaxListed)) {
		b->listings.erase(b->lru.back()->id);
		b->lru.pop_back();
	}
}

// A listing that has given its last entry.
void end_listing(bridge *b, const std::shared_ptr<listing> &l)
{
	std::lock_guard<std::mutex> g(b->lock);
	auto it = b->listings.find(l->id);
	if (it != b->listings.end() && *it->second == l) {
		b->lru.erase(it->second);
		b->listings.erase(it);
	}
}

// Whether Linux holds node ino (looked up and not forgotten).
bool known_node(bridge *b, fuse_ino_t ino)
{
	std::lock_guard<std::mutex> g(b->lock);
	auto it = b->nodes.find(ino);
	return it != b->nodes.end() && it->second.nlookup > 0;
}

// Reads the next records of directory dvp (an I/O count held) into l->ents. 0 or the
// extension's error.
int fill_more(listing *l, vnode_t dvp, vfs_context_t ctx)
{
	constexpr size_t kBuf = 64 * 1024;
	thread_local std::vector<uint8_t> buf(kBuf);
	off_t next = l->kpos;
	size_t used = 0;
	int eof = 0;
	int err = sk::vn_readdir(dvp, &next, buf.data(), kBuf, ctx, &used, &eof);
	if (err)
		return err;
	size_t at = 0, before = l->ents.size();
	while (at + 8 <= used) {
		const uint8_t *d = buf.data() + at;
		uint32_t fileno = (uint32_t)d[0] | (uint32_t)d[1] << 8 | (uint32_t)d[2] << 16 |
				  (uint32_t)d[3] << 24;
		uint16_t reclen = (uint16_t)(d[4] | d[5] << 8);
		uint8_t type = d[6], namlen = d[7];
		if (reclen < 8 || at + reclen > used || 8u + namlen > reclen)
			break;
		l->ents.push_back({std::string((const char *)d + 8, namlen),
				   fileno == 5 ? 2 : fileno, type});
		at += reclen;
	}
	*l->listed += l->ents.size() - before;
	l->kpos = next;
	if (eof || used == 0 || next == (off_t)0xFFFFFFFF)
		l->eof = true;
	return 0;
}

void do_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, bool plus)
{
	bridge *b = B(req);
	vfs_context_t ctx = req_ctx(req);
	if (off < 0)
		return reply_err(req, bEINVAL);
	vnode_t dvp;
	if (!request_vnode(req, ino, ctx, false, &dvp))
		return;
	// Each request is checked as an open for reading would be.
	int err = open_dir_check(b, dvp, ctx);
	if (err) {
		vnode_put(dvp);
		return reply_err(req, err);
	}
	size_t start;
	std::shared_ptr<listing> l = listing_for(b, ino, off, &start);
	// A listing request may ask for a megabyte.
	thread_local reply_buf rb;
	char *out = rb.get(size);
	size_t used = 0;
	bool ended = false;
	{
		std::lock_guard<std::mutex> g(l->m);
		for (size_t i = start;; i++) {
			while (i >= l->ents.size() && !l->eof) {
				size_t before = l->ents.size();
				err = fill_more(l.get(), dvp, ctx);
				if (err)
					break;
				if (l->ents.size() == before && !l->eof)
					l->eof = true; // no progress: end rather than loop
			}
			if (err) {
				if (used)
					err = 0;
				break;
			}
			if (i >= l->ents.size()) {
				ended = used == 0;
				break;
			}
			const dent &d = l->ents[i];
			size_t need = plus ? fuse_add_direntry_plus(req, nullptr, 0, d.name.c_str(),
								    nullptr, 0)
					   : fuse_add_direntry(req, nullptr, 0, d.name.c_str(), nullptr, 0);
			if (used + need > size)
				break;
			const off_t next = (off_t)((uint64_t)l->id << 32 | (uint64_t)(i + 1));
			struct stat st{};
			st.st_ino = d.fileno;
			st.st_mode = (mode_t)d.type << 12;
			if (!plus) {
				used += fuse_add_direntry(req, out + used, size - used, d.name.c_str(),
							  &st, next);
				continue;
			}
			fuse_entry_param e{};
			e.attr = st;
			// Attributes for the entries Linux does not know yet; one it knows (the node is
			// looked up) has them already, and the dentry of its name, if Linux lost it, is
			// looked up again.
			if (d.name != "." && d.name != ".." && !known_node(b, nodeid_of(d.fileno))) {
				vnode_t vp = nullptr;
				if (lookup_name(b, dvp, d.name.c_str(), LOOKUP, ctx, &vp) == 0) {
					if (make_entry(b, req, vp, ctx, &e) != 0) {
						e = fuse_entry_param{};
						e.attr = st;
					}
					vnode_put(vp);
				}
			}
			used += fuse_add_direntry_plus(req, out + used, size - used, d.name.c_str(), &e,
						       next);
		}
	}
	vnode_put(dvp);
	if (ended || err)
		end_listing(b, l);
	else
		trim_listings(b);
	l.reset();
	if (err)
		return reply_err(req, err);
	fuse_reply_buf(req, out, used);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *)
{
	do_readdir(req, ino, size, off, false);
}

void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *)
{
	do_readdir(req, ino, size, off, true);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info *) { fuse_reply_err(req, 0); }

void op_statfs(fuse_req_t req, fuse_ino_t)
{
	bridge *b = B(req);
	vfs_context_t ctx = req_ctx(req);
	sk::bsd_statfs sf;
	int err = sk::vn_statfs(b->mp, &sf, ctx);
	if (err)
		return reply_err(req, err);
	struct statvfs s{};
	s.f_bsize = sf.f_bsize;
	s.f_frsize = sf.f_bsize;
	s.f_blocks = sf.f_blocks;
	s.f_bfree = sf.f_bfree;
	s.f_bavail = sf.f_bavail;
	s.f_files = sf.f_files;
	s.f_ffree = sf.f_ffree;
	s.f_favail = sf.f_ffree;
	s.f_namemax = 255;
	if (sf.f_flags & MNT_RDONLY)
		s.f_flag |= ST_RDONLY;
	fuse_reply_statfs(req, &s);
}

// The platform's name for a Linux extended attribute name: "user.X" is X; the other name spaces
// hold nothing here.
const char *mac_xattr_name(const char *name)
{
	return strncmp(name, "user.", 5) == 0 && name[5] ? name + 5 : nullptr;
}

// The answer for a name mac_xattr_name has no platform name for. The other name spaces
// (security., system., trusted.) do not exist on this file system: ENOTSUP, as Linux answers
// for a file system without them, which also tells ls and cp to stop asking for each file.
int no_xattr_name(const char *name)
{
	return strncmp(name, "user.", 5) == 0 ? bENOATTR : bENOTSUP;
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size)
{
	const char *mname = mac_xattr_name(name);
	if (!mname)
		return reply_err(req, no_xattr_name(name));
	vfs_context_t ctx = req_ctx(req);
	vnode_t vp;
	if (!request_vnode(req, ino, ctx, false, &vp))
		return;
	std::vector<char> buf(size);
	size_t n = 0;
	// A value larger than the caller's buffer is ERANGE on Linux, never a part of it (the
	// resource fork reads in parts on the platform).
	int err = size ? sk::vn_getxattr(vp, mname, nullptr, 0, 0, 0, ctx, &n) : 0;
	if (!err && size && n > size)
		err = bERANGE;
	if (!err)
		err = sk::vn_getxattr(vp, mname, size ? buf.data() : nullptr, size, 0, 0, ctx, &n);
	vnode_put(vp);
	if (err)
		return reply_err(req, err);
	if (size == 0)
		fuse_reply_xattr(req, n);
	else
		fuse_reply_buf(req, buf.data(), n);
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size)
{
	vfs_context_t ctx = req_ctx(req);
	vnode_t vp;
	if (!request_vnode(req, ino, ctx, false, &vp))
		return;
	size_t sz = 0, n = 0;
	int err = sk::vn_listxattr(vp, nullptr, 0, 0, ctx, &sz);
	std::vector<char> names(sz);
	if (!err && sz)
		err = sk::vn_listxattr(vp, names.data(), sz, 0, ctx, &n);
	vnode_put(vp);
	if (err == bENOTSUP)
		err = 0, n = 0;
	if (err)
		return reply_err(req, err);
	std::string list;
	for (size_t at = 0; at < n;) {
		size_t len = strnlen(names.data() + at, n - at);
		if (len)
			list += "user." + std::string(names.data() + at, len) + '\0';
		at += len + 1;
	}
	if (size == 0)
		return (void)fuse_reply_xattr(req, list.size());
	if (list.size() > size)
		return reply_err(req, bERANGE);
	fuse_reply_buf(req, list.data(), list.size());
}

void op_access(fuse_req_t req, fuse_ino_t ino, int mask)
{
	bridge *b = B(req);
	vfs_context_t ctx = req_ctx(req);
	vnode_t vp;
	if (!request_vnode(req, ino, ctx, false, &vp))
		return;
	int want = ((mask & R_OK) ? 4 : 0) | ((mask & W_OK) ? 2 : 0) | ((mask & X_OK) ? 1 : 0);
	int err = want ? may_vp(b, vp, ctx, want) : 0;
	vnode_put(vp);
	reply_err(req, err);
}

// ---------------------------------------------------------------------------------------------
// Requests that change the volume: refused with EROFS on a read-only mount, as the kernel does
// before asking the file system; otherwise answered with what the extension answers.

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set,
		fuse_file_info *fi)
{
	bridge *b = B(req);
	vfs_context_t ctx = req_ctx(req);
	vnode_t vp;
	if (!request_vnode(req, ino, ctx, true, &vp))
		return;
	vnode_attr va;
	VATTR_INIT(&va);
	if (to_set & FUSE_SET_ATTR_MODE)
		VATTR_SET(&va, va_mode, attr->st_mode & 07777);
	if (to_set & FUSE_SET_ATTR_UID)
		VATTR_SET(&va, va_uid, attr->st_uid);
	if (to_set & FUSE_SET_ATTR_GID)
		VATTR_SET(&va, va_gid, attr->st_gid);
	if (to_set & FUSE_SET_ATTR_SIZE)
		VATTR_SET(&va, va_data_size, (uint64_t)attr->st_size);
	if (to_set & FUSE_SET_ATTR_ATIME)
		VATTR_SET(&va, va_access_time, attr->st_atim);
	if (to_set & FUSE_SET_ATTR_MTIME)
		VATTR_SET(&va, va_modify_time, attr->st_mtim);
	if (to_set & (FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW)) {
		struct timespec now;
		clock_gettime(CLOCK_REALTIME, &now);
		if (to_set & FUSE_SET_ATTR_ATIME_NOW)
			VATTR_SET(&va, va_access_time, now);
		if (to_set & FUSE_SET_ATTR_MTIME_NOW)
			VATTR_SET(&va, va_modify_time, now);
		// Both set to now (touch without a time): write access is enough.
		if ((to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) == 0)
			va.va_vaflags |= VA_UTIMES_NULL;
	}
	// A size change through a descriptor open for writing (ftruncate) needs no permission.
	int fflag = 0;
	if (fi && fi->fh) {
		file_handle *fh = (file_handle *)(uintptr_t)fi->fh;
		fflag = fh->fflag;
	}
	int err = va.va_active ? sk::vn_setattr(vp, &va, fflag, ctx) : 0;
	vnode_attr out;
	if (!err)
		err = get_attr(vp, ctx, &out);
	vnode_put(vp);
	if (err)
		return reply_err(req, err);
	struct stat st;
	to_stat(b, req, out, &st);
	fuse_reply_attr(req, &st, kTimeout);
}

void op_write(fuse_req_t req, fuse_ino_t, const char *data, size_t size, off_t off,
	      fuse_file_info *fi)
{
	vfs_context_t ctx = req_ctx(req);
	file_handle *fh = (file_handle *)(uintptr_t)fi->fh;
	if (!(fh->fflag & FWRITE))
		return reply_err(req, bEBADF);
	if (vnode_getwithref(fh->vp) != 0)
		return reply_err(req, bEBADF);
	size_t n = 0;
	int err = sk::vn_write(fh->vp, data, size, off, 0, ctx, &n);
	vnode_put(fh->vp);
	if (err && n == 0)
		return reply_err(req, err);
	fuse_reply_write(req, n);
}

// Replies to a create, mkdir, mknod or symlink with the entry of vp (an iocount, dropped here),
// opened first for a create: a file just made opens whatever its mode; one that existed (found
// by the name existed) is opened with the usual checks and truncated when the create asks.
void reply_made(fuse_req_t req, vnode_t vp, fuse_file_info *fi, const char *existed)
{
	bridge *b = B(req);
	vfs_context_t ctx = req_ctx(req);
	int acc = fi ? fi->flags & O_ACCMODE : 0;
	int fflag = acc == O_RDONLY ? FREAD : acc == O_WRONLY ? FWRITE : (FREAD | FWRITE);
	int err = 0;
	if (fi && existed && (fi->flags & O_TRUNC) && !(fflag & FWRITE))
		err = may_vp(b, vp, ctx, 2);
	if (!err && fi)
		err = existed ? open_vnode(b, vp, ctx, fflag) : sk::vn_open_created(vp, fflag, ctx);
	if (!err && fi && existed && (fi->flags & O_TRUNC)) {
		err = truncate_opened(vp, ctx);
		if (err)
			close_vnode(vp, fflag, ctx);
	}
	fuse_entry_param e;
	if (!err) {
		err = make_entry(b, req, vp, ctx, &e);
		if (!err && existed)
			e.entry_timeout = entry_timeout(b, vp, existed, ctx);
		if (err && fi)
			close_vnode(vp, fflag, ctx);
	}
	if (!err && fi) {
		auto *fh = new file_handle{vp, fflag};
		std::lock_guard<std::mutex> g(b->lock);
		b->files.insert(fh);
		fi->fh = (uint64_t)(uintptr_t)fh;
	}
	vnode_put(vp);
	if (err)
		return reply_err(req, err);
	if (fi)
		fuse_reply_create(req, &e, fi);
	else
		fuse_reply_entry(req, &e);
}

// Creates name in parent with the operation op (create, mkdir, mknod, symlink) and replies with
// its entry.
void make_node(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev,
	       const char *target, fuse_file_info *fi)
{
	bridge *b = B(req);
	vfs_context_t ctx = req_ctx(req);
	vnode_t dvp;
	if (!request_vnode(req, parent, ctx, true, &dvp))
		return;
	// A create without O_EXCL of an existing regular file opens it, as open(2) does; on a
	// case-insensitive mount that is also a name in another case, which Linux may still take
	// for a missing one. Anything else existing is refused by the create below.
	vnode_t vp = nullptr;
	if (fi && !(fi->flags & O_EXCL) && lookup_name(b, dvp, name, LOOKUP, ctx, &vp) == 0) {
		vnode_put(dvp);
		if (vnode_vtype(vp) == VREG)
			return reply_made(req, vp, fi, name);
		int err = vnode_vtype(vp) == VDIR ? bEISDIR : bEEXIST;
		vnode_put(vp);
		return reply_err(req, err);
	}
	const fuse_ctx *c = fuse_req_ctx(req);
	vnode_attr va;
	VATTR_INIT(&va);
	if (fi && (fi->flags & O_EXCL))
		va.va_vaflags |= VA_EXCLUSIVE;
	VATTR_SET(&va, va_type, IFTOVT(mode));
	VATTR_SET(&va, va_mode, mode & 07777 & ~c->umask);
	VATTR_SET(&va, va_uid, c->uid);
	VATTR_SET(&va, va_gid, c->gid);
	if (S_ISCHR(mode) || S_ISBLK(mode))
		VATTR_SET(&va, va_rdev, (dev_t)((major(rdev) << 24) | (minor(rdev) & 0xffffff)));
	int err = sk::vn_create(dvp, name, &va, target, ctx, &vp);
	vnode_put(dvp);
	if (err)
		return reply_err(req, err);
	reply_made(req, vp, fi, nullptr);
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev)
{
	make_node(req, parent, name, mode, rdev, nullptr, nullptr);
}
void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode)
{
	make_node(req, parent, name, S_IFDIR | mode, 0, nullptr, nullptr);
}
void op_symlink(fuse_req_t req, const char *link, fuse_ino_t parent, const char *name)
{
	make_node(req, parent, name, S_IFLNK | 0755, 0, link, nullptr);
}
void op_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode,
	       fuse_file_info *fi)
{
	make_node(req, parent, name, S_IFREG | (mode & 07777), 0, nullptr, fi);
}

void remove_name(fuse_req_t req, fuse_ino_t parent, const char *name, bool dir)
{
	vfs_context_t ctx = req_ctx(req);
	vnode_t dvp;
	if (!request_vnode(req, parent, ctx, true, &dvp))
		return;
	int err = sk::vn_remove(dvp, name, dir, ctx);
	vnode_put(dvp);
	reply_err(req, err);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	remove_name(req, parent, name, false);
}
void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	remove_name(req, parent, name, true);
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent,
	       const char *newname, unsigned int flags)
{
	bridge *b = B(req);
	vfs_context_t ctx = req_ctx(req);
	if (rdonly(b))
		return reply_err(req, bEROFS);
	// RENAME_NOREPLACE: the vnode layer refuses an existing target and hands the extension
	// none, whose own test under the directories' locks then answers EEXIST for a target that
	// appeared meanwhile. RENAME_EXCHANGE and RENAME_WHITEOUT have no counterpart: EINVAL.
	constexpr unsigned kNoReplace = 1;
	if (flags & ~kNoReplace)
		return reply_err(req, bEINVAL);
	vnode_t fdvp = nullptr, tdvp = nullptr;
	int err = get_vnode(b, parent, ctx, &fdvp);
	if (!err)
		err = get_vnode(b, newparent, ctx, &tdvp);
	if (!err)
		err = sk::vn_rename(fdvp, name, tdvp, newname, ctx, flags & kNoReplace);
	for (vnode_t v : {tdvp, fdvp})
		if (v)
			vnode_put(v);
	reply_err(req, err);
}

void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char *newname)
{
	bridge *b = B(req);
	vfs_context_t ctx = req_ctx(req);
	if (rdonly(b))
		return reply_err(req, bEROFS);
	vnode_t vp = nullptr, tdvp = nullptr;
	int err = get_vnode(b, ino, ctx, &vp);
	if (!err)
		err = get_vnode(b, newparent, ctx, &tdvp);
	if (!err)
		err = sk::vn_link(vp, tdvp, newname, ctx);
	fuse_entry_param e;
	if (!err)
		err = make_entry(b, req, vp, ctx, &e);
	if (tdvp)
		vnode_put(tdvp);
	if (vp)
		vnode_put(vp);
	if (err)
		return reply_err(req, err);
	fuse_reply_entry(req, &e);
}

// Cuts the resource fork of vp to size bytes when it is longer.
int cut_rsrcfork(vnode_t vp, size_t size, vfs_context_t ctx)
{
	size_t now = 0;
	int err = sk::vn_getxattr(vp, SK_XATTR_RESOURCEFORK_NAME, nullptr, 0, 0, 0, ctx, &now);
	if (err || now <= size)
		return err == bENOATTR ? 0 : err;
	vnode_t svp;
	err = sk::vn_rsrcfork(vp, ctx, &svp);
	if (err)
		return err;
	vnode_attr va;
	VATTR_INIT(&va);
	VATTR_SET(&va, va_data_size, (uint64_t)size);
	err = sk::vn_setattr(svp, &va, FWRITE, ctx);
	vnode_put(svp);
	return err;
}

void op_setxattr(fuse_req_t req, fuse_ino_t ino, const char *name, const char *value,
		 size_t size, int flags)
{
	vfs_context_t ctx = req_ctx(req);
	const char *mname = mac_xattr_name(name);
	if (!mname)
		return reply_err(req, bENOTSUP);
	vnode_t vp;
	if (!request_vnode(req, ino, ctx, true, &vp))
		return;
	// XATTR_CREATE and XATTR_REPLACE: Linux's 1 and 2 are the platform's 2 and 4.
	int opts = ((flags & 1) ? SK_XATTR_CREATE : 0) | ((flags & 2) ? SK_XATTR_REPLACE : 0);
	int err = sk::vn_setxattr(vp, mname, value, size, 0, opts, ctx);
	// On Linux a value replaces the whole old one; the platform writes the resource fork over
	// its old bytes at the given position. Its old tail is cut once the new bytes are written.
	if (!err && !strcmp(mname, SK_XATTR_RESOURCEFORK_NAME))
		err = cut_rsrcfork(vp, size, ctx);
	vnode_put(vp);
	reply_err(req, err);
}

void op_removexattr(fuse_req_t req, fuse_ino_t ino, const char *name)
{
	vfs_context_t ctx = req_ctx(req);
	const char *mname = mac_xattr_name(name);
	if (!mname)
		return reply_err(req, no_xattr_name(name));
	vnode_t vp;
	if (!request_vnode(req, ino, ctx, true, &vp))
		return;
	int err = sk::vn_removexattr(vp, mname, 0, ctx);
	vnode_put(vp);
	reply_err(req, err);
}

// fsync of a file or a directory, through whichever descriptor (as fsync(2) is: data written
// through another descriptor, or by sync FILE's read-only one, is written too).
void fsync_vnode(fuse_req_t req, vnode_t vp)
{
	vfs_context_t ctx = req_ctx(req);
	if (vnode_getwithref(vp) != 0)
		return reply_err(req, bEBADF);
	int err = VNOP_FSYNC(vp, MNT_WAIT, ctx);
	vnode_put(vp);
	// Written, and then on stable storage as fsync(2) promises on Linux.
	if (!err && B(req)->opt.dev != NODEV)
		err = sk::dev_sync(B(req)->opt.dev);
	reply_err(req, err);
}

void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info *fi)
{
	fsync_vnode(req, ((file_handle *)(uintptr_t)fi->fh)->vp);
}

void op_fsyncdir(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info *)
{
	vnode_t vp;
	if (!request_vnode(req, ino, req_ctx(req), false, &vp))
		return;
	fsync_vnode(req, vp);
	vnode_put(vp);
}

const fuse_lowlevel_ops kOps = [] {
	fuse_lowlevel_ops o{};
	o.init = op_init;
	o.lookup = op_lookup;
	o.forget = op_forget;
	o.forget_multi = op_forget_multi;
	o.getattr = op_getattr;
	o.setattr = op_setattr;
	o.readlink = op_readlink;
	o.mknod = op_mknod;
	o.mkdir = op_mkdir;
	o.unlink = op_unlink;
	o.rmdir = op_rmdir;
	o.symlink = op_symlink;
	o.rename = op_rename;
	o.link = op_link;
	o.open = op_open;
	o.read = op_read;
	o.write = op_write;
	o.release = op_release;
	o.fsync = op_fsync;
	o.fsyncdir = op_fsyncdir;
	o.opendir = op_opendir;
	o.readdir = op_readdir;
	o.readdirplus = op_readdirplus;
	o.releasedir = op_releasedir;
	o.statfs = op_statfs;
	o.setxattr = op_setxattr;
	o.getxattr = op_getxattr;
	o.listxattr = op_listxattr;
	o.removexattr = op_removexattr;
	o.access = op_access;
	o.create = op_create;
	return o;
}();

// Escapes the separators of a FUSE option value.
std::string opt_escape(const std::string &s)
{
	std::string o;
	for (char c : s) {
		if (c == ',' || c == '\\')
			o += '\\';
		o += c;
	}
	return o;
}

// The workers take turns at reading the device. The one whose turn it is (the reader) reads a
// request, lends the turn out and serves the request, and then takes the turn back; a worker
// standing by takes a turn that has been lent out for longer than kLend, so a slow request
// never holds up the next one. Waking a sleeping thread costs more than most requests do where
// idle CPUs halt, and a process that makes its requests one after another would pay for two
// such wake-ups on each: so the reader spins on the non-blocking device for a while before it
// sleeps in poll, and one worker stands by spinning while requests keep coming. A sleeper is
// woken to stand by only when a turn is lent out with nobody standing by. Spinning stops once
// requests stop coming, so an idle mount costs nothing.
struct turns {
	std::atomic<bool> free{true};     // the turn is there for the taking
	std::atomic<int64_t> lent_at{0};  // when it was lent out (steady clock, ns)
	std::atomic<uint64_t> requests{0};
	std::atomic<int> standing_by{0};
	std::atomic<bool> ended{false};
	std::mutex m;
	std::condition_variable cv;
	int sleeping = 0;   // under m
	uint64_t calls = 0; // under m: sleepers called to stand by
};

constexpr int64_t kSpinNs = 250000; // how long the reader and a standby spin without a request
constexpr int64_t kLendNs = 50000;  // a turn lent out this long goes to the standby
// What libfuse returns from a read of the device: Linux's numbers, not the platform's.
constexpr int lEINTR = 4, lENOENT = 2, lEAGAIN = 11;

int64_t now_ns()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(
		std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool take(turns *t) { return t->free.load() && t->free.exchange(false); }

// One step of a spin: tells the CPU that this is a wait loop.
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#elif defined(__aarch64__)
	asm volatile("yield");
#endif
}

// Lends the turn out while its reader serves a request.
void lend_turn(turns *t)
{
	t->requests.fetch_add(1);
	t->lent_at.store(now_ns());
	t->free.store(true);
	if (t->standing_by.load() == 0) {
		std::lock_guard<std::mutex> g(t->m);
		if (t->sleeping) {
			t->calls++;
			t->cv.notify_one();
		}
	}
}

// Stands by until the turn is there to take: true with it, false once the session has ended.
bool stand_by(turns *t)
{
	for (;;) {
		t->standing_by.fetch_add(1);
		uint64_t seen = t->requests.load();
		int64_t quiet_since = now_ns();
		for (;;) {
			if (t->ended.load())
				break;
			int64_t now = now_ns();
			if (t->free.load() && now - t->lent_at.load() >= kLendNs && take(t)) {
				t->standing_by.fetch_sub(1);
				return true;
			}
			uint64_t r = t->requests.load();
			if (r != seen) {
				seen = r;
				quiet_since = now;
			} else if (now - quiet_since >= kSpinNs) {
				break;
			}
			cpu_relax();
		}
		t->standing_by.fetch_sub(1);
		std::unique_lock<std::mutex> g(t->m);
		if (t->ended.load())
			return false;
		// A turn lent out when this worker was about to stop standing by is not left behind.
		if (t->free.load())
			continue;
		t->sleeping++;
		uint64_t calls = t->calls;
		t->cv.wait(g, [&] { return t->ended.load() || t->calls != calls || t->free.load(); });
		t->sleeping--;
		if (t->ended.load())
			return false;
	}
}

// One request into buf: its size, 0 once the session has ended, or a negative error.
int read_request(fuse_session *se, fuse_buf *buf)
{
	int64_t end = now_ns() + kSpinNs;
	for (;;) {
		int res = fuse_session_receive_buf(se, buf);
		if (res != -lEAGAIN)
			return res;
		if (fuse_session_exited(se))
			return 0;
		if (now_ns() < end) {
			cpu_relax();
			continue;
		}
		pollfd p{fuse_session_fd(se), POLLIN, 0};
		::poll(&p, 1, 1000);
		end = now_ns() + kSpinNs;
	}
}

void worker(bridge *b, turns *t)
{
	fuse_session *se = b->se;
	fuse_buf buf{};
	while (take(t) || stand_by(t)) {
		int res;
		do
			res = read_request(se, &buf);
		while (res == -lEINTR || res == -lENOENT); // interrupted: read again
		if (res <= 0) {
			// The session has ended (0) or the device failed: every worker stops.
			if (res < 0)
				fuse_session_exit(se);
			std::lock_guard<std::mutex> g(t->m);
			t->ended.store(true);
			t->cv.notify_all();
			break;
		}
		lend_turn(t);
		fuse_session_process_buf(se, &buf);
	}
	free(buf.mem);
}

void run_session(bridge *b)
{
	int fd = fuse_session_fd(b->se);
	::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
	turns t;
	std::vector<std::thread> workers;
	for (int i = 0; i < std::max(1, b->opt.threads); i++)
		workers.emplace_back(worker, b, &t);
	for (auto &w : workers)
		w.join();

	// Whatever Linux still held open is closed as the last close of a descriptor would.
	std::vector<file_handle *> files;
	{
		std::lock_guard<std::mutex> g(b->lock);
		files.assign(b->files.begin(), b->files.end());
		b->files.clear();
		b->nodes.clear();
		b->listings.clear();
		b->lru.clear();
	}
	vfs_context_t ctx = vfs_context_kernel();
	for (file_handle *fh : files) {
		close_vnode(fh->vp, fh->fflag, ctx);
		delete fh;
	}
	fuse_session_unmount(b->se);
	fuse_session_destroy(b->se);
	b->se = nullptr;
	if (b->on_end)
		b->on_end();
	std::lock_guard<std::mutex> g(b->done_lock);
	b->done = true;
	b->done_cv.notify_all();
}

} // namespace

int bridge_start(mount_t mp, const std::string &dir, const bridge_options &opt,
		 std::function<void()> on_end, bridge **out)
{
	*out = nullptr;
	auto *b = new bridge;
	b->mp = mp;
	b->dir = dir;
	b->opt = opt;
	b->on_end = std::move(on_end);
	std::string o = "fsname=" + opt_escape(opt.fsname.empty() ? "kelvra" : opt.fsname) +
			",subtype=kelvra,max_read=" + std::to_string(kMaxIo) + ",noatime";
	if (opt.allow_other)
		o += ",allow_other";
	const char *argv[] = {"kelvra", "-o", o.c_str(), nullptr};
	fuse_args args = FUSE_ARGS_INIT(3, (char **)argv);
	b->se = fuse_session_new(&args, &kOps, sizeof(kOps), b);
	if (!b->se) {
		delete b;
		return bEINVAL;
	}
	if (fuse_session_mount(b->se, dir.c_str()) != 0) {
		fuse_session_destroy(b->se);
		delete b;
		return 5; // EIO: libfuse said why on the host's log
	}
	b->th = std::thread(run_session, b);
	// Usable once the root answers; this also learns the connection's number.
	struct stat st;
	for (int i = 0; i < 500; i++) {
		if (::stat(dir.c_str(), &st) == 0 && major(st.st_dev) == 0) {
			b->fuse_dev = st.st_dev;
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	*out = b;
	return 0;
}

bool bridge_done(bridge *b)
{
	std::lock_guard<std::mutex> g(b->done_lock);
	return b->done;
}

void bridge_reap(bridge *b)
{
	if (b->th.joinable())
		b->th.join();
	delete b;
}

bool bridge_stop(bridge *b, int timeout_ms)
{
	if (!bridge_done(b))
		fuse_unmount_dir(b->dir);
	std::unique_lock<std::mutex> g(b->done_lock);
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	// Files kept open keep a lazily unmounted connection alive: abort it after a grace period.
	auto abort_at = std::chrono::steady_clock::now() +
			std::chrono::milliseconds(std::min(timeout_ms / 2, 2000));
	bool aborted = false;
	while (!b->done) {
		auto now = std::chrono::steady_clock::now();
		if (now >= deadline)
			break;
		if (!aborted && now >= abort_at && b->fuse_dev) {
			aborted = true;
			fuse_abort_connection(b->fuse_dev);
		}
		b->done_cv.wait_for(g, std::chrono::milliseconds(50));
	}
	bool done = b->done;
	g.unlock();
	if (done)
		bridge_reap(b);
	return done;
}

} // namespace khost
