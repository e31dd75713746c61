// NTFS names: UTF-16 little-endian code units counted in units (at most 255, never
// NUL-terminated on disk). Equality and collation through a volume's upcase table, the
// conversions between the kernel's decomposed UTF-8 and the precomposed names stored on disk,
// and the generator of the default upcase table that volumes share.
#pragma once

#include "kpi/kernel.h"
#include "ntfs_types.h"

struct ntfs_volume;

// Entries of the default upcase table (its size in bytes, NTFS_DEFAULT_UPCASE_SIZE, is with
// the shared table in ntfs_vfsops.h).
constexpr u32 NTFS_DEFAULT_UPCASE_LEN = 65536;

// One flag byte per character code 0 to 63; NTFS_CHAR_WILDCARD marks the characters that a
// stored name cannot hold and that act as wildcards: '"', '*', '<', '>' and '?'.
extern const u8 ntfs_legal_ansi_char_array[0x40];
constexpr u8 NTFS_CHAR_WILDCARD = 0x08;

// Whether the names are equal: exactly when case_sensitive, through the upcase table (of
// upcase_len entries; units at or beyond it are their own upper case) otherwise. Names of
// different lengths are never equal.
bool ntfs_are_names_equal(const ntfschar *s1, size_t s1_len, const ntfschar *s2, size_t s2_len,
			  const bool case_sensitive, const ntfschar *upcase, const u32 upcase_len);

// -1, 0 or 1: at most n units compared as unsigned values; stops early at a 0 unit of s1 that
// s2 shares.
int ntfs_ucsncmp(const ntfschar *s1, const ntfschar *s2, size_t n);
// The same after upcasing both sides.
int ntfs_ucsncasecmp(const ntfschar *s1, const ntfschar *s2, size_t n, const ntfschar *upcase,
		     const u32 upcase_len);

// The order of name1 against name2 for indexes and attribute records: -1, 0 or 1, or err_val
// when name1 holds a wildcard character (name2, the stored key, is never examined for them).
// Callers collate ignoring case first and, only on 0, again case-sensitively.
int ntfs_collate_names(const ntfschar *name1, const u32 name1_len, const ntfschar *name2,
		       const u32 name2_len, const int err_val, const bool case_sensitive,
		       const ntfschar *upcase, const u32 upcase_len);

// Upcases the name in place.
void ntfs_upcase_name(ntfschar *name, u32 name_len, const ntfschar *upcase, const u32 upcase_len);

// Converts the decomposed UTF-8 name of ins_size bytes (not NUL-terminated necessarily) to
// precomposed NTFS units, with the Services for Macintosh mapping of the characters that NTFS
// cannot store. With *outs NULL a buffer of 255 units (510 bytes) is allocated and handed back
// in *outs and *outs_size, to be freed with that size; otherwise the conversion goes into the
// caller's buffer of *outs_size bytes. Returns the number of units, or a negated error number
// (the name reported; nothing left allocated and the caller's pointers unchanged on failure).
int utf8_to_ntfs(const ntfs_volume *vol, const u8 *ins, const size_t ins_size, ntfschar **outs,
		 size_t *outs_size);

// Converts the name of ins_size bytes (2 x units) to a NUL-terminated decomposed UTF-8 string.
// With *outs NULL a buffer of exactly the length + 1 bytes is allocated and handed back in
// *outs and *outs_size; otherwise the caller's buffer of *outs_size bytes is used. Returns the
// length without the NUL, or a negated error number (reported; nothing left allocated).
int ntfs_to_utf8(const ntfs_volume *vol, const ntfschar *ins, const size_t ins_size, u8 **outs,
		 size_t *outs_size);

// Fills the table of uc_len bytes with the default upcase table (the mount passes 131072 bytes,
// NTFS_DEFAULT_UPCASE_LEN entries). Entries past the table's end are never written.
void ntfs_upcase_table_generate(ntfschar *uc, int uc_len);
