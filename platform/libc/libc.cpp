// The C library layer of the mount command over the stand-in (see libc.h): BSD getopt,
// getmntopts, err/errx, error texts, getvfsbyname and mount(2) over the stand-in's registry and
// mount path, the root folder of the platform's fixed paths, and the host's process calls.
#include "libc/libc.h"

#include "host/file.h"
#include "kpi/mount.h"
#include "sk/user.h"
#include "sk/vfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace libc {

// Holds BSD error numbers, not the host's. Functions here set it on failure and do not clear it on
// success, so it means something only after a failed call.
thread_local int errnum = 0;

namespace {

// The texts of the BSD error numbers, as the platform's C library gives them.
const char *const kErrText[] = {
	"Undefined error: 0", "Operation not permitted", "No such file or directory",
	"No such process", "Interrupted system call", "Input/output error",
	"Device not configured", "Argument list too long", "Exec format error",
	"Bad file descriptor", "No child processes", "Resource deadlock avoided",
	"Cannot allocate memory", "Permission denied", "Bad address", "Block device required",
	"Resource busy", "File exists", "Cross-device link", "Operation not supported by device",
	"Not a directory", "Is a directory", "Invalid argument", "Too many open files in system",
	"Too many open files", "Inappropriate ioctl for device", "Text file busy",
	"File too large", "No space left on device", "Illegal seek", "Read-only file system",
	"Too many links", "Broken pipe", "Numerical argument out of domain", "Result too large",
	"Resource temporarily unavailable", "Operation now in progress",
	"Operation already in progress", "Socket operation on non-socket",
	"Destination address required", "Message too long", "Protocol wrong type for socket",
	"Protocol not available", "Protocol not supported", "Socket type not supported",
	"Operation not supported", "Protocol family not supported",
	"Address family not supported by protocol family", "Address already in use",
	"Can't assign requested address", "Network is down", "Network is unreachable",
	"Network dropped connection on reset", "Software caused connection abort",
	"Connection reset by peer", "No buffer space available", "Socket is already connected",
	"Socket is not connected", "Can't send after socket shutdown",
	"Too many references: can't splice", "Operation timed out", "Connection refused",
	"Too many levels of symbolic links", "File name too long", "Host is down",
	"No route to host", "Directory not empty", "Too many processes", "Too many users",
	"Disc quota exceeded", "Stale NFS file handle", "Too many levels of remote in path",
	"RPC struct is bad", "RPC version wrong", "RPC prog. not avail", "Program version wrong",
	"Bad procedure for program", "No locks available", "Function not implemented",
	"Inappropriate file type or format", "Authentication error", "Need authenticator",
	"Device power is off", "Device error", "Value too large to be stored in data type",
	"Bad executable (or shared library)", "Bad CPU type in executable",
	"Shared library version mismatch", "Malformed Mach-o file", "Operation canceled",
	"Identifier removed", "No message of desired type", "Illegal byte sequence",
	"Attribute not found",
};

// BSD error numbers this file sets itself (the host's <cerrno> has Linux values).
constexpr int kENOENT = 2, kENOMEM = 12, kEFAULT = 14, kENAMETOOLONG = 63;

std::string g_progname = "mount_kelvra";
std::string g_root;
bool g_root_set = false;

// Builds the whole line before writing it, and either fmt or errtext may be null. With errnum 2,
// err(1, "open %s", "/a") prints "mount_kelvra: open /a: No such file or directory" under the
// default name. The formatted part is cut at 4095 characters.
void vwarn_line(const char *fmt, va_list ap, const char *errtext)
{
	std::string line = std::string(getprogname()) + ": ";
	if (fmt) {
		char buf[4096];
		vsnprintf(buf, sizeof(buf), fmt, ap);
		line += buf;
		if (errtext)
			line += ": ";
	}
	if (errtext)
		line += errtext;
	line += "\n";
	// Flushing stdout first keeps earlier output ahead of the message when both go to the same
	// place.
	fflush(stdout);
	fputs(line.c_str(), stderr);
	fflush(stderr);
}

// Must run straight after the failed host call, before anything else can change errno.
void set_from_host_errno()
{
	errnum = host::bsd_errno(errno);
}

} // namespace

const char *strerror(int e)
{
	static thread_local char unknown[40];
	// The error number is the index into the table, so its entries must keep their positions.
	// Other numbers are formatted into a per-thread buffer that the next unknown number
	// overwrites.
	if (e >= 0 && (size_t)e < sizeof(kErrText) / sizeof(kErrText[0]))
		return kErrText[e];
	snprintf(unknown, sizeof(unknown), "Unknown error: %d", e);
	return unknown;
}

void setprogname(const char *argv0)
{
	if (!argv0)
		return;
	const char *slash = strrchr(argv0, '/');
	g_progname = slash ? slash + 1 : argv0;
}

