// The NTFS on-disk format: every record the extension reads or writes, as packed little-endian
// structures whose size and field offsets are checked at compile time, and the constants that
// go with them. Constants are CPU-order values: compare and store them through the endian
// converters, e.g. le32_to_cpu(a->type) == AT_DATA, m->flags |= cpu_to_le16(MFT_RECORD_IN_USE).
// Index records (INDEX_ROOT, INDEX_BLOCK, INDEX_ENTRY, FILENAME_ATTR) are in ntfs_index_layout.h,
// which this header includes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ntfs_endian.h"
#include "ntfs_types.h"


// The unit of multi-sector transfer protection, whatever the device's sector size.
constexpr u32 NTFS_BLOCK_SIZE = 512;
constexpr u32 NTFS_BLOCK_SIZE_SHIFT = 9;

// ---------------------------------------------------------------------------------------------
// Multi-sector protected records

// Record magics: the first four bytes of a protected record, read as a little-endian u32.
constexpr u32 MAGIC_FILE = 0x454C4946; // "FILE": MFT record
constexpr u32 MAGIC_INDX = 0x58444E49; // "INDX": index block
constexpr u32 MAGIC_BAAD = 0x44414142; // "BAAD": found torn by the post-read check
constexpr u32 MAGIC_HOLE = 0x454C4F48; // "HOLE": must not be written
constexpr u32 MAGIC_RSTR = 0x52545352; // "RSTR": $LogFile restart page
constexpr u32 MAGIC_RCRD = 0x44524352; // "RCRD": $LogFile record page
constexpr u32 MAGIC_CHKD = 0x444B4843; // "CHKD": restart page modified by chkdsk

// The header that starts every protected record.
struct NTFS_PACKED NTFS_RECORD {
	le32 magic;     // record kind, MAGIC_*
	le16 usa_ofs;   // byte offset of the update sequence array; even
	le16 usa_count; // entries in the array, the update sequence number included
};
static_assert(sizeof(NTFS_RECORD) == 8);
static_assert(offsetof(NTFS_RECORD, magic) == 0);
static_assert(offsetof(NTFS_RECORD, usa_ofs) == 4);
static_assert(offsetof(NTFS_RECORD, usa_count) == 6);

// Magic tests: a plain comparison of the stored value with the expected magic.
constexpr bool __ntfs_is_magic(le32 x, u32 m) { return le32_to_cpu(x) == m; }
inline bool __ntfs_is_magicp(const le32 *p, u32 m) { return le32_to_cpup(p) == m; }
constexpr bool ntfs_is_file_record(le32 x) { return __ntfs_is_magic(x, MAGIC_FILE); }
constexpr bool ntfs_is_indx_record(le32 x) { return __ntfs_is_magic(x, MAGIC_INDX); }
constexpr bool ntfs_is_baad_record(le32 x) { return __ntfs_is_magic(x, MAGIC_BAAD); }
constexpr bool ntfs_is_hole_record(le32 x) { return __ntfs_is_magic(x, MAGIC_HOLE); }
constexpr bool ntfs_is_rstr_record(le32 x) { return __ntfs_is_magic(x, MAGIC_RSTR); }
constexpr bool ntfs_is_rcrd_record(le32 x) { return __ntfs_is_magic(x, MAGIC_RCRD); }
constexpr bool ntfs_is_chkd_record(le32 x) { return __ntfs_is_magic(x, MAGIC_CHKD); }

// ---------------------------------------------------------------------------------------------
// MFT records

// Record numbers of the system files.
constexpr u64 SYSFILE_MFT = 0;      // $MFT
constexpr u64 SYSFILE_MFTMIRR = 1;  // $MFTMirr
constexpr u64 SYSFILE_LOGFILE = 2;  // $LogFile
constexpr u64 SYSFILE_VOLUME = 3;   // $Volume
constexpr u64 SYSFILE_ATTRDEF = 4;  // $AttrDef
constexpr u64 SYSFILE_ROOT = 5;     // root directory
constexpr u64 SYSFILE_BITMAP = 6;   // $Bitmap
constexpr u64 SYSFILE_BOOT = 7;     // $Boot
constexpr u64 SYSFILE_BADCLUS = 8;  // $BadClus
constexpr u64 SYSFILE_SECURE = 9;   // $Secure
constexpr u64 SYSFILE_UPCASE = 10;  // $UpCase
constexpr u64 SYSFILE_EXTEND = 11;  // $Extend
// Records 12 to 15 are reserved; 16 is the first record that look-up, listing and vget show.
constexpr u64 SYSFILE_RESERVED_COUNT = 16;
// The lowest record number the record allocator hands out.
constexpr u64 MFT_FIRST_ALLOC_RECORD = 24;

