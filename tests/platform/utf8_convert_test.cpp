// The UTF-8 <-> UTF-16 name converters with the flags the file system passes: normalisation
// both ways, the Services for Macintosh mapping, surrogate pairs, invalid input, the 255-unit
// name limit and output buffers that are too small; canonical ordering and composition (marks of
// one class kept in order, blocked marks, the Hangul rules, no composite in the exempt ranges).
#include "kpi/kernel.h"

#include <gtest/gtest.h>
#include <string>

namespace {

constexpr int to_ntfs = UTF_PRECOMPOSED | UTF_SFM_CONVERSIONS;   // 0x28
constexpr int from_ntfs = UTF_DECOMPOSED | UTF_SFM_CONVERSIONS;  // 0x24

struct decoded {
  int err;
  std::u16string units;
};

decoded decode(const std::string &utf8, int flags, size_t buflen = 1024, u_int16_t altslash = 0) {
  std::u16string buf(buflen / 2 + 1, u'\uAAAA');
  size_t out = 12345;
  int err =
      utf8_decodestr(reinterpret_cast<const u_int8_t *>(utf8.data()), utf8.size(),
                     reinterpret_cast<u_int16_t *>(buf.data()), &out, buflen, altslash, flags);
  EXPECT_EQ(out % 2, 0u);
  return {err, buf.substr(0, out / 2)};
}

struct encoded {
  int err;
  std::string bytes;
  bool nul_after; // a NUL follows the reported bytes
};

encoded encode(const std::u16string &units, int flags, size_t buflen = 1024,
               u_int16_t altslash = 0) {
  std::string buf(buflen + 1, '#');
  size_t out = 12345;
  int err = utf8_encodestr(reinterpret_cast<const u_int16_t *>(units.data()), units.size() * 2,
                           reinterpret_cast<u_int8_t *>(buf.data()), &out, buflen, altslash, flags);
  EXPECT_LE(out, buflen);
  return {err, buf.substr(0, out), out < buf.size() && buf[out] == '\0'};
}

int encodelen(const std::u16string &units, int flags, u_int16_t altslash = 0) {
  return utf8_encodelen(reinterpret_cast<const u_int16_t *>(units.data()), units.size() * 2,
                        altslash, flags);
}

TEST(Utf8Convert, NormalisesToComposedAndBackToDecomposed) {
  struct norm {
    const char *nfd;  // what the kernel hands the file system
    const char16_t *nfc; // what reaches the disk
  } cases[] = {
      {"e\xCC\x81", u"\u00E9"},                       // e + acute
      {"Cafe\xCC\x81.txt", u"Caf\u00E9.txt"},
      {"A\xCC\x8A", u"\u00C5"},                       // A + ring above
      {"a\xCC\xA3\xCC\x82", u"\u1EAD"},               // a + dot below + circumflex
      {"\xE1\x84\x80\xE1\x85\xA1", u"\uAC00"},        // Hangul jamo -> syllable
      {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", u"\uAC01"},
      {"plain", u"plain"},
  };
  for (const norm &c : cases) {
    decoded d = decode(c.nfd, to_ntfs);
    EXPECT_EQ(d.err, 0) << c.nfd;
    EXPECT_EQ(d.units, std::u16string(c.nfc)) << c.nfd;
    encoded e = encode(c.nfc, from_ntfs);
    EXPECT_EQ(e.err, 0) << c.nfd;
    EXPECT_EQ(e.bytes, c.nfd);
    EXPECT_TRUE(e.nul_after);
    EXPECT_EQ(encodelen(c.nfc, from_ntfs), static_cast<int>(e.bytes.size()));
  }
  // Combining marks given out of canonical order still compose: dot below (220) sorts before
  // the circumflex (230).
  EXPECT_EQ(decode("a\xCC\x82\xCC\xA3", UTF_PRECOMPOSED).units, u"\u1EAD");
  // Decomposing a decomposed name, or composing with neither flag, leaves it alone.
  EXPECT_EQ(decode("e\xCC\x81", UTF_DECOMPOSED).units, u"e\u0301");
  EXPECT_EQ(decode("\xC3\xA9", UTF_DECOMPOSED).units, u"e\u0301");
  EXPECT_EQ(decode("e\xCC\x81", 0).units, u"e\u0301");
  EXPECT_EQ(encode(u"\u00E9", 0).bytes, "\xC3\xA9");
  EXPECT_EQ(encode(u"e\u0301", UTF_PRECOMPOSED).bytes, "\xC3\xA9");
}

TEST(Utf8Convert, CanonicalOrderingKeepsMarksOfOneClassInOrder) {
  // Marks of one combining class never swap: their order is part of the name. Marks of
  // different classes sort by class (a stable sort), then compose where nothing blocks them.
  struct order {
    const char16_t *in;
    const char16_t *nfc;
    const char16_t *nfd;
  } cases[] = {
      {u"\u01D8", u"\u01D8", u"u\u0308\u0301"},                  // u, diaeresis, acute
      {u"u\u0308\u0301", u"\u01D8", u"u\u0308\u0301"},
      {u"u\u0301\u0308", u"\u00FA\u0308", u"u\u0301\u0308"},     // both 230: kept in order
      {u"\u00FA\u0308", u"\u00FA\u0308", u"u\u0301\u0308"},
      {u"a\u0301\u0323", u"\u1EA1\u0301", u"a\u0323\u0301"},     // 230 after 220: sorted
      {u"a\u0301\u0323\u0316", u"\u1EA1\u0316\u0301", u"a\u0323\u0316\u0301"},
      {u"a\u0301\u0316\u0323", u"\u00E1\u0316\u0323", u"a\u0316\u0323\u0301"},
  };
  for (const order &c : cases) {
    encoded utf8 = encode(c.in, 0);
    ASSERT_EQ(utf8.err, 0);
    EXPECT_EQ(decode(utf8.bytes, UTF_PRECOMPOSED).units, std::u16string(c.nfc)) << utf8.bytes;
    EXPECT_EQ(decode(utf8.bytes, UTF_DECOMPOSED).units, std::u16string(c.nfd)) << utf8.bytes;
    // Listing the stored (composed) name gives the decomposed spelling, in the same order.
    EXPECT_EQ(encode(c.nfc, UTF_DECOMPOSED).bytes, encode(c.nfd, 0).bytes) << utf8.bytes;
  }
}

TEST(Utf8Convert, HangulComposesOnlyByItsRules) {
  // L + V gives an LV syllable; LV + T gives an LVT syllable only for T in U+11A8..U+11C2.
  // U+11A7 is not a trailing consonant: a name holding it after an LV syllable stays as it is,
  // so it reaches the disk unchanged and is found by the spelling it is listed under.
  struct hangul {
    const char16_t *in;  // what the kernel hands the file system (here as UTF-16)
    const char16_t *nfc; // what reaches the disk
  } cases[] = {
      {u"\u1100\u1161", u"\uAC00"},               // first L + first V
      {u"\u1112\u1175", u"\uD788"},               // last L + last V
      {u"\uAC00\u11A8", u"\uAC01"},               // LV + first T
      {u"\uAC00\u11C2", u"\uAC1B"},               // LV + last T
      {u"\u1100\u1161\u11A8", u"\uAC01"},         // L + V + T
      {u"\uAC00\u11A7", u"\uAC00\u11A7"},         // LV + U+11A7: no composition
      {u"\u1100\u1161\u11A7", u"\uAC00\u11A7"},   // L + V + U+11A7
      {u"\uAC00\u11C3", u"\uAC00\u11C3"},         // past the last T
      {u"\uAC01\u11A8", u"\uAC01\u11A8"},         // an LVT syllable takes no second T
      {u"\uAC00\u1161", u"\uAC00\u1161"},         // LV + V
      {u"\u1100\u11A8", u"\u1100\u11A8"},         // L + T
      {u"\u1113\u1161", u"\u1113\u1161"},         // an archaic L
      {u"\u1100\u1176", u"\u1100\u1176"},         // an archaic V
      {u"\uD7A3", u"\uD7A3"},                     // the last syllable
  };
  for (const hangul &c : cases) {
    encoded utf8 = encode(c.in, 0);
    ASSERT_EQ(utf8.err, 0);
    decoded d = decode(utf8.bytes, to_ntfs);
    EXPECT_EQ(d.err, 0);
    EXPECT_EQ(d.units, std::u16string(c.nfc)) << utf8.bytes;
    // The stored name is listed decomposed and found again by that spelling.
    encoded listed = encode(c.nfc, from_ntfs);
    ASSERT_EQ(listed.err, 0);
    EXPECT_EQ(decode(listed.bytes, to_ntfs).units, std::u16string(c.nfc)) << listed.bytes;
  }
}

TEST(Utf8Convert, ExemptRangesSurviveTheRoundTrip) {
  // A compatibility ideograph and the Ohm and Angstrom signs: canonical normalisation would
  // replace them with other characters, so a stored name using them could never be found.
  for (const char16_t *name : {u"\uF900", u"\u2126", u"\u212B", u"x\uFA10y"}) {
    encoded e = encode(name, from_ntfs);
    ASSERT_EQ(e.err, 0);
    decoded d = decode(e.bytes, to_ntfs);
    ASSERT_EQ(d.err, 0);
    EXPECT_EQ(d.units, std::u16string(name));
  }
}

TEST(Utf8Convert, ServicesForMacintoshMapping) {
  struct sfm {
    std::string posix;
    std::u16string ntfs;
  } cases[] = {
      {"a\"b", u"a\uF020b"}, {"a*b", u"a\uF021b"},  {"a:b", u"a\uF022b"},
      {"a<b", u"a\uF023b"},  {"a>b", u"a\uF024b"},  {"a?b", u"a\uF025b"},
      {"a\\b", u"a\uF026b"}, {"a|b", u"a\uF027b"},  {"\x01x", u"\uF001x"},
      {"x\x1F", u"x\uF01F"}, {"a\tb", u"a\uF009b"}, {"name ", u"name\uF028"},
      {"name.", u"name\uF029"}, {"a b.c", u"a b.c"}, // inner space and period are legal
      {"dots..", u"dots.\uF029"}, {"sp  ", u"sp \uF028"}, // only the last one is mapped
      {".", u"\uF029"},          {"a?.", u"a\uF025\uF029"},
  };
  for (const sfm &c : cases) {
    decoded d = decode(c.posix, to_ntfs);
    EXPECT_EQ(d.err, 0) << c.posix;
    EXPECT_EQ(d.units, c.ntfs) << c.posix;
    encoded e = encode(c.ntfs, from_ntfs);
    EXPECT_EQ(e.err, 0) << c.posix;
    EXPECT_EQ(e.bytes, c.posix);
  }
  // The trailing stand-ins mean a space or period only at the end of a stored name.
  EXPECT_EQ(encode(u"a\uF028b\uF029c", from_ntfs).bytes, "a\xEF\x80\xA8" "b\xEF\x80\xA9" "c");
  // Without the flag nothing is mapped.
  EXPECT_EQ(decode("a:b ", UTF_PRECOMPOSED).units, u"a:b ");
  EXPECT_EQ(encode(u"a\uF022b", UTF_DECOMPOSED).bytes, "a\xEF\x80\xA2" "b");
}

TEST(Utf8Convert, SurrogatePairs) {
  const std::string smile = "\xF0\x9F\x98\x80"; // U+1F600
  decoded d = decode("x" + smile, to_ntfs);
  EXPECT_EQ(d.err, 0);
  EXPECT_EQ(d.units, u"x\xD83D\xDE00");
  encoded e = encode(u"x\xD83D\xDE00", from_ntfs);
  EXPECT_EQ(e.err, 0);
  EXPECT_EQ(e.bytes, "x" + smile);
  EXPECT_EQ(encodelen(u"x\xD83D\xDE00", from_ntfs), 5);
  EXPECT_EQ(decode("\xF4\x8F\xBF\xBF", 0).units, u"\xDBFF\xDFFF"); // U+10FFFF

  // Units with no code point are refused; the length count still gives a usable size.
  for (const char16_t *bad : {u"a\xD800", u"\xDC00z", u"\xD800\xD800"})
    EXPECT_EQ(encode(bad, from_ntfs).err, EINVAL);
  EXPECT_EQ(encodelen(u"a\xD800", from_ntfs), 4);
  EXPECT_EQ(encodelen(u"\xD800\xD800", from_ntfs), 6);
  EXPECT_EQ(encode(std::u16string(u"a\0b", 3), from_ntfs).err, EINVAL); // a NUL unit
}

TEST(Utf8Convert, InvalidUtf8IsEinval) {
  const char *cases[] = {
      "\x80",              // lone continuation byte
      "a\xC3",             // truncated two-byte sequence
      "\xE2\x82",          // truncated three-byte sequence
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong
      "\xE0\x80\xAF",      // overlong three-byte
      "\xF0\x80\x80\xAF",  // overlong four-byte
      "\xED\xA0\x80",      // encoded high surrogate
      "\xED\xBF\xBF",      // encoded low surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",
      "\xFE",
      "\xFF",
      "\xC3\x28",          // bad continuation
  };
  for (const char *c : cases) {
    decoded d = decode(c, to_ntfs);
    EXPECT_EQ(d.err, EINVAL) << testing::PrintToString(std::string(c));
  }
  // Escaping instead: each bad byte becomes "%XX".
  decoded esc = decode("a\xFF" "b\xC3", UTF_ESCAPE_ILLEGAL);
  EXPECT_EQ(esc.err, 0);
  EXPECT_EQ(esc.units, u"a%FFb%C3");
}

TEST(Utf8Convert, NameLimitOf255Units) {
  // The file system converts into a 510-byte buffer: 255 units fit exactly, 256 do not.
  decoded fit = decode(std::string(255, 'n'), to_ntfs, 510);
  EXPECT_EQ(fit.err, 0);
  EXPECT_EQ(fit.units.size(), 255u);
  decoded over = decode(std::string(256, 'n'), to_ntfs, 510);
  EXPECT_EQ(over.err, ENAMETOOLONG);
  EXPECT_EQ(over.units.size(), 255u); // the prefix that fit
  // The limit counts units after composition: 255 decomposed letters are 510 code points.
  std::string decomposed;
  for (int i = 0; i < 255; i++) decomposed += "e\xCC\x81";
  decoded composed = decode(decomposed, to_ntfs, 510);
  EXPECT_EQ(composed.err, 0);
  EXPECT_EQ(composed.units, std::u16string(255, u'\u00E9'));
  // A pair is never split: 254 units and one pair need 256.
  decoded pair = decode(std::string(254, 'n') + "\xF0\x9F\x98\x80", to_ntfs, 510);
  EXPECT_EQ(pair.err, ENAMETOOLONG);
  EXPECT_EQ(pair.units.size(), 254u);
  // An added NUL needs room too.
  EXPECT_EQ(decode(std::string(255, 'n'), to_ntfs | UTF_ADD_NULL_TERM, 510).err, ENAMETOOLONG);
  decoded with_nul = decode("ab", UTF_ADD_NULL_TERM, 6);
  EXPECT_EQ(with_nul.err, 0);
  EXPECT_EQ(with_nul.units, u"ab");
}

TEST(Utf8Convert, EncodeBufferTooSmall) {
  // "e" + acute decomposed is 3 bytes; with the NUL the buffer needs 4.
  EXPECT_EQ(encode(u"\u00E9", from_ntfs, 4).err, 0);
  encoded short_buf = encode(u"\u00E9", from_ntfs, 3);
  EXPECT_EQ(short_buf.err, ENAMETOOLONG);
  EXPECT_EQ(short_buf.bytes, "e"); // whole characters only, NUL-terminated
  EXPECT_TRUE(short_buf.nul_after);
  EXPECT_EQ(encode(u"\u00E9", from_ntfs | UTF_NO_NULL_TERM, 3).err, 0);
  EXPECT_EQ(encode(u"\u00E9", from_ntfs | UTF_NO_NULL_TERM, 2).err, ENAMETOOLONG);
  EXPECT_EQ(encode(u"a", from_ntfs, 0).err, ENAMETOOLONG);
  encoded empty = encode(u"", from_ntfs, 1);
  EXPECT_EQ(empty.err, 0);
  EXPECT_TRUE(empty.nul_after);
  // The way the file system sizes its buffer: the length count plus one for the NUL.
  std::u16string name = u"R\u00E9sum\u00E9 \uAC00\xD83D\xDE00?.";
  int len = encodelen(name, from_ntfs);
  encoded exact = encode(name, from_ntfs, static_cast<size_t>(len) + 1);
  EXPECT_EQ(exact.err, 0);
  EXPECT_EQ(exact.bytes.size(), static_cast<size_t>(len));
  EXPECT_EQ(encode(name, from_ntfs, static_cast<size_t>(len)).err, ENAMETOOLONG);
}

TEST(Utf8Convert, SlashesAndByteOrder) {
  // A stored '/' can never appear in a path component.
  EXPECT_EQ(encode(u"a/b", from_ntfs).bytes, "a_b");
  EXPECT_EQ(encode(u"a/b", from_ntfs, 1024, ':').bytes, "a:b");
  EXPECT_EQ(encodelen(u"a/b", from_ntfs, ':'), 3);
  // And the alternative character comes back as '/'.
  EXPECT_EQ(decode("a:b", UTF_PRECOMPOSED, 1024, ':').units, u"a/b");
  EXPECT_EQ(decode("a:b", to_ntfs).units, u"a\uF022b");

  decoded swapped = decode("A\xC3\xA9", UTF_PRECOMPOSED | UTF_REVERSE_ENDIAN);
  EXPECT_EQ(swapped.units, u"\x4100\xE900");
  EXPECT_EQ(encode(u"\x4100\xE900", UTF_REVERSE_ENDIAN).bytes, "A\xC3\xA9");
  EXPECT_EQ(encode(u"\x3DD8\x00DE", UTF_REVERSE_ENDIAN).bytes, "\xF0\x9F\x98\x80");

  // A NUL byte ends the UTF-8 input.
  EXPECT_EQ(decode(std::string("ab\0cd", 5), to_ntfs).units, u"ab");
  EXPECT_EQ(encode(u"abc", from_ntfs, 1024).bytes.size(), 3u);
}

TEST(Utf8Convert, StoredNamesRoundTrip) {
  // Names the file system writes (composed, mapped) come back identical through a listing
  // (decomposed) and a look-up (composed again).
  const char16_t *names[] = {
      u"README.txt", u"Caf\u00E9", u"\u00C5ngstr\u00F6m", u"\uAC00\uB098\uB2E4",
      u"\u65E5\u672C\u8A9E", u"x\xD83D\xDE00y", u"q\uF025\uF029", u"\u1EAD\u1E69",
      u"\u0391\u03AC\u1F00", u"tab\uF009", u"\u00E9\u0300"};
  for (const char16_t *n : names) {
    std::u16string stored(n);
    encoded listed = encode(stored, from_ntfs);
    ASSERT_EQ(listed.err, 0);
    decoded looked_up = decode(listed.bytes, to_ntfs, 510);
    ASSERT_EQ(looked_up.err, 0);
    EXPECT_EQ(looked_up.units, stored) << listed.bytes;
  }
}

std::u16string to_disk(const std::string &utf8, int *err_out = nullptr) {
  std::u16string buf(256, u'\0');
  size_t out = 0;
  int err = utf8_decodestr(reinterpret_cast<const u_int8_t *>(utf8.data()), utf8.size(),
                           reinterpret_cast<u_int16_t *>(buf.data()), &out, 510, 0, to_ntfs);
  if (err_out != nullptr) *err_out = err;
  EXPECT_EQ(err, 0) << testing::PrintToString(utf8);
  return buf.substr(0, out / 2);
}

std::string listed(const std::u16string &units) {
  std::string buf(1024, '#');
  size_t out = 0;
  int err = utf8_encodestr(reinterpret_cast<const u_int16_t *>(units.data()), units.size() * 2,
                           reinterpret_cast<u_int8_t *>(buf.data()), &out, buf.size(), 0,
                           from_ntfs);
  EXPECT_EQ(err, 0);
  int len = utf8_encodelen(reinterpret_cast<const u_int16_t *>(units.data()), units.size() * 2,
                           0, from_ntfs);
  EXPECT_EQ(static_cast<size_t>(len), out);
  return buf.substr(0, out);
}

TEST(Utf8Convert, CompositionNeverProducesAnExemptCharacter) {
  // A name created in decomposed form must be listed back exactly as created. Composing these
  // pairs would store a character that decomposition then leaves alone, so the listing would
  // show a different (precomposed) name and two distinct names would collide on the disk.
  struct pair_case {
    const char *created;
    const char16_t *stored;
  } cases[] = {
      {"=\xCC\xB8", u"=\u0338"},             // '=' + long solidus overlay, not U+2260
      {"\xE2\x86\x90\xCC\xB8", u"\u2190\u0338"}, // leftwards arrow + overlay, not U+219A
      {"x\xE2\x88\x83\xCC\xB8y", u"x\u2203\u0338y"}, // there exists + overlay, not U+2204
      {"<\xCC\xB8", u"\uF023\u0338"},        // '<' is mapped for the disk first, not U+226E
  };
  for (const pair_case &c : cases) {
    std::u16string stored = to_disk(c.created);
    EXPECT_EQ(stored, std::u16string(c.stored)) << c.created;
    EXPECT_EQ(listed(stored), c.created);
  }
  // The precomposed characters themselves are stored and listed unchanged.
  for (const char16_t *exempt : {u"\u2260", u"\u219A", u"a\u2204b"}) {
    std::string name = listed(exempt);
    EXPECT_EQ(to_disk(name), std::u16string(exempt));
  }
}

TEST(Utf8Convert, CompositionStopsAtBlockedMarksAndNonAdjacentStarters) {
  struct compose_case {
    const char *decomposed;
    const char16_t *composed;
  } cases[] = {
      // A second mark of the same class is blocked by the first.
      {"a\xCC\x81\xCC\x81", u"\u00E1\u0301"},
      // A mark of a lower class in between does not block a later one (after reordering).
      {"a\xCC\x82\xCC\xA3", u"\u1EAD"},
      // Compositions chain: o + horn, then + acute.
      {"o\xCC\x9B\xCC\x81", u"\u1EDB"},
      // A mark that does not compose stays, and one of a higher class after it still composes.
      {"e\xCC\xB8\xCC\x81", u"\u00E9\u0338"},
      // Two starters compose only when adjacent (Hangul L V T).
      {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", u"\uAC01"},
      {"\xE1\x84\x80" "a\xE1\x85\xA1", u"\u1100a\u1161"},
      // A leading combining mark with no starter before it is kept.
      {"\xCC\x81" "e", u"\u0301e"},
  };
  for (const compose_case &c : cases)
    EXPECT_EQ(to_disk(c.decomposed), std::u16string(c.composed)) << c.decomposed;
}

} // namespace
