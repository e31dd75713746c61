// The kernel host: one long-lived process that is the kernel for other processes. It boots the
// stand-in, loads extensions from their bundles through the stand-in's loader, answers the system
// calls of other processes over a Unix socket (server.cpp), and serves every mount to Linux
// through FUSE (bridge.cpp). Only this folder (with platform/host/) sees Linux and libfuse; BSD
// error numbers become Linux ones at the FUSE edge only (errno_linux.cpp).
#pragma once

#include "kpi/kext.h"
#include "kpi/types.h"
#include "sk/dev.h"

#include <functional>
#include <string>

namespace khost {

// ---------------------------------------------------------------------------------------------
// Bundles (bundle.cpp).

// Loads the extension bundle at path (a folder "NAME.kext"): reads Contents/Info.plist for
// CFBundleIdentifier, CFBundleVersion and CFBundleExecutable, opens Contents/MacOS/<executable>,
// finds its module record (the symbol "kmod_info"), checks that the record's identifier and
// version are the description's, and starts it through the stand-in's loader (sk_kext_load).
// Loading a bundle whose extension is loaded already succeeds without starting it again.
// Returns the loader's result (kOSReturnSuccess, kOSKextReturnInvalidArgument for a malformed or
// mismatched bundle, kOSKextReturnNotFound when the folder or its executable is missing,
// kOSKextReturnStartStopError when start refused); *msg gets a line saying why on failure.
OSReturn bundle_load(const std::string &path, std::string *msg);
// Stops the loaded extension with that identifier (refused with kOSKextReturnInUse while a
// mount retains it); the object stays open (the stand-in may still call into it).
OSReturn bundle_unload(const std::string &identifier, std::string *msg);
// Stops every loaded extension that lets itself be stopped (at the host's end).
void bundle_unload_all();

// ---------------------------------------------------------------------------------------------
// Errors at the FUSE edge (errno_linux.cpp).

// The Linux error number for a BSD one (EAGAIN 35 -> 11, ENOTSUP 45 -> 95, ENOATTR 93 ->
// ENODATA, ...); numbers with no Linux counterpart become EIO.
int linux_errno(int bsd);

// ---------------------------------------------------------------------------------------------
// Linux mounts (linux_mount.cpp).

// Unmounts the FUSE file system at dir lazily: umount2 with MNT_DETACH as root, else
// fusermount3 -u -z. Nothing happens when nothing is mounted there.
void fuse_unmount_dir(const std::string &dir);
// Aborts the FUSE connection of the file system whose root has device number dev (its
// connection number is the minor), so that a lazily unmounted session ends although files
// stay open.
void fuse_abort_connection(unsigned long dev);

// ---------------------------------------------------------------------------------------------
// The FUSE bridge (bridge.cpp).

struct bridge;

struct bridge_options {
	std::string fsname;   // shown as the mount's source (the device path)
	bool allow_other = false;
	int threads = 8;      // workers at most
	dev_t dev = NODEV;    // the device under the volume: fsync flushes its write cache
};

// Serves the stand-in mount mp at the Linux folder dir through FUSE: mounts the FUSE file system
// there and starts its workers. When the FUSE session ends (umount of dir, fusermount3 -u, or
// bridge_stop), every handle still open is closed and released, and then on_end runs on the
// bridge's own thread (it unmounts mp). 0 with *out, or a BSD error number (nothing mounted, and
// on_end does not run).
int bridge_start(mount_t mp, const std::string &dir, const bridge_options &opt,
		 std::function<void()> on_end, bridge **out);
// Ends the FUSE session (unmounts dir, lazily; aborts the connection when files stay open),
// waits at most timeout_ms for the bridge's thread to finish, and frees the bridge when it did.
// True when it finished (on_end has run), false when it is still running (not freed).
bool bridge_stop(bridge *b, int timeout_ms);
// Whether the session has ended and on_end has returned; such a bridge is freed by bridge_reap.
bool bridge_done(bridge *b);
void bridge_reap(bridge *b);

// ---------------------------------------------------------------------------------------------
// The server (server.cpp).

// Listens on the Unix socket at path (a stale socket file is replaced, a live host refused with
// EADDRINUSE) and answers requests until a shutdown request or stop_server. 0 when it ended
// cleanly (every mount unmounted), else a BSD error number. ready (may be empty) runs once the
// socket accepts connections.
int serve(const std::string &path, std::function<void()> ready);
// Asks a running serve to end (safe from a signal handler).
void stop_server();

} // namespace khost
