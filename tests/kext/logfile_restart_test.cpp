// $LogFile restart pages on crafted bytes: the header and restart area checks with their
// messages, the log client lists, the fixed-up copy and its LSN (torn sectors, chkdsk pages),
// and the clean-shutdown test.
#include <gtest/gtest.h>

#include "sk/testctl.h"

#include "support/kext_globals.h"
#include "ntfs_inode.h"
#include "ntfs_logfile.h"
#include "ntfs_mst.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// The fields of a restart page this test lays out, in CPU order.
struct PageSpec {
	u32 magic = MAGIC_RSTR;
	u16 usa_ofs = 30;
	int usa_count = -1; // -1: system_page_size / 512 + 1
	s64 chkdsk_lsn = 0;
	u32 system_page_size = 4096;
	u32 log_page_size = 4096;
	u16 ra_ofs = 48;
	s16 major = 1, minor = 1;
	s64 current_lsn = 0x1234;
	u16 log_clients = 1;
	u16 free_list = LOGFILE_NO_CLIENT;
	u16 in_use_list = 0;
	u16 flags = 0;
	int seq_number_bits = -1; // -1: consistent with file_size
	int ra_len = -1;          // -1: client_array_offset + 160 * log_clients
	u16 ca_ofs = 48;
	s64 file_size = 0x3FF000;
	u16 lrh_len = 0x30;
	u16 lpd_ofs = 0x40;
	// Client records: prev and next of each (none given: one record linked to nothing).
	std::vector<std::pair<u16, u16>> clients;
};

void put16(std::vector<u8> &b, size_t at, u16 v) { memcpy(&b[at], &v, 2); }
void put32(std::vector<u8> &b, size_t at, u32 v) { memcpy(&b[at], &v, 4); }
void put64(std::vector<u8> &b, size_t at, u64 v) { memcpy(&b[at], &v, 8); }

// A restart page as it lies on disk (fixups applied for writing) in a buffer of at least 4096
// bytes, as the mapped page the checks read.
std::vector<u8> make_page(const PageSpec &s)
{
	std::vector<u8> b(s.system_page_size > 4096 ? s.system_page_size : 4096, 0);
	const u16 usa_count = s.usa_count < 0 ? (u16)(s.system_page_size / 512 + 1) : (u16)s.usa_count;
	put32(b, 0, s.magic);
	put16(b, 4, s.usa_ofs);
	put16(b, 6, usa_count);
	put64(b, 8, (u64)s.chkdsk_lsn);
	put32(b, 16, s.system_page_size);
	put32(b, 20, s.log_page_size);
	put16(b, 24, s.ra_ofs);
	put16(b, 26, (u16)s.minor);
	put16(b, 28, (u16)s.major);
	const size_t ra = s.ra_ofs;
	if (ra + 40 <= b.size()) {
		u32 bits = 0;
		for (u64 fs = (u64)s.file_size; fs; fs >>= 1)
			bits++;
		put64(b, ra, (u64)s.current_lsn);
		put16(b, ra + 8, s.log_clients);
		put16(b, ra + 10, s.free_list);
		put16(b, ra + 12, s.in_use_list);
		put16(b, ra + 14, s.flags);
		put32(b, ra + 16, s.seq_number_bits < 0 ? 67 - bits : (u32)s.seq_number_bits);
		put16(b, ra + 20, (u16)(s.ra_len < 0 ? s.ca_ofs + 160 * s.log_clients : s.ra_len));
		put16(b, ra + 22, s.ca_ofs);
		put64(b, ra + 24, (u64)s.file_size);
		put16(b, ra + 36, s.lrh_len);
		put16(b, ra + 38, s.lpd_ofs);
		std::vector<std::pair<u16, u16>> clients = s.clients;
		if (clients.empty())
			clients.push_back({LOGFILE_NO_CLIENT, LOGFILE_NO_CLIENT});
		for (size_t i = 0; i < clients.size(); i++) {
			const size_t at = ra + s.ca_ofs + 160 * i;
			if (at + 20 <= b.size()) {
				put16(b, at + 16, clients[i].first);
				put16(b, at + 18, clients[i].second);
			}
		}
	}
	if (usa_count && s.usa_ofs >= 30 && s.system_page_size >= 512 && s.system_page_size <= b.size() &&
	    s.usa_ofs + 2u * usa_count <= 510 && usa_count == s.system_page_size / 512 + 1) {
		EXPECT_EQ(0, ntfs_mst_fixup_pre_write((NTFS_RECORD *)b.data(), s.system_page_size));
	}
	return b;
}

