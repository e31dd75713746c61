// The kernel host's socket server: one thread per connection, one request per connection. The
// caller's pid and credentials come from the socket; a request runs with them as the stand-in's
// current process, and the ranges of the caller's memory that a mount(2) sends along are mapped
// into that process's user address space for the call only, so the kernel's copyin reads them
// at the caller's own addresses and faults (EFAULT) anywhere else. The table of served mounts
// lives here: each is a stand-in mount, the device the host attached for it (when the special
// device named a Linux file or block device), and its FUSE bridge.
#include "khost/khost.h"

#include "khost/proto.h"

#include "kpi/kernel.h"
#include "sk/dev.h"
#include "sk/kextload.h"
#include "sk/testctl.h"
#include "sk/user.h"
#include "sk/vfs.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace khost {

namespace {

struct served {
	std::string dir, device;
	mount_t mp = nullptr;
	dev_t attached = NODEV; // the device the host attached for this mount
	bridge *br = nullptr;
	// Whether mp is read-only, kept here: the listing must not read mp, which the session's
	// end frees (on the bridge's thread) before the entry is reaped.
	bool rdonly = false;
};

std::mutex g_lock; // the table, and mounts one at a time
std::vector<served *> g_mounts;
int g_stop_pipe[2] = {-1, -1};
std::atomic<int> g_conns{0};
std::mutex g_conn_lock;
std::condition_variable g_conn_cv;

constexpr OSReturn kOSKextReturnNotPrivileged = (OSReturn)0xdc008003;

bool privileged(const ucred &cr) { return cr.uid == 0 || cr.uid == geteuid(); }

// Frees the entries whose session has ended. Caller holds g_lock.
void reap_locked()
{
	for (auto it = g_mounts.begin(); it != g_mounts.end();) {
		served *s = *it;
		if (s->br && bridge_done(s->br)) {
			bridge_reap(s->br);
			delete s;
			it = g_mounts.erase(it);
		} else
			++it;
	}
}

// Runs when the FUSE session of s ends (on its bridge's thread): the stand-in mount goes, cleanly
// when it can, forced only when the clean unmount is refused, and then the device the host
// attached for it.
void end_mount(served *s)
{
	int e = sk::unmount(s->mp, 0, nullptr);
	if (e) {
		kern_printf("kelvra_khost: unmount of %s failed (error %d); forcing it\n",
			    s->dir.c_str(), e);
		e = sk::unmount(s->mp, MNT_FORCE, nullptr);
		if (e)
			kern_printf("kelvra_khost: forced unmount of %s failed (error %d)\n",
				    s->dir.c_str(), e);
	}
	if (s->attached != NODEV) {
		sk::dev_sync(s->attached);
		sk::dev_detach(s->attached);
	}
}

// Whether the caller (not privileged) may use the Linux file at path: the mode bits against its
// credentials (want: 4 read, 2 write).
bool caller_may(const ucred &cr, const struct stat &st, int want)
{
	unsigned bits = st.st_uid == cr.uid ? (st.st_mode >> 6) & 7
			: st.st_gid == cr.gid ? (st.st_mode >> 3) & 7 : st.st_mode & 7;
	return ((int)bits & want) == want;
}

int do_mount(const ucred &cr, unpacker &u)
{
	std::string type = u.str(), dir = u.str();
	uint64_t flags = u.u64();
	user_addr_t data = u.u64();
	uint32_t n = u.u32();
	if (!u.ok() || n > 4)
		return EINVAL;
	std::vector<std::pair<user_addr_t, std::vector<uint8_t>>> ranges;
	for (uint32_t i = 0; i < n; i++) {
		user_addr_t a = u.u64();
		std::vector<uint8_t> b = u.bytes();
		ranges.emplace_back(a, std::move(b));
	}
	if (!u.ok() || type.empty() || dir.empty())
		return EINVAL;

	proc_t p = sk::proc_create(cr.pid, cr.uid, cr.gid, "mount");
	proc_t old = sk::set_current_proc(p);
	std::vector<user_addr_t> mapped;
	int err = 0;
	for (auto &r : ranges) {
		if (r.second.empty())
			continue;
		if (sk_user_map_at(r.first, r.second.data(), r.second.size()) != 0) {
			err = EFAULT;
			break;
		}
		mapped.push_back(r.first);
	}
	sk::vfs_type_info info;
	bool local = sk::vfs_type_lookup(type.c_str(), &info) && (info.flags & VFS_TBLLOCALVOL);
	bool update = (flags & MNT_UPDATE) != 0;
	std::string devpath;
	if (!err && local && data) {
		uint64_t w = 0;
		char pbuf[MAXPATHLEN];
		size_t done = 0;
		if (copyin(data, &w, sizeof(w)) == 0 && copyinstr(w, pbuf, sizeof(pbuf), &done) == 0)
			devpath = pbuf;
	}

	std::lock_guard<std::mutex> g(g_lock);
	reap_locked();
	served *s = nullptr;
	for (served *m : g_mounts)
		if (m->dir == dir)
			s = m;
	if (!err && !update && s)
		err = EBUSY;
	if (!err && !update && !privileged(cr)) {
		struct stat st;
		if (::stat(dir.c_str(), &st) != 0 || st.st_uid != cr.uid)
			err = EPERM; // only the owner of a folder may mount on it
	}
	dev_t attached = NODEV;
	if (!err && !update && local && !devpath.empty() && sk::dev_lookup(devpath.c_str()) == NODEV) {
		// The special device is a Linux file or block device: attach it under its own name.
		std::string lpath = devpath[0] == '/' ? devpath
				    : "/proc/" + std::to_string(cr.pid) + "/cwd/" + devpath;
		struct stat st;
		if (::stat(lpath.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
			int want = 4 | ((flags & MNT_RDONLY) ? 0 : 2);
			if (!privileged(cr) && !caller_may(cr, st, want))
				err = EACCES;
			uint32_t sector = 512;
			if (!err && S_ISBLK(st.st_mode)) {
				int fd = ::open(lpath.c_str(), O_RDONLY | O_CLOEXEC);
				int ss = 0;
				if (fd >= 0 && ::ioctl(fd, BLKSSZGET, &ss) == 0 && ss >= 512)
					sector = (uint32_t)ss;
				if (fd >= 0)
					::close(fd);
			}
			if (!err)
				// A disk's write cache: synchronous writes complete once the
				// host's page cache of the image has them (they outlive this
				// process); fsync, the syncer and the unmount flush it.
				err = sk::dev_attach(devpath.c_str(), lpath.c_str(), sector,
						     (flags & MNT_RDONLY) ? sk::dev_rdonly
									  : sk::dev_wcache,
						     &attached);
		}
	}
	mount_t mp = nullptr;
	if (!err)
		err = sk::mount(type.c_str(), nullptr, dir.c_str(), flags, data, vfs_context_current(),
				&mp);
	if (!err && !update) {
		s = new served{dir, devpath, mp, attached, nullptr, vfs_isrdonly(mp) != 0};
		// The volume is marked dirty by now: on stable storage before any change is.
		if (attached != NODEV && !vfs_isrdonly(mp))
			sk::dev_sync(attached);
		bridge_options opt;
		opt.fsname = devpath.empty() ? type : devpath;
		opt.dev = attached;
		opt.allow_other = geteuid() == 0;
		err = bridge_start(mp, dir, opt, [s] { end_mount(s); }, &s->br);
		if (err) {
			kern_printf("kelvra_khost: serving %s through FUSE failed\n", dir.c_str());
			if (sk::unmount(mp, 0, nullptr) != 0)
				sk::unmount(mp, MNT_FORCE, nullptr);
			delete s;
		} else {
			g_mounts.push_back(s);
			attached = NODEV; // the mount owns it now
		}
	}
	if (!err && update && s && mp)
		s->rdonly = vfs_isrdonly(mp) != 0;
	if (attached != NODEV)
		sk::dev_detach(attached);
	for (user_addr_t a : mapped)
		sk_user_unmap(a);
	sk::set_current_proc(old);
	sk::proc_destroy(p);
	return err;
}

int do_unmount(const ucred &cr, unpacker &u)
{
	std::string dir = u.str();
	u.u64(); // flags: the FUSE session's end decides clean or forced
	if (!u.ok())
		return EINVAL;
	bridge *br = nullptr;
	{
		std::lock_guard<std::mutex> g(g_lock);
		reap_locked();
		for (served *m : g_mounts)
			if (m->dir == dir) {
				struct stat st;
				if (!privileged(cr) && (::stat(dir.c_str(), &st) != 0 || st.st_uid != cr.uid))
					return EPERM;
				br = m->br;
			}
	}
	if (!br)
		return EINVAL;
	// The bridge frees itself only through the table's reaping, so it stays valid here.
	std::lock_guard<std::mutex> g(g_lock);
	for (auto it = g_mounts.begin(); it != g_mounts.end(); ++it)
		if ((*it)->br == br) {
			served *s = *it;
			if (!bridge_stop(br, 30000))
				return EBUSY;
			delete s;
			g_mounts.erase(it);
			return 0;
		}
	return 0;
}

void reply(int fd, int32_t result, const std::vector<uint8_t> &payload)
{
	reply_header h{result, (uint32_t)payload.size()};
	if (send_all(fd, &h, sizeof(h)))
		send_all(fd, payload.data(), payload.size());
}

void handle(int fd)
{
	ucred cr{};
	socklen_t len = sizeof(cr);
	req_header h{};
	timeval tv{30, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || !recv_all(fd, &h, sizeof(h)) ||
	    h.magic != kMagic || h.len > kMaxPayload)
		return;
	std::vector<uint8_t> body(h.len);
	if (h.len && !recv_all(fd, body.data(), h.len))
		return;
	unpacker u(body.data(), body.size());
	packer out;
	int32_t result = 0;
	switch (h.op) {
	case op_ping:
		break;
	case op_getvfsbyname: {
		std::string name = u.str();
		sk::vfs_type_info info;
		if (!u.ok() || !sk::vfs_type_lookup(name.c_str(), &info)) {
			result = ENOENT;
			break;
		}
		out.u32((uint32_t)info.typenum);
		out.u32((uint32_t)info.mounts);
		out.u32(info.flags);
		break;
	}
	case op_mount:
		result = do_mount(cr, u);
		break;
	case op_unmount:
		result = do_unmount(cr, u);
		break;
	case op_kextload:
	case op_kextunload: {
		std::string arg = u.str(), msg;
		if (!u.ok())
			result = (int32_t)kOSKextReturnInvalidArgument;
		else if (!privileged(cr)) {
			result = (int32_t)kOSKextReturnNotPrivileged;
			msg = "Only the super-user may load or unload extensions.";
		} else if (h.op == op_kextload)
			result = (int32_t)bundle_load(arg, &msg);
		else
			result = (int32_t)bundle_unload(arg, &msg);
		out.str(msg);
		break;
	}
	case op_list: {
		std::lock_guard<std::mutex> g(g_lock);
		reap_locked();
		std::string text;
		for (served *m : g_mounts)
			text += m->device + " on " + m->dir + (m->rdonly ? " (read-only)" : "") +
				"\n";
		out.str(text);
		break;
	}
	case op_shutdown:
		if (!privileged(cr))
			result = EPERM;
		else
			stop_server();
		break;
	default:
		result = EINVAL;
	}
	reply(fd, result, out.data());
}

void conn_thread(int fd)
{
	handle(fd);
	::close(fd);
	std::lock_guard<std::mutex> g(g_conn_lock);
	g_conns--;
	g_conn_cv.notify_all();
}

} // namespace

void stop_server()
{
	if (g_stop_pipe[1] >= 0)
		(void)!::write(g_stop_pipe[1], "x", 1);
}

int serve(const std::string &path, std::function<void()> ready)
{
	sockaddr_un sa{};
	sa.sun_family = AF_UNIX;
	if (path.size() >= sizeof(sa.sun_path))
		return ENAMETOOLONG;
	memcpy(sa.sun_path, path.c_str(), path.size() + 1);
	size_t slash = path.rfind('/');
	if (slash != std::string::npos && slash > 0)
		::mkdir(path.substr(0, slash).c_str(), 0755);
	int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (lfd < 0)
		return ENOMEM;
	if (::connect(lfd, (sockaddr *)&sa, sizeof(sa)) == 0) {
		::close(lfd);
		return EADDRINUSE; // a live host answers there
	}
	::close(lfd);
	::unlink(path.c_str());
	lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (lfd < 0 || ::bind(lfd, (sockaddr *)&sa, sizeof(sa)) != 0 || ::listen(lfd, 64) != 0) {
		if (lfd >= 0)
			::close(lfd);
		return EADDRINUSE;
	}
	::chmod(path.c_str(), 0666); // anyone may call; the credentials decide what is allowed
	if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) {
		::close(lfd);
		::unlink(path.c_str());
		return ENOMEM;
	}
	if (ready)
		ready();
	auto last_sync = std::chrono::steady_clock::now();
	for (;;) {
		pollfd pf[2] = {{lfd, POLLIN, 0}, {g_stop_pipe[0], POLLIN, 0}};
		int r = ::poll(pf, 2, 1000);
		if (r < 0 && errno != EINTR)
			break;
		if (pf[1].revents)
			break;
		if (r > 0 && (pf[0].revents & POLLIN)) {
			int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
			if (fd < 0)
				continue;
			{
				std::lock_guard<std::mutex> g(g_conn_lock);
				g_conns++;
			}
			std::thread(conn_thread, fd).detach();
		}
		if (r == 0) {
			std::lock_guard<std::mutex> g(g_lock);
			reap_locked();
			sk::log_clear(); // echoed to the host's log already; keep memory flat
		}
		// The kernel's syncer: delayed changes reach the disk within half a minute, as
		// they do on the platform, not only at fsync and unmount.
		auto now = std::chrono::steady_clock::now();
		if (now - last_sync >= std::chrono::seconds(sk::syncer_interval_seconds)) {
			last_sync = now;
			std::vector<std::pair<mount_t, dev_t>> mps;
			{
				std::lock_guard<std::mutex> g(g_lock);
				for (served *m : g_mounts)
					if (m->br && !bridge_done(m->br))
						mps.push_back({m->mp, m->attached});
			}
			for (auto &[mp, dev] : mps) {
				sk::sync_mount(mp, MNT_NOWAIT, vfs_context_kernel());
				if (dev != NODEV)
					sk::dev_sync(dev);
			}
		}
	}
	// No new callers; the ones in progress finish (a mount in progress may take a while).
	::close(lfd);
	::unlink(path.c_str());
	{
		std::unique_lock<std::mutex> g(g_conn_lock);
		g_conn_cv.wait_for(g, std::chrono::seconds(60), [] { return g_conns == 0; });
	}
	int result = 0;
	{
		std::lock_guard<std::mutex> g(g_lock);
		reap_locked();
		for (served *s : g_mounts) {
			if (!bridge_stop(s->br, 30000)) {
				kern_printf("kelvra_khost: %s did not end\n", s->dir.c_str());
				result = EBUSY;
				continue;
			}
			delete s;
			s = nullptr;
		}
		g_mounts.clear();
	}
	if (!result)
		bundle_unload_all();
	::close(g_stop_pipe[0]);
	::close(g_stop_pipe[1]);
	g_stop_pipe[0] = g_stop_pipe[1] = -1;
	return result;
}

} // namespace khost
