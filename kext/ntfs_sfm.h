// The five named $DATA streams that Services for Macintosh reserves. The system keeps Finder
// information in "AFP_AfpInfo" and the resource fork in "AFP_Resource", and keeps all five out
// of the general extended-attribute name space. Each name is one shared array of UTF-16
// little-endian units followed by a zero unit: code that means one of them passes its address,
// and some code compares addresses, so never copy them.
#pragma once

#include "kpi/kernel.h"
#include "ntfs_types.h"

struct ntfs_volume;

inline ntfschar NTFS_SFM_AFPINFO_NAME[12] = {
	cpu_to_le16('A'), cpu_to_le16('F'), cpu_to_le16('P'), cpu_to_le16('_'),
	cpu_to_le16('A'), cpu_to_le16('f'), cpu_to_le16('p'), cpu_to_le16('I'),
	cpu_to_le16('n'), cpu_to_le16('f'), cpu_to_le16('o'), 0};
inline ntfschar NTFS_SFM_DESKTOP_NAME[12] = {
	cpu_to_le16('A'), cpu_to_le16('F'), cpu_to_le16('P'), cpu_to_le16('_'),
	cpu_to_le16('D'), cpu_to_le16('e'), cpu_to_le16('s'), cpu_to_le16('k'),
	cpu_to_le16('T'), cpu_to_le16('o'), cpu_to_le16('p'), 0};
inline ntfschar NTFS_SFM_IDINDEX_NAME[12] = {
	cpu_to_le16('A'), cpu_to_le16('F'), cpu_to_le16('P'), cpu_to_le16('_'),
	cpu_to_le16('I'), cpu_to_le16('d'), cpu_to_le16('I'), cpu_to_le16('n'),
	cpu_to_le16('d'), cpu_to_le16('e'), cpu_to_le16('x'), 0};
inline ntfschar NTFS_SFM_RESOURCEFORK_NAME[13] = {
	cpu_to_le16('A'), cpu_to_le16('F'), cpu_to_le16('P'), cpu_to_le16('_'),
	cpu_to_le16('R'), cpu_to_le16('e'), cpu_to_le16('s'), cpu_to_le16('o'),
	cpu_to_le16('u'), cpu_to_le16('r'), cpu_to_le16('c'), cpu_to_le16('e'), 0};
inline ntfschar NTFS_SFM_COMMENTS_NAME[9] = {
	cpu_to_le16('C'), cpu_to_le16('o'), cpu_to_le16('m'), cpu_to_le16('m'),
	cpu_to_le16('e'), cpu_to_le16('n'), cpu_to_le16('t'), cpu_to_le16('s'), 0};

// Their lengths in units, the zero unit not counted.
constexpr u32 NTFS_SFM_AFPINFO_NAME_LEN = 11;
constexpr u32 NTFS_SFM_DESKTOP_NAME_LEN = 11;
constexpr u32 NTFS_SFM_IDINDEX_NAME_LEN = 11;
constexpr u32 NTFS_SFM_RESOURCEFORK_NAME_LEN = 12;
constexpr u32 NTFS_SFM_COMMENTS_NAME_LEN = 8;

// Whether the stream name (name_len units) is one of the five, under the volume's case rule
// (exact on a case-sensitive volume, through its upcase table otherwise).
bool ntfs_is_sfm_name(const ntfs_volume *vol, const ntfschar *name, const u32 name_len);
