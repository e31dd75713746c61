// Linux's side of ending a FUSE mount: the lazy unmount of the mount point and the abort of its
// connection (see khost.h).
#include "khost/khost.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace khost {

void fuse_unmount_dir(const std::string &dir)
{
	if (::umount2(dir.c_str(), MNT_DETACH) == 0 || errno == EINVAL || errno == ENOENT)
		return;
	pid_t pid = ::fork();
	if (pid == 0) {
		int fd = ::open("/dev/null", O_RDWR);
		if (fd >= 0) {
			dup2(fd, 1);
			dup2(fd, 2);
		}
		execlp("fusermount3", "fusermount3", "-u", "-z", "-q", dir.c_str(), (char *)nullptr);
		_exit(127);
	}
	if (pid > 0) {
		int st;
		while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
		}
	}
}

void fuse_abort_connection(unsigned long dev)
{
	std::string p = "/sys/fs/fuse/connections/" + std::to_string(minor((dev_t)dev)) + "/abort";
	int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd >= 0) {
		(void)!::write(fd, "1", 1);
		::close(fd);
	}
}

} // namespace khost
