// The calls processes make to the kernel host (see client.h): connecting (starting the host when
// asked and none answers), one request and its reply per call, and the C library layer's kernel
// calls over them.
#include "khost/client.h"

#include "khost/proto.h"

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace khost {

namespace {

// BSD error numbers used here (this file sees Linux's <cerrno>).
constexpr int bENOENT = 2, bEIO = 5, bENOMEM = 12, bENAMETOOLONG = 63,
	      bETIMEDOUT = 60, bECONNREFUSED = 61;

// A connected socket to the host, or -1 with *err a BSD error number.
int connect_host(int *err)
{
	std::string path = socket_path();
	sockaddr_un sa{};
	sa.sun_family = AF_UNIX;
	if (path.size() >= sizeof(sa.sun_path)) {
		*err = bENAMETOOLONG;
		return -1;
	}
	memcpy(sa.sun_path, path.c_str(), path.size() + 1);
	int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		*err = bENOMEM;
		return -1;
	}
	if (::connect(fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
		*err = (errno == ENOENT) ? bENOENT : bECONNREFUSED;
		::close(fd);
		return -1;
	}
	// A deadline on every reply: a mount of a damaged volume must not hang its caller.
	timeval tv{300, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
	return fd;
}

std::string host_program()
{
	const char *env = getenv("KELVRA_KHOST");
	if (env && *env)
		return env;
#ifdef KELVRA_KHOST_PATH
	return KELVRA_KHOST_PATH;
#else
	return "kelvra_khost";
#endif
}

int call_fd(int fd, uint32_t op, const std::vector<uint8_t> &payload, int32_t *result,
	    std::vector<uint8_t> *reply)
{
	req_header h{kMagic, op, (uint32_t)payload.size()};
	if (!send_all(fd, &h, sizeof(h)) || !send_all(fd, payload.data(), payload.size()))
		return -bEIO;
	reply_header rh{};
	if (!recv_all(fd, &rh, sizeof(rh)))
		return errno == EAGAIN ? -bETIMEDOUT : -bEIO;
	if (rh.len > kMaxPayload)
		return -bEIO;
	std::vector<uint8_t> body(rh.len);
	if (rh.len && !recv_all(fd, body.data(), rh.len))
		return -bEIO;
	*result = rh.result;
	if (reply)
		*reply = std::move(body);
	return 0;
}

} // namespace

bool host_running()
{
	int err = 0;
	int fd = connect_host(&err);
	if (fd < 0)
		return false;
	int32_t result = -1;
	bool ok = call_fd(fd, op_ping, {}, &result, nullptr) == 0 && result == 0;
	::close(fd);
	return ok;
}

int ensure_host()
{
	if (host_running())
		return 0;
	std::string prog = host_program();
	std::string sock = socket_path();
	if (::access(prog.c_str(), X_OK) != 0)
		return bENOENT;
	fflush(stdout);
	fflush(stderr);
	pid_t pid = ::fork();
	if (pid < 0)
		return bENOMEM;
	if (pid == 0) {
		char *const args[] = {(char *)prog.c_str(), (char *)"--daemon", (char *)"--socket",
				      (char *)sock.c_str(), nullptr};
		::execv(prog.c_str(), args);
		::_exit(127);
	}
	// The program returns once its daemon answers on the socket (or failed to start).
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	int status = 0;
	for (;;) {
		pid_t r = ::waitpid(pid, &status, WNOHANG);
		if (r == pid)
			break;
		if (r < 0 && errno != EINTR)
			break;
		if (std::chrono::steady_clock::now() > deadline) {
			::kill(pid, SIGKILL);
			::waitpid(pid, &status, 0);
			return bETIMEDOUT;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	// Another caller may have started one meanwhile: ask rather than trust the status.
	for (int i = 0; i < 200; i++) {
		if (host_running())
			return 0;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return bETIMEDOUT;
}

int call(uint32_t op, const std::vector<uint8_t> &payload, int32_t *result,
	 std::vector<uint8_t> *reply, bool start)
{
	int err = 0;
	int fd = connect_host(&err);
	if (fd < 0 && start) {
		err = ensure_host();
		if (err)
			return -err;
		fd = connect_host(&err);
	}
	if (fd < 0)
		return -err;
	int r = call_fd(fd, op, payload, result, reply);
	::close(fd);
	return r;
}

int remote_getvfsbyname(const char *name, int *typenum, int *refcount, uint32_t *flags)
{
	packer p;
	p.str(name ? name : "");
	int32_t result = 0;
	std::vector<uint8_t> reply;
	int r = call(op_getvfsbyname, p.data(), &result, &reply, true);
	if (r)
		return -r;
	if (result)
		return result;
	unpacker u(reply.data(), reply.size());
	int t = (int)u.u32(), c = (int)u.u32();
	uint32_t f = u.u32();
	if (!u.ok())
		return bEIO;
	if (typenum)
		*typenum = t;
	if (refcount)
		*refcount = c;
	if (flags)
		*flags = f;
	return 0;
}

} // namespace khost
