// kelvra_khost: the kernel host program.
//   kelvra_khost [--socket PATH] [--daemon]   run the host (in the background with --daemon:
//                                              returns once it answers; its log goes to PATH.log);
//                                              PATH.pid holds its pid while it serves
//   kelvra_khost [--socket PATH] --stop        unmount everything cleanly and end the host
//   kelvra_khost [--socket PATH] --status      list the mounts it serves
// SIGTERM, SIGINT and SIGHUP end the host as --stop does.
#include "khost/client.h"
#include "khost/khost.h"
#include "khost/proto.h"

#include "sk/testctl.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

int usage()
{
	fprintf(stderr, "usage: kelvra_khost [--socket PATH] [--daemon | --stop | --status]\n");
	return 64;
}

int stop_host()
{
	int32_t result = 0;
	int r = khost::call(khost::op_shutdown, {}, &result, nullptr, false);
	if (r) {
		fprintf(stderr, "kelvra_khost: no host answers on %s\n", khost::socket_path().c_str());
		return 1;
	}
	if (result) {
		fprintf(stderr, "kelvra_khost: the host refused to stop (error %d)\n", result);
		return 1;
	}
	// It is gone once its socket is.
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
	while (khost::host_running() || ::access(khost::socket_path().c_str(), F_OK) == 0) {
		if (std::chrono::steady_clock::now() > deadline) {
			fprintf(stderr, "kelvra_khost: the host did not end in time\n");
			return 1;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return 0;
}

int status_host()
{
	int32_t result = 0;
	std::vector<uint8_t> reply;
	if (khost::call(khost::op_list, {}, &result, &reply, false) != 0) {
		fprintf(stderr, "kelvra_khost: no host answers on %s\n", khost::socket_path().c_str());
		return 1;
	}
	khost::unpacker u(reply.data(), reply.size());
	fputs(u.str().c_str(), stdout);
	return 0;
}

int run_host(int ready_fd)
{
	// Signals end the host through one thread; every other thread has them blocked.
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGHUP);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	signal(SIGPIPE, SIG_IGN);
	std::thread([set] {
		int sig = 0;
		while (sigwait(&set, &sig) == 0)
			khost::stop_server();
	}).detach();
	sk::log_set_echo(true);
	// PATH.pid names the host while it serves (for scripts that must never leave it behind).
	std::string pidfile = khost::socket_path() + ".pid";
	bool wrote_pid = false;
	int r = khost::serve(khost::socket_path(), [ready_fd, &pidfile, &wrote_pid] {
		FILE *f = fopen(pidfile.c_str(), "w");
		if (f) {
			fprintf(f, "%d\n", (int)getpid());
			fclose(f);
			wrote_pid = true;
		}
		if (ready_fd >= 0) {
			(void)!::write(ready_fd, "r", 1);
			::close(ready_fd);
		}
	});
	if (wrote_pid)
		::unlink(pidfile.c_str());
	if (r == 48)
		fprintf(stderr, "kelvra_khost: a host already answers on %s\n",
			khost::socket_path().c_str());
	else if (r)
		fprintf(stderr, "kelvra_khost: ended with error %d\n", r);
	return r ? 1 : 0;
}

int daemonize()
{
	int p[2];
	if (::pipe(p) != 0)
		return 1;
	fflush(stdout);
	fflush(stderr);
	pid_t pid = ::fork();
	if (pid < 0)
		return 1;
	if (pid > 0) {
		::close(p[1]);
		char c;
		ssize_t n;
		do
			n = ::read(p[0], &c, 1);
		while (n < 0 && errno == EINTR);
		return n == 1 ? 0 : 1;
	}
	::close(p[0]);
	::setsid();
	std::string log = khost::socket_path() + ".log";
	size_t slash = log.rfind('/');
	if (slash != std::string::npos && slash > 0)
		::mkdir(log.substr(0, slash).c_str(), 0755);
	int in = ::open("/dev/null", O_RDONLY);
	int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (in >= 0)
		dup2(in, 0);
	if (out >= 0) {
		dup2(out, 1);
		dup2(out, 2);
	}
	if (::chdir("/") != 0)
		_exit(1);
	_exit(run_host(p[1]));
}

} // namespace

int main(int argc, char **argv)
{
	// The host allocates and frees small records at a high rate on several threads (vnodes,
	// inodes, buffers): free memory is kept in the heap rather than handed back and asked for
	// again at every swing.
	mallopt(M_TRIM_THRESHOLD, 64 << 20);
	mallopt(M_TOP_PAD, 4 << 20);
	enum { run, daemon, stop, status } mode = run;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--socket" && i + 1 < argc)
			setenv("KELVRA_SOCKET", argv[++i], 1);
		else if (a == "--daemon")
			mode = daemon;
		else if (a == "--stop")
			mode = stop;
		else if (a == "--status")
			mode = status;
		else
			return usage();
	}
	// The daemon works from "/": a relative socket path is made absolute first.
	std::string sock = khost::socket_path();
	if (sock[0] != '/') {
		char *cwd = getcwd(nullptr, 0);
		if (cwd) {
			setenv("KELVRA_SOCKET", (std::string(cwd) + "/" + sock).c_str(), 1);
			free(cwd);
		}
	}
	switch (mode) {
	case stop:
		return stop_host();
	case status:
		return status_host();
	case daemon:
		return daemonize();
	default:
		return run_host(-1);
	}
}