const char *getprogname() { return g_progname.c_str(); }

// Throws instead of ending the process, so destructors run on the way up to run_program, which
// turns the status into a return value. Code calling this, err or errx must therefore run under
// run_program, and a catch-all handler in between would swallow the exit.
void exit(int status)
{
	fflush(stdout);
	fflush(stderr);
	throw program_exit{status};
}

int run_program(int (*body)(int, char **), int argc, char **argv)
{
	try {
		return body(argc, argv);
	} catch (const program_exit &e) {
		return e.status;
	}
}

void err(int eval, const char *fmt, ...)
{
	int e = errnum;
	va_list ap;
	va_start(ap, fmt);
	vwarn_line(fmt, ap, strerror(e));
	va_end(ap);
	exit(eval);
}

void errx(int eval, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vwarn_line(fmt, ap, nullptr);
	va_end(ap);
	exit(eval);
}

// ---------------------------------------------------------------------------------------------
// getopt

int optind = 1, opterr = 1, optopt = 0, optreset = 0;
char *optarg = nullptr;

// place points at the next letter within the current argument, and optind moves on only once that
// argument is used up. For "-ro" "ab" with optstring "ro:", the first call returns 'r' with optind
// still 1; the second returns 'o' with optarg "ab" and optind 3.
int getopt(int argc, char *const argv[], const char *optstring)
{
	static const char *place = "";
	static int last_optind = 0;
	// last_optind is the index this function left behind, so a difference means that the caller
	// moved optind and the saved place is stale.
	if (optreset || optind != last_optind) {
		// A restarted parse (optreset, or optind set back by the caller).
		optreset = 0;
		place = "";
	}
	optarg = nullptr;
	if (!*place) {
		// A lone "-" is an operand: parsing stops there without consuming it, whereas "--" below
		// is consumed.
		if (optind >= argc || !argv[optind] || argv[optind][0] != '-' || !argv[optind][1]) {
			last_optind = optind;
			return -1;
		}
		if (argv[optind][1] == '-' && !argv[optind][2]) {
			optind++;
			last_optind = optind;
			return -1;
		}
		place = argv[optind] + 1;
	}
	int c = (unsigned char)*place++;
	// A colon is only a marker in optstring, so it must not match as an option letter.
	const char *spec = (c == ':') ? nullptr : strchr(optstring, c);
	if (!spec) {
		optopt = c;
		if (!*place)
			optind++;
		// A leading ':' in optstring silences the messages and makes a missing argument return ':'
		// instead of '?'.
		if (opterr && *optstring != ':')
			fprintf(stderr, "%s: illegal option -- %c\n", getprogname(), c);
		last_optind = optind;
		return '?';
	}
	if (spec[1] == ':') {
		// The argument is the rest of this element ("-oro") or else the whole next one ("-o"
		// "ro").
		if (*place)
			optarg = (char *)place;
		else if (optind + 1 < argc)
			optarg = argv[++optind];
		else {
			optopt = c;
			place = "";
			optind++;
			last_optind = optind;
			if (*optstring == ':')
				return ':';
			if (opterr)
				fprintf(stderr, "%s: option requires an argument -- %c\n", getprogname(), c);
			return '?';
		}
		place = "";
		optind++;
	} else if (!*place)
		optind++;
	last_optind = optind;
	return c;
}

// ---------------------------------------------------------------------------------------------
// getmntopts

int getmnt_silent = 0;

struct mntoptparse {
	char *optbuf;
};

// Applies a comma-separated option list to the flags through the table m0, which ends at a null
// m_option. Bits are only set or cleared, so the caller must initialise the flag words. The result
// is to be released with freemntopts.
mntoptparse_t getmntopts(const char *options, const mntopt *m0, int *flagp, int *altflagp)
{
	mntoptparse *mp = (mntoptparse *)calloc(1, sizeof(*mp));
	char *buf = options ? strdup(options) : nullptr;
	if (!mp || !buf) {
		free(mp);
		free(buf);
		errnum = kENOMEM;
		return nullptr;
	}
	mp->optbuf = buf;
	char *save = nullptr;
	for (char *opt = strtok_r(buf, ",", &save); opt; opt = strtok_r(nullptr, ",", &save)) {
		std::string name = opt;
		int negative = 0;
		if (name.size() >= 2 && (name[0] == 'n' || name[0] == 'N') &&
		    (name[1] == 'o' || name[1] == 'O')) {
			// The prefix is cut from every name that starts with it, so the table must list names
			// without it: "nodev" is looked up as "dev".
			negative = 1;
			name = name.substr(2);
		}
		size_t eq = name.find('=');
		if (eq != std::string::npos)
			name.resize(eq);
		const mntopt *m = m0;
		for (; m->m_option; m++)
			if (strcasecmp(name.c_str(), m->m_option) == 0)
				break;
		if (!m->m_option) {
			if (!getmnt_silent) {
				// opt points into the buffer that freemntopts releases, and errx throws, so the
				// text is copied and the memory freed beforehand.
				std::string shown = opt;
				freemntopts(mp);
				errx(1, "-o %s: option not supported", shown.c_str());
			}
			continue;
		}
		int *thisflagp = m->m_altloc ? altflagp : flagp;
		// An option whose flag word the caller did not supply is accepted and ignored.
		if (!thisflagp)
			continue;
		// For an entry "dev" with m_inverse 1, "nodev" gives 1 == 1 and sets the flag, while "dev"
		// gives 0 and clears it. m_inverse must be exactly 0 or 1 for this comparison.
		if (negative == m->m_inverse)
			*thisflagp |= m->m_flag;
		else
			*thisflagp &= ~m->m_flag;
	}
	return mp;
}

