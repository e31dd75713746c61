// mount_kelvra: mounts an NTFS volume through the kelvra extension with mount(2), loading the
// extension with the platform's loader first when the file system type is not registered yet.
#include "mount/mount_kelvra.h"

#include "libc/libc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>

using namespace libc;

namespace {

constexpr int EX_USAGE = 64;
constexpr int EX_OSERR = 71;

// Mount flags, with the platform's values.
constexpr int MNT_RDONLY = 0x00000001;
constexpr int MNT_SYNCHRONOUS = 0x00000002;
constexpr int MNT_NOEXEC = 0x00000004;
constexpr int MNT_NOSUID = 0x00000008;
constexpr int MNT_NODEV = 0x00000010;
constexpr int MNT_UNION = 0x00000020;
constexpr int MNT_ASYNC = 0x00000040;
constexpr int MNT_CPROTECT = 0x00000080;
constexpr int MNT_QUARANTINE = 0x00000400;
constexpr int MNT_UPDATE = 0x00010000;
constexpr int MNT_RELOAD = 0x00040000;
constexpr int MNT_FORCE = 0x00080000;
constexpr int MNT_DONTBROWSE = 0x00100000;
constexpr int MNT_IGNORE_OWNERSHIP = 0x00200000;
constexpr int MNT_AUTOMOUNTED = 0x00400000;
constexpr int MNT_DEFWRITE = 0x02000000;
constexpr int MNT_NOATIME = 0x10000000;

// The standard options and the generic ones, as the platform's mount commands list them.
const mntopt mopts[] = {
	{"userquota", 0, 0, 0},
	{"groupquota", 0, 0, 0},
	{"ro", 0, MNT_RDONLY, 0},
	{"rw", 1, MNT_RDONLY, 0},
	{"auto", 0, 0, 0},
	{"dev", 1, MNT_NODEV, 0},
	{"exec", 1, MNT_NOEXEC, 0},
	{"suid", 1, MNT_NOSUID, 0},
	{"rdonly", 0, MNT_RDONLY, 0},
	{"union", 0, MNT_UNION, 0},
	{"browse", 1, MNT_DONTBROWSE, 0},
	{"automounted", 0, MNT_AUTOMOUNTED, 0},
	{"defwrite", 0, MNT_DEFWRITE, 0},
	{"atime", 1, MNT_NOATIME, 0},
	{"perm", 1, MNT_IGNORE_OWNERSHIP, 0},
	{"owners", 1, MNT_IGNORE_OWNERSHIP, 0},
	{"quarantine", 0, MNT_QUARANTINE, 0},
	{"protect", 0, MNT_CPROTECT, 0},
	{"ro", 0, MNT_RDONLY, 0},
	{"rw", 1, MNT_RDONLY, 0},
	{"auto", 0, 0, 0},
	{"async", 0, MNT_ASYNC, 0},
	{"sync", 0, MNT_SYNCHRONOUS, 0},
	{"force", 0, MNT_FORCE, 0},
	{"update", 0, MNT_UPDATE, 0},
	{"reload", 0, MNT_RELOAD, 0},
	{nullptr, 0, 0, 0},
};

const char kFsName[] = "kelvra";
const char kLoadCommand[] = "/sbin/kextload";
const char kExtensionPath[] = "/Library/Extensions/kelvra.kext";

// The argument record of the extension's mount entry (20 bytes).
struct ntfs_mount_options {
	uint64_t device_path;
	uint8_t major_ver;
	uint8_t minor_ver;
	uint8_t gap[6];
	uint32_t option_flags;
} __attribute__((__packed__));
static_assert(sizeof(ntfs_mount_options) == 20);
constexpr uint32_t NTFS_MOUNT_CASE_SENSITIVE = 0x1;

[[noreturn]] void usage()
{
	fprintf(stderr, "usage: %s [-s] [-o options] special-device filesystem-node\n",
			getprogname());
	libc::exit(EX_USAGE);
}

// Runs the loader in a child and reports what went wrong; the caller decides by asking the
// registry again.
void load_extension()
{
	// Built before the fork: the child of a threaded process only execs or writes and exits.
	std::string bundle = host_path(kExtensionPath);
	char *const args[] = {(char *)kLoadCommand, (char *)bundle.c_str(), nullptr};
	int pid = libc::fork();
	if (pid < 0) {
		fprintf(stderr, "%s: fork failed: %s\n", getprogname(), libc::strerror(errnum));
		return;
	}
	if (pid == 0) {
		// A fixed argument vector, never a shell: nothing of the command line reaches it.
		libc::execv(kLoadCommand, args);
		char line[512];
		snprintf(line, sizeof(line), "%s: execv %s failed: %s\n", getprogname(), kLoadCommand,
				libc::strerror(errnum));
		libc::write_stderr(line);
		libc::_exit(errnum);
	}
	int status = 0;
	int r = libc::wait4(pid, &status, 0);
	if (r != pid)
		fprintf(stderr, "%s: BUG executing %s command.\n", getprogname(), kLoadCommand);
	else if (WIFSIGNALED(status))
		fprintf(stderr, "%s: %s command aborted by signal %d.\n", getprogname(), kLoadCommand,
				WTERMSIG(status));
	else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
		fprintf(stderr, "%s: %s command failed: %s\n", getprogname(), kLoadCommand,
				libc::strerror(WEXITSTATUS(status)));
}

int run(int argc, char **argv)
{
	int mntflags = 0, altflags = 0;
	uint32_t option_flags = 0;
	int ch;
	libc::optind = 1;
	libc::optreset = 1;
	while ((ch = libc::getopt(argc, argv, "so:h?")) != -1) {
		switch (ch) {
		case 's':
			option_flags |= NTFS_MOUNT_CASE_SENSITIVE;
			break;
		case 'o': {
			mntoptparse_t mp = getmntopts(libc::optarg, mopts, &mntflags, &altflags);
			if (!mp)
				err(EX_OSERR, "getmntopts() failed");
			freemntopts(mp);
			break;
		}
		default:
			usage();
		}
	}
	argc -= libc::optind;
	argv += libc::optind;
	if (argc != 2)
		usage();
	char *dev = argv[0];
	char mntpath[PATH_MAX];
	if (!libc::realpath(argv[1], mntpath))
		err(EX_USAGE, "%s", mntpath);
	bool is_dir = false;
	if (stat_is_dir(mntpath, &is_dir) < 0)
		err(EX_USAGE, "%s", mntpath);
	if (!is_dir)
		errx(EX_USAGE, "%s: not a directory", mntpath);
	mount_kelvra_tidy_device(dev);

	ntfs_mount_options *opts = (ntfs_mount_options *)libc::valloc(sizeof(*opts));
	if (!opts)
		err(EX_OSERR, "valloc() failed");
	opts->device_path = (uint64_t)(uintptr_t)dev;
	opts->major_ver = 1;
	opts->minor_ver = 0;
	opts->option_flags = option_flags;

	vfsconf vfc;
	if (getvfsbyname(kFsName, &vfc) != 0) {
		load_extension();
		if (getvfsbyname(kFsName, &vfc) != 0) {
			free(opts);
			errx(EX_OSERR, "Failed to load NTFS file system kext.");
		}
	}
	if (libc::mount(kFsName, mntpath, mntflags, opts) < 0) {
		free(opts);
		err(EX_OSERR, "%s on %s", dev, mntpath);
	}
	free(opts);
	return 0;
}

} // namespace

void mount_kelvra_tidy_device(char *path)
{
	const char *s = path;
	char *d = path;
	size_t n = 0;
	while (*s && n < 1023) {
		if (*s == '/') {
			while (*s == '/')
				s++;
			*d++ = '/';
		} else
			*d++ = *s++;
		n++;
	}
	if (n >= 2 && d[-1] == '/')
		d--;
	*d = '\0';
}

int mount_kelvra_main(int argc, char **argv)
{
	setprogname(argc > 0 ? argv[0] : "mount_kelvra");
	return run_program(run, argc, argv);
}
