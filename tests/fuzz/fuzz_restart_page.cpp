// Fuzz target: $LogFile restart pages. An arbitrary page lies in a mapped 4096-byte page at one
// of the probe positions, in a journal of a size taken from the input; the header and restart
// area checks never read outside it, a page they accept is copied in the clear with its LSN
// (only pages that fit in the mapped page: the others would need the page cache), and the
// clean-shutdown test reads only the checked copy.
#include "fuzz_support.h"

#include "ntfs_inode.h"
#include "ntfs_logfile.h"
#include "ntfs_volume.h"

namespace {

ntfs_volume fuzz_vol;
ntfs_inode fuzz_ni;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fz::init_globals();
	fuzz_ni.vol = &fuzz_vol;
	lck_spin_init(&fuzz_ni.size_lock, ntfs_lock_grp, ntfs_lock_attr);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fz::Reader in(data, size);
	const u8 sel = in.u8();
	const s64 pos = (sel & 3) ? (s64)256 << (sel & 3) : 0; // 0, 512, 1024, 2048
	const s64 journal = (s64)in.u32() << (sel >> 4);
	std::vector<uint8_t> mapped(4096, 0);
	std::vector<uint8_t> page = in.rest();
	if (page.size() > mapped.size() - pos)
		page.resize(mapped.size() - pos);
	if (!page.empty())
		memcpy(mapped.data() + pos, page.data(), page.size());
	fuzz_ni.data_size = fuzz_ni.initialized_size = fuzz_ni.allocated_size = journal;
	fuzz_vol.state = 0;

	const RESTART_PAGE_HEADER *rp = (const RESTART_PAGE_HEADER *)(mapped.data() + pos);
	const bool header_ok = ntfs_restart_page_header_is_valid(&fuzz_ni, rp, pos);
	if (header_ok) {
		const u32 sps = le32_to_cpu(rp->system_page_size);
		FZ_CHECK(sps >= 512 && sps <= 65536 && !(sps & (sps - 1)));
		FZ_CHECK(pos + sps <= journal);
		const bool area_ok = ntfs_restart_area_is_valid(&fuzz_ni, rp);
		if (area_ok) {
			const u32 ra = le16_to_cpu(rp->restart_area_offset);
			FZ_CHECK(ra + sizeof(RESTART_AREA) <= sps);
		}
		// The probe loads only pages that carry a restart page's magic.
		if (pos + sps <= (s64)mapped.size() &&
		    (ntfs_is_rstr_record(rp->magic) || ntfs_is_chkd_record(rp->magic))) {
			RESTART_PAGE_HEADER *copy = nullptr;
			LSN lsn = -1;
			errno_t err = ntfs_restart_page_load(&fuzz_ni, rp, pos, &copy, &lsn);
			FZ_CHECK(err == 0 || err == EINVAL);
			FZ_CHECK(err || area_ok); // a copy only of a page whose area is valid
			if (!err) {
				FZ_CHECK(copy);
				FZ_CHECK(le32_to_cpu(copy->system_page_size) == sps);
				FZ_CHECK(ntfs_is_rstr_record(copy->magic) ||
					 ntfs_is_chkd_record(copy->magic));
				(void)ntfs_logfile_is_clean(&fuzz_ni, copy);
				OSFree(copy, sps, ntfs_malloc_tag);
			} else {
				FZ_CHECK(!copy);
			}
		}
	}
	fz::end_input();
	return 0;
}
