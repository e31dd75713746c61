// NTFS names for tests of the name code: names as the little-endian UTF-16 units the extension
// compares, their UTF-8 spellings as the independent tools print them, and the default upcase
// table the system generates.
#pragma once

#include "ntfs_unistr.h"

#include <cstdint>
#include <string>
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

// The UTF-8 spelling of n units (surrogate pairs joined), as the independent tools print names.
inline std::string utf8_of(const ntfschar *s, size_t n)
{
	std::string out;
	for (size_t i = 0; i < n; i++) {
		uint32_t c = le16_to_cpu(s[i]);
		if (c >= 0xD800 && c < 0xDC00 && i + 1 < n)
			c = 0x10000 + ((c - 0xD800) << 10) + (le16_to_cpu(s[++i]) - 0xDC00);
		if (c < 0x80) {
			out += (char)c;
		} else if (c < 0x800) {
			out += (char)(0xC0 | c >> 6);
			out += (char)(0x80 | (c & 0x3F));
		} else if (c < 0x10000) {
			out += (char)(0xE0 | c >> 12);
			out += (char)(0x80 | ((c >> 6) & 0x3F));
			out += (char)(0x80 | (c & 0x3F));
		} else {
			out += (char)(0xF0 | c >> 18);
			out += (char)(0x80 | ((c >> 12) & 0x3F));
			out += (char)(0x80 | ((c >> 6) & 0x3F));
			out += (char)(0x80 | (c & 0x3F));
		}
	}
	return out;
}

// The units (on-disk order) of a UTF-8 string as stored, without any normalisation; characters
// beyond U+FFFF become surrogate pairs.
inline name_units units_of_utf8(const std::string &utf8)
{
	name_units u;
	for (size_t i = 0; i < utf8.size();) {
		uint32_t c = (uint8_t)utf8[i];
		const int n = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
		c &= n == 0 ? 0x7F : n == 1 ? 0x1F : n == 2 ? 0x0F : 0x07;
		for (int k = 1; k <= n && i + k < utf8.size(); k++)
			c = c << 6 | ((uint8_t)utf8[i + k] & 0x3F);
		i += n + 1;
		if (c >= 0x10000) {
			c -= 0x10000;
			u.push_back(cpu_to_le16((u16)(0xD800 + (c >> 10))));
			u.push_back(cpu_to_le16((u16)(0xDC00 + (c & 0x3FF))));
		} else {
			u.push_back(cpu_to_le16((u16)c));
		}
	}
	return u;
}

// The default upcase table, as ntfs_upcase_table_generate makes it.
inline std::vector<ntfschar> default_upcase()
{
	std::vector<ntfschar> t(NTFS_DEFAULT_UPCASE_LEN);
	ntfs_upcase_table_generate(t.data(), (int)(NTFS_DEFAULT_UPCASE_LEN * sizeof(ntfschar)));
	return t;
}

} // namespace kt