// MFT_RECORD flags.
constexpr u16 MFT_RECORD_IN_USE = 0x0001;
constexpr u16 MFT_RECORD_IS_DIRECTORY = 0x0002;
constexpr u16 MFT_RECORD_IS_4 = 0x0004;          // set by Windows on some $Extend records
constexpr u16 MFT_RECORD_IS_VIEW_INDEX = 0x0008; // set by Windows on view-index records

// The header of one MFT record. The update sequence array follows at usa_ofs (48 in records
// laid out here), then the attribute records from attrs_offset, ended by AT_END.
struct NTFS_PACKED MFT_RECORD {
	le32 magic;              // "FILE"
	le16 usa_ofs;
	le16 usa_count;          // record size / 512 + 1
	leLSN lsn;               // $LogFile sequence number of the last logged change
	le16 sequence_number;    // reuse count of the record
	le16 link_count;         // hard links of a base record; 0 in extent records
	le16 attrs_offset;       // offset of the first attribute record, a multiple of 8
	le16 flags;              // MFT_RECORD_*
	le32 bytes_in_use;       // header and attributes, the 8-byte end marker included
	le32 bytes_allocated;    // record size
	leMFT_REF base_mft_record; // base record of an extent record; 0 in a base record
	le16 next_attr_instance; // instance number the next new attribute record receives
	le16 reserved;
	le32 mft_record_number;  // this record's number (volumes of version 3.1 and later)
};
static_assert(sizeof(MFT_RECORD) == 48);
static_assert(offsetof(MFT_RECORD, magic) == 0);
static_assert(offsetof(MFT_RECORD, usa_ofs) == 4);
static_assert(offsetof(MFT_RECORD, usa_count) == 6);
static_assert(offsetof(MFT_RECORD, lsn) == 8);
static_assert(offsetof(MFT_RECORD, sequence_number) == 0x10);
static_assert(offsetof(MFT_RECORD, link_count) == 0x12);
static_assert(offsetof(MFT_RECORD, attrs_offset) == 0x14);
static_assert(offsetof(MFT_RECORD, flags) == 0x16);
static_assert(offsetof(MFT_RECORD, bytes_in_use) == 0x18);
static_assert(offsetof(MFT_RECORD, bytes_allocated) == 0x1C);
static_assert(offsetof(MFT_RECORD, base_mft_record) == 0x20);
static_assert(offsetof(MFT_RECORD, next_attr_instance) == 0x28);
static_assert(offsetof(MFT_RECORD, reserved) == 0x2A);
static_assert(offsetof(MFT_RECORD, mft_record_number) == 0x2C);

// Where the update sequence array of records laid out by this system starts.
constexpr u16 MFT_RECORD_USA_OFS = 48;

// ---------------------------------------------------------------------------------------------
// Attribute types, attribute records

constexpr ATTR_TYPE AT_UNUSED = 0;
constexpr ATTR_TYPE AT_STANDARD_INFORMATION = 0x10;
constexpr ATTR_TYPE AT_ATTRIBUTE_LIST = 0x20;
constexpr ATTR_TYPE AT_FILENAME = 0x30;
constexpr ATTR_TYPE AT_OBJECT_ID = 0x40;
constexpr ATTR_TYPE AT_SECURITY_DESCRIPTOR = 0x50;
constexpr ATTR_TYPE AT_VOLUME_NAME = 0x60;
constexpr ATTR_TYPE AT_VOLUME_INFORMATION = 0x70;
constexpr ATTR_TYPE AT_DATA = 0x80;
constexpr ATTR_TYPE AT_INDEX_ROOT = 0x90;
constexpr ATTR_TYPE AT_INDEX_ALLOCATION = 0xA0;
constexpr ATTR_TYPE AT_BITMAP = 0xB0;
constexpr ATTR_TYPE AT_REPARSE_POINT = 0xC0;
constexpr ATTR_TYPE AT_EA_INFORMATION = 0xD0;
constexpr ATTR_TYPE AT_EA = 0xE0;
constexpr ATTR_TYPE AT_PROPERTY_SET = 0xF0;
constexpr ATTR_TYPE AT_LOGGED_UTILITY_STREAM = 0x100;
constexpr ATTR_TYPE AT_FIRST_USER_DEFINED_ATTRIBUTE = 0x1000;
constexpr ATTR_TYPE AT_END = 0xFFFFFFFF;