void freemntopts(mntoptparse_t mp)
{
	if (!mp)
		return;
	free(mp->optbuf);
	free(mp);
}

// ---------------------------------------------------------------------------------------------
// The registry and mount(2)

namespace {
// When set, getvfsbyname and mount go through this table instead of the sk calls. Only the pointer
// is kept, so the table must outlive its use.
const kernel_calls *g_kernel = nullptr;
}

void set_kernel(const kernel_calls *calls) { g_kernel = calls; }

int getvfsbyname(const char *name, vfsconf *vfc)
{
	if (g_kernel) {
		int e = g_kernel->getvfsbyname(name, vfc);
		if (e)
			errnum = e;
		return e ? -1 : 0;
	}
	sk::vfs_type_info info;
	// The name must leave room for its terminator within MFSNAMELEN.
	if (!name || strlen(name) >= (size_t)MFSNAMELEN || !sk::vfs_type_lookup(name, &info)) {
		errnum = kENOENT;
		return -1;
	}
	// A null vfc merely asks whether the type exists.
	if (vfc) {
		memset(vfc, 0, sizeof(*vfc));
		strncpy(vfc->vfc_name, info.name.c_str(), MFSNAMELEN - 1);
		vfc->vfc_typenum = info.typenum;
		vfc->vfc_refcount = info.mounts;
		vfc->vfc_flags = (int)info.flags;
	}
	return 0;
}

// Fills r with half-open address ranges and returns how many there are, from 0 to 2; mount maps
// them for the length of the call.
int mount_user_ranges(bool local, const void *data, user_range r[2])
{
	// The record, from its address to the end of its page (its size is the file system's
	// business; the command's record is a page of its own), and for a local-volume type the
	// device path its first word points at.
	int nr = 0;
	if (data) {
		uintptr_t rec = (uintptr_t)data;
		// Setting the low 12 bits and adding 1 gives the next page boundary: 0x5010 ends at
		// 0x6000, and so does 0x5000.
		r[nr++] = {rec, (rec | 4095) + 1};
		if (local) {
			uint64_t upath;
			memcpy(&upath, data, sizeof(upath));
			if (upath) {
				const char *p = (const char *)(uintptr_t)upath;
				// The extra byte covers the terminator; the scan stops after 1024 characters.
				r[nr++] = {(uintptr_t)p, (uintptr_t)p + strnlen(p, 1024) + 1};
			}
		}
	}
	// A path stored inside the record's page would be covered twice, so overlapping ranges become
	// one. Ranges that merely touch stay separate.
	if (nr == 2 && r[0].start < r[1].end && r[1].start < r[0].end) {
		r[0] = {std::min(r[0].start, r[1].start), std::max(r[0].end, r[1].end)};
		nr = 1;
	}
	return nr;
}

int mount(const char *type, const char *dir, int flags, void *data)
{
	if (!type || !dir) {
		errnum = kEFAULT;
		return -1;
	}
	if (g_kernel) {
		int e = g_kernel->mount(type, dir, flags, data);
		if (e)
			errnum = e;
		return e ? -1 : 0;
	}
	sk::vfs_type_info info;
	// An unknown type counts as not local; reporting it is left to sk::mount.
	bool local = sk::vfs_type_lookup(type, &info) && (info.flags & VFS_TBLLOCALVOL);
	user_range r[2];
	int nr = mount_user_ranges(local, data, r);
	int mapped = 0;
	int e = 0;
	for (; mapped < nr; mapped++) {
		e = sk_user_map_at((user_addr_t)r[mapped].start, (void *)r[mapped].start,
				r[mapped].end - r[mapped].start);
		if (e) {
			e = kEFAULT;
			break;
		}
	}
	// Going through uint32_t stops sign extension: a flag in bit 31 becomes 0x80000000, without
	// the upper 32 bits set.
	if (!e)
		e = sk::mount(type, nullptr, dir, (uint64_t)(uint32_t)flags, (user_addr_t)(uintptr_t)data,
				nullptr);
	// mapped counts the ranges that succeeded, so this undoes exactly those, in reverse. If the
	// second mapping fails, mapped is 1 and only r[0] is unmapped.
	while (mapped-- > 0)
		sk_user_unmap((user_addr_t)r[mapped].start);
	if (e) {
		errnum = e;
		return -1;
	}
	return 0;
}

