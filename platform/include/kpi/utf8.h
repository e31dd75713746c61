// The kernel's converters between UTF-8 names (what the virtual file system layer hands file
// systems) and UTF-16 names (what NTFS stores), with the kernel's option bits.
//
// UTF-16 lengths are in BYTES (two per code unit), as the kernel's are. The UTF-16 side is in
// host byte order unless UTF_REVERSE_ENDIAN is given. Code points above U+FFFF are surrogate
// pairs on the UTF-16 side.
//
// Normalisation follows the kernel's file-name convention: canonical decomposition or canonical
// composition, except that the ranges U+2000-U+2FFF, U+F900-U+FAFF and U+2F800-U+2FAFF are left
// exactly as they are, so names that use them survive a round trip: none of them is decomposed,
// and composition never produces one (nor starts from one).
//
// Services for Macintosh conversions (UTF_SFM_CONVERSIONS) map the characters an NTFS name
// cannot hold to private-use code points on the UTF-16 side and back: 0x01-0x1F <-> U+F001-
// U+F01F, '"' U+F020, '*' U+F021, ':' U+F022, '<' U+F023, '>' U+F024, '?' U+F025, '\' U+F026,
// '|' U+F027, and a space or a period that ends the name U+F028 / U+F029 (only as the last
// character; U+F028/U+F029 elsewhere in a stored name are kept as they are).
//
// Slashes: a UTF-16 '/' cannot appear in a UTF-8 path component. utf8_encodestr writes it as
// altslash when altslash is non-zero and as '_' otherwise; utf8_decodestr turns the UTF-8
// character altslash (when non-zero) into a UTF-16 '/'.
//
// All three are reentrant, take no lock and never sleep for long; they allocate only scratch
// memory of their own, which is freed before they return, whatever the outcome.
#pragma once

#include "kpi/types.h"

#define UTF_REVERSE_ENDIAN 0x01  // the UTF-16 side is byte-swapped relative to the host
#define UTF_NO_NULL_TERM 0x02    // utf8_encodestr: do not NUL-terminate the UTF-8 output
#define UTF_ADD_NULL_TERM 0x02   // utf8_decodestr: add a NUL code unit after the UTF-16 output
#define UTF_DECOMPOSED 0x04      // produce canonically decomposed output (NFD)
#define UTF_PRECOMPOSED 0x08     // produce canonically composed output (NFC)
#define UTF_ESCAPE_ILLEGAL 0x10  // utf8_decodestr: each byte of invalid UTF-8 becomes "%XX"
#define UTF_SFM_CONVERSIONS 0x20 // Services for Macintosh character mapping (see above)

// Bytes of UTF-8 (without a terminating NUL) that utf8_encodestr would produce from ucslen bytes
// of UTF-16 with the same altslash and flags. Never fails and never returns a negative value: a
// unit that utf8_encodestr refuses (an unpaired surrogate, a NUL unit) counts 3 bytes, and
// utf8_encodestr then reports EINVAL.
int utf8_encodelen(const u_int16_t *ucsp, size_t ucslen, u_int16_t altslash, int flags);

// Converts ucslen bytes of UTF-16 at ucsp into UTF-8 at utf8p, a buffer of buflen bytes, NUL-
// terminated unless UTF_NO_NULL_TERM (the NUL needs room in buflen and is not counted).
// Returns 0 with *utf8len = bytes produced; EINVAL for an unpaired surrogate, a NUL code unit or
// an odd ucslen; ENAMETOOLONG when the result does not fit (the buffer then holds a prefix, NUL-
// terminated when asked and buflen > 0, and *utf8len its length).
int utf8_encodestr(const u_int16_t *ucsp, size_t ucslen, u_int8_t *utf8p, size_t *utf8len,
                   size_t buflen, u_int16_t altslash, int flags);

// Converts utf8len bytes of UTF-8 at utf8p (a NUL byte ends the input early) into UTF-16 at ucsp,
// a buffer of buflen bytes; with UTF_ADD_NULL_TERM a NUL unit follows (needs room, not
// counted). Returns 0 with *ucslen = bytes produced; EINVAL for invalid UTF-8 (a bad or truncated
// sequence, an overlong form, an encoded surrogate, a code point above U+10FFFF) unless
// UTF_ESCAPE_ILLEGAL; ENAMETOOLONG when the result does not fit (the buffer holds a prefix and
// *ucslen its length). A name of 255 units fits a 510-byte buffer exactly.
int utf8_decodestr(const u_int8_t *utf8p, size_t utf8len, u_int16_t *ucsp, size_t *ucslen,
                   size_t buflen, u_int16_t altslash, int flags);