// ATTR_RECORD flags.
constexpr u16 ATTR_IS_COMPRESSED = 0x0001;
constexpr u16 ATTR_COMPRESSION_MASK = 0x00FF;
constexpr u16 ATTR_IS_ENCRYPTED = 0x4000;
constexpr u16 ATTR_IS_SPARSE = 0x8000;

// Resident attribute flags.
constexpr u8 RESIDENT_ATTR_IS_INDEXED = 0x01;

// One attribute record inside an MFT record: a 16-byte common header, then the resident form
// (24-byte header) or the non-resident form (64 bytes, 72 when compressed or sparse). Every
// record starts on an 8-byte boundary and its length is a multiple of 8.
struct NTFS_PACKED ATTR_RECORD {
	le32 type;         // AT_*; AT_END ends the record's attributes
	le32 length;       // bytes of this record; never 0 in a valid record
	u8 non_resident;   // 0 resident, 1 non-resident
	u8 name_length;    // name length in UTF-16 units
	le16 name_offset;  // offset of the name from the start of the record
	le16 flags;        // ATTR_IS_*
	le16 instance;     // unique within the MFT record that holds the attribute
	union NTFS_PACKED {
		struct NTFS_PACKED { // resident form
			le32 value_length;  // bytes of the value
			le16 value_offset;  // offset of the value, a multiple of 8
			u8 resident_flags;  // RESIDENT_ATTR_*
			s8 reservedR;
		};
		struct NTFS_PACKED { // non-resident form
			leVCN lowest_vcn;           // first VCN described by this record
			leVCN highest_vcn;          // last VCN described by this record
			le16 mapping_pairs_offset;  // offset of the mapping pairs array
			u8 compression_unit;        // log2 of clusters per compression block; 0 or 4
			u8 reserved1[5];
			sle64 allocated_size;       // these four only in the record with lowest_vcn 0
			sle64 data_size;
			sle64 initialized_size;
			sle64 compressed_size;      // only in the 72-byte header (compressed or sparse)
		};
	};
};
constexpr u32 ATTR_RECORD_HEADER_SIZE = 16;
constexpr u32 ATTR_RECORD_RESIDENT_SIZE = 24;
constexpr u32 ATTR_RECORD_NON_RESIDENT_SIZE = 64;
constexpr u32 ATTR_RECORD_COMPRESSED_SIZE = 72;
static_assert(sizeof(ATTR_RECORD) == 72);
static_assert(offsetof(ATTR_RECORD, type) == 0x00);
static_assert(offsetof(ATTR_RECORD, length) == 0x04);
static_assert(offsetof(ATTR_RECORD, non_resident) == 0x08);
static_assert(offsetof(ATTR_RECORD, name_length) == 0x09);
static_assert(offsetof(ATTR_RECORD, name_offset) == 0x0A);
static_assert(offsetof(ATTR_RECORD, flags) == 0x0C);
static_assert(offsetof(ATTR_RECORD, instance) == 0x0E);
static_assert(offsetof(ATTR_RECORD, value_length) == 0x10);
static_assert(offsetof(ATTR_RECORD, value_offset) == 0x14);
static_assert(offsetof(ATTR_RECORD, resident_flags) == 0x16);
static_assert(offsetof(ATTR_RECORD, reservedR) == 0x17);
static_assert(offsetof(ATTR_RECORD, lowest_vcn) == 0x10);
static_assert(offsetof(ATTR_RECORD, highest_vcn) == 0x18);
static_assert(offsetof(ATTR_RECORD, mapping_pairs_offset) == 0x20);
static_assert(offsetof(ATTR_RECORD, compression_unit) == 0x22);
static_assert(offsetof(ATTR_RECORD, reserved1) == 0x23);
static_assert(offsetof(ATTR_RECORD, allocated_size) == 0x28);
static_assert(offsetof(ATTR_RECORD, data_size) == 0x30);
static_assert(offsetof(ATTR_RECORD, initialized_size) == 0x38);
static_assert(offsetof(ATTR_RECORD, compressed_size) == 0x40);