// ---------------------------------------------------------------------------------------------
// Fixed paths and host calls

void set_root(const std::string &r)
{
	// Trailing slashes go, and "/" becomes empty, because host_path appends paths that start with
	// a slash: "/tmp/r/" and "/sbin/x" give "/tmp/r/sbin/x".
	g_root = r;
	while (g_root.size() > 1 && g_root.back() == '/')
		g_root.pop_back();
	if (g_root == "/")
		g_root.clear();
	g_root_set = true;
}

std::string root()
{
	// The environment is read once, and only if set_root has not run; the separate flag lets an
	// empty root count as set.
	if (!g_root_set) {
		const char *env = getenv("KELVRA_ROOT");
		set_root(env ? env : "");
	}
	return g_root;
}

std::string host_path(const char *platform_path) { return root() + platform_path; }

int fork()
{
	// Unflushed stdio text would be copied into the child and could be printed twice.
	fflush(stdout);
	fflush(stderr);
	int pid = ::fork();
	if (pid < 0)
		set_from_host_errno();
	return pid;
}

int execv(const char *platform_path, char *const argv[])
{
	// Only the program path is moved under the root; argv is passed on unchanged. Reaching the
	// lines after the host call means it failed.
	std::string p = host_path(platform_path);
	::execv(p.c_str(), argv);
	set_from_host_errno();
	return -1;
}

int wait4(int pid, int *status, int options)
{
	int r;
	do
		r = ::wait4(pid, status, options, nullptr);
	while (r < 0 && errno == EINTR);
	if (r < 0)
		set_from_host_errno();
	return r;
}

void _exit(int status) { ::_exit(status); }

// Bypasses stdio, so nothing is left in a buffer. Partial writes continue where they stopped; an
// error other than EINTR drops the rest.
void write_stderr(const char *text)
{
	size_t n = strlen(text);
	while (n) {
		ssize_t w = ::write(2, text, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return;
		text += w;
		n -= (size_t)w;
	}
}

// resolved must have room for PATH_MAX bytes, since failures write to it too.
char *realpath(const char *path, char *resolved)
{
	char *r = ::realpath(path, nullptr);
	if (!r) {
		set_from_host_errno();
		int e = errnum;
		// As the BSD library leaves it: the resolved prefix followed by the component that
		// failed (the whole path when no prefix resolves).
		std::string failed = path;
		std::string p = path;
		// Resolves one component at a time to find where it breaks. For "/a/b/c" with b missing,
		// "/a" resolves, "/a/b" fails, and "/a/b" is left in resolved. A relative path starts
		// empty, so its first component is tried against the current directory.
		std::string done = p.size() && p[0] == '/' ? "/" : "";
		size_t pos = 0;
		while (pos < p.size()) {
			while (pos < p.size() && p[pos] == '/')
				pos++;
			size_t next = p.find('/', pos);
			if (next == std::string::npos)
				next = p.size();
			if (next == pos)
				break;
			std::string comp = p.substr(pos, next - pos);
			std::string trial = done.empty() ? comp
					: (done.back() == '/' ? done + comp : done + "/" + comp);
			char *t = ::realpath(trial.c_str(), nullptr);
			if (!t) {
				failed = trial;
				break;
			}
			done = t;
			free(t);
			pos = next;
		}
		snprintf(resolved, PATH_MAX, "%s", failed.c_str());
		errnum = e;
		return nullptr;
	}
	if (strlen(r) >= (size_t)PATH_MAX) {
		free(r);
		errnum = kENAMETOOLONG;
		snprintf(resolved, PATH_MAX, "%s", path);
		return nullptr;
	}
	strcpy(resolved, r);
	free(r);
	return resolved;
}

// Returns 0 for anything that exists, directory or not; on failure *is_dir is left untouched.
int stat_is_dir(const char *path, bool *is_dir)
{
	struct ::stat st;
	if (::stat(path, &st) != 0) {
		set_from_host_errno();
		return -1;
	}
	*is_dir = S_ISDIR(st.st_mode);
	return 0;
}

void *valloc(size_t size)
{
	void *p = nullptr;
	// posix_memalign returns its error rather than setting errno, so errnum is set directly. A
	// zero size asks for 1 byte, and the block is released with free.
	if (posix_memalign(&p, 4096, size ? size : 1) != 0) {
		errnum = kENOMEM;
		return nullptr;
	}
	return p;
}

} // namespace libc