class RestartPage : public ::testing::Test {
protected:
	void SetUp() override
	{
		sk::log_clear();
		ni_.vol = &vol_;
		lck_spin_init(&ni_.size_lock, ntfs_lock_grp, ntfs_lock_attr);
		ni_.data_size = ni_.initialized_size = ni_.allocated_size = 4 << 20;
	}
	void TearDown() override { lck_spin_destroy(&ni_.size_lock, ntfs_lock_grp); }

	// Loads the page at pos; on success checks and frees the copy and gives its LSN.
	errno_t load(const std::vector<u8> &page, s64 pos = 0, LSN *lsn = nullptr,
		     std::vector<u8> *copy = nullptr)
	{
		RESTART_PAGE_HEADER *rp = nullptr;
		errno_t err = ntfs_restart_page_load(&ni_, (const RESTART_PAGE_HEADER *)page.data(),
						     pos, &rp, lsn);
		if (!err) {
			EXPECT_NE(nullptr, rp);
			const u32 sps = le32_to_cpu(rp->system_page_size);
			if (copy)
				copy->assign((u8 *)rp, (u8 *)rp + sps);
			OSFree(rp, sps, ntfs_malloc_tag);
		}
		return err;
	}

	kt::KextGlobals globals_{"com.tevrin.filesystems.ntfs.logfile"};
	ntfs_volume vol_{};
	ntfs_inode ni_{};
};

TEST_F(RestartPage, AValidPageIsCopiedInTheClearWithItsCurrentLsn)
{
	PageSpec s;
	std::vector<u8> page = make_page(s), copy;
	LSN lsn = 0;
	ASSERT_EQ(0, load(page, 0, &lsn, &copy));
	EXPECT_EQ(0x1234, lsn);
	ASSERT_EQ(4096u, copy.size());
	// The sector ends hold the data again, not the update sequence number.
	EXPECT_EQ(0, copy[510]);
	EXPECT_EQ(0, copy[511]);
	EXPECT_EQ(0, memcmp(copy.data(), page.data(), 30));
	EXPECT_TRUE(kt::take_ntfs_log().empty());
	// The copy may also be dropped at once, with only the LSN asked for.
	lsn = 0;
	EXPECT_EQ(0, ntfs_restart_page_load(&ni_, (const RESTART_PAGE_HEADER *)page.data(), 0,
					    nullptr, &lsn));
	EXPECT_EQ(0x1234, lsn);
	// The second page, at system_page_size, is a valid place too.
	EXPECT_EQ(0, load(page, 4096));
}