// ---------------------------------------------------------------------------------------------
// File attributes ($STANDARD_INFORMATION, $FILE_NAME)

constexpr u32 FILE_ATTR_READONLY = 0x00000001;
constexpr u32 FILE_ATTR_HIDDEN = 0x00000002;
constexpr u32 FILE_ATTR_SYSTEM = 0x00000004;
constexpr u32 FILE_ATTR_DIRECTORY = 0x00000010;
constexpr u32 FILE_ATTR_ARCHIVE = 0x00000020;
constexpr u32 FILE_ATTR_DEVICE = 0x00000040;
constexpr u32 FILE_ATTR_NORMAL = 0x00000080;
constexpr u32 FILE_ATTR_TEMPORARY = 0x00000100;
constexpr u32 FILE_ATTR_SPARSE = 0x00000200;
constexpr u32 FILE_ATTR_REPARSE_POINT = 0x00000400;
constexpr u32 FILE_ATTR_COMPRESSED = 0x00000800;
constexpr u32 FILE_ATTR_OFFLINE = 0x00001000;
constexpr u32 FILE_ATTR_NOT_CONTENT_INDEXED = 0x00002000;
constexpr u32 FILE_ATTR_ENCRYPTED = 0x00004000;
// Only in $FILE_NAME values and index keys: the file is a directory (it has an $I30 index), or
// has a view index.
constexpr u32 FILE_ATTR_I30_INDEX_PRESENT = 0x10000000;
constexpr u32 FILE_ATTR_VIEW_INDEX_PRESENT = 0x20000000;

// ---------------------------------------------------------------------------------------------
// $STANDARD_INFORMATION, device files

// The value of the unnamed resident $STANDARD_INFORMATION attribute: 48 bytes, or 72 when a
// security id is stored. The fields after file_attributes other than security_id are written
// as zero by this system.
struct NTFS_PACKED STANDARD_INFORMATION {
	sle64 creation_time;         // NTFS times: 100 ns units since 1601-01-01 UTC
	sle64 last_data_change_time;
	sle64 last_mft_change_time;
	sle64 last_access_time;
	le32 file_attributes;        // FILE_ATTR_*
	u8 reserved[12];
	// The 72-byte form only:
	le32 owner_id;
	le32 security_id;            // $Secure security id of the file
	le64 quota_charged;
	le64 usn;
};
constexpr u32 STANDARD_INFORMATION_V1_SIZE = 48;
constexpr u32 STANDARD_INFORMATION_V3_SIZE = 72;
static_assert(sizeof(STANDARD_INFORMATION) == STANDARD_INFORMATION_V3_SIZE);
static_assert(offsetof(STANDARD_INFORMATION, creation_time) == 0);
static_assert(offsetof(STANDARD_INFORMATION, last_data_change_time) == 8);
static_assert(offsetof(STANDARD_INFORMATION, last_mft_change_time) == 16);
static_assert(offsetof(STANDARD_INFORMATION, last_access_time) == 24);
static_assert(offsetof(STANDARD_INFORMATION, file_attributes) == 32);
static_assert(offsetof(STANDARD_INFORMATION, reserved) == 36);
static_assert(offsetof(STANDARD_INFORMATION, owner_id) == STANDARD_INFORMATION_V1_SIZE);
static_assert(offsetof(STANDARD_INFORMATION, security_id) == 52);
static_assert(offsetof(STANDARD_INFORMATION, quota_charged) == 56);
static_assert(offsetof(STANDARD_INFORMATION, usn) == 64);

