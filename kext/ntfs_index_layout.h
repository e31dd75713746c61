// On-disk records of NTFS indexes and directories: the collation rules, the index root, the
// index header, index blocks and index entries, and the $FILE_NAME value that keys directory
// indexes. Packed little-endian, with sizes and field offsets checked at compile time;
// constants are CPU-order values (see ntfs_layout.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ntfs_endian.h"
#include "ntfs_types.h"


// ---------------------------------------------------------------------------------------------
// Collation rules (the u32 stored in INDEX_ROOT)

constexpr u32 COLLATION_BINARY = 0x00;
constexpr u32 COLLATION_FILENAME = 0x01;
constexpr u32 COLLATION_UNICODE_STRING = 0x02;
constexpr u32 COLLATION_NTOFS_ULONG = 0x10;
constexpr u32 COLLATION_NTOFS_SID = 0x11;
constexpr u32 COLLATION_NTOFS_SECURITY_HASH = 0x12;
constexpr u32 COLLATION_NTOFS_ULONGS = 0x13;

// ---------------------------------------------------------------------------------------------
// $FILE_NAME

// Name spaces of FILENAME_ATTR.
constexpr u8 FILENAME_POSIX = 0;
constexpr u8 FILENAME_WIN32 = 1;
constexpr u8 FILENAME_DOS = 2;
constexpr u8 FILENAME_WIN32_AND_DOS = 3;

// The value of a $FILE_NAME attribute and the key of a $I30 index entry: 66 bytes of fixed
// part followed by the name.
struct NTFS_PACKED_NAMES FILENAME_ATTR {
	leMFT_REF parent_directory;  // directory that holds the name
	sle64 creation_time;         // NTFS times
	sle64 last_data_change_time;
	sle64 last_mft_change_time;
	sle64 last_access_time;
	sle64 allocated_size;        // compressed size for compressed or sparse data
	sle64 data_size;
	le32 file_attributes;        // FILE_ATTR_*, FILE_ATTR_I30_INDEX_PRESENT for directories
	le32 reserved;               // written as 0, never read
	u8 file_name_length;         // UTF-16 units, at most 255
	u8 filename_type;            // FILENAME_* name space
	ntfschar file_name[];        // not terminated
};
static_assert(sizeof(FILENAME_ATTR) == 66);
static_assert(offsetof(FILENAME_ATTR, parent_directory) == 0x00);
static_assert(offsetof(FILENAME_ATTR, creation_time) == 0x08);
static_assert(offsetof(FILENAME_ATTR, last_data_change_time) == 0x10);
static_assert(offsetof(FILENAME_ATTR, last_mft_change_time) == 0x18);
static_assert(offsetof(FILENAME_ATTR, last_access_time) == 0x20);
static_assert(offsetof(FILENAME_ATTR, allocated_size) == 0x28);
static_assert(offsetof(FILENAME_ATTR, data_size) == 0x30);
static_assert(offsetof(FILENAME_ATTR, file_attributes) == 0x38);
static_assert(offsetof(FILENAME_ATTR, reserved) == 0x3C);
static_assert(offsetof(FILENAME_ATTR, file_name_length) == 0x40);
static_assert(offsetof(FILENAME_ATTR, filename_type) == 0x41);
static_assert(offsetof(FILENAME_ATTR, file_name) == 0x42);

// The largest $FILE_NAME value: the fixed part and 255 units.
constexpr u32 NTFS_FILENAME_ATTR_MAX_SIZE = sizeof(FILENAME_ATTR) + 2 * NTFS_MAX_NAME_LEN;

// ---------------------------------------------------------------------------------------------
// Index nodes

// INDEX_HEADER flags.
constexpr u8 INDEX_NODE = 0x01; // the node has children (on the root: index blocks exist)
constexpr u8 LEAF_NODE = 0x00;

// Heads the entries of a root or block; offsets are relative to the header's first byte.
struct NTFS_PACKED INDEX_HEADER {
	le32 entries_offset; // first INDEX_ENTRY
	le32 index_length;   // bytes used, to the end of the END entry
	le32 allocated_size; // bytes available: index_length in the root, block size - 24 in a block
	u8 flags;            // INDEX_NODE
	u8 reserved[3];
};
static_assert(sizeof(INDEX_HEADER) == 16);
static_assert(offsetof(INDEX_HEADER, entries_offset) == 0);
static_assert(offsetof(INDEX_HEADER, index_length) == 4);
static_assert(offsetof(INDEX_HEADER, allocated_size) == 8);
static_assert(offsetof(INDEX_HEADER, flags) == 12);
static_assert(offsetof(INDEX_HEADER, reserved) == 13);

