// Fuzz target: the name converters on arbitrary bytes. The kernel's converters (UTF-8 to UTF-16
// and back, with the option bits from the input) and the extension's converters (decomposed
// UTF-8 to precomposed NTFS names with the Macintosh character mapping, and back). Lengths stay
// within their buffers, the sizing call agrees with the conversion, and converting a converted
// name again changes nothing; no kernel memory is left behind.
#include "fuzz_support.h"

#include "kpi/utf8.h"
#include "ntfs_unistr.h"
#include "ntfs_volume.h"

namespace {

void kernel_converters(const std::vector<uint8_t> &bytes, int flags, u_int16_t altslash)
{
	// UTF-8 to UTF-16.
	std::vector<u_int16_t> ucs(1024, 0xAAAA);
	size_t ucslen = 12345;
	int err = utf8_decodestr(bytes.data(), bytes.size(), ucs.data(), &ucslen, 1000, altslash,
			flags);
	FZ_CHECK(err == 0 || err == EINVAL || err == ENAMETOOLONG);
	if (err == EINVAL)
		return;
	FZ_CHECK(ucslen % 2 == 0 && ucslen <= 1000);
	if (err)
		return;
	// The UTF-16 back to UTF-8: the sizing agrees with the conversion unless it is refused.
	int enc_flags = (flags & (UTF_REVERSE_ENDIAN | UTF_SFM_CONVERSIONS)) | UTF_DECOMPOSED;
	int need = utf8_encodelen(ucs.data(), ucslen, altslash, enc_flags);
	FZ_CHECK(need >= 0);
	std::vector<u_int8_t> u8s((size_t)need + 16, 0xAA);
	size_t u8len = 99999;
	err = utf8_encodestr(ucs.data(), ucslen, u8s.data(), &u8len, (size_t)need + 1, altslash,
			enc_flags);
	FZ_CHECK(err == 0 || err == EINVAL);
	if (err)
		return;
	FZ_CHECK(u8len == (size_t)need);
	FZ_CHECK(u8s[u8len] == 0);
	// A buffer one byte short: ENAMETOOLONG with a prefix of the whole result.
	if (need > 0) {
		std::vector<u_int8_t> shortbuf((size_t)need + 16, 0xAA);
		size_t slen = 0;
		err = utf8_encodestr(ucs.data(), ucslen, shortbuf.data(), &slen, (size_t)need,
				altslash, enc_flags);
		FZ_CHECK(err == ENAMETOOLONG);
		FZ_CHECK(slen < (size_t)need && !memcmp(shortbuf.data(), u8s.data(), slen));
	}
	// Decoding the decomposed result again (as a name of this system, never escaped) gives
	// the same units after composition; doing it twice changes nothing more.
	int dec_flags = (enc_flags & ~UTF_DECOMPOSED) | UTF_PRECOMPOSED;
	std::vector<u_int16_t> a(1024), b(1024);
	size_t alen = 0, blen = 0;
	err = utf8_decodestr(u8s.data(), u8len, a.data(), &alen, 2048, altslash, dec_flags);
	FZ_CHECK(err == 0);
	int need2 = utf8_encodelen(a.data(), alen, altslash, enc_flags);
	std::vector<u_int8_t> again((size_t)need2 + 1);
	size_t againlen = 0;
	FZ_CHECK(utf8_encodestr(a.data(), alen, again.data(), &againlen, again.size(), altslash,
			enc_flags) == 0);
	FZ_CHECK(againlen == u8len && !memcmp(again.data(), u8s.data(), u8len));
	FZ_CHECK(utf8_decodestr(again.data(), againlen, b.data(), &blen, 2048, altslash,
			dec_flags) == 0);
	FZ_CHECK(blen == alen && !memcmp(a.data(), b.data(), alen));
}

void extension_converters(ntfs_volume *vol, const std::vector<uint8_t> &bytes)
{
	ntfschar *units = nullptr;
	size_t units_size = 0;
	int n = utf8_to_ntfs(vol, bytes.data(), bytes.size(), &units, &units_size);
	if (n < 0) {
		FZ_CHECK(units == nullptr && units_size == 0);
		return;
	}
	FZ_CHECK(units && n <= 255 && (size_t)n * 2 <= units_size);
	// Into a caller's buffer: the same units.
	ntfschar own[255];
	ntfschar *ownp = own;
	size_t own_size = sizeof(own);
	FZ_CHECK(utf8_to_ntfs(vol, bytes.data(), bytes.size(), &ownp, &own_size) == n);
	FZ_CHECK(ownp == own && (!n || !memcmp(own, units, (size_t)n * 2)));

	u8 *name = nullptr;
	size_t name_size = 0;
	int len = ntfs_to_utf8(vol, units, (size_t)n * 2, &name, &name_size);
	// A '/' never reaches the converter inside a path component; it comes back as another
	// character.
	bool slash = !bytes.empty() && memchr(bytes.data(), '/', bytes.size()) != nullptr;
	if (len >= 0 && slash) {
		OSFree(name, (uint32_t)name_size, ntfs_malloc_tag);
	} else if (len >= 0) {
		FZ_CHECK(name && name_size == (size_t)len + 1 && name[len] == 0);
		// Back to units: the same name.
		ntfschar *units2 = nullptr;
		size_t units2_size = 0;
		int n2 = utf8_to_ntfs(vol, name, (size_t)len, &units2, &units2_size);
		FZ_CHECK(n2 == n);
		FZ_CHECK(!n || !memcmp(units2, units, (size_t)n * 2));
		OSFree(units2, (uint32_t)units2_size, ntfs_malloc_tag);
		OSFree(name, (uint32_t)name_size, ntfs_malloc_tag);
	} else {
		FZ_CHECK(name == nullptr && name_size == 0);
	}
	OSFree(units, (uint32_t)units_size, ntfs_malloc_tag);
}

// Arbitrary units as stored on disk: whatever converts, converts back to a name that converts
// to the same UTF-8 again.
void stored_names(ntfs_volume *vol, const std::vector<uint8_t> &bytes)
{
	size_t n = bytes.size() / 2;
	if (n > 255)
		n = 255;
	std::vector<ntfschar> units(n + 1, 0);
	if (n)
		memcpy(units.data(), bytes.data(), n * 2);
	u8 *name = nullptr;
	size_t name_size = 0;
	int len = ntfs_to_utf8(vol, units.data(), n * 2, &name, &name_size);
	if (len < 0) {
		FZ_CHECK(name == nullptr);
		return;
	}
	FZ_CHECK(name_size == (size_t)len + 1 && name[len] == 0);
	ntfschar *back = nullptr;
	size_t back_size = 0;
	int m = utf8_to_ntfs(vol, name, (size_t)len, &back, &back_size);
	if (m >= 0) {
		u8 *name2 = nullptr;
		size_t name2_size = 0;
		int len2 = ntfs_to_utf8(vol, back, (size_t)m * 2, &name2, &name2_size);
		FZ_CHECK(len2 == len && !memcmp(name2, name, (size_t)len));
		OSFree(name2, (uint32_t)name2_size, ntfs_malloc_tag);
		OSFree(back, (uint32_t)back_size, ntfs_malloc_tag);
	}
	OSFree(name, (uint32_t)name_size, ntfs_malloc_tag);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fz::init_globals();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fz::Reader in(data, size);
	const uint8_t opts = in.u8();
	const int flags = opts & (UTF_REVERSE_ENDIAN | UTF_ESCAPE_ILLEGAL | UTF_SFM_CONVERSIONS |
			UTF_DECOMPOSED | UTF_PRECOMPOSED);
	const u_int16_t altslash = (opts & 0x80) ? ':' : 0;
	std::vector<uint8_t> bytes = in.rest();
	kernel_converters(bytes, flags, altslash);
	ntfs_volume *vol = new ntfs_volume();
	extension_converters(vol, bytes);
	stored_names(vol, bytes);
	delete vol;
	fz::end_input();
	return 0;
}