// The resident unnamed $DATA value of block and character device files (Interix style).
struct NTFS_PACKED DEVICE_FILE_VALUE {
	u8 magic[8]; // "IntxBLK\0" or "IntxCHR\0"
	le64 major;  // device number >> 24
	le64 minor;  // device number & 0xFFFFFF
};
static_assert(sizeof(DEVICE_FILE_VALUE) == 24);
static_assert(offsetof(DEVICE_FILE_VALUE, magic) == 0);
static_assert(offsetof(DEVICE_FILE_VALUE, major) == 8);
static_assert(offsetof(DEVICE_FILE_VALUE, minor) == 16);
inline constexpr u8 NTFS_INTX_BLK_MAGIC[8] = {'I', 'n', 't', 'x', 'B', 'L', 'K', 0};
inline constexpr u8 NTFS_INTX_CHR_MAGIC[8] = {'I', 'n', 't', 'x', 'C', 'H', 'R', 0};

// ---------------------------------------------------------------------------------------------
// $AttrDef entries

constexpr u32 ATTR_DEF_INDEXABLE = 0x02;
constexpr u32 ATTR_DEF_MULTIPLE = 0x04;
constexpr u32 ATTR_DEF_NOT_ZERO = 0x08;
constexpr u32 ATTR_DEF_INDEXED_UNIQUE = 0x10;
constexpr u32 ATTR_DEF_NAMED_UNIQUE = 0x20;
constexpr u32 ATTR_DEF_RESIDENT = 0x40; // the attribute may not be non-resident
constexpr u32 ATTR_DEF_ALWAYS_LOG = 0x80;

// One 160-byte entry of $AttrDef; the table is sorted by type and ended by a type of 0.
struct NTFS_PACKED_NAMES ATTR_DEF {
	ntfschar name[64];   // the attribute's name; not read by this system
	le32 type;           // AT_*
	le32 display_rule;   // not read by this system
	le32 collation_rule; // not read by this system
	le32 flags;          // ATTR_DEF_*
	sle64 min_size;      // 0 or less: no lower bound
	sle64 max_size;      // 0 or less: no upper bound
};
static_assert(sizeof(ATTR_DEF) == 160);
static_assert(offsetof(ATTR_DEF, name) == 0x00);
static_assert(offsetof(ATTR_DEF, type) == 0x80);
static_assert(offsetof(ATTR_DEF, display_rule) == 0x84);
static_assert(offsetof(ATTR_DEF, collation_rule) == 0x88);
static_assert(offsetof(ATTR_DEF, flags) == 0x8C);
static_assert(offsetof(ATTR_DEF, min_size) == 0x90);
static_assert(offsetof(ATTR_DEF, max_size) == 0x98);

// ---------------------------------------------------------------------------------------------
// Attribute lists

// The largest attribute list value this system accepts, whatever $AttrDef says.
constexpr u32 NTFS_MAX_ATTR_LIST_SIZE = 0x40000;

// One entry of the $ATTRIBUTE_LIST value; entries follow each other without gaps, each a
// multiple of 8 bytes long. The name follows at name_offset (26 in entries written here).
struct NTFS_PACKED_NAMES ATTR_LIST_ENTRY {
	le32 type;               // AT_*
	le16 length;             // 26 + 2 x name length, rounded up to 8
	u8 name_length;          // UTF-16 units
	u8 name_offset;
	leVCN lowest_vcn;        // first VCN of the extent the entry describes
	leMFT_REF mft_reference; // record that holds the attribute record
	le16 instance;           // the attribute record's instance in that record
	ntfschar name[];         // name_length units, then zero padding
};
static_assert(sizeof(ATTR_LIST_ENTRY) == 26);
static_assert(offsetof(ATTR_LIST_ENTRY, type) == 0x00);
static_assert(offsetof(ATTR_LIST_ENTRY, length) == 0x04);
static_assert(offsetof(ATTR_LIST_ENTRY, name_length) == 0x06);
static_assert(offsetof(ATTR_LIST_ENTRY, name_offset) == 0x07);
static_assert(offsetof(ATTR_LIST_ENTRY, lowest_vcn) == 0x08);
static_assert(offsetof(ATTR_LIST_ENTRY, mft_reference) == 0x10);
static_assert(offsetof(ATTR_LIST_ENTRY, instance) == 0x18);
static_assert(offsetof(ATTR_LIST_ENTRY, name) == 0x1A);

// ---------------------------------------------------------------------------------------------
// Finder information stream (AFP_AfpInfo)

