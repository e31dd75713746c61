// The calls processes make to the kernel host, over its socket: the C library layer of the mount
// command (getvfsbyname, mount), the loader command and the host's own control command. Each call
// connects, sends one request, waits for the reply (with a deadline) and disconnects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace khost {

// Whether a host answers on the socket now.
bool host_running();
// Starts the host when none answers: runs the host program ($KELVRA_KHOST, else the one built
// beside this program) with the socket path, and waits until it answers (at most 20 seconds).
// 0, or a BSD error number (ENOENT: no host program; ETIMEDOUT: it never answered).
int ensure_host();

// One call: 0 or a negative BSD error number when the host cannot be reached or the reply is
// malformed; otherwise the reply's result (a BSD error number, or a loader result) is in
// *result and the reply's payload in *reply. start: start the host when none runs.
int call(uint32_t op, const std::vector<uint8_t> &payload, int32_t *result,
	 std::vector<uint8_t> *reply, bool start);

// getvfsbyname: 0 with the fields filled, or a BSD error number (ENOENT: not registered).
int remote_getvfsbyname(const char *name, int *typenum, int *refcount, uint32_t *flags);
// mount(2) through the host: the record at data (to the end of its page) and, for a local-volume
// type, the device path its first word points at are sent with their addresses; the host makes
// them the caller's user memory for the call, so its copyin reads them as they are here.
// 0 or a BSD error number.
int remote_mount(const char *type, const char *dir, int flags, void *data);

// Installs the two calls above as the C library layer's kernel (libc::set_kernel).
void use_host_kernel();

} // namespace khost
