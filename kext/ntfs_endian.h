// Integer widths and byte order of the NTFS on-disk format. On-disk integers are little-endian;
// the le*/sle* types name such fields and the converters below turn them into CPU order and
// back. The converters are real conversions (byte swaps on a big-endian host, identities on a
// little-endian one) and constexpr, so constants can be converted at compile time.
#pragma once

#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

// Little-endian values as stored on disk (same width as the CPU types; kept apart by name).
typedef uint16_t le16;
typedef uint32_t le32;
typedef uint64_t le64;
typedef uint16_t sle16;
typedef uint32_t sle32;
typedef uint64_t sle64;

#if !defined(__BYTE_ORDER__) || !defined(__ORDER_LITTLE_ENDIAN__) || !defined(__ORDER_BIG_ENDIAN__)
#error "the compiler does not say the byte order of the target"
#endif

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define NTFS_HOST_BIG_ENDIAN 1
#else
#define NTFS_HOST_BIG_ENDIAN 0
#endif

constexpr u16 ntfs_swab16(u16 x) { return (u16)((x >> 8) | (x << 8)); }
constexpr u32 ntfs_swab32(u32 x)
{
	return ((x & 0x000000FFu) << 24) | ((x & 0x0000FF00u) << 8) | ((x & 0x00FF0000u) >> 8) |
	       ((x & 0xFF000000u) >> 24);
}
constexpr u64 ntfs_swab64(u64 x)
{
	return ((u64)ntfs_swab32((u32)x) << 32) | (u64)ntfs_swab32((u32)(x >> 32));
}

#if NTFS_HOST_BIG_ENDIAN
constexpr u16 le16_to_cpu(le16 x) { return ntfs_swab16(x); }
constexpr u32 le32_to_cpu(le32 x) { return ntfs_swab32(x); }
constexpr u64 le64_to_cpu(le64 x) { return ntfs_swab64(x); }
#else
constexpr u16 le16_to_cpu(le16 x) { return x; }
constexpr u32 le32_to_cpu(le32 x) { return x; }
constexpr u64 le64_to_cpu(le64 x) { return x; }
#endif

// Signed forms: the bits are converted, then read as two's complement (well defined in C++20).
constexpr s16 sle16_to_cpu(sle16 x) { return (s16)le16_to_cpu(x); }
constexpr s32 sle32_to_cpu(sle32 x) { return (s32)le32_to_cpu(x); }
constexpr s64 sle64_to_cpu(sle64 x) { return (s64)le64_to_cpu(x); }

constexpr le16 cpu_to_le16(u16 x) { return le16_to_cpu(x); }
constexpr le32 cpu_to_le32(u32 x) { return le32_to_cpu(x); }
constexpr le64 cpu_to_le64(u64 x) { return le64_to_cpu(x); }
constexpr sle16 cpu_to_sle16(s16 x) { return cpu_to_le16((u16)x); }
constexpr sle32 cpu_to_sle32(s32 x) { return cpu_to_le32((u32)x); }
constexpr sle64 cpu_to_sle64(s64 x) { return cpu_to_le64((u64)x); }

// Compile-time spellings, for constants in case labels and initialisers.
constexpr le16 const_cpu_to_le16(u16 x) { return cpu_to_le16(x); }
constexpr le32 const_cpu_to_le32(u32 x) { return cpu_to_le32(x); }
constexpr le64 const_cpu_to_le64(u64 x) { return cpu_to_le64(x); }
constexpr sle64 const_cpu_to_sle64(s64 x) { return cpu_to_sle64(x); }
constexpr u16 const_le16_to_cpu(le16 x) { return le16_to_cpu(x); }
constexpr u32 const_le32_to_cpu(le32 x) { return le32_to_cpu(x); }
constexpr u64 const_le64_to_cpu(le64 x) { return le64_to_cpu(x); }

// Pointer forms: read or write a little-endian value at any address (no alignment needed).
inline u16 le16_to_cpup(const void *p)
{
	const u8 *b = (const u8 *)p;
	return (u16)(b[0] | (b[1] << 8));
}
inline u32 le32_to_cpup(const void *p)
{
	const u8 *b = (const u8 *)p;
	return (u32)b[0] | ((u32)b[1] << 8) | ((u32)b[2] << 16) | ((u32)b[3] << 24);
}
inline u64 le64_to_cpup(const void *p)
{
	const u8 *b = (const u8 *)p;
	return (u64)le32_to_cpup(b) | ((u64)le32_to_cpup(b + 4) << 32);
}
inline void cpu_to_le16p(void *p, u16 v)
{
	u8 *b = (u8 *)p;
	b[0] = (u8)v;
	b[1] = (u8)(v >> 8);
}
inline void cpu_to_le32p(void *p, u32 v)
{
	u8 *b = (u8 *)p;
	for (int i = 0; i < 4; i++)
		b[i] = (u8)(v >> (8 * i));
}
inline void cpu_to_le64p(void *p, u64 v)
{
	cpu_to_le32p(p, (u32)v);
	cpu_to_le32p((u8 *)p + 4, (u32)(v >> 32));
}

static_assert(ntfs_swab16(0x1234) == 0x3412);
static_assert(ntfs_swab32(0x12345678u) == 0x78563412u);
static_assert(ntfs_swab64(0x0102030405060708ull) == 0x0807060504030201ull);
static_assert(le32_to_cpu(cpu_to_le32(0xDEADBEEFu)) == 0xDEADBEEFu);
static_assert(sle64_to_cpu(cpu_to_sle64(-2)) == -2);