// Each damage of the header or the restart area is refused with its message, and the probe may
// go on (EINVAL).
TEST_F(RestartPage, DamagedHeadersAndAreasAreRefusedWithTheirMessages)
{
	struct Case {
		const char *what;
		std::function<void(PageSpec &)> change;
		s64 pos;
		const char *message;
	};
	const Case cases[] = {
		{"version 2.0", [](PageSpec &s) { s.major = 2; s.minor = 0; }, 0,
		 "$LogFile version 2.0 is not supported.  (This driver supports version 1.1 only.)"},
		{"version 1.2", [](PageSpec &s) { s.minor = 2; }, 0, "$LogFile version 1.2 is not"},
		{"page size not a power of two", [](PageSpec &s) { s.system_page_size = 3072; }, 0,
		 "$LogFile uses unsupported page size."},
		{"page size below 512", [](PageSpec &s) { s.system_page_size = 256; }, 0,
		 "$LogFile uses unsupported page size."},
		{"page size above 64 KiB", [](PageSpec &s) { s.system_page_size = 131072; }, 0,
		 "$LogFile uses unsupported page size."},
		{"log page size above 64 KiB", [](PageSpec &s) { s.log_page_size = 131072; }, 0,
		 "$LogFile uses unsupported page size."},
		{"log page size not a power of two", [](PageSpec &s) { s.log_page_size = 5000; }, 0,
		 "$LogFile uses unsupported page size."},
		{"log page size 0", [](PageSpec &s) { s.log_page_size = 0; }, 0,
		 "$LogFile uses unsupported page size."},
		{"at 8192 with pages of 4096", [](PageSpec &) {}, 8192,
		 "Found restart area in incorrect position in $LogFile."},
		{"at 512 with pages of 4096", [](PageSpec &) {}, 512,
		 "Found restart area in incorrect position in $LogFile."},
		{"update sequence count", [](PageSpec &s) { s.usa_count = 4; }, 0,
		 "$LogFile restart page specifies inconsistent update sequence array count."},
		{"update sequence offset inside the header", [](PageSpec &s) { s.usa_ofs = 24; }, 0,
		 "$LogFile restart page specifies inconsistent update sequence array offset."},
		{"update sequence array past the first sector",
		 [](PageSpec &s) { s.usa_ofs = 496; s.ra_ofs = 48; }, 0,
		 "$LogFile restart page specifies inconsistent update sequence array offset."},
		{"restart area offset not a multiple of 8", [](PageSpec &s) { s.ra_ofs = 52; }, 0,
		 "$LogFile restart page specifies inconsistent restart area offset."},
		{"restart area over the update sequence array", [](PageSpec &s) { s.ra_ofs = 40; }, 0,
		 "$LogFile restart page specifies inconsistent restart area offset."},
		{"chkdsk LSN in an RSTR page", [](PageSpec &s) { s.chkdsk_lsn = 7; }, 0,
		 "$LogFile restart page is not modified by chkdsk but a chkdsk LSN is specified."},
		{"restart area past the first sector", [](PageSpec &s) { s.ra_ofs = 488; }, 0,
		 "$LogFile restart area specifies inconsistent file offset."},
		{"restart area past a page of 512",
		 [](PageSpec &s) { s.system_page_size = 512; s.usa_ofs = 30; s.ra_ofs = 480; }, 0,
		 "$LogFile restart area specifies inconsistent file offset."},
		{"client array offset not a multiple of 8", [](PageSpec &s) { s.ca_ofs = 44; }, 0,
		 "$LogFile restart area specifies inconsistent client array offset."},
		{"client array past the first sector", [](PageSpec &s) { s.ca_ofs = 480; }, 0,
		 "$LogFile restart area specifies inconsistent client array offset."},
		{"client array past the page", [](PageSpec &s) { s.log_clients = 30; }, 0,
		 "$LogFile restart area is out of bounds of the system page size"},
		{"restart area length short of the clients", [](PageSpec &s) { s.ra_len = 100; }, 0,
		 "$LogFile restart area is out of bounds of the system page size"},
		{"restart area length past the page", [](PageSpec &s) { s.ra_len = 4090; }, 0,
		 "$LogFile restart area is out of bounds of the system page size"},
		{"in-use list past the clients", [](PageSpec &s) { s.in_use_list = 1; }, 0,
		 "$LogFile restart area specifies overflowing client free and/or in use lists."},
		{"free list past the clients", [](PageSpec &s) { s.free_list = 3; }, 0,
		 "$LogFile restart area specifies overflowing client free and/or in use lists."},
		{"sequence number bits", [](PageSpec &s) { s.seq_number_bits = 44; }, 0,
		 "$LogFile restart area specifies inconsistent sequence number bits."},
		{"log record header length", [](PageSpec &s) { s.lrh_len = 0x31; }, 0,
		 "$LogFile restart area specifies inconsistent log record header length."},
		{"log page data offset", [](PageSpec &s) { s.lpd_ofs = 0x44; }, 0,
		 "$LogFile restart area specifies inconsistent log page data offset."},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		PageSpec s;
		c.change(s);
		std::vector<u8> page = make_page(s);
		sk::log_clear();
		EXPECT_EQ(EINVAL, load(page, c.pos));
		EXPECT_TRUE(sk::log_contains(c.message)) << sk::log_lines().size();
	}
}

