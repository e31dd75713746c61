// Error and warning reporting of the extension: every module reports failures, damage on the
// volume and unusual conditions through __ntfs_error and __ntfs_warning, each call making one
// kernel log line with the device, the pid and the reporting function's name. The shared message
// buffer is guarded by a spin lock, the innermost lock of the system.
#pragma once

#include "kpi/kernel.h"

// Format checking of the reporters; spelled __printf__ because printf is a macro in the extension.
#define NTFS_PRINTFLIKE(fmt, va) __attribute__((__format__(__printf__, fmt, va)))

// Creates the message buffer's spin lock in ntfs_lock_grp; called once by the module start after
// the lock group and attributes exist and before anything can report.
void ntfs_debug_init(void);
// Destroys that spin lock; called by the module stop and by a failed start.
void ntfs_debug_deinit(void);

// Prints "NTFS-fs error (device <mounted-from>, pid <pid>): <function>(): <message>\n", or
// without "device ..., " when mp is NULL. function may be NULL or empty (printed as ""); fmt has
// no trailing newline. The message is cut at 1023 characters. Never allocates, never fails.
void __ntfs_error(const char *function, mount_t mp, const char *fmt, ...) NTFS_PRINTFLIKE(3, 4);
// Same, with "warning" in place of "error".
void __ntfs_warning(const char *function, mount_t mp, const char *fmt, ...) NTFS_PRINTFLIKE(3, 4);

// The convenience forms pass the caller's own function name.
#define ntfs_error(mp, fmt, ...) __ntfs_error(__FUNCTION__, mp, fmt, ##__VA_ARGS__)
#define ntfs_warning(mp, fmt, ...) __ntfs_warning(__FUNCTION__, mp, fmt, ##__VA_ARGS__)
// Debug messages cost nothing in this build.
#define ntfs_debug(fmt, ...) do { } while (0)
