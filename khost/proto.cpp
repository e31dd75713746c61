// The socket path and the framed transfers of the kernel host's wire format (see proto.h).
#include "khost/proto.h"

#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace khost {

std::string socket_path()
{
	const char *env = getenv("KELVRA_SOCKET");
	// A variable that is set but empty counts as unset, here and for XDG_RUNTIME_DIR below.
	if (env && *env)
		return env;
	if (geteuid() == 0)
		return "/run/kelvra/khost.sock";
	const char *xdg = getenv("XDG_RUNTIME_DIR");
	if (xdg && *xdg)
		return std::string(xdg) + "/kelvra-khost.sock";
	return "/tmp/kelvra-" + std::to_string(geteuid()) + "/khost.sock";
}

bool send_all(int fd, const void *p, size_t n)
{
	const char *b = (const char *)p;
	while (n) {
		// With MSG_NOSIGNAL a closed peer gives an EPIPE failure instead of a SIGPIPE, which by
		// default would kill the process.
		ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return false;
		b += w;
		n -= (size_t)w;
	}
	return true;
}

bool recv_all(int fd, void *p, size_t n)
{
	char *b = (char *)p;
	while (n) {
		ssize_t r = ::recv(fd, b, n, 0);
		if (r < 0 && errno == EINTR)
			continue;
		// Zero means the peer closed before all n bytes came; the 30-second SO_RCVTIMEO set in
		// handle() also ends here, as EAGAIN.
		if (r <= 0)
			return false;
		b += r;
		n -= (size_t)r;
	}
	return true;
}

} // namespace khost
