// Shared pieces of the fuzz targets: the extension's module-wide globals made once per process
// (as the module start makes them), a per-input check that nothing is left allocated on the
// extension's tag and that the captured log does not grow without bound, a reader that takes
// parameters from the front of the input, and the failure report that stops the fuzzer.
#pragma once

#include "kpi/kernel.h"
#include "ntfs_debug.h"
#include "ntfs_vfsops.h"
#include "sk/testctl.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fz {

// An invariant broke: say which and abort, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char *file, int line, const char *what)
{
	fprintf(stderr, "fuzz invariant broken at %s:%d: %s\n", file, line, what);
	abort();
}

#define FZ_CHECK(cond)                                                                        \
	do {                                                                                  \
		if (!(cond))                                                                  \
			::fz::fail(__FILE__, __LINE__, #cond);                                 \
	} while (0)

// The lock group, lock attributes, memory tag and error reporter, once for the process. Panics
// keep their default (abort): a panic on any input is a finding.
inline void init_globals()
{
	static bool done = false;
	if (done)
		return;
	done = true;
	ntfs_lock_grp_attr = lck_grp_attr_alloc_init();
	ntfs_lock_grp = lck_grp_alloc_init("com.tevrin.filesystems.ntfs.fuzz", ntfs_lock_grp_attr);
	ntfs_lock_attr = lck_attr_alloc_init();
	ntfs_malloc_tag = OSMalloc_Tagalloc("com.tevrin.filesystems.ntfs.fuzz", OSMT_DEFAULT);
	FZ_CHECK(ntfs_lock_grp_attr && ntfs_lock_grp && ntfs_lock_attr && ntfs_malloc_tag);
	ntfs_debug_init();
}

// At the end of every input: no allocation of the extension is left, and the log is emptied.
inline void end_input()
{
	FZ_CHECK(sk::tag_live_count(ntfs_malloc_tag) == 0);
	sk::log_clear();
}

// Takes little-endian numbers from the front of the input; past its end they read as zero.
struct Reader {
	const uint8_t *p;
	size_t n;
	Reader(const uint8_t *data, size_t size) : p(data), n(size) {}
	uint64_t take(unsigned bytes)
	{
		uint64_t v = 0;
		for (unsigned i = 0; i < bytes; i++) {
			uint64_t b = n ? *p : 0;
			if (n) {
				p++;
				n--;
			}
			v |= b << (8 * i);
		}
		return v;
	}
	uint8_t u8() { return (uint8_t)take(1); }
	uint16_t u16() { return (uint16_t)take(2); }
	uint32_t u32() { return (uint32_t)take(4); }
	uint64_t u64() { return take(8); }
	// The next len bytes (fewer at the end of the input).
	std::vector<uint8_t> bytes(size_t len)
	{
		if (len > n)
			len = n;
		std::vector<uint8_t> v(p, p + len);
		p += len;
		n -= len;
		return v;
	}
	std::vector<uint8_t> rest() { return bytes(n); }
};

} // namespace fz