// The value of the resident $INDEX_ROOT attribute; the entries follow the header.
struct NTFS_PACKED INDEX_ROOT {
	le32 type;                   // indexed attribute type: AT_FILENAME for $I30, 0 for views
	le32 collation_rule;         // COLLATION_*
	le32 index_block_size;       // bytes per index block
	u8 clusters_per_index_block; // in clusters, or in sectors for blocks below a cluster
	u8 reserved[3];
	INDEX_HEADER index;
};
static_assert(sizeof(INDEX_ROOT) == 32);
static_assert(offsetof(INDEX_ROOT, type) == 0);
static_assert(offsetof(INDEX_ROOT, collation_rule) == 4);
static_assert(offsetof(INDEX_ROOT, index_block_size) == 8);
static_assert(offsetof(INDEX_ROOT, clusters_per_index_block) == 12);
static_assert(offsetof(INDEX_ROOT, reserved) == 13);
static_assert(offsetof(INDEX_ROOT, index) == 16);

// One index block ("INDX") of $INDEX_ALLOCATION, multi-sector protected; the update sequence
// array follows at usa_ofs (40), the entries at 24 + index.entries_offset.
struct NTFS_PACKED INDEX_BLOCK {
	le32 magic;           // "INDX"
	le16 usa_ofs;         // 40
	le16 usa_count;       // block size / 512 + 1
	leLSN lsn;            // 0 in blocks laid out here
	leVCN index_block_vcn; // must equal the VCN the block is read from
	INDEX_HEADER index;
};
typedef INDEX_BLOCK INDEX_ALLOCATION;
static_assert(sizeof(INDEX_BLOCK) == 40);
static_assert(offsetof(INDEX_BLOCK, magic) == 0);
static_assert(offsetof(INDEX_BLOCK, usa_ofs) == 4);
static_assert(offsetof(INDEX_BLOCK, usa_count) == 6);
static_assert(offsetof(INDEX_BLOCK, lsn) == 8);
static_assert(offsetof(INDEX_BLOCK, index_block_vcn) == 16);
static_assert(offsetof(INDEX_BLOCK, index) == 24);

// Where the update sequence array of index blocks starts.
constexpr u16 INDEX_BLOCK_USA_OFS = 40;

// INDEX_ENTRY flags.
constexpr u16 INDEX_ENTRY_NODE = 0x01; // the last 8 bytes hold the child node's VCN
constexpr u16 INDEX_ENTRY_END = 0x02;  // last entry of the node, no key

// One index entry: a 16-byte header, the key at 16 and, with INDEX_ENTRY_NODE, the child VCN
// in the last 8 bytes. Its length is a multiple of 8.
struct NTFS_PACKED INDEX_ENTRY {
	union NTFS_PACKED {
		leMFT_REF indexed_file;    // $I30: the file the name belongs to
		struct NTFS_PACKED {       // view indexes
			le16 data_offset;  // offset of the entry's data from the entry start
			le16 data_length;
			le32 reservedV;
		};
	};
	le16 length;     // bytes of the whole entry, child VCN included
	le16 key_length; // bytes of the key
	le16 flags;      // INDEX_ENTRY_*
	le16 reserved;
};
constexpr u32 INDEX_ENTRY_HEADER_SIZE = 16;
static_assert(sizeof(INDEX_ENTRY) == INDEX_ENTRY_HEADER_SIZE);
static_assert(offsetof(INDEX_ENTRY, indexed_file) == 0);
static_assert(offsetof(INDEX_ENTRY, data_offset) == 0);
static_assert(offsetof(INDEX_ENTRY, data_length) == 2);
static_assert(offsetof(INDEX_ENTRY, reservedV) == 4);
static_assert(offsetof(INDEX_ENTRY, length) == 8);
static_assert(offsetof(INDEX_ENTRY, key_length) == 10);
static_assert(offsetof(INDEX_ENTRY, flags) == 12);
static_assert(offsetof(INDEX_ENTRY, reserved) == 14);

// The key of an entry, at 16 bytes from its start.
inline void *ntfs_ie_key(INDEX_ENTRY *ie) { return (u8 *)ie + INDEX_ENTRY_HEADER_SIZE; }
inline const void *ntfs_ie_key(const INDEX_ENTRY *ie)
{
	return (const u8 *)ie + INDEX_ENTRY_HEADER_SIZE;
}
// The $FILE_NAME key of a $I30 entry.
inline FILENAME_ATTR *ntfs_ie_filename(INDEX_ENTRY *ie) { return (FILENAME_ATTR *)ntfs_ie_key(ie); }
inline const FILENAME_ATTR *ntfs_ie_filename(const INDEX_ENTRY *ie)
{
	return (const FILENAME_ATTR *)ntfs_ie_key(ie);
}
// The child VCN of an entry with INDEX_ENTRY_NODE, in its last 8 bytes (the caller has
// checked length against the node first).
inline VCN ntfs_ie_sub_node_vcn(const INDEX_ENTRY *ie)
{
	return (VCN)le64_to_cpup((const u8 *)ie + le16_to_cpu(ie->length) - sizeof(leVCN));
}
inline void ntfs_ie_set_sub_node_vcn(INDEX_ENTRY *ie, VCN vcn)
{
	cpu_to_le64p((u8 *)ie + le16_to_cpu(ie->length) - sizeof(leVCN), (u64)vcn);
}