// The page and a log page must lie inside $LogFile: with a journal of 64 KiB a page of 64 KiB
// at 0 fits, one at 64 KiB (the second page's place) does not; a log page of 64 KiB in a
// journal of 32 KiB does not.
TEST_F(RestartPage, PagesThatDoNotLieInsideTheJournalAreRefused)
{
	ni_.data_size = 65536;
	PageSpec big;
	big.system_page_size = 65536;
	big.ra_ofs = 288; // past the array of 129 entries
	std::vector<u8> page = make_page(big);
	RESTART_PAGE_HEADER *rp = (RESTART_PAGE_HEADER *)page.data();
	EXPECT_TRUE(ntfs_restart_page_header_is_valid(&ni_, rp, 0));
	sk::log_clear();
	EXPECT_FALSE(ntfs_restart_page_header_is_valid(&ni_, rp, 65536));
	EXPECT_TRUE(sk::log_contains("$LogFile uses unsupported page size."));

	ni_.data_size = 32768;
	PageSpec lp;
	lp.log_page_size = 65536;
	page = make_page(lp);
	sk::log_clear();
	EXPECT_FALSE(ntfs_restart_page_header_is_valid(&ni_, (RESTART_PAGE_HEADER *)page.data(), 0));
	EXPECT_TRUE(sk::log_contains("$LogFile uses unsupported page size."));
}

