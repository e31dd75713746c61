// What the mount command needs of the macOS C library and libutil, over the stand-in: option
// parsing (getopt, getmntopts), the file system registry (getvfsbyname), mount(2) with the
// argument record copied in from the caller's memory, err/errx with the BSD format, BSD error
// numbers and their texts, and the platform's fixed paths mapped into the stand-in's root folder.
// A program using this layer runs its body under run_program, so that exit (and err/errx) ends
// the body with a status instead of ending the process that hosts the stand-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace libc {

// ---------------------------------------------------------------------------------------------
// Error numbers: BSD values, per thread, set by the calls of this layer on failure.
extern thread_local int errnum;
// The C library's text for a BSD error number ("Unknown error: N" for others).
const char *strerror(int e);

// ---------------------------------------------------------------------------------------------
// Program name and exit.

// The name err, errx and the command's own lines print (the last component of argv[0]).
void setprogname(const char *argv0);
const char *getprogname();
// Thrown by exit; run_program turns it into the body's status.
struct program_exit {
	int status;
};
[[noreturn]] void exit(int status);
// Runs body(argc, argv) and returns its status, or the status given to exit.
int run_program(int (*body)(int, char **), int argc, char **argv);
// "prog: " fmt ": " strerror(errnum) "\n" on the standard error, then exit(eval).
[[noreturn]] void err(int eval, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// "prog: " fmt "\n" on the standard error, then exit(eval).
[[noreturn]] void errx(int eval, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------------------------------------
// getopt with BSD behaviour: no permutation (option parsing stops at the first operand or "--"),
// "prog: illegal option -- c" and "prog: option requires an argument -- c" on the standard error
// when opterr is set; '?' for those. Setting optreset (or optind to 1 after a parse) restarts.
extern int optind, opterr, optopt, optreset;
extern char *optarg;
int getopt(int argc, char *const argv[], const char *optstring);

// ---------------------------------------------------------------------------------------------
// getmntopts: one row of an option table; the table ends with a row whose m_option is NULL.
struct mntopt {
	const char *m_option; // option name
	int m_inverse;        // the option clears m_flag, its "no" form sets it
	int m_flag;           // bit to set or clear
	int m_altloc;         // non-zero: the bit is in the alternate flags word
};
struct mntoptparse; // the parsed options (freed with freemntopts)
typedef mntoptparse *mntoptparse_t;
// When set, unknown options are ignored instead of refused.
extern int getmnt_silent;
// Applies the comma-separated options to *flagp (or *altflagp for rows with m_altloc): a name
// matches a row case-insensitively (a "no" prefix negates it; "=value" is kept for getmntoptstr);
// a row sets its flag when given without "no" unless it is an inverse row, and clears it
// otherwise. An unknown option: errx(1, "-o %s: option not supported") unless getmnt_silent.
// NULL with errnum set when memory runs out.
mntoptparse_t getmntopts(const char *options, const mntopt *m0, int *flagp, int *altflagp);
void freemntopts(mntoptparse_t mp);

// ---------------------------------------------------------------------------------------------
// The registry of file system types, as user space sees it.
constexpr int MFSNAMELEN = 15;
struct vfsconf {
	uint32_t vfc_reserved1;
	char vfc_name[MFSNAMELEN];
	int vfc_typenum;
	int vfc_refcount; // mounts of the type
	int vfc_flags;
	uint32_t vfc_reserved2;
	uint32_t vfc_reserved3;
};
// 0 with *vfc filled when a type of that name is registered in the stand-in; -1 with errnum
// ENOENT otherwise.
int getvfsbyname(const char *name, vfsconf *vfc);

// The ranges of the caller's memory that mount(2) lets the kernel read for the record at data:
// the record to the end of its page and, for a local-volume type, the NUL-terminated device path
// (at most 1024 bytes) its first word points at; merged into one when they overlap. Returns how
// many were filled (0 to 2).
struct user_range {
	uintptr_t start, end;
};
int mount_user_ranges(bool local, const void *data, user_range out[2]);

// mount(2) over the stand-in's mount path: the caller's memory is its user memory (addresses as
// they are in this process), so the record at data (to the end of its page) and, for a
// local-volume type, the device path its first word points at are made readable at their own
// addresses for the call only, and the kernel copies them in. 0, or -1 with errnum set (a BSD
// error number; EFAULT when those ranges cannot be made visible).
int mount(const char *type, const char *dir, int flags, void *data);

// The kernel that getvfsbyname and mount reach: the stand-in in this process by default; a
// program that talks to the kernel host installs the host's calls instead (each returns 0 or a
// BSD error number; getvfsbyname fills *vfc). NULL puts the stand-in in this process back.
struct kernel_calls {
	int (*getvfsbyname)(const char *name, vfsconf *vfc);
	int (*mount)(const char *type, const char *dir, int flags, void *data);
};
void set_kernel(const kernel_calls *calls);

// ---------------------------------------------------------------------------------------------
// The platform's fixed paths ("/sbin/kextload", "/Library/Extensions/kelvra.kext") live under
// the stand-in's root folder: host_path gives root + path. The root defaults to the environment
// variable KELVRA_ROOT, else "" (the host's own root).
void set_root(const std::string &root);
std::string root();
std::string host_path(const char *platform_path);

// ---------------------------------------------------------------------------------------------
// Process and file calls: the host's, with errnum set to the BSD number on failure.
int fork();
// Runs the program at the platform path (mapped with host_path); argv is passed unchanged.
// Returns only on failure (-1).
int execv(const char *platform_path, char *const argv[]);
// wait4 with BSD status words (the Linux encoding is the same); rusage is not reported.
int wait4(int pid, int *status, int options);
[[noreturn]] void _exit(int status);
// Writes text to the standard error with one write(2), bypassing stdio (safe in a forked child).
void write_stderr(const char *text);
// realpath into resolved (PATH_MAX bytes); on failure resolved holds the resolved prefix and
// the component that failed.
char *realpath(const char *path, char *resolved);
// 0 with *is_dir set, or -1.
int stat_is_dir(const char *path, bool *is_dir);
// Page-aligned allocation (free with ::free).
void *valloc(size_t size);
constexpr int PATH_MAX = 1024;

} // namespace libc
