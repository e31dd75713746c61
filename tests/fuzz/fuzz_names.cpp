// Fuzz target: index key collation and name comparison on arbitrary keys. Three keys from the
// input are compared under every supported collation rule: each order must be reflexive,
// antisymmetric and transitive, and the file name rule must agree with the name comparison
// routines (names without wildcards; a first name holding one collates after the other).
#include "fuzz_support.h"

#include "ntfs_collate.h"
#include "ntfs_index_layout.h"
#include "ntfs_layout.h"
#include "ntfs_unistr.h"
#include "ntfs_volume.h"

namespace {

ntfschar *upcase_table()
{
	static ntfschar *uc = nullptr;
	if (!uc) {
		uc = new ntfschar[65536];
		ntfs_upcase_table_generate(uc, 65536 * (int)sizeof(ntfschar));
	}
	return uc;
}

// A key in 8-byte aligned storage, as keys sit in index entries.
struct Key {
	std::vector<uint64_t> words;
	int len = 0;
	const void *p() const { return words.data(); }
	Key() = default;
	Key(const std::vector<uint8_t> &b, int min_len, int multiple)
	{
		len = (int)b.size();
		if (len < min_len)
			len = min_len;
		len -= len % multiple;
		words.assign((size_t)len / 8 + 2, 0);
		if (!b.empty() && len)
			memcpy(words.data(), b.data(), b.size() < (size_t)len ? b.size() : (size_t)len);
	}
};

bool has_wildcard(const ntfschar *s, u32 n, const ntfschar *uc, u32 uc_len)
{
	for (u32 i = 0; i < n; i++) {
		u16 c = le16_to_cpu(s[i]);
		u16 u = c < uc_len ? le16_to_cpu(uc[c]) : c;
		for (u16 x : {c, u})
			if (x == '"' || x == '*' || x == '<' || x == '>' || x == '?')
				return true;
	}
	return false;
}

int sign(int v)
{
	return (v > 0) - (v < 0);
}

// Reflexive, antisymmetric and transitive over the three keys.
template <typename Cmp> void check_order(Cmp cmp, const Key *k)
{
	int c[3][3];
	for (int i = 0; i < 3; i++)
		for (int j = 0; j < 3; j++) {
			c[i][j] = cmp(k[i], k[j]);
			FZ_CHECK(c[i][j] >= -1 && c[i][j] <= 1);
		}
	for (int i = 0; i < 3; i++) {
		FZ_CHECK(c[i][i] == 0);
		for (int j = 0; j < 3; j++) {
			FZ_CHECK(c[i][j] == -c[j][i]);
			for (int l = 0; l < 3; l++)
				if (c[i][j] <= 0 && c[j][l] <= 0)
					FZ_CHECK(c[i][l] <= 0);
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fz::init_globals();
	upcase_table();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fz::Reader in(data, size);
	const uint8_t opts = in.u8();
	// A short table (the names past it compare as they are) or the whole default one.
	const u32 uc_len = (opts & 1) ? 0x80 : 65536;
	ntfs_volume *vol = new ntfs_volume();
	vol->upcase = upcase_table();
	vol->upcase_len = uc_len;
	std::vector<uint8_t> raw[3];
	for (auto &r : raw)
		r = in.bytes(in.u8());

	// The rules: every key shape the caller guarantees.
	struct Rule {
		u32 cr;
		int min_len;
		int multiple;
	};
	const Rule rules[] = {
		{COLLATION_BINARY, 0, 1},
		{COLLATION_FILENAME, (int)sizeof(FILENAME_ATTR), 1},
		{COLLATION_NTOFS_ULONG, 4, 4},
		{COLLATION_NTOFS_SID, 0, 1},
		{COLLATION_NTOFS_SECURITY_HASH, 8, 4},
		{COLLATION_NTOFS_ULONGS, 0, 4},
	};
	for (const Rule &r : rules) {
		FZ_CHECK(ntfs_is_collation_rule_supported(cpu_to_le32(r.cr)));
		Key k[3];
		for (int i = 0; i < 3; i++)
			k[i] = Key(raw[i], r.min_len, r.multiple);
		if (r.cr == COLLATION_FILENAME) {
			bool wild = false;
			for (int i = 0; i < 3; i++) {
				const FILENAME_ATTR *fn = (const FILENAME_ATTR *)k[i].p();
				u32 room = (u32)(k[i].len - (int)sizeof(FILENAME_ATTR)) / 2;
				u32 n = fn->file_name_length < room ? fn->file_name_length : room;
				const ntfschar *s = (const ntfschar *)((const u8 *)k[i].p() +
						offsetof(FILENAME_ATTR, file_name));
				if (has_wildcard(s, n, vol->upcase, uc_len))
					wild = true;
			}
			if (wild) {
				// Only the bounds of the result hold.
				for (int i = 0; i < 3; i++)
					for (int j = 0; j < 3; j++) {
						int c = ntfs_collate(vol, cpu_to_le32(r.cr), k[i].p(), k[i].len,
								k[j].p(), k[j].len);
						FZ_CHECK(c >= -1 && c <= 1);
					}
				continue;
			}
		}
		check_order([&](const Key &a, const Key &b) {
			return ntfs_collate(vol, cpu_to_le32(r.cr), a.p(), a.len, b.p(), b.len);
		}, k);
		if (r.cr == COLLATION_BINARY) {
			// Bytes as unsigned, then length.
			for (int i = 0; i < 3; i++)
				for (int j = 0; j < 3; j++) {
					int n = k[i].len < k[j].len ? k[i].len : k[j].len;
					int m = n ? memcmp(k[i].p(), k[j].p(), (size_t)n) : 0;
					int want = m ? sign(m) : sign(k[i].len - k[j].len);
					FZ_CHECK(ntfs_collate(vol, cpu_to_le32(r.cr), k[i].p(), k[i].len,
							k[j].p(), k[j].len) == want);
				}
		}
	}

	// Names as units: collation ignoring case and exactly, against the equality test.
	std::vector<uint16_t> names[3];
	for (int i = 0; i < 3; i++) {
		names[i].assign(raw[i].size() / 2, 0);
		if (!names[i].empty())
			memcpy(names[i].data(), raw[i].data(), names[i].size() * 2);
	}
	for (int i = 0; i < 3; i++)
		for (int j = 0; j < 3; j++) {
			const ntfschar *a = names[i].data(), *b = names[j].data();
			u32 la = (u32)names[i].size(), lb = (u32)names[j].size();
			bool wa = has_wildcard(a, la, vol->upcase, uc_len);
			bool wb = has_wildcard(b, lb, vol->upcase, uc_len);
			for (bool cs : {false, true}) {
				int c = ntfs_collate_names(a, la, b, lb, 7, cs, vol->upcase, uc_len);
				FZ_CHECK(c == 7 || (c >= -1 && c <= 1));
				if (c == 7)
					FZ_CHECK(wa);
				if (wa || wb)
					continue;
				int r = ntfs_collate_names(b, lb, a, la, 7, cs, vol->upcase, uc_len);
				FZ_CHECK(c == -r);
				// The equality test stops at a NUL unit both names share; collation does not.
				bool nul = false;
				for (u32 x = 0; x < la; x++)
					nul |= !a[x];
				if (nul)
					continue;
				bool eq = ntfs_are_names_equal(a, la, b, lb, cs, vol->upcase, uc_len);
				FZ_CHECK(eq == (c == 0));
				if (cs)
					FZ_CHECK(eq == (la == lb && (!la || !memcmp(a, b, la * 2u))));
			}
		}
	delete vol;
	fz::end_input();
	return 0;
}
