// Second-look cases for the name converters and the extension retains: composition that would
// produce a character of the ranges normalisation leaves alone, the blocking rules of canonical
// composition, and retains or releases given the invalid load tag.
#include "kern_testing.h"
#include "sk/kextload.h"

#include <gtest/gtest.h>
#include <string>

namespace {

constexpr int to_ntfs = UTF_PRECOMPOSED | UTF_SFM_CONVERSIONS;  // 0x28
constexpr int from_ntfs = UTF_DECOMPOSED | UTF_SFM_CONVERSIONS; // 0x24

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

TEST(ReviewUtf8, CompositionNeverProducesAnExemptCharacter) {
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

TEST(ReviewUtf8, CanonicalCompositionBlocking) {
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

class ReviewKext : public kt_kern::KernTest {};

TEST_F(ReviewKext, InvalidLoadTagIsAnInvalidArgument) {
  // What an extension gets when it asks for its own tag while nothing is loaded: the retain and
  // release calls refuse it as an invalid argument, not as an unknown extension, and an
  // unbalanced-release line is not logged for it.
  EXPECT_EQ(OSKextRetainKextWithLoadTag(kOSKextInvalidLoadTag), kOSKextReturnInvalidArgument);
  EXPECT_EQ(OSKextReleaseKextWithLoadTag(kOSKextInvalidLoadTag), kOSKextReturnInvalidArgument);
  EXPECT_FALSE(sk::log_contains("holds no retain"));
  // An unknown but valid tag is still "not found".
  EXPECT_EQ(OSKextRetainKextWithLoadTag(0x7ffffff0u), kOSKextReturnNotFound);
  EXPECT_EQ(OSKextReleaseKextWithLoadTag(0x7ffffff0u), kOSKextReturnNotFound);
}

} // namespace
