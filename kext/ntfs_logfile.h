// $LogFile: the layout of its restart pages (header, restart area, log client records) and the
// routines that check at mount that the journal is consistent and was shut down cleanly, and
// that empty it on a read-write mount by filling its whole value with 0xff bytes. The journal
// is never replayed and no log record is ever written.
#pragma once

#include "kpi/kernel.h"
#include "ntfs_layout.h"
#include "ntfs_types.h"

struct ntfs_inode;

// The header of a restart page; multi-sector protected with system_page_size as record size.
struct NTFS_PACKED RESTART_PAGE_HEADER {
	le32 magic;             // MAGIC_RSTR, or MAGIC_CHKD once chkdsk changed the page
	le16 usa_ofs;           // offset of the update sequence array
	le16 usa_count;         // entries of the array, the usn included
	leLSN chkdsk_lsn;       // LSN of the chkdsk run; 0 in an "RSTR" page
	le32 system_page_size;  // size of the restart page and of its protected unit
	le32 log_page_size;     // size of a log record page
	le16 restart_area_offset;
	sle16 minor_ver;
	sle16 major_ver;
};
static_assert(sizeof(RESTART_PAGE_HEADER) == 30);
static_assert(offsetof(RESTART_PAGE_HEADER, system_page_size) == 16);
static_assert(offsetof(RESTART_PAGE_HEADER, restart_area_offset) == 24);
static_assert(offsetof(RESTART_PAGE_HEADER, major_ver) == 28);

// No client: the end of a client list.
constexpr u16 LOGFILE_NO_CLIENT = 0xFFFF;
// The restart area flag of a volume shut down cleanly.
constexpr u16 RESTART_VOLUME_IS_CLEAN = 0x0002;

// The restart area, at restart_area_offset in the page.
struct NTFS_PACKED RESTART_AREA {
	leLSN current_lsn;        // orders two restart pages
	le16 log_clients;         // records of the client array
	le16 client_free_list;    // first free client record, or LOGFILE_NO_CLIENT
	le16 client_in_use_list;  // first client record in use, or LOGFILE_NO_CLIENT
	le16 flags;               // RESTART_VOLUME_IS_CLEAN
	le32 seq_number_bits;     // bits of an LSN holding the sequence number
	le16 restart_area_length; // the area with its client array
	le16 client_array_offset; // from the start of the area
	sle64 file_size;          // usable size of the journal in bytes
	le32 last_lsn_data_length; // not read
	le16 log_record_header_length;
	le16 log_page_data_offset;
};
static_assert(sizeof(RESTART_AREA) == 40);
static_assert(offsetof(RESTART_AREA, file_size) == 24);
static_assert(offsetof(RESTART_AREA, log_record_header_length) == 36);

// A log client record of the client array; only the list links are read.
struct NTFS_PACKED LOG_CLIENT_RECORD {
	u8 lsns[16];      // not interpreted
	le16 prev_client; // links of the free and in-use lists
	le16 next_client;
	u8 rest[140];     // not interpreted
};
static_assert(sizeof(LOG_CLIENT_RECORD) == 160);
static_assert(offsetof(LOG_CLIENT_RECORD, next_client) == 18);

// The log page size the scan assumes, and the bounds on the sizes a restart page may give.
constexpr u32 NTFS_LOG_PAGE_SIZE = 4096;
constexpr u32 NTFS_LOGFILE_MAX_PAGE_SIZE = 65536;
// The size above which $LogFile is read as if it were this long.
constexpr s64 NTFS_LOGFILE_MAX_SIZE = 0x100000000ll;

// Checks $LogFile (ni, its base inode). 0 with *rp (when rp is given) the newest valid restart
// page as a private copy of system_page_size bytes with the fixups applied, or NULL when the
// journal is empty (every probed position held 0xFFFFFFFF; NVolLogFileEmpty is then set).
// Returns 0 at once, with *rp NULL, when NVolLogFileEmpty is already set. Otherwise EINVAL (too
// small, or not empty but without a valid restart page), EIO or ENOMEM, with the message
// reported. The caller frees the copy with the size held in its own system_page_size. Takes the
// inode's lock shared; the caller holds no lock of it.
errno_t ntfs_logfile_check(ntfs_inode *ni, RESTART_PAGE_HEADER **rp);

// True when the restart page header at rp, mapped at byte pos of $LogFile, is usable: page
// sizes powers of two from 512 to 64 KiB lying inside $LogFile, pos 0 or system_page_size,
// version 1.1, a consistent update sequence array and restart area offset, no chkdsk LSN in an
// "RSTR" page. rp covers at least the first 512 bytes of the page. Reports what is wrong.
bool ntfs_restart_page_header_is_valid(ntfs_inode *ni, const RESTART_PAGE_HEADER *rp, s64 pos);
// True when the restart area of the page rp, whose header is valid, is consistent within the
// first 510 bytes of the page and within system_page_size. Reports what is wrong.
bool ntfs_restart_area_is_valid(ntfs_inode *ni, const RESTART_PAGE_HEADER *rp);
// True when the free and in-use client lists of the fixed-up copy rp are well formed: indices
// below log_clients, first prev_client LOGFILE_NO_CLIENT, at most log_clients steps in all.
// Reports "$LogFile log client array is corrupt." otherwise.
bool ntfs_log_client_array_is_consistent(ntfs_inode *ni, const RESTART_PAGE_HEADER *rp);

// Checks the restart page found at byte pos of $LogFile, whose first bytes rp points to in the
// mapped 4096-byte page holding pos, and copies it (following pages are mapped one at a time,
// under the caller's shared inode lock). 0 with *wrp the fixed-up copy (freed when wrp is NULL)
// and *lsn its LSN (current_lsn for "RSTR", chkdsk_lsn for "CHKD"; lsn may be NULL); EINVAL
// when the page is not valid (the probe goes on); ENOMEM or EIO. Nothing is held on failure.
errno_t ntfs_restart_page_load(ntfs_inode *ni, const RESTART_PAGE_HEADER *rp, s64 pos,
			       RESTART_PAGE_HEADER **wrp, LSN *lsn);

// True when the volume was shut down cleanly: the journal is empty (NVolLogFileEmpty), or the
// checked page rp has no client in use or has RESTART_VOLUME_IS_CLEAN. rp is what
// ntfs_logfile_check returned; NULL only for an empty journal.
bool ntfs_logfile_is_clean(ntfs_inode *ni, const RESTART_PAGE_HEADER *rp);

// Empties the journal: fills the whole value of $LogFile with 0xff bytes and sets
// NVolLogFileEmpty. Nothing when that bit is already set. 0 or the error, reported.
errno_t ntfs_logfile_empty(ntfs_inode *ni);
