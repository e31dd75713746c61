// Recognising the Services for Macintosh stream names, so that the extended-attribute code can
// keep them out of the name space it offers.
#include "ntfs_sfm.h"

#include "ntfs_unistr.h"
#include "ntfs_volume.h"

// Compares a stream name with a fixed table of reserved names, using the volume's case flag and
// upcase table, and stops at the first match.
static_assert(sizeof(NTFS_SFM_AFPINFO_NAME) == (NTFS_SFM_AFPINFO_NAME_LEN + 1) * sizeof(ntfschar));
static_assert(sizeof(NTFS_SFM_DESKTOP_NAME) == (NTFS_SFM_DESKTOP_NAME_LEN + 1) * sizeof(ntfschar));
static_assert(sizeof(NTFS_SFM_IDINDEX_NAME) == (NTFS_SFM_IDINDEX_NAME_LEN + 1) * sizeof(ntfschar));
// The array has 13 units, (12 + 1) * 2 = 26 bytes; changing a name's size without its length
// constant stops the build.
static_assert(sizeof(NTFS_SFM_RESOURCEFORK_NAME) ==
	      (NTFS_SFM_RESOURCEFORK_NAME_LEN + 1) * sizeof(ntfschar));
static_assert(sizeof(NTFS_SFM_COMMENTS_NAME) == (NTFS_SFM_COMMENTS_NAME_LEN + 1) * sizeof(ntfschar));

bool ntfs_is_sfm_name(const ntfs_volume *vol, const ntfschar *name, const u32 name_len)
{
	// Holds the addresses of the shared arrays, not copies; the lengths leave out the zero unit,
	// as name_len must.
	static const struct {
		const ntfschar *name;
		u32 len;
	} sfm_names[] = {
		{NTFS_SFM_AFPINFO_NAME, NTFS_SFM_AFPINFO_NAME_LEN},
		{NTFS_SFM_DESKTOP_NAME, NTFS_SFM_DESKTOP_NAME_LEN},
		{NTFS_SFM_IDINDEX_NAME, NTFS_SFM_IDINDEX_NAME_LEN},
		{NTFS_SFM_RESOURCEFORK_NAME, NTFS_SFM_RESOURCEFORK_NAME_LEN},
		{NTFS_SFM_COMMENTS_NAME, NTFS_SFM_COMMENTS_NAME_LEN},
	};
	const bool case_sensitive = NVolCaseSensitive(vol);

	for (const auto &s : sfm_names) {
		// Differing lengths fail before any unit is read, so an empty name matches nothing.
		if (ntfs_are_names_equal(name, name_len, s.name, s.len, case_sensitive, vol->upcase,
					 vol->upcase_len))
			return true;
	}
	return false;
}
