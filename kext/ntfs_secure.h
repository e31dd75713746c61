// Security descriptors: the on-disk layout of $Secure/$SDS entries and the self-relative
// descriptors they hold, the security hash, and the four default descriptors that every record
// the system creates copies (everyone has full access and is owner and group). The defaults are
// built once at module start and never change afterwards, so they are read without a lock.
#pragma once

#include "kpi/kernel.h"
#include "ntfs_types.h"

// A security identifier: revision, count of sub-authorities, 48-bit big-endian identifier
// authority, then the sub-authorities (one here: S-1-1-0, Everyone).
struct NTFS_PACKED SID {
	u8 revision;
	u8 sub_authority_count;
	u8 identifier_authority[6];
	le32 sub_authority[1];
};
static_assert(sizeof(SID) == 12);
constexpr u8 SID_REVISION = 1;

// An access control entry granting mask to sid.
struct NTFS_PACKED ACCESS_ALLOWED_ACE {
	u8 type;   // ACCESS_ALLOWED_ACE_TYPE
	u8 flags;  // OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE for directories
	le16 size; // bytes of the whole entry
	le32 mask;
	SID sid;
};
static_assert(sizeof(ACCESS_ALLOWED_ACE) == 20);
constexpr u8 ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr u8 OBJECT_INHERIT_ACE = 0x01;
constexpr u8 CONTAINER_INHERIT_ACE = 0x02;
constexpr u32 FILE_ALL_ACCESS = 0x001F01FF;

// The header of an access control list; its entries follow.
struct NTFS_PACKED ACL {
	u8 revision;
	u8 alignment1;
	le16 size;      // header and entries
	le16 ace_count;
	le16 alignment2;
};
static_assert(sizeof(ACL) == 8);
constexpr u8 ACL_REVISION = 2;

// The header of a self-relative security descriptor; offsets are from its start (0: absent).
struct NTFS_PACKED SECURITY_DESCRIPTOR_RELATIVE {
	u8 revision;
	u8 alignment;
	le16 control; // SE_* bits
	le32 owner;
	le32 group;
	le32 sacl;
	le32 dacl;
};
static_assert(sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20);
constexpr u8 SECURITY_DESCRIPTOR_REVISION = 1;
constexpr u16 SE_DACL_PRESENT = 0x0004;
constexpr u16 SE_DACL_AUTO_INHERITED = 0x0400;
constexpr u16 SE_DACL_PROTECTED = 0x1000;
constexpr u16 SE_SELF_RELATIVE = 0x8000;

// An entry of $Secure/$SDS: hash, id and place of the descriptor that follows the header.
struct NTFS_PACKED SDS_ENTRY {
	le32 hash;        // ntfs_security_hash of the descriptor
	le32 security_id; // 0 in the defaults
	le64 offset;      // byte offset of the entry in $SDS; 0 in the defaults
	le32 length;      // header + descriptor
	// SECURITY_DESCRIPTOR_RELATIVE sid follows.
};
static_assert(sizeof(SDS_ENTRY) == 20);

// The key of a $Secure/$SII view index entry (collated as COLLATION_NTOFS_ULONG).
struct NTFS_PACKED SII_INDEX_KEY {
	le32 security_id;
};
static_assert(sizeof(SII_INDEX_KEY) == 4);

// The default block: four entries, 96 bytes apart, in one 384-byte allocation.
constexpr u32 NTFS_DEFAULT_SDS_ENTRY_STEP = 96;
constexpr u32 NTFS_DEFAULT_SDS_ENTRIES_SIZE = 4 * NTFS_DEFAULT_SDS_ENTRY_STEP;

// The defaults for files and directories, and their forms for volumes of major version 1
// (without the DACL protected and auto-inherited bits). ntfs_file_sds_entry is the start of the
// block; all four are NULL outside module start and stop.
extern SDS_ENTRY *ntfs_file_sds_entry;
extern SDS_ENTRY *ntfs_dir_sds_entry;
extern SDS_ENTRY *ntfs_file_sds_entry_old;
extern SDS_ENTRY *ntfs_dir_sds_entry_old;

// Rotates word left by shift bits within 32 bits.
constexpr u32 ntfs_rol32(u32 word, unsigned int shift)
{
	shift &= 31;
	return shift ? (word << shift) | (word >> (32 - shift)) : word;
}

// The hash of a descriptor: h = rol32(h, 3) + word over its complete little-endian 32-bit words
// (a trailing partial word is ignored). Returned in CPU order; stored little-endian.
u32 ntfs_security_hash(const SECURITY_DESCRIPTOR_RELATIVE *sd, const u32 length);

// Builds one default entry at sds (zeroed by the caller): the directory form when is_dir, the
// form for major version 1 volumes when is_old.
void ntfs_default_sds_entry_init(SDS_ENTRY *sds, const bool is_dir, const bool is_old);
// Allocates the default block and builds the four entries (file, directory, file old,
// directory old). 0 or ENOMEM, with an error message and nothing allocated.
errno_t ntfs_default_sds_entries_init(void);
// Frees the default block and clears the four pointers; does nothing when it is not built.
void ntfs_default_sds_entries_deinit(void);

// Reading $Secure at mount.
struct ntfs_volume;
struct vnode_attr;

// The bound on the index blocks the $SII walk descends through (also never more than the
// index holds): past it the child pointers form a cycle and the index is corrupt.
constexpr u32 NTFS_SII_MAX_DEPTH = 32;
// The first security id a volume hands out when $SII holds none.
constexpr u32 NTFS_FIRST_SECURITY_ID = 0x100;

struct INDEX_HEADER;

// Walks one $SII node (root or block) whose header is at ih, of which avail bytes from ih on
// belong to the node, up to its END entry. Each entry must lie inside the used part of the node
// with consistent lengths (a 4-byte key before its data, data inside the entry, room for the
// child VCN of a node entry). 0 with *last_key the key of the node's last entry before END when
// there is one (*has_key then set, both untouched otherwise), *has_child whether the END entry
// has a child node and *child_vcn its VCN then. EIO for a malformed header or entry (nothing
// reported).
errno_t ntfs_sii_node_scan(const INDEX_HEADER *ih, u32 avail, u32 *last_key, bool *has_key,
			   bool *has_child, VCN *child_vcn);

// Sets *next_security_id to the last key of $Secure/$SII plus 1 (256 when the index holds no
// key on the rightmost path), walking that path from the root. vol->secure_ni and vol->secure_sii_ni are
// loaded (panics otherwise). 0, or EIO for a corrupt index ("Corrupt index.  Aborting lookup."
// for a malformed entry or a walk past its depth or block bound), ENOMEM, or a read error; the
// message is reported. Takes the $SII inode's lock shared; the caller holds no lock of it.
errno_t ntfs_next_security_id_init(ntfs_volume *vol, u32 *next_security_id);

// 0 when the volume has a default security id for the kind that va asks for (directory when
// va's type is VDIR, file otherwise), else ENOTSUP. Takes secure_lock exclusive, then
// security_id_lock.
errno_t ntfs_default_security_id_init(ntfs_volume *vol, struct vnode_attr *va);
