// The kernel's UTF-8 <-> UTF-16 name converters. Both directions go through a code point
// array: parse and check the input, map slashes, normalise (utf8proc does the decomposition
// and composition; the ranges the kernel's file-name convention leaves alone are skipped), apply
// or undo the Services for Macintosh mapping, then encode into the caller's buffer.
#include "kpi/utf8.h"

#include "kpi/errno.h"

#include <climits>
#include <utf8proc.h>
#include <vector>

namespace {

using cps = std::vector<int32_t>;

constexpr int32_t replacement = 0xFFFD;

// Characters NTFS cannot hold in a name, in the order of their private-use stand-ins U+F020...
constexpr char sfm_specials[] = {'"', '*', ':', '<', '>', '?', '\\', '|'};
constexpr int32_t sfm_base = 0xF000;         // 0x01-0x1F <-> U+F001-U+F01F
constexpr int32_t sfm_special_base = 0xF020; // sfm_specials[i] <-> U+F020 + i
constexpr int32_t sfm_trailing_space = 0xF028;
constexpr int32_t sfm_trailing_period = 0xF029;

// Ranges that are neither decomposed nor composed, so that names using them survive the trip
// through the normalised form (compatibility ideographs, the symbol and punctuation blocks).
bool normalisation_exempt(int32_t c) {
  return (c >= 0x2000 && c <= 0x2FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x2F800 && c <= 0x2FAFF);
}

uint8_t combining_class(int32_t c) {
  return static_cast<uint8_t>(utf8proc_get_property(c)->combining_class);
}

// Hangul syllables compose by arithmetic: a leading consonant L (U+1100..U+1112) with a vowel V
// (U+1161..U+1175) gives an LV syllable, and an LV syllable with a trailing consonant T
// (U+11A8..U+11C2) gives an LVT syllable. U+11A7 is the base of the T arithmetic, not a
// trailing consonant: it composes with nothing (utf8proc composes it, dropping the U+11A7).
constexpr int32_t hangul_s_base = 0xAC00, hangul_l_base = 0x1100, hangul_v_base = 0x1161,
                  hangul_t_base = 0x11A7;
constexpr int32_t hangul_l_count = 19, hangul_v_count = 21, hangul_t_count = 28;
constexpr int32_t hangul_s_count = hangul_l_count * hangul_v_count * hangul_t_count;

// True when first is a Hangul L or syllable and second a Hangul V or T (or U+11A7): pairs
// whose composition is decided by the Hangul rules alone. hangul is then the composite or 0.
bool hangul_pair(int32_t first, int32_t second, int32_t &hangul) {
  const bool first_l = first >= hangul_l_base && first < hangul_l_base + hangul_l_count;
  const bool first_s = first >= hangul_s_base && first < hangul_s_base + hangul_s_count;
  const bool second_vt = second >= hangul_v_base && second < hangul_t_base + hangul_t_count;
  if (!(first_l || first_s) || !second_vt) return false;
  hangul = 0;
  if (first_l && second < hangul_v_base + hangul_v_count)
    hangul = hangul_s_base +
             ((first - hangul_l_base) * hangul_v_count + (second - hangul_v_base)) *
                 hangul_t_count;
  else if (first_s && (first - hangul_s_base) % hangul_t_count == 0 && second > hangul_t_base)
    hangul = first + (second - hangul_t_base);
  return true;
}

// The primary composite of the pair (first, second), or 0 when they do not compose.
int32_t compose_pair(int32_t first, int32_t second) {
  int32_t hangul;
  if (hangul_pair(first, second, hangul)) return hangul;
  utf8proc_int32_t pair[2] = {first, second};
  utf8proc_ssize_t n = utf8proc_normalize_utf32(
      pair, 2, static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE | UTF8PROC_STABLE));
  return n == 1 ? pair[0] : 0;
}

// Canonical composition of a canonically ordered decomposed sequence, in place. A pair is not
// composed when the starter or the composite lies in an exempt range: decomposition leaves
// those characters alone, so composing into one (say '=' + U+0338 into U+2260) would change a
// name on its way to the disk and list it back as a different name.
void compose_canonical(cps &v) {
  size_t starter = 0;
  bool have_starter = false;
  int last_cc = -1; // class of the last character kept after the starter; -1: none yet
  size_t kept = 0;
  for (size_t i = 0; i < v.size(); i++) {
    const int32_t c = v[i];
    const int cc = combining_class(c);
    if (have_starter) {
      const bool blocked = last_cc != -1 && (last_cc == 0 || last_cc >= cc);
      if (!blocked && !normalisation_exempt(v[starter])) {
        const int32_t p = compose_pair(v[starter], c);
        if (p != 0 && !normalisation_exempt(p)) {
          v[starter] = p;
          continue;
        }
      }
    }
    if (cc == 0) {
      starter = kept;
      have_starter = true;
      last_cc = -1;
    } else {
      last_cc = cc;
    }
    v[kept++] = c;
  }
  v.resize(kept);
}