constexpr u32 AFPINFO_SIGNATURE = 0x00504641; // "AFP\0"
constexpr u32 AFPINFO_VERSION = 0x00010000;
constexpr s32 AFPINFO_BACKUP_TIME_NEVER = (s32)0x80000000; // never backed up
// Seconds from 1970-01-01 to 2000-01-01, the epoch of the backup time.
constexpr s64 NTFS_AD_EPOCH_OFFSET = 946684800;

// The 64-byte value of the AFP_AfpInfo stream.
struct NTFS_PACKED AFPINFO {
	le32 signature;      // AFPINFO_SIGNATURE
	le32 version;        // AFPINFO_VERSION
	le32 reserved1;      // 0 when created, kept otherwise
	sle32 backup_time;   // seconds since 2000-01-01 UTC; AFPINFO_BACKUP_TIME_NEVER
	u8 finder_info[32];  // big-endian Finder fields: type, creator, flags, ...
	u8 reserved2[16];    // zero when created
};
static_assert(sizeof(AFPINFO) == 64);
static_assert(offsetof(AFPINFO, signature) == 0x00);
static_assert(offsetof(AFPINFO, version) == 0x04);
static_assert(offsetof(AFPINFO, reserved1) == 0x08);
static_assert(offsetof(AFPINFO, backup_time) == 0x0C);
static_assert(offsetof(AFPINFO, finder_info) == 0x10);
static_assert(offsetof(AFPINFO, reserved2) == 0x30);
// The size other systems write the record with: the same fields, 12 bytes of reserved2. It is
// read like the full record; this system writes sizeof(AFPINFO).
constexpr u32 AFPINFO_SHORT_SIZE = 60;

// The Finder flags: a big-endian u16 at byte 8 of the Finder information; the invisible flag
// 0x4000 is 0x40 of byte 8.
constexpr u32 FINDER_INFO_FLAGS_OFFSET = 8;
constexpr u16 FINDER_FLAG_INVISIBLE = 0x4000;
constexpr u8 FINDER_FLAG_INVISIBLE_BYTE8 = 0x40;

// ---------------------------------------------------------------------------------------------
// Boot sector

// "NTFS    " read as a little-endian 64-bit word.
constexpr u64 NTFS_SB_MAGIC = 0x202020205346544Eull;
constexpr u16 NTFS_BOOT_SECTOR_END_MARKER = 0xAA55;

