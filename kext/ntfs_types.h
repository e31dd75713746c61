// Small types shared by every module of the extension: UTF-16 name units, MFT references and
// their helpers, cluster numbers, and the shared static names (the unnamed attribute, $I30).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ntfs_endian.h"

// One little-endian UTF-16 code unit of an NTFS name. Names are counted in units (at most
// NTFS_MAX_NAME_LEN) and are not NUL-terminated on disk.
typedef le16 ntfschar;
constexpr unsigned NTFS_MAX_NAME_LEN = 255;

// Virtual and logical cluster numbers (CPU order) and their on-disk forms.
typedef s64 VCN;
typedef s64 LCN;
typedef sle64 leVCN;
typedef sle64 leLCN;
// Log sequence numbers of $LogFile.
typedef s64 LSN;
typedef sle64 leLSN;

// A reference to an MFT record: bits 0-47 the record number, bits 48-63 the sequence number
// that the record must carry (0: not checked). MFT_REF is the CPU-order value, leMFT_REF the
// on-disk one.
typedef u64 MFT_REF;
typedef le64 leMFT_REF;

constexpr u64 MFT_REF_MASK = 0x0000FFFFFFFFFFFFull;

constexpr u64 MREF(MFT_REF r) { return r & MFT_REF_MASK; }
constexpr u16 MSEQNO(MFT_REF r) { return (u16)(r >> 48); }
constexpr MFT_REF MK_MREF(u64 mft_no, u16 seq_no)
{
	return ((MFT_REF)seq_no << 48) | (mft_no & MFT_REF_MASK);
}
constexpr u64 MREF_LE(leMFT_REF r) { return MREF(le64_to_cpu(r)); }
constexpr u16 MSEQNO_LE(leMFT_REF r) { return MSEQNO(le64_to_cpu(r)); }
constexpr leMFT_REF MK_LE_MREF(u64 mft_no, u16 seq_no)
{
	return cpu_to_le64(MK_MREF(mft_no, seq_no));
}

static_assert(MREF(MK_MREF(0x123456789ABCull, 0xDEF0)) == 0x123456789ABCull);
static_assert(MSEQNO(MK_MREF(5, 7)) == 7);
static_assert(MK_MREF(5, 5) == 0x0005000000000005ull);

// Attribute type values (CPU order; the constants are in ntfs_layout.h).
typedef u32 ATTR_TYPE;

// The unnamed attribute: an empty name recognised by its address. Passing AT_UNNAMED asks for
// the unnamed attribute only; passing NULL accepts any name.
inline ntfschar AT_UNNAMED[1] = {0};

// "$I30", the name of directory indexes; inodes keep it by address, never copied.
inline ntfschar I30[5] = {cpu_to_le16('$'), cpu_to_le16('I'), cpu_to_le16('3'), cpu_to_le16('0'), 0};
constexpr u32 I30_LEN = 4;
