// Error and warning reporting: one shared, statically allocated message buffer under a spin
// lock, so reports never allocate (they must work when memory is exhausted) and concurrent
// reports come out as whole lines one after the other.
#include "ntfs_debug.h"

#include "ntfs_vfsops.h"

// The message text of the report being printed; meaningful only under ntfs_err_buf_lock.
static char ntfs_err_buf[1024];
// The innermost lock of the system: nothing else is taken while it is held.
static lck_spin_t ntfs_err_buf_lock;

void ntfs_debug_init(void)
{
	lck_spin_init(&ntfs_err_buf_lock, ntfs_lock_grp, ntfs_lock_attr);
}

void ntfs_debug_deinit(void)
{
	lck_spin_destroy(&ntfs_err_buf_lock, ntfs_lock_grp);
}

// The one algorithm behind both reporters; kind is "error" or "warning".
static void ntfs_report(const char *kind, const char *function, mount_t mp, const char *fmt,
		va_list args) NTFS_PRINTFLIKE(4, 0);

static void ntfs_report(const char *kind, const char *function, mount_t mp, const char *fmt,
		va_list args)
{
	// A NULL or empty name prints as "", so the line shows "(): ".
	if (!function)
		function = "";
	lck_spin_lock(&ntfs_err_buf_lock);
	// A longer message is cut at sizeof(ntfs_err_buf) - 1 characters without notice.
	vsnprintf(ntfs_err_buf, sizeof(ntfs_err_buf), fmt, args);
	if (mp)
		printf("NTFS-fs %s (device %s, pid %d): %s(): %s\n", kind,
				vfs_statfs(mp)->f_mntfromname, proc_selfpid(), function,
				ntfs_err_buf);
	else
		printf("NTFS-fs %s (pid %d): %s(): %s\n", kind, proc_selfpid(), function,
				ntfs_err_buf);
	lck_spin_unlock(&ntfs_err_buf_lock);
}

void __ntfs_error(const char *function, mount_t mp, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	ntfs_report("error", function, mp, fmt, args);
	va_end(args);
}

void __ntfs_warning(const char *function, mount_t mp, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	ntfs_report("warning", function, mp, fmt, args);
	va_end(args);
}