// The first 512 bytes of the volume.
struct NTFS_PACKED NTFS_BOOT_SECTOR {
	u8 jump[3];                   // ignored
	le64 oem_id;                  // NTFS_SB_MAGIC
	// BIOS parameter block
	le16 bytes_per_sector;        // 256 to 4096
	u8 sectors_per_cluster;       // 1 to 128, a power of two
	le16 reserved_sectors;        // must be 0
	u8 fats;                      // must be 0
	le16 root_entries;            // must be 0
	le16 sectors;                 // must be 0
	u8 media_type;                // ignored
	le16 sectors_per_fat;         // must be 0
	le16 sectors_per_track;       // ignored
	le16 heads;                   // ignored
	le32 hidden_sectors;          // ignored
	le32 large_sectors;           // must be 0
	// extended BIOS parameter block
	u8 physical_drive;            // ignored
	u8 current_head;              // ignored
	u8 extended_boot_signature;   // ignored
	u8 reserved2;                 // ignored
	sle64 number_of_sectors;      // sectors in the volume
	sle64 mft_lcn;                // first cluster of $MFT
	sle64 mftmirr_lcn;            // first cluster of $MFTMirr
	s8 clusters_per_mft_record;   // > 0: clusters; <= 0: record size is 2^-v bytes
	u8 reserved0[3];
	s8 clusters_per_index_block;  // same encoding, for index blocks
	u8 reserved1[3];
	le64 volume_serial_number;
	le32 checksum;                // sum of the 20 u32 words at 0x00-0x4F; 0: none
	u8 bootstrap[426];            // ignored
	le16 end_of_sector_marker;    // 0xAA55
};
static_assert(sizeof(NTFS_BOOT_SECTOR) == 512);
static_assert(offsetof(NTFS_BOOT_SECTOR, jump) == 0x00);
static_assert(offsetof(NTFS_BOOT_SECTOR, oem_id) == 0x03);
static_assert(offsetof(NTFS_BOOT_SECTOR, bytes_per_sector) == 0x0B);
static_assert(offsetof(NTFS_BOOT_SECTOR, sectors_per_cluster) == 0x0D);
static_assert(offsetof(NTFS_BOOT_SECTOR, reserved_sectors) == 0x0E);
static_assert(offsetof(NTFS_BOOT_SECTOR, fats) == 0x10);
static_assert(offsetof(NTFS_BOOT_SECTOR, root_entries) == 0x11);
static_assert(offsetof(NTFS_BOOT_SECTOR, sectors) == 0x13);
static_assert(offsetof(NTFS_BOOT_SECTOR, media_type) == 0x15);
static_assert(offsetof(NTFS_BOOT_SECTOR, sectors_per_fat) == 0x16);
static_assert(offsetof(NTFS_BOOT_SECTOR, sectors_per_track) == 0x18);
static_assert(offsetof(NTFS_BOOT_SECTOR, heads) == 0x1A);
static_assert(offsetof(NTFS_BOOT_SECTOR, hidden_sectors) == 0x1C);
static_assert(offsetof(NTFS_BOOT_SECTOR, large_sectors) == 0x20);
static_assert(offsetof(NTFS_BOOT_SECTOR, physical_drive) == 0x24);
static_assert(offsetof(NTFS_BOOT_SECTOR, number_of_sectors) == 0x28);
static_assert(offsetof(NTFS_BOOT_SECTOR, mft_lcn) == 0x30);
static_assert(offsetof(NTFS_BOOT_SECTOR, mftmirr_lcn) == 0x38);
static_assert(offsetof(NTFS_BOOT_SECTOR, clusters_per_mft_record) == 0x40);
static_assert(offsetof(NTFS_BOOT_SECTOR, reserved0) == 0x41);
static_assert(offsetof(NTFS_BOOT_SECTOR, clusters_per_index_block) == 0x44);
static_assert(offsetof(NTFS_BOOT_SECTOR, reserved1) == 0x45);
static_assert(offsetof(NTFS_BOOT_SECTOR, volume_serial_number) == 0x48);
static_assert(offsetof(NTFS_BOOT_SECTOR, checksum) == 0x50);
static_assert(offsetof(NTFS_BOOT_SECTOR, bootstrap) == 0x54);
static_assert(offsetof(NTFS_BOOT_SECTOR, end_of_sector_marker) == 0x1FE);

// ---------------------------------------------------------------------------------------------
// $Volume

constexpr u16 VOLUME_IS_DIRTY = 0x0001;
constexpr u16 VOLUME_RESIZE_LOG_FILE = 0x0002;
constexpr u16 VOLUME_UPGRADE_ON_MOUNT = 0x0004;
constexpr u16 VOLUME_MOUNTED_ON_NT4 = 0x0008;
constexpr u16 VOLUME_DELETE_USN_UNDERWAY = 0x0010;
constexpr u16 VOLUME_REPAIR_OBJECT_ID = 0x0020;
constexpr u16 VOLUME_CHKDSK_UNDERWAY = 0x4000;
constexpr u16 VOLUME_MODIFIED_BY_CHKDSK = 0x8000;
// Flags under which the volume is not written.
constexpr u16 VOLUME_FLAGS_UNSUPPORTED = 0x0022;
// The flags the flag writer may change.
constexpr u16 VOLUME_FLAGS_MASK = 0xC03F;

// The resident value of $Volume's unnamed $VOLUME_INFORMATION attribute.
struct NTFS_PACKED VOLUME_INFORMATION {
	le64 reserved;
	u8 major_ver;
	u8 minor_ver;
	le16 flags; // VOLUME_*
};
static_assert(sizeof(VOLUME_INFORMATION) == 12);
static_assert(offsetof(VOLUME_INFORMATION, reserved) == 0);
static_assert(offsetof(VOLUME_INFORMATION, major_ver) == 8);
static_assert(offsetof(VOLUME_INFORMATION, minor_ver) == 9);
static_assert(offsetof(VOLUME_INFORMATION, flags) == 10);

#include "ntfs_index_layout.h"
