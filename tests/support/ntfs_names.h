// NTFS names for tests of the name code: names as the little-endian UTF-16 units the extension
// compares, and the default upcase table the system generates.
#pragma once

#include "ntfs_unistr.h"

#include <string_view>
#include <vector>

namespace kt {

using name_units = std::vector<ntfschar>;

// The units of s in on-disk (little-endian) order.
inline name_units le_units(std::u16string_view s)
{
	name_units n;
	for (char16_t c : s)
		n.push_back(cpu_to_le16((u16)c));
	return n;
}

// The default upcase table, as ntfs_upcase_table_generate makes it.
inline std::vector<ntfschar> default_upcase()
{
	std::vector<ntfschar> t(NTFS_DEFAULT_UPCASE_LEN);
	ntfs_upcase_table_generate(t.data(), (int)(NTFS_DEFAULT_UPCASE_LEN * sizeof(ntfschar)));
	return t;
}

} // namespace kt