// Canonical decomposition (and, when compose, canonical composition) of v in place.
void normalise(cps &v, bool compose) {
  // Below U+00C0 nothing decomposes, composes or combines: most names need no work at all.
  bool simple = true;
  for (int32_t c : v)
    if (c >= 0xC0) {
      simple = false;
      break;
    }
  if (simple) return;
  cps out;
  out.reserve(v.size() * 2 + 4);
  for (int32_t c : v) {
    if (normalisation_exempt(c)) {
      out.push_back(c);
      continue;
    }
    utf8proc_int32_t buf[32];
    utf8proc_ssize_t n = utf8proc_decompose_char(c, buf, 32, UTF8PROC_DECOMPOSE, nullptr);
    if (n <= 0 || n > 32) {
      out.push_back(c);
      continue;
    }
    out.insert(out.end(), buf, buf + n);
  }
  // Canonical ordering: within each run of combining marks, a stable sort by combining class.
  for (size_t i = 1; i < out.size(); i++) {
    uint8_t cc = combining_class(out[i]);
    if (cc == 0) continue;
    for (size_t j = i; j > 0; j--) {
      uint8_t prev = combining_class(out[j - 1]);
      if (prev == 0 || prev <= cc) break;
      std::swap(out[j - 1], out[j]);
    }
  }
  if (compose) compose_canonical(out);
  v.swap(out);
}

void normalise_for(cps &v, int flags) {
  if (flags & UTF_DECOMPOSED)
    normalise(v, false);
  else if (flags & UTF_PRECOMPOSED)
    normalise(v, true);
}

// Services for Macintosh: characters NTFS cannot store -> their private-use stand-ins.
void sfm_to_private(cps &v) {
  for (int32_t &c : v) {
    if (c >= 0x01 && c <= 0x1F) {
      c = sfm_base + c;
      continue;
    }
    for (size_t i = 0; i < sizeof(sfm_specials); i++)
      if (c == sfm_specials[i]) c = sfm_special_base + static_cast<int32_t>(i);
  }
  if (!v.empty()) {
    if (v.back() == ' ') v.back() = sfm_trailing_space;
    else if (v.back() == '.') v.back() = sfm_trailing_period;
  }
}

// And back. The trailing stand-ins only count at the end of the name.
void sfm_from_private(cps &v) {
  for (size_t k = 0; k < v.size(); k++) {
    int32_t &c = v[k];
    if (c >= sfm_base + 0x01 && c <= sfm_base + 0x1F)
      c -= sfm_base;
    else if (c >= sfm_special_base &&
             c < sfm_special_base + static_cast<int32_t>(sizeof(sfm_specials)))
      c = sfm_specials[c - sfm_special_base];
    else if (k + 1 == v.size() && c == sfm_trailing_space)
      c = ' ';
    else if (k + 1 == v.size() && c == sfm_trailing_period)
      c = '.';
  }
}

uint16_t unit_at(const u_int16_t *p, size_t i, bool swap) {
  uint16_t u = p[i];
  return swap ? static_cast<uint16_t>((u >> 8) | (u << 8)) : u;
}

// UTF-16 -> code points. Units that have no code point (an unpaired surrogate, a NUL) make it
// fail with EINVAL, or become U+FFFD when lenient (for the length count).
int parse_utf16(const u_int16_t *ucsp, size_t units, bool swap, bool lenient, cps &out) {
  out.reserve(units);
  for (size_t i = 0; i < units; i++) {
    int32_t c = unit_at(ucsp, i, swap);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
      int32_t lo = unit_at(ucsp, i + 1, swap);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        out.push_back(0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00));
        i++;
        continue;
      }
    }
    if ((c >= 0xD800 && c <= 0xDFFF) || c == 0) {
      if (!lenient) return EINVAL;
      c = replacement;
    }
    out.push_back(c);
  }
  return 0;
}

// The UTF-16 -> UTF-8 pipeline up to the code points to encode.
int prepare_encode(const u_int16_t *ucsp, size_t ucslen, u_int16_t altslash, int flags,
                   bool lenient, cps &v) {
  int err = parse_utf16(ucsp, ucslen / 2, (flags & UTF_REVERSE_ENDIAN) != 0, lenient, v);
  if (err != 0) return err;
  for (int32_t &c : v)
    if (c == '/') c = altslash != 0 ? altslash : '_';
  if (flags & UTF_SFM_CONVERSIONS) sfm_from_private(v);
  normalise_for(v, flags);
  return 0;
}