TEST_F(RestartPage, ClientListsThatLoopOrStartBadlyAreCorrupt)
{
	struct Case {
		const char *what;
		u16 log_clients, free_list, in_use_list;
		std::vector<std::pair<u16, u16>> clients;
		bool consistent;
	};
	const u16 N = LOGFILE_NO_CLIENT;
	const Case cases[] = {
		{"one client in use", 1, N, 0, {{N, N}}, true},
		{"one free, one in use", 2, 1, 0, {{N, N}, {N, N}}, true},
		{"a chain of two in use", 2, N, 0, {{N, 1}, {0, N}}, true},
		{"a loop", 2, N, 0, {{N, 1}, {0, 0}}, false},
		{"a self loop", 1, N, 0, {{N, 0}}, false},
		{"one record on both lists", 1, 0, 0, {{N, N}}, false},
		{"first record with a predecessor", 2, N, 1, {{N, N}, {0, N}}, false},
		{"a link past the array", 2, N, 0, {{N, 5}, {N, N}}, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		PageSpec s;
		s.log_clients = c.log_clients;
		s.free_list = c.free_list;
		s.in_use_list = c.in_use_list;
		s.clients = c.clients;
		std::vector<u8> page = make_page(s);
		sk::log_clear();
		EXPECT_EQ(c.consistent ? 0 : EINVAL, load(page));
		EXPECT_EQ(!c.consistent, sk::log_contains("$LogFile log client array is corrupt."));
	}
	// Without a client in use the lists are not walked.
	PageSpec s;
	s.in_use_list = N;
	s.free_list = 0;
	s.clients = {{0, 0}};
	EXPECT_EQ(0, load(make_page(s)));
}

// A torn sector after the restart data leaves a usable page that keeps its magic; one whose
// restart data reach past the first sector is refused.
TEST_F(RestartPage, TornSectorsAreAcceptedOnlyWhenTheRestartDataLieInTheFirstSector)
{
	PageSpec s;
	std::vector<u8> page = make_page(s), copy;
	page[3 * 512 + 510] ^= 0xFF;
	LSN lsn = 0;
	ASSERT_EQ(0, load(page, 0, &lsn, &copy));
	EXPECT_EQ(0x1234, lsn);
	const RESTART_PAGE_HEADER *rp = (const RESTART_PAGE_HEADER *)copy.data();
	EXPECT_TRUE(ntfs_is_rstr_record(rp->magic));
	EXPECT_TRUE(ntfs_logfile_is_clean(&ni_, rp) == false); // a client in use, no clean flag

	PageSpec wide;
	wide.log_clients = 3;
	wide.in_use_list = 0;
	wide.clients = {{LOGFILE_NO_CLIENT, LOGFILE_NO_CLIENT}, {0, 0}, {0, 0}};
	page = make_page(wide);
	ASSERT_EQ(0, load(page));
	page[3 * 512 + 511] ^= 0x01;
	sk::log_clear();
	EXPECT_EQ(EINVAL, load(page));
	EXPECT_TRUE(sk::log_contains("Multi sector transfer error detected in $LogFile restart page."));
}

TEST_F(RestartPage, ChkdskPagesWithoutAnArrayAreTakenAsTheyAreWithTheChkdskLsn)
{
	PageSpec s;
	s.magic = MAGIC_CHKD;
	s.usa_count = 0;
	s.chkdsk_lsn = 0x5555;
	std::vector<u8> page = make_page(s), copy;
	LSN lsn = 0;
	ASSERT_EQ(0, load(page, 0, &lsn, &copy));
	EXPECT_EQ(0x5555, lsn);
	EXPECT_EQ(0, memcmp(copy.data(), page.data(), 4096));
	// A chkdsk page with an array is fixed up like any other.
	s.usa_count = -1;
	page = make_page(s);
	ASSERT_EQ(0, load(page, 0, &lsn, &copy));
	EXPECT_EQ(0x5555, lsn);
	EXPECT_EQ(0, copy[510]);
}

TEST_F(RestartPage, CleanShutdownIsAFlagOrNoClientInUse)
{
	struct Case {
		u16 in_use_list, flags;
		bool clean;
	};
	const Case cases[] = {
		{0, 0, false},
		{0, RESTART_VOLUME_IS_CLEAN, true},
		{LOGFILE_NO_CLIENT, 0, true},
		{LOGFILE_NO_CLIENT, RESTART_VOLUME_IS_CLEAN, true},
	};
	for (const Case &c : cases) {
		PageSpec s;
		s.in_use_list = c.in_use_list;
		s.flags = c.flags;
		std::vector<u8> copy;
		ASSERT_EQ(0, load(make_page(s), 0, nullptr, &copy));
		EXPECT_EQ(c.clean, ntfs_logfile_is_clean(&ni_, (RESTART_PAGE_HEADER *)copy.data()))
			<< c.in_use_list << " " << c.flags;
	}
	// A buffer that is not a restart page is reported and not clean.
	std::vector<u8> junk(4096, 0);
	sk::log_clear();
	EXPECT_FALSE(ntfs_logfile_is_clean(&ni_, (RESTART_PAGE_HEADER *)junk.data()));
	EXPECT_TRUE(sk::log_contains("Restart page buffer is invalid."));
	// An empty journal is clean without a page.
	NVolSetLogFileEmpty(&vol_);
	EXPECT_TRUE(ntfs_logfile_is_clean(&ni_, nullptr));
}

TEST_F(RestartPage, SmallerAndLargerPagesInsideTheMappedPage)
{
	// Pages of 512, 1024 and 2048 bytes lie inside the mapped 4096-byte page at 0 and at
	// their own size.
	for (u32 sps : {512u, 1024u, 2048u}) {
		SCOPED_TRACE(sps);
		PageSpec s;
		s.system_page_size = sps;
		s.log_clients = 1;
		std::vector<u8> page = make_page(s), copy;
		ASSERT_EQ(0, load(page, 0, nullptr, &copy));
		EXPECT_EQ(sps, copy.size());
		// At pos sps the page starts sps bytes into the mapped page.
		std::vector<u8> mapped(4096, 0);
		memcpy(&mapped[sps], page.data(), sps);
		RESTART_PAGE_HEADER *rp = nullptr;
		ASSERT_EQ(0, ntfs_restart_page_load(&ni_,
						    (const RESTART_PAGE_HEADER *)&mapped[sps], sps,
						    &rp, nullptr));
		OSFree(rp, sps, ntfs_malloc_tag);
	}
}

} // namespace
