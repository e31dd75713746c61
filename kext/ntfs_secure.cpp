// The four default security descriptors and the security hash. The defaults are built once at
// module start into one zeroed block and only read afterwards.
#include "ntfs_secure.h"

#include "ntfs_debug.h"
#include "ntfs_vfsops.h"

SDS_ENTRY *ntfs_file_sds_entry;
SDS_ENTRY *ntfs_dir_sds_entry;
SDS_ENTRY *ntfs_file_sds_entry_old;
SDS_ENTRY *ntfs_dir_sds_entry_old;

// S-1-1-0: revision 1, one sub-authority, identifier authority 1, sub-authority 0.
static const SID ntfs_everyone_sid = {SID_REVISION, 1, {0, 0, 0, 0, 0, 1}, {cpu_to_le32(0)}};

u32 ntfs_security_hash(const SECURITY_DESCRIPTOR_RELATIVE *sd, const u32 length)
{
	const u8 *p = (const u8 *)sd;
	u32 hash = 0;

	for (u32 i = 0; i < length / 4; i++) {
		le32 word;

		memcpy(&word, p + i * 4, sizeof(word));
		hash = ntfs_rol32(hash, 3) + le32_to_cpu(word);
	}
	return hash;
}

void ntfs_default_sds_entry_init(SDS_ENTRY *sds, const bool is_dir, const bool is_old)
{
	u8 *base = (u8 *)sds + sizeof(SDS_ENTRY);
	SECURITY_DESCRIPTOR_RELATIVE *sd = (SECURITY_DESCRIPTOR_RELATIVE *)base;
	u16 control = SE_SELF_RELATIVE | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED |
			SE_DACL_PRESENT;
	u32 dacl_ofs, acl_size, owner_ofs, group_ofs, sd_len;

	if (is_old)
		control &= (u16)~(SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED);
	sd->revision = SECURITY_DESCRIPTOR_REVISION;
	sd->control = cpu_to_le16(control);
	dacl_ofs = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
	sd->dacl = cpu_to_le32(dacl_ofs);
	// The ACL holds one entry granting everyone full access.
	ACL *acl = (ACL *)(base + dacl_ofs);
	acl->revision = ACL_REVISION;
	acl->ace_count = cpu_to_le16(1);
	ACCESS_ALLOWED_ACE *ace = (ACCESS_ALLOWED_ACE *)(base + dacl_ofs + sizeof(ACL));
	ace->type = ACCESS_ALLOWED_ACE_TYPE;
	ace->flags = is_dir ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
	ace->size = cpu_to_le16(sizeof(ACCESS_ALLOWED_ACE));
	ace->mask = cpu_to_le32(FILE_ALL_ACCESS);
	memcpy(&ace->sid, &ntfs_everyone_sid, sizeof(SID));
	acl_size = sizeof(ACCESS_ALLOWED_ACE) + sizeof(ACL);
	acl->size = cpu_to_le16((u16)acl_size);
	// Everyone is also owner and group.
	owner_ofs = dacl_ofs + acl_size;
	sd->owner = cpu_to_le32(owner_ofs);
	memcpy(base + owner_ofs, &ntfs_everyone_sid, sizeof(SID));
	group_ofs = owner_ofs + sizeof(SID);
	sd->group = cpu_to_le32(group_ofs);
	memcpy(base + group_ofs, &ntfs_everyone_sid, sizeof(SID));
	sd_len = group_ofs + sizeof(SID);
	sds->hash = cpu_to_le32(ntfs_security_hash(sd, sd_len));
	sds->length = cpu_to_le32(sd_len + (u32)sizeof(SDS_ENTRY));
}

errno_t ntfs_default_sds_entries_init(void)
{
	u8 *block = (u8 *)OSMalloc(NTFS_DEFAULT_SDS_ENTRIES_SIZE, ntfs_malloc_tag);

	if (!block) {
		ntfs_error(NULL, "Failed to allocate memory for the default $Secure/$DATA/$SDS "
				"entries.");
		return ENOMEM;
	}
	bzero(block, NTFS_DEFAULT_SDS_ENTRIES_SIZE);
	ntfs_file_sds_entry = (SDS_ENTRY *)block;
	ntfs_dir_sds_entry = (SDS_ENTRY *)(block + NTFS_DEFAULT_SDS_ENTRY_STEP);
	ntfs_file_sds_entry_old = (SDS_ENTRY *)(block + 2 * NTFS_DEFAULT_SDS_ENTRY_STEP);
	ntfs_dir_sds_entry_old = (SDS_ENTRY *)(block + 3 * NTFS_DEFAULT_SDS_ENTRY_STEP);
	ntfs_default_sds_entry_init(ntfs_file_sds_entry, false, false);
	ntfs_default_sds_entry_init(ntfs_dir_sds_entry, true, false);
	ntfs_default_sds_entry_init(ntfs_file_sds_entry_old, false, true);
	ntfs_default_sds_entry_init(ntfs_dir_sds_entry_old, true, true);
	return 0;
}

void ntfs_default_sds_entries_deinit(void)
{
	if (!ntfs_file_sds_entry)
		return;
	OSFree(ntfs_file_sds_entry, NTFS_DEFAULT_SDS_ENTRIES_SIZE, ntfs_malloc_tag);
	ntfs_file_sds_entry = NULL;
	ntfs_dir_sds_entry = NULL;
	ntfs_file_sds_entry_old = NULL;
	ntfs_dir_sds_entry_old = NULL;
}