size_t utf8_len(int32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

size_t put_utf8(int32_t c, u_int8_t *p) {
  if (c < 0x80) {
    p[0] = static_cast<u_int8_t>(c);
    return 1;
  }
  if (c < 0x800) {
    p[0] = static_cast<u_int8_t>(0xC0 | (c >> 6));
    p[1] = static_cast<u_int8_t>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    p[0] = static_cast<u_int8_t>(0xE0 | (c >> 12));
    p[1] = static_cast<u_int8_t>(0x80 | ((c >> 6) & 0x3F));
    p[2] = static_cast<u_int8_t>(0x80 | (c & 0x3F));
    return 3;
  }
  p[0] = static_cast<u_int8_t>(0xF0 | (c >> 18));
  p[1] = static_cast<u_int8_t>(0x80 | ((c >> 12) & 0x3F));
  p[2] = static_cast<u_int8_t>(0x80 | ((c >> 6) & 0x3F));
  p[3] = static_cast<u_int8_t>(0x80 | (c & 0x3F));
  return 4;
}

// One UTF-8 sequence at p (n bytes available): its code point and length, or 0 when invalid
// (bad lead byte, missing or bad continuation, overlong form, surrogate, above U+10FFFF).
size_t get_utf8(const u_int8_t *p, size_t n, int32_t &cp) {
  u_int8_t b = p[0];
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t len;
  int32_t c;
  u_int8_t lo = 0x80, hi = 0xBF; // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    c = b & 0x0F;
    if (b == 0xE0) lo = 0xA0; // overlong
    if (b == 0xED) hi = 0x9F; // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    c = b & 0x07;
    if (b == 0xF0) lo = 0x90; // overlong
    if (b == 0xF4) hi = 0x8F; // above U+10FFFF
  } else {
    return 0;
  }
  if (n < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 1; i < len; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[i] & 0x3F);
  }
  cp = c;
  return len;
}

void put_unit(u_int16_t *p, uint16_t u, bool swap) {
  *p = swap ? static_cast<uint16_t>((u >> 8) | (u << 8)) : u;
}

} // namespace

int utf8_encodelen(const u_int16_t *ucsp, size_t ucslen, u_int16_t altslash, int flags) {
  cps v;
  prepare_encode(ucsp, ucslen, altslash, flags, true, v);
  size_t len = 0;
  for (int32_t c : v) len += utf8_len(c);
  return len > INT_MAX ? INT_MAX : static_cast<int>(len);
}

int utf8_encodestr(const u_int16_t *ucsp, size_t ucslen, u_int8_t *utf8p, size_t *utf8len,
                   size_t buflen, u_int16_t altslash, int flags) {
  const bool nul = (flags & UTF_NO_NULL_TERM) == 0;
  *utf8len = 0;
  if (ucslen % 2 != 0) return EINVAL;
  cps v;
  int err = prepare_encode(ucsp, ucslen, altslash, flags, false, v);
  if (err != 0) return err;
  if (nul && buflen == 0) return ENAMETOOLONG;
  const size_t room = nul ? buflen - 1 : buflen;
  size_t used = 0;
  err = 0;
  for (int32_t c : v) {
    if (used + utf8_len(c) > room) {
      err = ENAMETOOLONG;
      break;
    }
    used += put_utf8(c, utf8p + used);
  }
  if (nul) utf8p[used] = 0;
  *utf8len = used;
  return err;
}

int utf8_decodestr(const u_int8_t *utf8p, size_t utf8len, u_int16_t *ucsp, size_t *ucslen,
                   size_t buflen, u_int16_t altslash, int flags) {
  const bool swap = (flags & UTF_REVERSE_ENDIAN) != 0;
  const bool nul = (flags & UTF_ADD_NULL_TERM) != 0;
  *ucslen = 0;
  cps v;
  v.reserve(utf8len);
  for (size_t i = 0; i < utf8len && utf8p[i] != 0;) {
    int32_t c;
    size_t n = get_utf8(utf8p + i, utf8len - i, c);
    if (n == 0) {
      if ((flags & UTF_ESCAPE_ILLEGAL) == 0) return EINVAL;
      static const char hex[] = "0123456789ABCDEF";
      v.push_back('%');
      v.push_back(hex[utf8p[i] >> 4]);
      v.push_back(hex[utf8p[i] & 0xF]);
      i++;
      continue;
    }
    if (altslash != 0 && c == altslash) c = '/';
    v.push_back(c);
    i += n;
  }
  normalise_for(v, flags);
  if (flags & UTF_SFM_CONVERSIONS) sfm_to_private(v);

  size_t units = buflen / 2;
  if (nul) {
    if (units == 0) return ENAMETOOLONG;
    units--;
  }
  size_t used = 0;
  int err = 0;
  for (int32_t c : v) {
    size_t need = c >= 0x10000 ? 2 : 1;
    if (used + need > units) {
      err = ENAMETOOLONG;
      break;
    }
    if (need == 2) {
      put_unit(ucsp + used, static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)), swap);
      put_unit(ucsp + used + 1, static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)), swap);
    } else {
      put_unit(ucsp + used, static_cast<uint16_t>(c), swap);
    }
    used += need;
  }
  if (nul) ucsp[used] = 0;
  *ucslen = used * 2;
  return err;
}
