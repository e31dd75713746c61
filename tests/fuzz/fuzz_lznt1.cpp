// Fuzz target: the LZNT1 decompressor on arbitrary compression blocks of 4 to 64 KiB, for any
// page-aligned output window. The answer is 0 or EOVERFLOW (then the volume is marked as having
// errors); the block is only read and nothing outside the window is written (exact-size heap
// buffers, so the sanitizers see any overrun); a successful answer is the same whichever window
// of the block is asked for.
#include "fuzz_support.h"

#include "ntfs_compress.h"
#include "ntfs_volume.h"

#include <memory>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fz::init_globals();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fz::Reader in(data, size);
	const u32 cb_size = 4096u << (in.u8() % 5);
	const u8 w = in.u8();
	const u32 pages = cb_size / 4096;
	const u32 first = (w & 0xF) % pages;
	const u32 n = 1 + (u32)(w >> 4) % (pages - first);
	std::vector<uint8_t> stream = in.rest();
	stream.resize(cb_size, 0);
	const std::vector<uint8_t> orig = stream;

	std::unique_ptr<u8[]> cb(new u8[cb_size]);
	memcpy(cb.get(), stream.data(), cb_size);
	std::unique_ptr<u8[]> whole(new u8[cb_size]);
	std::unique_ptr<u8[]> part(new u8[n * 4096]);
	ntfs_volume vol{};
	errno_t err = ntfs_decompress(&vol, whole.get(), 0, cb_size, cb.get(), cb_size, nullptr, 0, 0);
	FZ_CHECK(err == 0 || err == EOVERFLOW);
	FZ_CHECK((err == EOVERFLOW) == NVolErrors(&vol));
	FZ_CHECK(!memcmp(cb.get(), orig.data(), cb_size));
	ntfs_volume vol2{};
	errno_t err2 = ntfs_decompress(&vol2, part.get(), first * 4096, n * 4096, cb.get(), cb_size,
			nullptr, 0, 0);
	FZ_CHECK(err2 == 0 || err2 == EOVERFLOW);
	if (!err) {
		// A window of a good block is that part of the whole output.
		FZ_CHECK(!err2);
		FZ_CHECK(!memcmp(part.get(), whole.get() + first * 4096, n * 4096));
	}
	fz::end_input();
	return 0;
}
